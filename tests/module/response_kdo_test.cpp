// The response provider: its record, its handler table, children numbered across the
// parts, counting again while empty, the key and context checks, the range values,
// forwarding a walk to the parts and releasing them. Parts are data objects of a small
// provider of this test whose children are recognizable pointers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestro_manager.h"
#include "kestro_test.h"
#include "kestro_tonvale_match_internal.h"
#include "kestro_tonvale_match_kdo.h"
#include "text/korb_string.h"

namespace {

using tvam::response_provider_table;
using tvam::response_record;

// The context name of the response with "!" added. The provider compares it exactly, including
// case and the closing mark.
constexpr const char* child_key = "kestro_ctx_matchinfo!";

// ---- A part provider -----------------------------------------------------------------------

// Child k of part p is the pointer p * 1000 + k.
struct fake_part {
    // Numbered from 1 within a test, in the order the parts are made.
    uint32_t id;
    uint32_t children;
    uint32_t count_code = 0; // returned by child count when set
    // Counts failing calls too. The tests read it to tell whether the response provider asked a
    // part or used counts it already had.
    int count_calls = 0;
    // Must be exactly 1 when the test ends: 0 means the part object leaked, 2 that it was given
    // back twice.
    int releases = 0;
};

// Child 2 of part 3 is the pointer 3002. It is only compared and never dereferenced. Parts need
// fewer than 1000 children to stay distinct, since child 1000 of part 1 would equal 2000, which
// falls in the range of part 2.
void* child_pointer(uint32_t part, uint32_t ordinal) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(part * 1000 + ordinal));
}

// The call is counted before the failure check, and a failing count leaves out_count unwritten. A
// key other than child_key is no error here and gives 0 children.
uint32_t fake_count(void* record, const char* key, uint32_t* out_count) {
    auto* part = static_cast<fake_part*>(record);
    ++part->count_calls;
    if (part->count_code) return part->count_code;
    *out_count = std::string(key) == child_key ? part->children : 0;
    return 0;
}

// Accepts ordinals from 1 to the number of children. Its refusal uses the manager's not-found
// code, which differs from KESTRO_TVAM_NOT_FOUND, so a test can see whether a part or the response
// provider refused. The second value is set to 5 to show whether it leaks through to the caller.
// Both out pointers are written unchecked, so the caller must pass real ones.
uint32_t fake_get(void* record, const char*, uint32_t ordinal, void*, void** out_child,
                  uint32_t* out_second) {
    auto* part = static_cast<fake_part*>(record);
    if (ordinal == 0 || ordinal > part->children) return KESTRO_MANAGER_S_KDO_NOT_FOUND;
    *out_child = child_pointer(part->id, ordinal);
    *out_second = 5;
    return 0;
}

// The argument is the visitor itself. Children are visited in ordinal order, and the first nonzero
// code ends the walk and is returned unchanged.
uint32_t fake_apply(void* record, void* argument) {
    auto* part = static_cast<fake_part*>(record);
    auto* visitor = static_cast<kestro_manager_kdo_visitor*>(argument);
    for (uint32_t k = 1; k <= part->children; ++k) {
        uint32_t code = visitor->visit(visitor->data, child_pointer(part->id, k));
        if (code) return code;
    }
    return 0;
}

// Only counts and frees nothing. The fixture owns the part, so a test can still read its counters
// after the part object is gone.
uint32_t fake_release(void* record) {
    ++static_cast<fake_part*>(record)->releases;
    return 0;
}

// The entries are matched by position: count, get, apply and release sit in slots 2, 3, 8 and 10
// of 11, counted from 0. Their order has to follow the table's declaration.
const kestro_kdo_handler_table fake_table = {nullptr, nullptr, fake_count, fake_get, nullptr,     nullptr,
                                             nullptr, nullptr, fake_apply, nullptr,  fake_release};

