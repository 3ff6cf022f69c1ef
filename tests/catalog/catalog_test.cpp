// The catalog's behaviour on a memory catalog: adding, replacing and removing references,
// lookups per id source, compares, transactions, options and statistics.
#include "catalog_fixture.h"
#include "fingerprint_generator.h"

#include <cstring>

namespace {

using namespace kestro_test;

// Drives the catalog's C interface against generated frames whose right answers are known in
// advance. The CatalogTest cases start from six references, the first four stored under "isrc" and
// the last two kept back as new material, and query with excerpts cut at a known offset with
// repeatable noise. The two cases at the end build larger catalogs of their own through many
// commits, and check that the index still answers as the final set of references demands.
constexpr uint32_t frames_per_reference = 400;

// GoogleTest makes a new fixture object for each test, so every case gets its own catalog and may
// change it freely.
class CatalogTest : public ::testing::Test {
  protected:
    // References 4 and 5 are generated but not stored, so a lookup of their frames finds nothing
    // until a test adds them. If an ASSERT fails here, GoogleTest does not run the test's body.
    void SetUp() override {
        refs_ = make_references(99, 6, frames_per_reference);
        catalog_ = memory_catalog();
        for (uint32_t i = 0; i < 4; ++i)
            ASSERT_EQ(add(catalog_.get(), "isrc", reference_name(i), refs_[i],
                          {{"title", "Song " + std::to_string(i)}}),
                      KESTRO_CATALOG_OK);
    }
    // An excerpt of reference i from frame offset, noise p.
    std::vector<uint32_t> excerpt(uint32_t i, uint32_t offset, uint32_t length = 120, double p = 0.05) {
        // The caller keeps offset + length within the 400 frames of a reference; the furthest
        // excerpt in use ends at 250 + 120 = 370.
        std::vector<uint32_t> e(refs_[i].begin() + offset, refs_[i].begin() + offset + length);
        // The seed comes from the arguments, so the same excerpt has the same noise on each call
        // and in each run: reference 2 from frame 137 gives 137 * 31 + 2 = 4249.
        Random r(offset * 31 + i);
        add_noise(r, e, p);
        return e;
    }
    std::vector<std::vector<uint32_t>> refs_;
    CatalogPtr catalog_;
};

TEST_F(CatalogTest, LookupFindsTheReferenceWithOffsetScoreAndMetadata) {
    ResultsPtr r = lookup(catalog_.get(), "isrc", excerpt(2, 137));
    ASSERT_EQ(r->count, 1u);
    const kestro_catalog_match& m = r->matches[0];
    EXPECT_EQ(m.outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_STREQ(m.identifier, "ref-2");
    EXPECT_STREQ(m.id_source, "isrc");
    EXPECT_EQ(m.offset, 137);
    EXPECT_EQ(m.overlap, 120u);
    // An excerpt has 32 * 120 = 3840 bits. Noise of 0.05 changes about 192 of them, which gives 1
    // - 192 / 3840 = 0.95; the tolerance of 0.03 leaves room for about 115 bits more or less.
    EXPECT_NEAR(m.score, 0.95, 0.03);
    // Holds in this form only because the whole excerpt lies inside the reference; frames over the
    // edge would add their share of chance errors.
    EXPECT_DOUBLE_EQ(m.score, 1.0 - m.bit_errors / (32.0 * 120));
    ASSERT_EQ(m.metadata_count, 1u);
    EXPECT_STREQ(m.metadata[0].key, "title");
    EXPECT_STREQ(m.metadata[0].value, "Song 2");
    // An exact excerpt scores 1.
    EXPECT_DOUBLE_EQ(lookup(catalog_.get(), "isrc", excerpt(1, 0, 120, 0))->matches[0].score, 1.0);
}

TEST_F(CatalogTest, ExcerptOverTheEdgeAlignsWithANegativeOffset) {
    // 100 frames before the reference's start are unrelated; 100 frames overlap.
    Random r(5);
    std::vector<uint32_t> e = random_walk(r, 100);
    // The reference's own first 100 frames follow the unrelated ones without noise, so the overlap
    // contributes no bit errors.
    e.insert(e.end(), refs_[3].begin(), refs_[3].begin() + 100);
    ResultsPtr found = lookup(catalog_.get(), "isrc", e);
    ASSERT_EQ(found->count, 1u);
    // The offset is the place of the excerpt's first frame in the reference. Frame 100 of the
    // excerpt meets frame 0 of the reference, so the first lies at 0 - 100.
    EXPECT_EQ(found->matches[0].offset, -100);
    EXPECT_EQ(found->matches[0].overlap, 100u);
    // The 100 frames outside count as chance: (0 + 16 * 100) / (32 * 200).
    EXPECT_DOUBLE_EQ(found->matches[0].score, 0.75);
}

TEST_F(CatalogTest, IdSourcesAreSeparateIdentifierSpaces) {
    // The same identifier as in "isrc" but with the frames of reference 5, which "isrc" does not
    // hold: a hit tells which of the two entries answered.
    ASSERT_EQ(add(catalog_.get(), "grid", "ref-2", refs_[5]), KESTRO_CATALOG_OK);
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "grid", excerpt(2, 10)).get()), std::vector<std::string>{});
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "grid", excerpt(5, 10)).get()),
              std::vector<std::string>{"ref-2"});
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "isrc", excerpt(2, 10)).get()),
              std::vector<std::string>{"ref-2"});
    // An id source that nothing was added to gives an empty result and not an error, since the
    // lookup helper itself expects an OK code.
    EXPECT_EQ(lookup(catalog_.get(), "nothing", excerpt(2, 10))->count, 0u);
}

