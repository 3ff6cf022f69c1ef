// Enumerating a catalog: every committed reference comes back whole (id source, identifier,
// frames, metadata in order) from the file and from memory, in the store's order, and the
// visitor can stop it; what enumeration refuses leaves the catalog as it was.
#include "catalog_file_fixture.h"

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

using namespace kestro_test;
namespace fs = std::filesystem;

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A reference copied out of a visit.
struct Seen {
    std::string id_source, identifier;
    std::vector<uint32_t> frames;
    Metadata metadata;
    bool operator==(const Seen&) const = default;
};

// Collects what it is shown; says stop after stop_after references (0: never).
struct Collector {
    std::vector<Seen> seen;
    size_t stop_after = 0;

    static int visit(void* data, const kestro_catalog_reference* r) {
        auto* self = static_cast<Collector*>(data);
        Seen s{r->id_source, r->identifier, {r->frames, r->frames + r->frame_count}, {}};
        for (uint32_t i = 0; i < r->metadata_count; ++i)
            s.metadata.emplace_back(r->metadata[i].key, r->metadata[i].value);
        self->seen.push_back(std::move(s));
        return self->stop_after != 0 && self->seen.size() >= self->stop_after;
    }
};

uint32_t enumerate(kestro_catalog* c, Collector& collector, kestro_catalog_error* error = nullptr) {
    return kestro_catalog_enumerate(c, Collector::visit, &collector, error);
}

// The references of the tests: two id sources, an empty metadata value, no metadata, one
// identifier in both sources.
const std::vector<Seen> references = {
    {"isrc", "b-2", {7, 8, 9}, {{"title", "Zed"}, {"artist", ""}, {"year", "1999"}}},
    {"isrc", "a-1", {1, 2, 3, 4}, {}},
    {"grid", "a-1", {0xFFFFFFFFu}, {{"k", "v"}}},
};

void add_all(kestro_catalog* c, const std::vector<Seen>& refs) {
    for (const Seen& s : refs)
        ASSERT_EQ(add(c, s.id_source, s.identifier, s.frames, s.metadata), KESTRO_CATALOG_OK);
}

class EnumerateFile : public CatalogFileTest {};

// A file gives the references in the order last added: a replaced one moves to the end, a
// removed one is gone, and a reopened read-only catalog gives the same.
TEST_F(EnumerateFile, GivesEveryReferenceWholeInTheOrderLastAdded) {
    std::vector<Seen> expected = references;
    {
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE);
        add_all(c.get(), references);
        add_all(c.get(), {{"isrc", "gone", {5}, {}}});
        ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", "gone", nullptr), KESTRO_CATALOG_OK);
        Seen replaced{"isrc", "b-2", {10, 11}, {{"title", "Again"}}};
        add_all(c.get(), {replaced});
        expected.erase(expected.begin());
        expected.push_back(replaced);
        Collector all;
        ASSERT_EQ(enumerate(c.get(), all), KESTRO_CATALOG_OK);
        EXPECT_EQ(all.seen, expected);
    }
    CatalogPtr c = open(KESTRO_CATALOG_OPEN_READONLY);
    Collector all;
    kestro_catalog_error error{};
    ASSERT_EQ(enumerate(c.get(), all, &error), KESTRO_CATALOG_OK) << error.message;
    EXPECT_EQ(all.seen, expected);
}