// Builds responses over fake parts and checks at the end that everything was given back. The
// fixture owns the fake_part structs, the response record owns the part objects made over them,
// and the fixture holds one reference to each response until drop or TearDown.
class ResponseProvider : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(kestro_tonvalematch_initialize(kestro_test::manager_handle()), 0u);
        kestro_test::clear_errorinfo();
    }
    // The responses go first, because releasing them is what releases the parts. A part that a
    // test made but never put into a response would have 0 releases and fail here, so each part
    // belongs in exactly one response.
    void TearDown() override {
        for (void* response : responses_)
            EXPECT_EQ(kestro_manager_kdo_release(response), 0u);
        for (const auto& part : parts_)
            EXPECT_EQ(part->releases, 1) << "part " << part->id;
        EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
        EXPECT_EQ(kestro_tonvalematch_shutdown(), 0u);
    }

    // Parts with these child counts, ids 1, 2, ...
    std::vector<fake_part*> parts(std::initializer_list<uint32_t> children) {
        // Ids go on across calls in one test: parts({2, 3}) followed by parts({4}) gives ids 1, 2
        // and 3. The result holds borrowed pointers.
        std::vector<fake_part*> made;
        for (uint32_t c : children) {
            parts_.push_back(
                std::make_unique<fake_part>(fake_part{static_cast<uint32_t>(parts_.size() + 1), c}));
            made.push_back(parts_.back().get());
        }
        return made;
    }

    // A response object over new part objects. counted: the per-part counts are filled in
    // as a build does; otherwise they are left for the provider to take.
    void* response(const std::vector<fake_part*>& over, bool counted = true,
                   const char* context = "kestro_ctx_matchinfo", response_record** out_record = nullptr) {
        response_record* r = nullptr;
        EXPECT_EQ(tvam::response_record_create(context, static_cast<uint32_t>(over.size()), &r), 0u);
        // A function that returns a value cannot use the ASSERT macros, which return without one,
        // so the null record is handled by hand.
        if (!r) return nullptr;
        for (size_t j = 0; j < over.size(); ++j) {
            // The new part object goes straight into the record, which owns it from then on. The
            // fixture keeps no reference to it.
            EXPECT_EQ(tvam::kdo()->kdo_create(tvam::state.package, over[j], &fake_table, nullptr, "loc", 0, 0,
                                              &r->parts[j]),
                      0u);
            // A part set to fail its count keeps 0 here. For parts with 4, 0 and 3 children the
            // counts become 4, 0, 3 and the total 7.
            if (counted && !over[j]->count_code) {
                r->match_counts[j] = over[j]->children;
                r->match_total += over[j]->children;
            }
        }
        // The texts are separate copies because the record owns them. With three parts the range
        // reads start "1", end "3", count "3".
        r->range_start = korb_string_dup("1");
        r->range_end = korb_string_dup(std::to_string(over.size()).c_str());
        r->range_count = korb_string_dup(r->range_end);
        void* object = nullptr;
        // From here the object owns the record: its table's release entry is response_release, so
        // the record must not be released directly any more.
        EXPECT_EQ(tvam::kdo()->kdo_create(tvam::state.package, r, &response_provider_table, nullptr,
                                          "kestro_locale_music", 0, 0, &object),
                  0u);
        responses_.push_back(object);
        // Lent to the test for looking at or changing fields. It is valid only while the response
        // object lives.
        if (out_record) *out_record = r;
        return object;
    }

    // Releases a response before the end of the test. It is taken off the list first, otherwise
    // TearDown would release it a second time.
    void drop(void* object) {
        std::erase(responses_, object);
        EXPECT_EQ(kestro_manager_kdo_release(object), 0u);
    }

    // Held by pointer so that a part's address stays the same when the vector grows. The part
    // objects keep that address as their record.
    std::vector<std::unique_ptr<fake_part>> parts_;
    std::vector<void*> responses_;
};

// ---- Record ----------------------------------------------------------------------------------