TEST_F(CatalogTest, ReplaceAndRemoveChangeWhatLookupsFind) {
    // Starts as neither 0 nor 1, so the check below shows that the call wrote it. The add helper
    // passes null for this argument, hence the direct call.
    uint8_t replaced = 9;
    kestro_catalog_reference r{"ref-1", "isrc", refs_[5].data(), frames_per_reference, nullptr, 0};
    ASSERT_EQ(kestro_catalog_add(catalog_.get(), &r, &replaced, nullptr), KESTRO_CATALOG_OK);
    EXPECT_EQ(replaced, 1);
    // The old frames must have left the index, not just the stored entry; otherwise this excerpt
    // would still lead to ref-1.
    EXPECT_EQ(lookup(catalog_.get(), "isrc", excerpt(1, 50))->count, 0u);
    ResultsPtr now = lookup(catalog_.get(), "isrc", excerpt(5, 50));
    ASSERT_EQ(identifiers(now.get()), std::vector<std::string>{"ref-1"});
    EXPECT_EQ(now->matches[0].metadata_count, 0u); // the metadata went with the old entry

    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_remove(catalog_.get(), "isrc", "ref-1", &error), KESTRO_CATALOG_OK);
    EXPECT_EQ(lookup(catalog_.get(), "isrc", excerpt(5, 50))->count, 0u);
    EXPECT_EQ(kestro_catalog_remove(catalog_.get(), "isrc", "ref-1", &error), KESTRO_CATALOG_E_NOT_FOUND);
    EXPECT_STREQ(error.message, "no reference 'ref-1' in id source 'isrc'");
    // ref-2 does exist, but in "isrc": a remove must search only the id source it is given.
    EXPECT_EQ(kestro_catalog_remove(catalog_.get(), "grid", "ref-2", &error), KESTRO_CATALOG_E_NOT_FOUND);
}

