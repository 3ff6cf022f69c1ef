// Query inputs: the id data source, lookup and compare fingerprints with payload
// decoding and classification, and compare data items.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "containers/korb_hashtable.h"
#include "containers/korb_vector.h"
#include "kestro_manager.h"
#include "kestro_test.h"
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvalematch.h"

namespace {

using kestro_test::last_errorinfo;

// Carries both an algorithm name and a version, which a compare fingerprint needs to be stored.
// The document below differs in lacking the version and is refused with NOT_FOUND.
constexpr const char* compare_doc =
    "<?xml version=\"1.0\"?><FINGERPRINT kind=\"x\"><ALGORITHM><NAME>Tonal</NAME><VERSION>2.1</VERSION>"
    "</ALGORITHM><DATA>abc</DATA></FINGERPRINT>";
constexpr const char* compare_doc_without_version =
    "<FINGERPRINT><ALGORITHM><NAME>Tonal</NAME></ALGORITHM></FINGERPRINT>";

// Gives each test a fresh query on an initialized module. The tests act through the exports and
// then read the query's internal record to see what was stored. Setup goes from module to user to
// query, and teardown undoes it in reverse, so the query is released while its user and the module
// still exist.
class Inputs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
        user_ = std::make_unique<kestro_test::user>();
        ASSERT_EQ(kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q_), 0u);
        // Drops what setup posted, so the first expect_posted of a test sees the test's own calls.
        kestro_test::clear_errorinfo();
    }
    void TearDown() override {
        // TearDown runs even when an assertion has ended SetUp early, and then there may be no
        // query to release.
        if (q_) {
            EXPECT_EQ(kestro_tonvalematch_query_release(q_), 0u);
        }
        user_.reset();
        EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    }
    // The record still belongs to the query, so tests read it and don't free it. An unknown name
    // gives null. The search ignores letter case: "cmp" finds what was stored as "Cmp".
    tvam::ident_record* ident(const char* name) {
        void* data = nullptr;
        if (korb_hashtable_value_find(tvam::as_query(q_)->idents, name, 0, &data, nullptr) != 0)
            return nullptr;
        return static_cast<tvam::ident_record*>(data);
    }
    uint32_t ident_count() {
        uint32_t count = 0;
        korb_hashtable_count(tvam::as_query(q_)->idents, &count);
        return count;
    }
    // A null message means that none may have been posted, not that the text doesn't matter. Code
    // 0 with null is what a successful call leaves. The assertion on info.set leaves just this
    // helper, and the calling test goes on.
    void expect_posted(uint32_t code, const char* message) {
        auto info = last_errorinfo();
        ASSERT_TRUE(info.set);
        EXPECT_EQ(info.error, code);
        if (message) {
            EXPECT_EQ(info.message, message);
        } else {
            EXPECT_FALSE(info.has_message) << info.message;
        }
    }
    std::unique_ptr<kestro_test::user> user_;
    kestro_tonvalematch_query_handle q_ = nullptr;
};

TEST_F(Inputs, IdDatasource) {
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q_, ""), KESTRO_TVAM_INVALID_ARGUMENT);
    expect_posted(KESTRO_TVAM_INVALID_ARGUMENT, nullptr);
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q_, "ab\xC3("), KESTRO_TVAM_INVALID_UTF8);
    expect_posted(KESTRO_TVAM_INVALID_UTF8, "Parameter id_source contains invalid UTF8.");
    // Neither refusal may leave part of a value behind. The second text is good up to its third
    // byte, a lead byte followed by "(" instead of a continuation byte.
    EXPECT_EQ(tvam::as_query(q_)->id_source, nullptr);
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q_, "first"), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q_, "second"), 0u);
    EXPECT_STREQ(tvam::as_query(q_)->id_source, "second");
    // A success posts too: it replaces the record of the earlier refusal with code 0 and no
    // message.
    expect_posted(0, nullptr);
}

// Blanks are cut at the ends only: "  12 34  56\n" is stored as "12 34  56" with its inner double
// blank. A sign before the leading number is accepted. The wrapped text is decoded first and
// trimmed afterwards, so blanks inside the payload go as well.
TEST_F(Inputs, LookupFingerprintsAreTrimmedAndStored) {
    std::string wrapped = kestro_test::serialized_payload("  77 abc \n");
    struct {
        const char* ident;
        std::string fp;
        const char* stored;
    } const cases[] = {
        {"plain", "  12 34  56\n", "12 34  56"},
        {"signed", "+5 rest", "+5 rest"},
        {"wrapped", wrapped, "77 abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ident);
        ASSERT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, c.ident, c.fp.c_str()), 0u);
        tvam::ident_record* record = ident(c.ident);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->fp_text, c.stored);
        EXPECT_EQ(record->is_compare, 0u);
        EXPECT_EQ(record->algorithm_name, nullptr);
    }
}