TEST_F(ResponseProvider, RecordCreate) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_KDO_PROVIDER, KORB_LOG_LEVEL_ERROR);
    // A marker value: the refused calls below must leave it in place.
    response_record* r = reinterpret_cast<response_record*>(0x1);
    EXPECT_EQ(tvam::response_record_create("", 1, &r), 0x90810001u);
    EXPECT_EQ(tvam::response_record_create(nullptr, 1, &r), 0x90810001u);
    EXPECT_EQ(tvam::response_record_create("kestro_ctx_matchinfo", 1, nullptr), 0x90810001u);
    EXPECT_EQ(r, reinterpret_cast<response_record*>(0x1));
    ASSERT_EQ(log.records().size(), 3u);
    EXPECT_EQ(log.records()[0].source, "kestro_tonvale_match_kdo");
    EXPECT_EQ(log.records()[0].code, 0x90810001u);

    // A response without parts is valid. Both arrays are then null, so code must go by part_count
    // before touching them.
    ASSERT_EQ(tvam::response_record_create("ctx", 0, &r), 0u);
    EXPECT_EQ(r->part_count, 0u);
    EXPECT_EQ(r->parts, nullptr);
    EXPECT_EQ(r->match_counts, nullptr);
    EXPECT_STREQ(r->context_name, "ctx");
    EXPECT_EQ(tvam::response_release(r), 0u);

    ASSERT_EQ(tvam::response_record_create("kestro_ctx_matchinfo", 3, &r), 0u);
    EXPECT_EQ(r->part_count, 3u);
    EXPECT_EQ(r->match_total, 0u);
    // The slots start as null and zero. The record can therefore be released before its parts are
    // filled in, as happens just below.
    for (uint32_t j = 0; j < 3; ++j) {
        EXPECT_EQ(r->parts[j], nullptr);
        EXPECT_EQ(r->match_counts[j], 0u);
    }
    EXPECT_EQ(r->range_start, nullptr);
    EXPECT_STREQ(r->context_name, "kestro_ctx_matchinfo");
    EXPECT_EQ(tvam::response_release(r), 0u);
    EXPECT_EQ(tvam::response_release(nullptr), 0u);

    // At each failing allocation the result must be the one out-of-memory code and a null pointer,
    // with no half-built record handed out.
    kestro_test::alloc_failure_sweep([](uint32_t) {
        response_record* made = nullptr;
        uint32_t code = tvam::response_record_create("kestro_ctx_matchinfo", 3, &made);
        if (code == 0) {
            EXPECT_EQ(tvam::response_release(made), 0u);
        } else {
            EXPECT_EQ(code, KESTRO_TVAM_OUT_OF_MEMORY);
            EXPECT_EQ(made, nullptr);
        }
    });
}

TEST_F(ResponseProvider, HandlerTableSlots) {
    // Reads the table as a plain array of pointers, which works because its entries are all
    // pointers of the same size. This ties the test to the order of the entries and not to their
    // names.
    const auto* slots = reinterpret_cast<void* const*>(&response_provider_table);
    for (int slot = 0; slot < 11; ++slot) {
        // Slots 6, 7 and 9 are the ones this provider leaves null. Filling or moving an entry has
        // to be matched here.
        bool empty = slot == 6 || slot == 7 || slot == 9;
        EXPECT_EQ(slots[slot] == nullptr, empty) << "slot " << slot;
    }
    response_provider_table.slot0(); // does nothing
    EXPECT_EQ(response_provider_table.release, &tvam::response_release);
}

// ---- Children --------------------------------------------------------------------------------

TEST_F(ResponseProvider, ChildrenAreNumberedAcrossTheParts) {
    // The ordinals run on across the parts: 1 to 4 fall in part 1, the empty part 2 takes none,
    // and 5 to 7 fall in part 3. Ordinal 5 is thus the first child of part 3, pointer 3001.
    void* object = response(parts({4, 0, 3}));
    uint32_t count = 0;
    ASSERT_EQ(kestro_manager_kdo_child_count(object, child_key, &count), 0u);
    EXPECT_EQ(count, 7u);
    struct {
        uint32_t ordinal;
        void* child;
    } const cases[] = {{1, child_pointer(1, 1)},
                       {4, child_pointer(1, 4)},
                       {5, child_pointer(3, 1)},
                       {7, child_pointer(3, 3)}};
    for (const auto& c : cases) {
        void* child = nullptr;
        EXPECT_EQ(kestro_manager_kdo_child_get(object, child_key, c.ordinal, &child), 0u) << c.ordinal;
        EXPECT_EQ(child, c.child) << c.ordinal;
    }
    void* child = reinterpret_cast<void*>(0x1);
    // One past the total of 7. The provider refuses it with its own not-found code and leaves the
    // out pointer alone.
    EXPECT_EQ(kestro_manager_kdo_child_get(object, child_key, 8, &child), KESTRO_TVAM_NOT_FOUND);
    EXPECT_EQ(child, reinterpret_cast<void*>(0x1));
    for (const auto& part : parts_)
        EXPECT_EQ(part->count_calls, 0) << "counted by the build, not again";
}