TEST_F(CatalogTest, SeveralMatchesComeBestFirstUpToTheLimit) {
    // Three more references holding the same stretch with more and more changed bits.
    for (uint32_t k = 1; k <= 3; ++k) {
        // Each copy starts from the clean frames, so the noise does not build up: the copies have
        // 4, 8 and 12 percent of their bits changed and score about 0.96, 0.92 and 0.88.
        std::vector<uint32_t> copy = refs_[0];
        Random r(k);
        add_noise(r, copy, 0.04 * k);
        ASSERT_EQ(add(catalog_.get(), "isrc", "copy-" + std::to_string(k), copy), KESTRO_CATALOG_OK);
    }
    // Cut without noise, so ref-0 scores exactly 1 and the order of the others depends on their
    // own noise alone.
    const std::vector<uint32_t> e = excerpt(0, 200, 120, 0);
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "isrc", e).get()),
              (std::vector<std::string>{"ref-0", "copy-1", "copy-2", "copy-3"}));
    // The first field limits the number of results and the second is the lowest score. A 0 limit
    // does not mean no results: the strict options below leave it at 0 and still get two.
    kestro_catalog_options two{2, 0, nullptr, nullptr, 0};
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "isrc", e, &two).get()),
              (std::vector<std::string>{"ref-0", "copy-1"}));
    kestro_catalog_options strict{0, 0.94, nullptr, nullptr, 0}; // copy-k scores about 1 - 0.04 k
    EXPECT_EQ(identifiers(lookup(catalog_.get(), "isrc", e, &strict).get()),
              (std::vector<std::string>{"ref-0", "copy-1"}));
}

TEST_F(CatalogTest, ShortOrUnrelatedExcerptsMatchNothing) {
    Random r(1234);
    EXPECT_EQ(lookup(catalog_.get(), "isrc", random_walk(r, 120))->count, 0u);
    // This line and the next differ by one frame of an exact excerpt, so only the length can
    // decide: the minimum overlap itself is enough, one frame less is not.
    EXPECT_EQ(lookup(catalog_.get(), "isrc", excerpt(0, 10, KESTRO_CATALOG_MIN_OVERLAP - 1, 0))->count, 0u);
    EXPECT_EQ(lookup(catalog_.get(), "isrc", excerpt(0, 10, KESTRO_CATALOG_MIN_OVERLAP, 0))->count, 1u);
}