// A serialization interface whose decode hands out a window of a longer text: the bytes
// after the window are readable, so a decode that reads past the size shows in what it
// stores rather than only under a sanitizer.
struct windowed_serialization {
    // The interface holds plain functions without a context argument, so what they hand out and
    // count has to be static. The test sets all three before each call.
    static inline std::string text;
    static inline uint32_t size = 0;
    static inline uint32_t frees = 0;
    // The input is ignored. The buffer is handed out with a size and no terminator at that size,
    // so the caller must stop by the count.
    static uint32_t decode(const char*, void** out_buffer, uint32_t* out_size) {
        *out_buffer = text.data();
        *out_size = size;
        return 0;
    }
    // Nothing is freed, since the buffer belongs to text. What matters is that the same pointer
    // comes back, and that it does so once for each decode.
    static uint32_t free(void* buffer) {
        EXPECT_EQ(buffer, text.data());
        ++frees;
        return 0;
    }
};

TEST_F(Inputs, WrappedPayloadIsReadUpToItsSizeOnly) {
    kestro_serialization_interface windowed = {nullptr, nullptr, windowed_serialization::decode,
                                               windowed_serialization::free};
    // A reference to the module's own slot, so the assignment below redirects the exports to the
    // local interface. The earlier pointer is put back at the end, before that local object goes
    // away and TearDown shuts the module down.
    void*& slot = tvam::state.interfaces[tvam::serialization_slot];
    void* saved = slot;
    slot = &windowed;
    // Each case has a different reason to stop. "  7 8 9" cut at 4 is "  7 ", trimmed to "7". "5
    // 6\xC3\xA9" cut at 4 ends in a lone lead byte, which is dropped. The text with a zero byte is
    // built with an explicit length of 6, as the constructor would otherwise end at the zero.
    struct {
        const char* name;
        std::string bytes; // the decoded bytes followed by what lies after them
        uint32_t size;
        const char* stored;
    } const cases[] = {
        {"blanks and digits after the size", std::string("  7 8 9"), 4, "7"},
        {"two-byte characters after the size", std::string("5 \xC3\xA9\xC3\xA9"), 4, "5 \xC3\xA9"},
        {"a character cut by the size", std::string("5 6\xC3\xA9"), 4, "5 6"},
        {"a zero byte inside ends the text", std::string("6 \0 9 9", 6), 5, "6"},
        {"an invalid lead byte ends the text", std::string("8 \xFF 9"), 5, "8"},
        {"everything inside the size", std::string("42 1"), 4, "42 1"},
    };
    uint32_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        windowed_serialization::text = c.bytes;
        windowed_serialization::size = c.size;
        windowed_serialization::frees = 0;
        // The six cases store into one query, where an ident can't be used twice, so each takes a
        // name of its own, "w0" to "w5".
        std::string name = "w" + std::to_string(n++);
        ASSERT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, name.c_str(), "TQVBAAAA"), 0u);
        EXPECT_STREQ(ident(name.c_str())->fp_text, c.stored);
        EXPECT_EQ(windowed_serialization::frees, 1u);
    }
    slot = saved;
}