TEST_F(ResponseProvider, EveryChildOfManyPartsInAnyOrder) {
    // 400 parts of 0 to 19 children, with runs of empty parts at the start, inside and at
    // the end, as a compare fingerprint split over many lookups gives.
    std::vector<uint32_t> counts;
    // Parts 0 to 2 and 397 to 399 are empty, and so are whole tens such as 30 to 39 and 100 to
    // 109, where j / 10 leaves 3 when divided by 7. The others vary: part 4 gets (28 + 3) % 20 =
    // 11 children, and part 11 gets 80 % 20 = 0, a single empty part between filled ones.
    for (uint32_t j = 0; j < 400; ++j)
        counts.push_back(j < 3 || j >= 397 || (j / 10) % 7 == 3 ? 0 : (j * 7 + 3) % 20);
    // The same children must come out whether the counts were filled in beforehand or the provider
    // has to take them from the parts.
    for (bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "counted by the build" : "counted by the provider");
        std::vector<fake_part*> over;
        for (uint32_t c : counts)
            over.push_back(parts({c})[0]);
        // Ordinal k of the response, by the parts in order: the child it must give.
        std::vector<void*> expected{nullptr};
        // The list starts with a null entry, so expected[k] lines up with ordinals that begin at
        // 1. That entry is why the total is the size less one. Ids are read from the parts,
        // because the second round's parts start at 401.
        for (const fake_part* part : over)
            for (uint32_t k = 1; k <= part->children; ++k)
                expected.push_back(child_pointer(part->id, k));
        const auto total = static_cast<uint32_t>(expected.size() - 1);
        void* object = response(over, counted);
        ASSERT_EQ(kestro_test::kdo_child_count(object), total);
        std::vector<uint32_t> order;
        for (uint32_t k = 1; k <= total; ++k)
            order.push_back(k);
        std::vector<uint32_t> shuffled = order;
        // A fixed seed, so a failure can be repeated.
        std::mt19937 random(11);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // Going upward and then jumping about checks that finding a child does not depend on which
        // one was asked for before.
        for (const std::vector<uint32_t>* pass : {&order, &shuffled}) {
            for (uint32_t k : *pass) {
                void* child = nullptr;
                ASSERT_EQ(kestro_manager_kdo_child_get(object, child_key, k, &child), 0u) << k;
                ASSERT_EQ(child, expected[k]) << k;
            }
        }
        void* child = reinterpret_cast<void*>(0x1);
        // Past the end the provider answers with its own code, while ordinal 0 below comes back
        // with the code of a part. The two kinds of refusal differ.
        EXPECT_EQ(kestro_manager_kdo_child_get(object, child_key, total + 1, &child), KESTRO_TVAM_NOT_FOUND);
        // Ordinal 0 goes to the first part, which refuses it.
        EXPECT_EQ(kestro_manager_kdo_child_get(object, child_key, 0, &child), KESTRO_MANAGER_S_KDO_NOT_FOUND);
        EXPECT_EQ(child, reinterpret_cast<void*>(0x1));
    }
}

TEST_F(ResponseProvider, ChildGetSetsTheSecondValue) {
    response_record* r = nullptr;
    response(parts({2}), true, "kestro_ctx_matchinfo", &r);
    void* child = nullptr;
    uint32_t second = 9;
    // Called through the table, because the manager's call has no argument for the second value.
    // The fake part writes 5 and the caller started with 9, so the 0 shows that the provider sets
    // its own value.
    EXPECT_EQ(response_provider_table.child_get(r, child_key, 2, nullptr, &child, &second), 0u);
    EXPECT_EQ(child, child_pointer(1, 2));
    EXPECT_EQ(second, 0u);
}

TEST_F(ResponseProvider, CountsAgainWhileEmpty) {
    // No children at all: every count asks every part again.
    auto empty = parts({0, 0});
    void* none = response(empty, false);
    uint32_t count = 99;
    // A total of 0 does not settle the count, so the parts are asked once per round and their call
    // counters equal the round number.
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(kestro_manager_kdo_child_count(none, child_key, &count), 0u);
        EXPECT_EQ(count, 0u);
        for (const fake_part* part : empty)
            EXPECT_EQ(part->count_calls, round);
    }
    // Counts not yet taken: taken once, and a part whose count fails is skipped.
    auto some = parts({2, 3, 4});
    // The first part has 2 children but fails its count, so the total is 3 + 4 = 7. Once the total
    // is nonzero it stands: the second round asks no part again, not even the one that failed.
    some[0]->count_code = KESTRO_MANAGER_E_KDO_UNSUPPORTED;
    void* object = response(some, false);
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(kestro_manager_kdo_child_count(object, child_key, &count), 0u);
        EXPECT_EQ(count, 7u);
        for (const fake_part* part : some)
            EXPECT_EQ(part->count_calls, 1);
    }
    void* child = nullptr;
    // The skipped part takes no ordinals. With ids 3, 4 and 5 here, ordinal 1 is child 1 of part
    // 4, pointer 4001, and ordinal 7 is child 7 - 3 = 4 of part 5, pointer 5004.
    ASSERT_EQ(kestro_manager_kdo_child_get(object, child_key, 1, &child), 0u);
    EXPECT_EQ(child, child_pointer(some[1]->id, 1));
    ASSERT_EQ(kestro_manager_kdo_child_get(object, child_key, 7, &child), 0u);
    EXPECT_EQ(child, child_pointer(some[2]->id, 4));
}