// A miss can be explained: with BEST_CANDIDATE an unmatched lookup returns its closest
// candidate as NO_MATCH, a matched one its matches as before; flags set on the catalog apply
// to lookups that give none, and unknown flags are refused either way.
TEST_F(CatalogTest, BestCandidateOfAMissAndTheCatalogsLookupFlags) {
    // 30 frames of a reference, then 90 of no reference: it scores about 0.62.
    Random r(4242);
    // Unrelated frames differ in about half their bits, so 90 of them bring about 16 * 90 = 1440
    // errors in 3840 bits: 1 - 0.375 = 0.625, under the default minimum score.
    std::vector<uint32_t> stranger = excerpt(2, 100, 30, 0);
    const std::vector<uint32_t> rest = random_walk(r, 90);
    stranger.insert(stranger.end(), rest.begin(), rest.end());
    kestro_catalog_options best{};
    best.flags = KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE;
    ResultsPtr miss = lookup(catalog_.get(), "isrc", stranger, &best);
    ASSERT_EQ(miss->count, 1u);
    EXPECT_EQ(miss->matches[0].outcome, KESTRO_CATALOG_NO_MATCH);
    EXPECT_STREQ(miss->matches[0].identifier, "ref-2");
    // The 30 true frames still fix the alignment, although the excerpt as a whole is refused.
    EXPECT_EQ(miss->matches[0].offset, 100);
    EXPECT_LT(miss->matches[0].score, KESTRO_CATALOG_DEFAULT_MIN_SCORE);
    EXPECT_GE(miss->matches[0].overlap, KESTRO_CATALOG_MIN_OVERLAP);
    // The same flag on a query that does match must add no further candidate: the count stays 1
    // and the outcome is MATCHED.
    ResultsPtr hit = lookup(catalog_.get(), "isrc", excerpt(1, 30), &best);
    ASSERT_EQ(hit->count, 1u);
    EXPECT_EQ(hit->matches[0].outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_EQ(hit->matches[0].offset, 30);
    EXPECT_DOUBLE_EQ(hit->matches[0].speed, 1.0);

    // Before the catalog has flags of its own, a lookup without options reports the miss as empty;
    // this is the state that the calls below change and then restore.
    EXPECT_EQ(lookup(catalog_.get(), "isrc", stranger)->count, 0u);
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_set_lookup_flags(catalog_.get(), KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE, &error),
              KESTRO_CATALOG_OK);
    EXPECT_EQ(lookup(catalog_.get(), "isrc", stranger)->count, 1u);
    // The call replaces the catalog's flags and does not add to them, so 0 switches the candidate
    // off again.
    ASSERT_EQ(kestro_catalog_set_lookup_flags(catalog_.get(), 0, &error), KESTRO_CATALOG_OK);
    EXPECT_EQ(lookup(catalog_.get(), "isrc", stranger)->count, 0u);

    // If the constant is the mask of known flags, adding 1 sets the lowest bit it leaves clear, so
    // the value holds an unknown flag even after the mask grows: 1 gives 2, 3 gives 4.
    const uint32_t unknown_flag = KESTRO_CATALOG_LOOKUP_FLAGS + 1;
    EXPECT_EQ(kestro_catalog_set_lookup_flags(catalog_.get(), unknown_flag, &error),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_set_lookup_flags(nullptr, 0, &error), KESTRO_CATALOG_E_ARGUMENT);
    kestro_catalog_options bad{};
    bad.flags = unknown_flag;
    kestro_catalog_fingerprint fp{static_cast<uint32_t>(stranger.size()), stranger.data()};
    kestro_catalog_results* none = nullptr;
    // Called directly, because the lookup helper would count the expected refusal as a failure.
    EXPECT_EQ(kestro_catalog_lookup(catalog_.get(), "isrc", &fp, &bad, &none, &error),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

TEST_F(CatalogTest, CompareReportsEachCandidateInOrder) {
    const std::vector<uint32_t> e = excerpt(1, 250, 120, 0.1);
    // One that differs, one that matches, one not in the catalog and a repeat. A compare answers
    // every name at its own position, so the repeat gets a second full entry and the unknown name
    // does not shift the ones after it.
    const char* names[] = {"ref-0", "ref-1", "nobody", "ref-1"};
    kestro_catalog_fingerprint fp{120, e.data()};
    kestro_catalog_results* raw = nullptr;
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_compare(catalog_.get(), "isrc", &fp, names, 4, nullptr, &raw, &error),
              KESTRO_CATALOG_OK)
        << error.message;
    ResultsPtr r(raw);
    ASSERT_EQ(r->count, 4u);
    EXPECT_EQ(r->matches[0].outcome, KESTRO_CATALOG_NO_MATCH);
    EXPECT_LT(r->matches[0].score, KESTRO_CATALOG_DEFAULT_MIN_SCORE);
    EXPECT_EQ(r->matches[1].outcome, KESTRO_CATALOG_MATCHED);
    EXPECT_EQ(r->matches[1].offset, 250);
    EXPECT_NEAR(r->matches[1].score, 0.9, 0.03);
    EXPECT_STREQ(r->matches[1].metadata[0].value, "Song 1");
    EXPECT_EQ(r->matches[2].outcome, KESTRO_CATALOG_UNKNOWN);
    EXPECT_STREQ(r->matches[2].identifier, "nobody");
    EXPECT_STREQ(r->matches[2].id_source, "isrc");
    EXPECT_EQ(r->matches[3].outcome, KESTRO_CATALOG_MATCHED);
    // A candidate of another id source is unknown in this one.
    const char* one[] = {"ref-1"};
    // raw can be used again because r already owns the first results; the new ones get an owner of
    // their own below.
    ASSERT_EQ(kestro_catalog_compare(catalog_.get(), "grid", &fp, one, 1, nullptr, &raw, &error),
              KESTRO_CATALOG_OK);
    ResultsPtr other(raw);
    EXPECT_EQ(other->matches[0].outcome, KESTRO_CATALOG_UNKNOWN);
}

TEST_F(CatalogTest, TransactionsCommitTogetherOrNotAtAll) {
    kestro_catalog* c = catalog_.get();
    kestro_catalog_error error{};
    ASSERT_EQ(kestro_catalog_begin(c, &error), KESTRO_CATALOG_OK);
    // The refused second begin must leave the first transaction open, as the changes that follow
    // belong to it.
    EXPECT_EQ(kestro_catalog_begin(c, &error), KESTRO_CATALOG_E_STATE);
    ASSERT_EQ(add(c, "isrc", "ref-4", refs_[4]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_remove(c, "isrc", "ref-0", &error), KESTRO_CATALOG_OK);
    // Inside the transaction its own changes count; lookups still see the catalog before it.
    EXPECT_EQ(kestro_catalog_remove(c, "isrc", "ref-0", &error), KESTRO_CATALOG_E_NOT_FOUND);
    // ref-4 exists only inside this transaction so far, yet it can be removed and added again:
    // changes see the ones made before them.
    ASSERT_EQ(kestro_catalog_remove(c, "isrc", "ref-4", &error), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c, "isrc", "ref-4", refs_[4]), KESTRO_CATALOG_OK);
    // Lookups answer from the committed state: the added ref-4 is not found yet, and the removed
    // ref-0 still is.
    EXPECT_EQ(lookup(c, "isrc", excerpt(4, 0))->count, 0u);
    EXPECT_EQ(lookup(c, "isrc", excerpt(0, 0))->count, 1u);
    EXPECT_EQ(kestro_catalog_verify(c, &error), KESTRO_CATALOG_E_STATE);
    ASSERT_EQ(kestro_catalog_commit(c, &error), KESTRO_CATALOG_OK);
    EXPECT_EQ(lookup(c, "isrc", excerpt(4, 0))->count, 1u);
    EXPECT_EQ(lookup(c, "isrc", excerpt(0, 0))->count, 0u);

    ASSERT_EQ(kestro_catalog_begin(c, &error), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c, "isrc", "ref-5", refs_[5]), KESTRO_CATALOG_OK);
    ASSERT_EQ(kestro_catalog_rollback(c, &error), KESTRO_CATALOG_OK);
    EXPECT_EQ(lookup(c, "isrc", excerpt(5, 0))->count, 0u);
    // The rollback ended the transaction, so there is nothing left to commit or to roll back, and
    // both calls report a wrong state.
    EXPECT_EQ(kestro_catalog_commit(c, &error), KESTRO_CATALOG_E_STATE);
    EXPECT_EQ(kestro_catalog_rollback(c, &error), KESTRO_CATALOG_E_STATE);
    // Allowed again now that no transaction is open; inside one, the same call was refused above.
    EXPECT_EQ(kestro_catalog_verify(c, &error), KESTRO_CATALOG_OK) << error.message;
}