// The two exports word the same fault differently, so the message is checked per export. Each kind
// also refuses the other's data: the XML document is no lookup fingerprint and "42 17" is no
// compare fingerprint.
TEST_F(Inputs, FingerprintRefusals) {
    struct {
        int export_kind; // 0 lookup, 1 compare
        const char* ident;
        const char* fp;
        uint32_t code;
        const char* message;
    } const cases[] = {
        {0, "a", "", KESTRO_TVAM_INVALID_ARGUMENT, nullptr},
        {0, "", "1", KESTRO_TVAM_INVALID_ARGUMENT, nullptr},
        {1, nullptr, "1", KESTRO_TVAM_INVALID_ARGUMENT, nullptr},
        {0, "a", "1\xFF", KESTRO_TVAM_INVALID_UTF8, "Parameter fp_data contains invalid UTF8."},
        {0, "a\xFF", "1", KESTRO_TVAM_INVALID_UTF8, "Parameter ident contains invalid UTF8."},
        {1, "a", "1\xFF", KESTRO_TVAM_INVALID_UTF8, "fp_data parameter invalid UTF8"},
        {1, "a\xFF", "1", KESTRO_TVAM_INVALID_UTF8, "identity parameter invalid UTF8"},
        {0, "a", compare_doc, KESTRO_TVAM_INPUT_REFUSED, "fp_data data must be in Quarvel format"},
        {1, "a", "42 17", KESTRO_TVAM_INPUT_REFUSED, "fp_data data must be in TQVBZ format"},
        {1, "a", compare_doc_without_version, KESTRO_TVAM_NOT_FOUND, nullptr},
        {0, "a", "TQVB%%%%", 0x90A20405u, nullptr}, // the serializer's refusal, mapped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fp) + " / " + (c.ident ? c.ident : "(null)"));
        kestro_test::clear_errorinfo();
        uint32_t code = c.export_kind == 0 ? kestro_tonvalematch_query_set_lookup_fp(q_, c.ident, c.fp)
                                           : kestro_tonvalematch_query_set_compare_fp(q_, c.ident, c.fp);
        EXPECT_EQ(code, c.code);
        expect_posted(c.code, c.message);
        // All cases use the same query, so the count must still be 0 after each one; a record left
        // by any refusal would show at once.
        EXPECT_EQ(ident_count(), 0u); // a refusal stores nothing
    }
    // Leading number 0 or none: read as XML, whose failure comes back mapped.
    uint32_t code = kestro_tonvalematch_query_set_lookup_fp(q_, "a", "0 123");
    // Only failure and package are checked, because the rest of the code depends on what the XML
    // reader reports.
    EXPECT_TRUE(korb_code_is_failure(code));
    EXPECT_EQ(korb_code_package(code), KORB_PACKAGE_TVAM);
    EXPECT_EQ(ident_count(), 0u);
}

TEST_F(Inputs, CompareFingerprintKeepsItsAlgorithm) {
    ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q_, "Cmp", compare_doc), 0u);
    tvam::ident_record* record = ident("cmp");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->is_compare, 1u);
    EXPECT_STREQ(record->fp_text, compare_doc);
    EXPECT_STREQ(record->algorithm_name, "Tonal");
    EXPECT_STREQ(record->algorithm_version, "2.1");
    // Wrapped in the serialized form, it is decoded and classified the same way.
    std::string wrapped = kestro_test::serialized_payload(std::string("\n") + compare_doc + "  ");
    ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q_, "wrapped", wrapped.c_str()), 0u);
    EXPECT_STREQ(ident("wrapped")->fp_text, compare_doc);
}

// Lookup and compare idents share one table, so "SONG" is taken for a compare fingerprint although
// "Song" holds a lookup one. A refused duplicate leaves the first text in place and does not
// overwrite it.
TEST_F(Inputs, IdentsAreUniqueWithoutRegardToCase) {
    ASSERT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, "Song", "1 2 3"), 0u);
    EXPECT_EQ(kestro_tonvalematch_query_set_compare_fp(q_, "SONG", compare_doc), KESTRO_TVAM_INPUT_REFUSED);
    expect_posted(KESTRO_TVAM_INPUT_REFUSED, "ident parameter already exists");
    EXPECT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, "song", "4"), KESTRO_TVAM_INPUT_REFUSED);
    EXPECT_STREQ(ident("song")->fp_text, "1 2 3");
    EXPECT_EQ(ident_count(), 1u);
}