TEST_F(ResponseProvider, ChildRequestsCheckKeyAndContext) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_TVAM, KORB_LOG_LEVEL_ERROR);
    void* object = response(parts({3}));
    // Has a usable part but another context name, so even the right key must be refused: key and
    // context both have to match.
    void* other = response(parts({3}), true, "kestro_ctx_other");
    // The keys lack the closing mark, differ in case as a whole or in one letter, or are null. The
    // last case pairs the correct key with the wrong context.
    struct {
        void* object;
        const char* key;
    } const cases[] = {{object, "kestro_ctx_matchinfo"},
                       {object, "KESTRO_CTX_MATCHINFO!"},
                       {object, "Kestro_ctx_matchinfo!"},
                       {object, nullptr},
                       {other, child_key}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key ? c.key : "(null)");
        uint32_t count = 99;
        void* child = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(kestro_manager_kdo_child_count(c.object, c.key, &count), KESTRO_TVAM_UNRECOGNIZED);
        EXPECT_EQ(kestro_manager_kdo_child_get(c.object, c.key, 1, &child), KESTRO_TVAM_UNRECOGNIZED);
        // A refused child count leaves the caller's number alone, unlike a refused value count,
        // which sets it to 0.
        EXPECT_EQ(count, 99u);
        EXPECT_EQ(child, reinterpret_cast<void*>(0x1));
    }
    ASSERT_FALSE(log.records().empty());
    EXPECT_EQ(log.records()[0].source, "kestro_tonvale_match_kdo");
    EXPECT_EQ(log.records()[0].code, KESTRO_TVAM_UNRECOGNIZED);
    EXPECT_EQ(kestro_test::kdo_context(object), "kestro_ctx_matchinfo");
    EXPECT_EQ(kestro_test::kdo_context(other), "kestro_ctx_other");
}

// ---- Values ----------------------------------------------------------------------------------