TEST_F(CatalogTest, AbortCallbackStopsLookupAndCompare) {
    int calls = 0;
    // Without captures the lambda converts to the plain function pointer that the options take;
    // the counter travels through the data pointer instead. It says stop on every call and not
    // just the first, because the compare below shares the counter and arrives with it already at
    // 1.
    auto stop_at_first = [](void* data) { return ++*static_cast<int*>(data) >= 1 ? 1 : 0; };
    kestro_catalog_options o{0, 0, stop_at_first, &calls, 0};
    const std::vector<uint32_t> e = excerpt(0, 0);
    kestro_catalog_fingerprint fp{120, e.data()};
    kestro_catalog_results* r = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_lookup(catalog_.get(), "isrc", &fp, &o, &r, &error), KESTRO_CATALOG_E_ABORTED);
    EXPECT_EQ(r, nullptr);
    // Exactly one call: once told to stop, the lookup does not ask again.
    EXPECT_EQ(calls, 1);
    const char* names[] = {"ref-0"};
    EXPECT_EQ(kestro_catalog_compare(catalog_.get(), "isrc", &fp, names, 1, &o, &r, &error),
              KESTRO_CATALOG_E_ABORTED);
    EXPECT_EQ(r, nullptr);
    // A callback that never says stop is asked and changes nothing.
    int asked = 0;
    // The count only goes up from 0, so the test for a negative value never holds and the callback
    // always says go on.
    kestro_catalog_options go{0, 0, [](void* d) { return ++*static_cast<int*>(d) < 0 ? 1 : 0; }, &asked, 0};
    EXPECT_EQ(lookup(catalog_.get(), "isrc", e, &go)->count, 1u);
    EXPECT_GT(asked, 0);
}

// One refused add: what names the case in a failure message and code is the expected error. The
// reference holds bare pointers, so the texts and arrays it names must outlive the table.
struct BadAdd {
    const char* what;
    kestro_catalog_reference reference;
    uint32_t code;
};