TEST_F(Inputs, CompareData) {
    ASSERT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, "look", "9"), 0u);
    ASSERT_EQ(kestro_tonvalematch_query_set_compare_fp(q_, "cmp", compare_doc), 0u);
    struct {
        const char* ident;
        const char* item;
        uint32_t code;
        const char* message;
    } const refusals[] = {
        {"", "x", KESTRO_TVAM_INVALID_ARGUMENT, "Parameters cannot be null or empty."},
        {"cmp", nullptr, KESTRO_TVAM_INVALID_ARGUMENT, "Parameters cannot be null or empty."},
        {"absent", "x", KESTRO_TVAM_INPUT_REFUSED,
         "ident parameter dosen't exist. Must be added through kestro_tonvalematch_query_set_compare_fp"},
        {"LOOK", "x", KESTRO_TVAM_INPUT_REFUSED, "ident parameter points to a lookup (Quarvel) fingerprint"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(kestro_tonvalematch_query_set_compare_data(q_, c.ident, c.item), c.code);
        expect_posted(c.code, c.message);
    }
    // The list of items does not exist until a first item is accepted, so after the refusals it is
    // still null. Code that reads it has to allow for that.
    EXPECT_EQ(ident("cmp")->compare_data, nullptr);
    // The repeated "id-1" is kept: items are neither merged nor sorted, and three calls give three
    // entries in the order of the calls.
    for (const char* item : {"id-1", "id-2", "id-1"})
        ASSERT_EQ(kestro_tonvalematch_query_set_compare_data(q_, "CMP", item), 0u);
    korb_vector* items = ident("cmp")->compare_data;
    uint32_t count = 0;
    ASSERT_EQ(korb_vector_count(items, &count), 0u);
    ASSERT_EQ(count, 3u);
    std::vector<std::string> stored;
    for (uint32_t i = 0; i < count; ++i) {
        void* element = nullptr;
        ASSERT_EQ(korb_vector_get(items, i, &element), 0u);
        stored.push_back(static_cast<const char*>(element));
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"id-1", "id-2", "id-1"}));
}

// The flag is set by hand to put the query in the state it has during a callback. Ident "a" was
// not stored, yet the compare data call answers BUSY, so that check comes before the ident is
// searched for. The flag is cleared again so that TearDown doesn't release a query marked busy.
TEST_F(Inputs, BusyQueryRefusesInputs) {
    tvam::in_callback(tvam::as_query(q_)).store(1);
    EXPECT_EQ(kestro_tonvalematch_query_set_lookup_fp(q_, "a", "1"), KESTRO_TVAM_BUSY);
    expect_posted(KESTRO_TVAM_BUSY, "Tonvale-Match query already in progress for this handle.");
    EXPECT_EQ(kestro_tonvalematch_query_set_compare_data(q_, "a", "x"), KESTRO_TVAM_BUSY);
    expect_posted(KESTRO_TVAM_BUSY, "Tonvale Match query already in progress.");
    EXPECT_EQ(kestro_tonvalematch_query_set_id_datasource(q_, "s"), KESTRO_TVAM_BUSY);
    tvam::in_callback(tvam::as_query(q_)).store(0);
    EXPECT_EQ(ident_count(), 0u);
}

TEST_F(Inputs, InputsUnderAllocationFailures) {
    std::string wrapped = kestro_test::serialized_payload(" 5 5 ");
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        kestro_tonvalematch_query_handle q = nullptr;
        // When creating the query is what fails, there is no handle to fill or release, and the
        // run ends here.
        if (kestro_tonvalematch_query_create(user_->get(), nullptr, nullptr, &q) != 0) return;
        // The elements of a braced list are evaluated from left to right, so "c" is stored before
        // its items are added. The calls go on after one fails, which is how a later call can meet
        // an ident that was not stored.
        const uint32_t codes[] = {
            kestro_tonvalematch_query_set_id_datasource(q, "source"),
            kestro_tonvalematch_query_set_lookup_fp(q, "a", "12 13"),
            kestro_tonvalematch_query_set_lookup_fp(q, "b", wrapped.c_str()),
            kestro_tonvalematch_query_set_compare_fp(q, "c", compare_doc),
            kestro_tonvalematch_query_set_compare_data(q, "c", "one"),
            kestro_tonvalematch_query_set_compare_data(q, "c", "two"),
        };
        for (uint32_t code : codes) {
            // Out of memory reaches the caller as such, or through a refusal that the
            // failed step caused (a compare item for a compare ident that could not be
            // stored); nothing else.
            EXPECT_TRUE(code == 0 || korb_code_number(code) == KORB_NUMBER_OUT_OF_MEMORY ||
                        code == KESTRO_TVAM_INPUT_REFUSED || code == KESTRO_TVAM_INVALID_ARGUMENT)
                << std::hex << code;
        }
        // The release must succeed for a query filled to any extent, whichever of the calls above
        // ran out of memory.
        EXPECT_EQ(kestro_tonvalematch_query_release(q), 0u);
    });
    EXPECT_GT(runs, 1u); // the scenario allocates: failures were injected
}

} // namespace
