// The data-object API as the match module uses it: reading a compare-fingerprint header and
// its algorithm name and version, the checks on what crosses in (null arguments, the node
// magic), and its failure records.
#include "hdo_fixture.h"

#include <cstring>

#include "xml/korb_xml.h"

namespace {

// These tests drive the data-object API the way its caller does: create a tree from XML text, look
// texts up by path, release the root. They pin the result codes as well as the texts, since
// refused arguments, absent values and unreadable XML each report differently. The fixture starts
// the module before each test and shuts it down after, so a test gives back its tree before it
// ends.
class hdo_api : public hdo_test::hdo {};

const char* const header = "<TQVBZ><ALGORITHM><NAME>spectral</NAME><VERSION>4</VERSION></ALGORITHM>"
                           "<DATA>0123</DATA></TQVBZ>";

TEST_F(hdo_api, reads_the_algorithm_of_a_fingerprint_header) {
    korb_hdo_node* root = nullptr;
    char* root_name = nullptr;
    ASSERT_EQ(korb_hdo_api_create_from_xml(header, &root, &root_name), 0u);
    EXPECT_STREQ(root_name, "TQVBZ");
    // The root name is the caller's to free. The name and version texts are not freed here, and
    // they are read before the tree is released.
    korb_string_free(root_name);
    const char* name = nullptr;
    const char* version = nullptr;
    ASSERT_EQ(korb_hdo_api_value_get(root, "ALGORITHM/$NAME", nullptr, 0, &name), 0u);
    ASSERT_EQ(korb_hdo_api_value_get(root, "ALGORITHM/$VERSION", nullptr, 0, &version), 0u);
    EXPECT_STREQ(name, "spectral");
    EXPECT_STREQ(version, "4");
    EXPECT_EQ(korb_hdo_api_release(root), 0u);
}

TEST_F(hdo_api, a_missing_value_is_a_not_found_status) {
    // Four ways to lack the value: ALGORITHM has no VERSION, VERSION is an attribute rather than a
    // value, there is no ALGORITHM at all, or ALGORITHM is the root itself, while the path looks
    // for it below the root.
    const char* documents[] = {"<H><ALGORITHM><NAME>n</NAME></ALGORITHM></H>",
                               "<H><ALGORITHM NAME=\"n\" VERSION=\"4\"/></H>", "<H><NAME>n</NAME></H>",
                               "<ALGORITHM><NAME>n</NAME><VERSION>4</VERSION></ALGORITHM>"};
    for (const char* xml : documents) {
        korb_hdo_node* root = nullptr;
        ASSERT_EQ(korb_hdo_api_create_from_xml(xml, &root, nullptr), 0u) << xml;
        const char* text = "untouched";
        uint32_t code = korb_hdo_api_value_get(root, "ALGORITHM/$VERSION", nullptr, 0, &text);
        EXPECT_TRUE(korb_code_is_status(code) && korb_code_number(code) == KORB_NUMBER_NOT_FOUND)
            << xml << " " << std::hex << code;
        EXPECT_STREQ(text, "untouched");
        EXPECT_EQ(korb_hdo_api_release(root), 0u);
    }
}

TEST_F(hdo_api, checks_arguments_and_the_node_magic) {
    kestro_test::log_capture log;
    log.enable(KORB_PACKAGE_HDO, KORB_LOG_LEVEL_ERROR);
    korb_hdo_node* root = nullptr;
    EXPECT_EQ(korb_hdo_api_create_from_xml(nullptr, &root, nullptr), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_api_create_from_xml(header, nullptr, nullptr), KORB_HDO_INVALID_ARGUMENT);
    ASSERT_EQ(korb_hdo_api_create_from_xml(header, &root, nullptr), 0u);
    const char* text = nullptr;
    EXPECT_EQ(korb_hdo_api_value_get(nullptr, "A", nullptr, 0, &text), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_api_value_get(root, nullptr, nullptr, 0, &text), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_api_value_get(root, "A", nullptr, 0, nullptr), KORB_HDO_INVALID_ARGUMENT);
    // A record without the node magic is refused before anything of it is used (its lock
    // pointer here is null and would fail if it were taken).
    korb_hdo_node fake{};
    // The magic is nonzero but not a node's, so the refusal has to come from comparing it, not
    // from finding it empty.
    fake.magic = KORB_HDO_VALUE_MAGIC;
    EXPECT_EQ(korb_hdo_api_value_get(&fake, "ALGORITHM/$NAME", nullptr, 0, &text), KORB_HDO_BAD_HANDLE);
    EXPECT_EQ(korb_hdo_api_release(&fake), KORB_HDO_BAD_HANDLE);
    // Releasing null succeeds and does nothing, so it adds no failure record to the count below.
    EXPECT_EQ(korb_hdo_api_release(nullptr), 0u);
    EXPECT_EQ(text, nullptr);
    size_t api_records = 0;
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.level, KORB_LOG_LEVEL_ERROR);
        EXPECT_FALSE(record.has_format);
        if (record.source == "korb_hdo_api") ++api_records;
    }
    // Two refused creates, three refused lookups and two calls on the fake node make seven;
    // records from other sources are left out of the count.
    EXPECT_EQ(api_records, 7u);
    EXPECT_EQ(korb_hdo_api_release(root), 0u);
}

TEST_F(hdo_api, reading_failures_come_from_the_parser) {
    korb_hdo_node* root = nullptr;
    // The arguments are not null, so the API accepts them and passes on the parser's own code. The
    // root stays null after both failures, leaving nothing to release.
    EXPECT_EQ(korb_hdo_api_create_from_xml("", &root, nullptr), KORB_XML_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_api_create_from_xml("12345 not xml", &root, nullptr), KORB_XML_MALFORMED);
    EXPECT_EQ(root, nullptr);
}

} // namespace