// What the enumeration reads is the file as it is now: a reference damaged behind the open
// catalog's back (frames that cannot be its own, or frames its checksum does not give) is
// refused with E_CORRUPT naming it, after the ones before it were visited, and once it is
// removed the enumeration passes.
TEST_F(EnumerateFile, RefusesADamagedReferenceByName) {
    const struct {
        const char* frames;
        const char* says;
    } cases[] = {
        {"x'0102'", "bytes of frames"},
        {"x'01000000020000000300000005000000'", "checksum"}, // the last frame changed
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.frames);
        fs::remove(path_);
        CatalogPtr c = open(KESTRO_CATALOG_OPEN_CREATE);
        add_all(c.get(), references);
        sql(std::string("UPDATE reference SET frames = ") + k.frames +
            " WHERE identifier = 'a-1' AND id_source = 'isrc'");
        Collector seen;
        kestro_catalog_error error{};
        EXPECT_EQ(enumerate(c.get(), seen, &error), KESTRO_CATALOG_E_CORRUPT);
        EXPECT_NE(std::string(error.message).find("'a-1'"), std::string::npos) << error.message;
        EXPECT_NE(std::string(error.message).find(k.says), std::string::npos) << error.message;
        EXPECT_EQ(seen.seen, std::vector<Seen>{references[0]});
        if (std::string(k.says) == "checksum") { // a damaged reference opens and can be removed
            ASSERT_EQ(kestro_catalog_remove(c.get(), "isrc", "a-1", nullptr), KESTRO_CATALOG_OK);
            Collector rest;
            EXPECT_EQ(enumerate(c.get(), rest, &error), KESTRO_CATALOG_OK) << error.message;
            EXPECT_EQ(rest.seen, (std::vector<Seen>{references[0], references[2]}));
        }
    }
}

// A memory catalog gives them by id source and identifier. Uncommitted changes are not
// there to see: enumerating inside a transaction is refused and changes nothing.
TEST(Enumerate, MemoryCatalogGivesThemByIdSourceAndIdentifier) {
    CatalogPtr c = memory_catalog();
    Collector none;
    ASSERT_EQ(enumerate(c.get(), none), KESTRO_CATALOG_OK);
    EXPECT_TRUE(none.seen.empty());
    add_all(c.get(), references);
    Collector all;
    ASSERT_EQ(enumerate(c.get(), all), KESTRO_CATALOG_OK);
    EXPECT_EQ(all.seen, (std::vector<Seen>{references[2], references[1], references[0]}));

    ASSERT_EQ(kestro_catalog_begin(c.get(), nullptr), KESTRO_CATALOG_OK);
    ASSERT_EQ(add(c.get(), "isrc", "staged", {1}), KESTRO_CATALOG_OK);
    Collector inside;
    kestro_catalog_error error{};
    EXPECT_EQ(enumerate(c.get(), inside, &error), KESTRO_CATALOG_E_STATE);
    EXPECT_TRUE(inside.seen.empty());
    ASSERT_EQ(kestro_catalog_commit(c.get(), nullptr), KESTRO_CATALOG_OK);
    Collector after;
    ASSERT_EQ(enumerate(c.get(), after), KESTRO_CATALOG_OK);
    EXPECT_EQ(after.seen.size(), 4u);
}

// The visitor stops it: E_ABORTED after exactly the references it took, and the catalog
// stays usable (a writer that waited for the enumeration goes on).
TEST(Enumerate, StopsWhenTheVisitorSaysSo) {
    CatalogPtr c = memory_catalog();
    add_all(c.get(), references);
    Collector two;
    two.stop_after = 2;
    kestro_catalog_error error{};
    EXPECT_EQ(enumerate(c.get(), two, &error), KESTRO_CATALOG_E_ABORTED);
    EXPECT_EQ(error.code, KESTRO_CATALOG_E_ABORTED);
    EXPECT_NE(std::string(error.message).find("stopped"), std::string::npos) << error.message;
    EXPECT_EQ(two.seen.size(), 2u);
    EXPECT_EQ(add(c.get(), "isrc", "later", {1}), KESTRO_CATALOG_OK);
}

TEST(Enumerate, RefusesMissingArguments) {
    CatalogPtr c = memory_catalog();
    Collector collector;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_enumerate(nullptr, Collector::visit, &collector, &error),
              KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_enumerate(c.get(), nullptr, &collector, &error), KESTRO_CATALOG_E_ARGUMENT);
}

} // namespace