TEST_F(CatalogTest, InvalidReferencesAndArgumentsAreRefusedAndChangeNothing) {
    const uint32_t frames[2] = {1, 2};
    const kestro_catalog_metadata empty_key[] = {{"", "v"}};
    const std::string long_text(KESTRO_CATALOG_MAX_TEXT + 1, 'x');
    // Each row breaks one rule and keeps the other fields valid, so the code can only come from
    // that rule. The row with too many frames claims more than the two that exist, so the limit
    // must be checked before any frame is read. Null metadata is refused only with a count above
    // 0.
    const BadAdd cases[] = {
        {"empty identifier", {"", "isrc", frames, 2, nullptr, 0}, KESTRO_CATALOG_E_ARGUMENT},
        {"null id source", {"a", nullptr, frames, 2, nullptr, 0}, KESTRO_CATALOG_E_ARGUMENT},
        {"no frames", {"a", "isrc", frames, 0, nullptr, 0}, KESTRO_CATALOG_E_ARGUMENT},
        {"null frames", {"a", "isrc", nullptr, 2, nullptr, 0}, KESTRO_CATALOG_E_ARGUMENT},
        {"null metadata", {"a", "isrc", frames, 2, nullptr, 1}, KESTRO_CATALOG_E_ARGUMENT},
        {"empty metadata key", {"a", "isrc", frames, 2, empty_key, 1}, KESTRO_CATALOG_E_ARGUMENT},
        {"too many frames",
         {"a", "isrc", frames, KESTRO_CATALOG_MAX_FRAMES + 1, nullptr, 0},
         KESTRO_CATALOG_E_LIMIT},
        {"long identifier", {long_text.c_str(), "isrc", frames, 2, nullptr, 0}, KESTRO_CATALOG_E_LIMIT},
    };
    for (const BadAdd& c : cases) {
        // New and zeroed for each case, so a message left by the case before cannot pass for this
        // one's.
        kestro_catalog_error error{};
        EXPECT_EQ(kestro_catalog_add(catalog_.get(), &c.reference, nullptr, &error), c.code) << c.what;
        EXPECT_NE(error.message[0], '\0') << c.what;
    }
    kestro_catalog_stats* st = nullptr;
    ASSERT_EQ(kestro_catalog_stats_get(catalog_.get(), &st, nullptr), KESTRO_CATALOG_OK);
    // The four references from SetUp: no refused add left an entry behind.
    EXPECT_EQ(st->references, 4u);
    kestro_catalog_stats_free(st);

    const std::vector<uint32_t> e = excerpt(0, 0);
    kestro_catalog_fingerprint fp{120, e.data()};
    kestro_catalog_results* r = nullptr;
    kestro_catalog_options too_many{KESTRO_CATALOG_MAX_RESULTS + 1, 0, nullptr, nullptr, 0};
    kestro_catalog_options bad_score{0, 1.5, nullptr, nullptr, 0};
    EXPECT_EQ(kestro_catalog_lookup(catalog_.get(), "", &fp, nullptr, &r, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_lookup(catalog_.get(), "isrc", &fp, &too_many, &r, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_lookup(catalog_.get(), "isrc", &fp, &bad_score, &r, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_lookup(nullptr, "isrc", &fp, nullptr, &r, nullptr), KESTRO_CATALOG_E_ARGUMENT);
    // One valid name does not save the call: a single empty candidate refuses the whole compare.
    const char* names[] = {"ref-0", ""};
    EXPECT_EQ(kestro_catalog_compare(catalog_.get(), "isrc", &fp, names, 2, nullptr, &r, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_compare(catalog_.get(), "isrc", &fp, names, 0, nullptr, &r, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
    // All the refused calls above shared this pointer, so one check shows that none of them handed
    // out results.
    EXPECT_EQ(r, nullptr);
}

TEST_F(CatalogTest, StatisticsCountPerIdSource) {
    ASSERT_EQ(add(catalog_.get(), "grid", "g", std::vector<uint32_t>(10, 7)), KESTRO_CATALOG_OK);
    kestro_catalog_stats* st = nullptr;
    ASSERT_EQ(kestro_catalog_stats_get(catalog_.get(), &st, nullptr), KESTRO_CATALOG_OK);
    EXPECT_EQ(st->references, 5u);
    // Four references of 400 frames and one of 10: 1610 in total.
    EXPECT_EQ(st->frames, 4u * frames_per_reference + 10);
    EXPECT_EQ(st->file_size, 0u);
    EXPECT_EQ(st->schema_version, 1u);
    ASSERT_EQ(st->source_count, 2u);
    // "grid" comes first although "isrc" was filled before it, so the order is not that of adding.
    EXPECT_STREQ(st->sources[0].id_source, "grid");
    EXPECT_EQ(st->sources[0].references, 1u);
    EXPECT_EQ(st->sources[0].frames, 10u);
    EXPECT_STREQ(st->sources[1].id_source, "isrc");
    EXPECT_EQ(st->sources[1].references, 4u);
    kestro_catalog_stats_free(st);
}

TEST_F(CatalogTest, ResultsOutliveTheCatalog) {
    ResultsPtr r = lookup(catalog_.get(), "isrc", excerpt(3, 3));
    // Closes the catalog while r is still held. The texts read below must therefore belong to the
    // results and not point into the catalog.
    catalog_.reset();
    ASSERT_EQ(r->count, 1u);
    EXPECT_STREQ(r->matches[0].identifier, "ref-3");
    EXPECT_STREQ(r->matches[0].metadata[0].value, "Song 3");
}

// Many single adds and removes go through the delta tables and the rebuilds they trigger;
// every reference stays findable throughout.
TEST(CatalogChurn, ManySingleChangesKeepTheIndexInStep) {
    CatalogPtr catalog = memory_catalog();
    auto refs = make_references(7, 300, 1000);
    for (uint32_t i = 0; i < refs.size(); ++i) {
        ASSERT_EQ(add(catalog.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
        // Every third add removes the reference before it: i = 2 removes ref-1, i = 5 removes
        // ref-4. In the end the 100 references with i % 3 == 1 are gone and 200 remain.
        if (i % 3 == 2) {
            ASSERT_EQ(kestro_catalog_remove(catalog.get(), "isrc", reference_name(i - 1).c_str(), nullptr),
                      KESTRO_CATALOG_OK);
        }
    }
    // A step of 7 shares no factor with 3, so the sample takes in removed and kept references
    // alike: 0, 7 and 14 leave the remainders 0, 1 and 2.
    for (uint32_t i = 0; i < refs.size(); i += 7) {
        auto q = make_queries(i, {refs[i]}, 1, 120, 0.05)[0];
        const std::vector<std::string> want =
            i % 3 == 1 ? std::vector<std::string>{} : std::vector<std::string>{reference_name(i)};
        EXPECT_EQ(identifiers(lookup(catalog.get(), "isrc", q.frames).get()), want) << i;
    }
    EXPECT_EQ(kestro_catalog_verify(catalog.get(), nullptr), KESTRO_CATALOG_OK);
}

} // namespace

namespace {

// Every lookup's full answer, as one comparable text.
std::string answers(kestro_catalog* c, const std::vector<Query>& queries) {
    std::string out;
    for (const Query& q : queries) {
        ResultsPtr r = lookup(c, "isrc", q.frames);
        for (uint32_t i = 0; r && i < r->count; ++i)
            out += std::string(r->matches[i].identifier) + "@" + std::to_string(r->matches[i].offset) + ":" +
                   std::to_string(r->matches[i].bit_errors) + " ";
        out += ";";
    }
    return out;
}

// Commits that a built index takes in without a build: a small one waits in the delta tables
// (with a remove), a large one is folded into the postings with them (replacing a reference
// and naming another twice). The index then answers every lookup as one built from the final
// references in a single commit does, whether each commit was indexed by a lookup right
// after it or all of them by the first lookup after the last.
TEST(CatalogGrowth, FoldedCommitsAnswerAsOneBuild) {
    // Names go up to ref-219; the frames at 220 and 221 serve as the replacements for ref-5 and
    // ref-150, and the last two are never stored.
    auto refs = make_references(11, 224, 1000);
    CatalogPtr built = memory_catalog();
    ASSERT_EQ(kestro_catalog_begin(built.get(), nullptr), KESTRO_CATALOG_OK);
    for (uint32_t i = 0; i < 220; ++i) {
        // Writes the final state directly: ref-5 and ref-150 get their replacement frames at once
        // and ref-3 is never added, which leaves 219 references.
        const uint32_t ref = i == 5 ? 220 : i == 150 ? 221 : i;
        if (i != 3) {
            ASSERT_EQ(add(built.get(), "isrc", reference_name(i), refs[ref]), KESTRO_CATALOG_OK);
        }
    }
    ASSERT_EQ(kestro_catalog_commit(built.get(), nullptr), KESTRO_CATALOG_OK);
    // Excerpts of every stored reference, of the removed one and of the replaced frames.
    auto queries = make_queries(12, refs, 160, 120, 0.05);
    // These land at fixed places after the 160 general queries: 160 is the removed ref-3, 161 and
    // 162 the replaced frames, 163 and 164 their replacements and 165 the last reference. The
    // checks at the end rely on this order.
    for (uint32_t i : {3u, 5u, 150u, 220u, 221u, 219u})
        queries.push_back(make_queries(i, {refs[i]}, 1, 120, 0.05)[0]);
    const std::string want = answers(built.get(), queries);

    for (bool looked_up_between : {true, false}) {
        SCOPED_TRACE(looked_up_between ? "a lookup after every commit" : "no lookup until the last commit");
        CatalogPtr grown = memory_catalog();
        // Adds the references from up to but not including to, then runs extra inside the same
        // transaction, so what extra names again comes after its first add. An ASSERT that fails
        // in here leaves only the lambda.
        auto commit = [&](uint32_t from, uint32_t to, auto&& extra) {
            ASSERT_EQ(kestro_catalog_begin(grown.get(), nullptr), KESTRO_CATALOG_OK);
            for (uint32_t i = from; i < to; ++i)
                ASSERT_EQ(add(grown.get(), "isrc", reference_name(i), refs[i]), KESTRO_CATALOG_OK);
            extra();
            ASSERT_EQ(kestro_catalog_commit(grown.get(), nullptr), KESTRO_CATALOG_OK);
            // The answer is dropped; the lookup is there to make the index take in this commit
            // before the next one arrives.
            if (looked_up_between) lookup(grown.get(), "isrc", queries[0].frames);
        };
        commit(0, 140, [] {}); // built
        commit(140, 150, [&] { // to the delta tables
            ASSERT_EQ(kestro_catalog_remove(grown.get(), "isrc", reference_name(3).c_str(), nullptr),
                      KESTRO_CATALOG_OK);
        });
        commit(150, 220, [&] { // folded: ref-5 gets new frames, ref-150 is named twice
            // ref-5 was stored by the first commit, so this replaces an older entry. ref-150 was
            // added moments ago by this same commit, so there the later of two adds in one
            // transaction must win.
            ASSERT_EQ(add(grown.get(), "isrc", reference_name(5), refs[220]), KESTRO_CATALOG_OK);
            ASSERT_EQ(add(grown.get(), "isrc", reference_name(150), refs[221]), KESTRO_CATALOG_OK);
        });
        // Compares offsets and bit errors as well as names, so an index that finds the right
        // reference at a wrong place fails too.
        EXPECT_EQ(answers(grown.get(), queries), want);
        // Checked by name as well, since equal texts would not show a mistake that both catalogs
        // share: the removed ref-3 must not be found at all.
        EXPECT_EQ(identifiers(lookup(grown.get(), "isrc", queries[160].frames).get()),
                  std::vector<std::string>{});
        EXPECT_EQ(identifiers(lookup(grown.get(), "isrc", queries[163].frames).get()),
                  std::vector<std::string>{reference_name(5)});
        EXPECT_EQ(identifiers(lookup(grown.get(), "isrc", queries[165].frames).get()),
                  std::vector<std::string>{reference_name(219)});
        EXPECT_EQ(kestro_catalog_verify(grown.get(), nullptr), KESTRO_CATALOG_OK);
    }
}

} // namespace