TEST_F(ResponseProvider, RangeValues) {
    response_record* r = nullptr;
    void* object = response(parts({1, 1, 1}), true, "kestro_ctx_matchinfo", &r);
    // Each range key has one value, at ordinal 1. Ordinals 0 and 2 give the not-found code, while
    // an unknown, differently cased or null key gives another code, so a caller can tell a missing
    // value from a wrong key.
    struct {
        const char* key;
        uint32_t ordinal;
        uint32_t code;
        const char* text;
    } const gets[] = {
        {"kestro_val_rangestart", 1, 0, "1"},
        {"kestro_val_rangeend", 1, 0, "3"},
        {"kestro_val_rangecount", 1, 0, "3"},
        {"kestro_val_rangestart", 2, 0x10810003u, nullptr},
        {"kestro_val_rangeend", 0, 0x10810003u, nullptr},
        {"kestro_val_other", 1, 0x9081000Bu, nullptr},
        {"KESTRO_VAL_RANGESTART", 1, 0x9081000Bu, nullptr},
        {nullptr, 1, 0x9081000Bu, nullptr},
    };
    for (const auto& g : gets) {
        SCOPED_TRACE(testing::Message() << (g.key ? g.key : "(null)") << " " << g.ordinal);
        const char* text = "untouched";
        EXPECT_EQ(kestro_manager_kdo_value_get(object, g.key, g.ordinal, &text), g.code);
        // On a failed get the text pointer must still show what it held before.
        EXPECT_STREQ(text, g.text ? g.text : "untouched");
    }
    for (const char* key : {"kestro_val_rangestart", "kestro_val_rangeend", "kestro_val_rangecount"}) {
        uint32_t count = 99;
        EXPECT_EQ(kestro_manager_kdo_value_count(object, key, &count), 0u);
        EXPECT_EQ(count, 1u) << key;
    }
    uint32_t count = 99;
    EXPECT_EQ(kestro_manager_kdo_value_count(object, "kestro_val_other", &count), KESTRO_TVAM_UNRECOGNIZED);
    EXPECT_EQ(count, 0u);

    // Any one range text makes every range key count 1; an absent one is not found.
    korb_string_free(r->range_start);
    korb_string_free(r->range_count);
    r->range_start = r->range_count = nullptr;
    count = 99;
    // The start text is gone, but the end text is still set, so the count stays 1. A count of 1 is
    // no promise that the get will succeed, as the next get shows.
    EXPECT_EQ(kestro_manager_kdo_value_count(object, "kestro_val_rangestart", &count), 0u);
    EXPECT_EQ(count, 1u);
    const char* text = nullptr;
    EXPECT_EQ(kestro_manager_kdo_value_get(object, "kestro_val_rangestart", 1, &text), 0x10810003u);
    korb_string_free(r->range_end);
    r->range_end = nullptr;
    // With all three texts gone the count is 0, and the call still succeeds because the key itself
    // is known.
    EXPECT_EQ(kestro_manager_kdo_value_count(object, "kestro_val_rangeend", &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST_F(ResponseProvider, NullOutPointersAreRefused) {
    response_record* r = nullptr;
    // The returned object can be ignored, since the fixture keeps it for TearDown. The record
    // stays valid until then.
    response(parts({1}), true, "kestro_ctx_matchinfo", &r);
    // Calls go straight to the table, so the provider's own checks answer and not those of the
    // manager in front of it.
    const kestro_kdo_handler_table& t = response_provider_table;
    EXPECT_EQ(t.get_context(r, nullptr), 0x90810001u);
    EXPECT_EQ(t.child_count(r, child_key, nullptr), 0x90810001u);
    EXPECT_EQ(t.child_get(r, child_key, 1, nullptr, nullptr, nullptr), 0x90810001u);
    EXPECT_EQ(t.value_count(r, "kestro_val_rangestart", nullptr), 0x90810001u);
    EXPECT_EQ(t.value_get(r, "kestro_val_rangestart", 1, nullptr), 0x90810001u);
    void* child = nullptr;
    EXPECT_EQ(t.child_get(r, child_key, 1, nullptr, &child, nullptr), 0u); // the second value is optional
}

// ---- Forwarding and release ------------------------------------------------------------------

TEST_F(ResponseProvider, ForwardWalksEveryPartInOrder) {
    void* object = response(parts({2, 0, 3}));
    struct walk {
        std::vector<void*> seen;
        // The number of children after which visit stops the walk. At 0 it never stops, because
        // the child is stored before the comparison and the size is then at least 1.
        size_t stop_at = 0;
        static uint32_t visit(void* data, void* child) {
            auto* self = static_cast<walk*>(data);
            self->seen.push_back(child);
            return self->seen.size() == self->stop_at ? 0x90990042u : 0u;
        }
    } all, stopped;
    kestro_manager_kdo_visitor visitor{walk::visit, &all};
    // The empty second part adds nothing and does not end the walk, so part 3 follows directly
    // after part 1.
    EXPECT_EQ(kestro_manager_kdo_child_apply(object, &visitor), 0u);
    EXPECT_EQ(all.seen, (std::vector<void*>{child_pointer(1, 1), child_pointer(1, 2), child_pointer(3, 1),
                                            child_pointer(3, 2), child_pointer(3, 3)}));
    stopped.stop_at = 3; // the first child of the third part: the walk ends there
    visitor.data = &stopped;
    // The visitor's code must pass through the part and the response unchanged, so that the caller
    // learns why the walk ended.
    EXPECT_EQ(kestro_manager_kdo_child_apply(object, &visitor), 0x90990042u);
    EXPECT_EQ(stopped.seen.size(), 3u);
}

TEST_F(ResponseProvider, ReleaseGivesEveryPartBackOnce) {
    auto over = parts({1, 0, 2});
    void* object = response(over);
    // Three part objects and the response itself. The empty part counts as well.
    EXPECT_EQ(kestro_manager_test_live_kdos(), 4u);
    // The second reference is the test's own and is not in the fixture's list, so the test must
    // release it itself after the drop.
    ASSERT_EQ(kestro_manager_kdo_addref(object), 0u);
    drop(object);
    for (const fake_part* part : over)
        EXPECT_EQ(part->releases, 0); // one reference is left
    // The last reference: only now does the response release its parts, each of them once.
    EXPECT_EQ(kestro_manager_kdo_release(object), 0u);
    for (const fake_part* part : over)
        EXPECT_EQ(part->releases, 1);
    EXPECT_EQ(kestro_manager_test_live_kdos(), 0u);
}

} // namespace
