// The XML reader: the mapping of documents to trees (table of documents and the trees
// they give), trailing-space handling, decoding, the root name, stream input, the element
// hook, nesting at the parser's limit, many siblings of one name, malformed input and
// allocation failures.
#include "hdo_fixture.h"

#include <cstring>

#include "text/korb_stream.h"
#include "xml/korb_xml.h"

namespace {

using hdo_test::dump;

// A tree that a successful read returns belongs to the test, which must release it before it ends.
// Trees are compared as the one-line text that dump gives, so a change to that format means
// changing the expected strings in these tests as well.
class hdo_xml : public hdo_test::hdo {};

// name becomes part of the test's name, so it must be unique in the table and hold just letters,
// digits and underscores. tree must equal dump's text character for character.
struct mapping_case {
    const char* name;
    const char* xml;
    const char* tree;
};

// The expected strings leave out the document element's name unless it holds text: <r>t</r> gives
// a value r under the root, and r's attributes then go to that value, in square brackets. A node's
// values are listed before its child nodes, so DATA precedes ALGORITHM in the first case though it
// follows it in the document. Attribute names match without regard to case: a="1" A="2" leaves one
// attribute with the first spelling and the last value, @a=2.
const mapping_case mapping_cases[] = {
    {"fingerprint_header",
     "<?xml version=\"1.0\"?>\n<FP>\n  <ALGORITHM>\n    <NAME>tqvbz</NAME>\n    <VERSION>2.1</VERSION>\n"
     "  </ALGORITHM>\n  <DATA>abc</DATA>\n</FP>",
     "{DATA='abc' ALGORITHM{NAME='tqvbz' VERSION='2.1'}}"},
    {"root_with_attribute_only", "<r a=\"1\"/>", "{@a=1}"},
    {"root_with_attribute_and_end_tag", "<r a=\"1\"></r>", "{@a=1}"},
    {"root_holding_text", "<r>t</r>", "{r='t'}"},
    {"root_text_with_attributes", "<r k=\"v\">t</r>", "{r[@k=v]='t'}"},
    {"empty_child_with_attributes", "<r><e x=\"1\" y=\"2\"/></r>", "{e{@x=1 @y=2}}"},
    {"text_child_with_attributes", "<r><t x=\"1\">v</t></r>", "{t[@x=1]='v'}"},
    {"sibling_texts_of_one_name", "<r><v>1</v><v>2</v></r>", "{v='1' v='2'}"},
    {"nested_nodes", "<r><a k=\"1\"><b><c/></b></a><a/></r>", "{a{@k=1 b{c{}}} a{}}"},
    {"white_space_between_tags", "<r>\n\t<a>\n\t\t<b>x</b>\n\t</a>\n</r>", "{a{b='x'}}"},
    {"entities_decoded", "<r q=\"a&amp;b&#65;\"><t>&lt;&gt;&quot;&apos;&#x42;</t></r>",
     "{@q=a&bA t='<>\"'B'}"},
    {"repeated_attribute_replaces", "<r a=\"1\" A=\"2\"/>", "{@a=2}"},
    {"empty_attribute_value", "<r a=\"\"/>", "{@a=}"},
    {"case_of_names_kept_in_values", "<r><Name>x</Name><NAME>y</NAME></r>", "{Name='x' NAME='y'}"},
    {"comments_skipped", "<r><!-- c --><a>1</a></r>", "{a='1'}"},
};

// A fixture of its own, because TEST_P needs the parameter interface and googletest does not let
// one suite mix fixture classes.
class hdo_xml_mapping : public hdo_test::hdo, public ::testing::WithParamInterface<mapping_case> {};

TEST_P(hdo_xml_mapping, builds_the_tree) {
    korb_hdo_node* root = hdo_test::read(GetParam().xml);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(dump(root), GetParam().tree);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// The generator replaces the numeric suffix with the case's name, so a failure is reported as
// builds_the_tree/root_holding_text, for example.
INSTANTIATE_TEST_SUITE_P(documents, hdo_xml_mapping, ::testing::ValuesIn(mapping_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Trailing spaces after a line break are layout; other trailing spaces are text.
TEST_F(hdo_xml, trailing_spaces_after_a_line_break_are_cut) {
    // Spaces at the very end are cut together with one line feed directly before them. "x\n\n  "
    // thus keeps its first line feed, "a\r\n  " keeps the carriage return, and "a\n" stays whole
    // because no space follows the break. In "a b\n \t " a tab stands before the last space, so
    // nothing is cut. The rule works on decoded text: &#10; counts as a line break.
    struct {
        const char* text;
        const char* kept;
    } cases[] = {{"a\n    ", "a"},           {"a\r\n  ", "a\r"}, {"a   ", "a   "}, {"a\n", "a\n"},
                 {"a b\n \t ", "a b\n \t "}, {"x\n\n  ", "x\n"}, {"a&#10;  ", "a"}};
    for (const auto& c : cases) {
        std::string xml = std::string("<r><t>") + c.text + "</t></r>";
        korb_hdo_node* root = hdo_test::read(xml.c_str());
        ASSERT_NE(root, nullptr);
        korb_hdo_value* value = nullptr;
        // The value is borrowed: korb_hdo_value_get adds no reference for the caller, so the text
        // has to be compared before the root is released.
        ASSERT_EQ(korb_hdo_value_get(root, "t", 0, &value), 0u);
        EXPECT_STREQ(static_cast<const char*>(value->data), c.kept) << xml;
        EXPECT_EQ(korb_hdo_node_release(root), 0u);
    }
}

TEST_F(hdo_xml, reports_the_root_name_and_reads_streams) {
    const char* xml = "<Header v=\"1\"><A><B>x</B></A></Header>";
    std::string name;
    korb_hdo_node* root = hdo_test::read(xml, &name);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(name, "Header");
    // The tree read from the string becomes the expected result for the stream, so both kinds of
    // input are held to the same outcome.
    std::string expected = dump(root);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);

    // The stream module is started before a stream is opened and shut down after it is closed; the
    // steps at the end undo those here in reverse order.
    ASSERT_EQ(korb_stream_initialize(), 0u);
    korb_stream stream{};
    // The stream takes a pointer to writable bytes, hence this copy of the literal. It is declared
    // outside the read so that the buffer outlives the stream. The size passed below leaves out
    // the terminating null.
    std::string bytes = xml;
    ASSERT_EQ(korb_stream_open_buffer(&stream, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<uint32_t>(bytes.size())),
              0u);
    char* root_name = nullptr;
    ASSERT_EQ(korb_hdo_xml_read(&stream, nullptr, nullptr, nullptr, &root, &root_name), 0u);
    EXPECT_STREQ(root_name, "Header");
    EXPECT_EQ(dump(root), expected);
    // The root name is a separate allocation owned by the caller; releasing the tree does not free
    // it.
    korb_string_free(root_name);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
    korb_stream_close(&stream);
    EXPECT_EQ(korb_stream_shutdown(), 0u);
}

TEST_F(hdo_xml, refuses_bad_arguments_and_malformed_documents) {
    uint32_t before = kestro_test::live_blocks();
    // Both start as null and must still be null after each failed read, so no case leaves anything
    // to free.
    korb_hdo_node* root = nullptr;
    char* name = nullptr;
    // First neither a stream nor a text is given, then there is nowhere to put the root. Both are
    // refused with the data object's own code, whereas the empty text in the table below gets the
    // XML parser's code.
    EXPECT_EQ(korb_hdo_xml_read(nullptr, nullptr, nullptr, nullptr, &root, nullptr),
              KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_xml_read(nullptr, "<a/>", nullptr, nullptr, nullptr, nullptr),
              KORB_HDO_INVALID_ARGUMENT);
    // A code of 0 does not mean success here: it marks cases where any failure code from the XML
    // package will do.
    struct {
        const char* xml;
        uint32_t code;
    } cases[] = {{"", KORB_XML_INVALID_ARGUMENT},
                 {"<a><b></a>", KORB_XML_MALFORMED},
                 {"<a>", 0},
                 {"<!DOCTYPE a><a/>", KORB_XML_UNSUPPORTED_MARKUP},
                 {"<a><b>text</b><c x='1'/></a>", 0}};
    for (const auto& c : cases) {
        uint32_t code = korb_hdo_xml_read(nullptr, c.xml, nullptr, nullptr, &root, &name);
        if (c.code == 0) {
            // Unclosed elements and single-quoted values: some failure of the parser.
            EXPECT_EQ(korb_code_package(code), KORB_PACKAGE_XML) << c.xml;
            EXPECT_TRUE(korb_code_is_failure(code)) << c.xml;
        } else {
            EXPECT_EQ(code, c.code) << c.xml;
        }
        EXPECT_EQ(root, nullptr);
        EXPECT_EQ(name, nullptr);
        // A failed read must give back what it had built so far. In the last case a complete
        // element with text stands before the attribute that fails.
        EXPECT_EQ(kestro_test::live_blocks(), before) << c.xml;
    }
}

TEST_F(hdo_xml, nesting_up_to_the_parsers_limit_is_read) {
    // Builds depth elements inside each other: nested(3) is <e><e><e></e></e></e>. The innermost
    // has no text, so it becomes an empty node and not a value.
    auto nested = [](uint32_t depth) {
        std::string xml;
        for (uint32_t i = 0; i < depth; ++i)
            xml += "<e>";
        for (uint32_t i = 0; i < depth; ++i)
            xml += "</e>";
        return xml;
    };
    std::string deepest = nested(KORB_XML_MAX_DEPTH);
    korb_hdo_node* root = hdo_test::read(deepest.c_str());
    ASSERT_NE(root, nullptr);
    uint32_t levels = 0;
    uint32_t below = 0;
    // Steps down one child at a time until a node has no child e. The root itself is not counted,
    // so a document nested 3 deep gives 2 levels, hence the limit minus one below. The count is
    // tested after the call's code, so it is not relied on when the call fails.
    for (korb_hdo_node* node = root; korb_hdo_node_child_count(node, "e", &below) == 0 && below; ++levels)
        node = hdo_test::child(node, "e");
    EXPECT_EQ(levels, KORB_XML_MAX_DEPTH - 1);
    korb_hdo_node* copy = nullptr;
    // Copying and releasing must cope with the deepest tree the reader can produce, not just
    // reading it.
    ASSERT_EQ(korb_hdo_node_copy(root, &copy, 1), 0u);
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
    // One element more than the limit: the read must fail with its own code and leave no blocks
    // behind.
    std::string too_deep = nested(KORB_XML_MAX_DEPTH + 1);
    uint32_t before = kestro_test::live_blocks();
    EXPECT_EQ(korb_hdo_xml_read(nullptr, too_deep.c_str(), nullptr, nullptr, &root, nullptr),
              KORB_XML_TOO_DEEP);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

// ---- Element hook --------------------------------------------------------------------------

struct hook_script {
    std::vector<std::string> calls;                           // "start:NAME" or "end:NAME"
    std::vector<std::pair<std::string, const char*>> renames; // event name -> new name (null drops)
};

// The hook is called with a null node at an element's start and with the finished node at its end,
// which is how the event is told apart. If no rename matches, the name is left untouched and the
// element keeps it. If several match, the last in the list wins. The new names are string
// literals, so they stay valid after the hook returns.
void script_hook(void* user, const char* element_name, korb_hdo_node* node, const char** in_out_name) {
    auto* script = static_cast<hook_script*>(user);
    std::string event = std::string(node ? "end:" : "start:") + element_name;
    script->calls.push_back(event);
    for (const auto& rename : script->renames)
        if (rename.first == event) *in_out_name = rename.second;
}

TEST_F(hdo_xml, the_hook_sees_elements_and_may_rename_or_drop_them) {
    // A rename at the end keeps the node's place: moved still stands before e. Dropping n at its
    // end also discards its child c, which had been read by then. Renaming e to n gives two
    // siblings of one name and merges nothing.
    struct {
        const char* name;
        std::vector<std::pair<std::string, const char*>> renames;
        const char* tree;
    } cases[] = {
        {"nothing changed", {}, "{t='1' n{@k=v c{}} e{}}"},
        {"renamed at start", {{"start:t", "T2"}, {"start:n", "N2"}}, "{T2='1' N2{@k=v c{}} e{}}"},
        {"text element skipped at start", {{"start:t", nullptr}}, "{n{@k=v c{}} e{}}"},
        {"renamed at end", {{"end:n", "moved"}}, "{t='1' moved{@k=v c{}} e{}}"},
        {"renamed at end, same name again", {{"end:n", "n"}, {"end:e", "n"}}, "{t='1' n{@k=v c{}} n{}}"},
        {"dropped at end", {{"end:n", nullptr}}, "{t='1' e{}}"},
        {"document element renamed: no effect", {{"end:r", "x"}}, "{t='1' n{@k=v c{}} e{}}"},
    };
    const char* xml = "<r><t>1</t><n k=\"v\"><c/></n><e/></r>";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script for each case, so that calls holds the events of one read. The reader
        // gets its address as user data, so it must live until the read returns.
        hook_script script;
        script.renames = c.renames;
        korb_hdo_node* root = nullptr;
        ASSERT_EQ(korb_hdo_xml_read(nullptr, xml, script_hook, &script, &root, nullptr), 0u);
        EXPECT_EQ(dump(root), c.tree);
        EXPECT_EQ(korb_hdo_node_release(root), 0u);
        if (c.renames.empty()) {
            // The text element t has a start event but no end event, and the document element r
            // has an end event but no start event. A child's end comes before its parent's, as c's
            // does before n's.
            std::vector<std::string> expected = {"start:t", "start:n", "start:c", "end:c",
                                                 "end:n",   "start:e", "end:e",   "end:r"};
            EXPECT_EQ(script.calls, expected);
        }
    }
}

// Many siblings of one name, text values and nodes, interleaved with another name: counts
// and document order under each name hold, and flat order lists each name's entries
// together, names in the order each first appeared.
TEST_F(hdo_xml, many_siblings_of_one_name_keep_document_order) {
    constexpr uint32_t count = 20000;
    std::string xml = "<R>";
    for (uint32_t i = 0; i < count; ++i) {
        xml += "<S>" + std::to_string(i) + "</S><N i=\"" + std::to_string(i) + "\"/>";
        // T is added at 0, 1000 and so on up to 19000, which makes 20 entries, or count / 1000.
        // That check holds while count is a multiple of 1000.
        if (i % 1000 == 0) xml += "<T>" + std::to_string(i) + "</T>";
    }
    xml += "</R>";
    korb_hdo_node* root = hdo_test::read(xml.c_str());
    ASSERT_NE(root, nullptr);
    uint32_t n = 0;
    // The lower-case name finds the S values: lookup by name ignores case.
    ASSERT_EQ(korb_hdo_value_count(root, "s", &n), 0u);
    EXPECT_EQ(n, count);
    ASSERT_EQ(korb_hdo_value_count(root, "T", &n), 0u);
    EXPECT_EQ(n, count / 1000);
    ASSERT_EQ(korb_hdo_node_child_count(root, "N", &n), 0u);
    EXPECT_EQ(n, count);
    // S is the first value name and N the sole child name, so for both the flat index equals the
    // index under the name, and one i serves all four lookups.
    for (uint32_t i = 0; i < count; ++i) {
        korb_hdo_value* value = nullptr;
        ASSERT_EQ(korb_hdo_value_get(root, "S", i, &value), 0u);
        ASSERT_STREQ(static_cast<const char*>(value->data), std::to_string(i).c_str());
        ASSERT_EQ(korb_hdo_value_at(root, i, &value), 0u); // flat order: every S, then T
        ASSERT_STREQ(value->name, "S");
        const char* name = nullptr;
        korb_hdo_node* node = nullptr;
        ASSERT_EQ(korb_hdo_node_child_at(root, i, &name, &node), 0u);
        const char* attribute = nullptr;
        ASSERT_EQ(korb_hdo_node_attribute_get(node, "i", &attribute), 0u);
        ASSERT_STREQ(attribute, std::to_string(i).c_str());
    }
    korb_hdo_value* after = nullptr;
    // Flat indexes 0 to 19999 are the S values, so index 20000 is the first T, although in the
    // document it stood right after the first S and N.
    ASSERT_EQ(korb_hdo_value_at(root, count, &after), 0u);
    EXPECT_STREQ(after->name, "T");
    const char* text = nullptr;
    // The literal must stay count - 1: the query picks the last N by its attribute's value.
    ASSERT_EQ(korb_hdo_api_value_get(root, "N[@i='19999']/@i", nullptr, 0, &text), 0u);
    EXPECT_STREQ(text, "19999");
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// A read tree's records share blocks, yet each keeps its own life: values shared by a copy
// and a subtree taken out stay whole after the tree they were read into is released, and
// a text too long to share a block is read as any other.
TEST_F(hdo_xml, read_records_outlive_their_tree) {
    const std::string long_text(40000, 'x');
    const std::string xml = "<R><A k=\"1\"><V>one</V><W>two &amp; more</W></A><B><V>three</V><C/></B><L>" +
                            long_text + "</L><S>short</S></R>";
    uint32_t before = kestro_test::live_blocks();
    korb_hdo_node* root = hdo_test::read(xml.c_str());
    ASSERT_NE(root, nullptr);
    korb_hdo_node* copy = nullptr;
    ASSERT_EQ(korb_hdo_node_copy(hdo_test::child(root, "A"), &copy, 1), 0u);
    // The removed subtree is handed to the caller with a reference, so taken is released
    // separately from root.
    korb_hdo_node* taken = nullptr;
    ASSERT_EQ(korb_hdo_node_child_remove(root, "B", 0, &taken), 0u);
    korb_hdo_value* long_value = nullptr;
    ASSERT_EQ(korb_hdo_value_get(root, "L", 0, &long_value), 0u);
    // The lookup gave no reference, so one is taken here; without it the value would go with the
    // root.
    ASSERT_EQ(korb_hdo_value_addref(long_value), 0u);
    // The size counts the terminating null: 40001 for 40000 characters.
    EXPECT_EQ(long_value->size, long_text.size() + 1);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);

    EXPECT_EQ(dump(copy), "{@k=1 V='one' W='two & more'}");
    EXPECT_EQ(dump(taken), "{V='three' C{}}");
    EXPECT_EQ(static_cast<const char*>(long_value->data), long_text);
    EXPECT_EQ(korb_hdo_value_release(long_value), 0u);
    EXPECT_EQ(korb_hdo_node_release(taken), 0u);
    // The copy must be the last holder released, or this check would have nothing left to count.
    EXPECT_GT(kestro_test::live_blocks(), before); // the copy still holds values of the read
    EXPECT_EQ(korb_hdo_node_release(copy), 0u);
    EXPECT_EQ(kestro_test::live_blocks(), before);
}

// ---- Allocation failures ---------------------------------------------------------------------------

TEST_F(hdo_xml, reading_survives_allocation_failures) {
    // The last element's name, attribute value and text are longer than the reader's own
    // buffer storage, so that the buffers' growth is swept too; M's attributes outgrow
    // the room in their map's block.
    const std::string long_name = "L" + std::string(200, 'n');
    const std::string document = "<FP v=\"1\"><ALGORITHM><NAME a=\"&amp;\">tqvbz</NAME><VERSION>2</VERSION>"
                                 "</ALGORITHM><E x=\"y\"/><M p=\"1\" q=\"2\" r=\"3\"/><T>text that is a "
                                 "little longer than the others</T><" +
                                 long_name + " a=\"" + std::string(300, 'a') + "\">" +
                                 std::string(1100, 't') + "</" + long_name + "></FP>";
    const char* xml = document.c_str();
    korb_hdo_node* reference = hdo_test::read(xml);
    ASSERT_NE(reference, nullptr);
    // The expected text comes from a read before the sweep begins, while no allocation is made to
    // fail.
    std::string expected = dump(reference);
    EXPECT_EQ(korb_hdo_node_release(reference), 0u);
    // The body runs repeatedly and must accept both outcomes: a complete, correct tree, or an
    // out-of-memory code with both results still null. Each successful run frees its tree and
    // name, so that no run leaves blocks to the next.
    uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
        korb_hdo_node* root = nullptr;
        char* name = nullptr;
        uint32_t code = korb_hdo_api_create_from_xml(xml, &root, &name);
        if (code == 0) {
            EXPECT_EQ(dump(root), expected);
            EXPECT_STREQ(name, "FP");
            korb_string_free(name);
            EXPECT_EQ(korb_hdo_api_release(root), 0u);
        } else {
            EXPECT_TRUE(hdo_test::is_out_of_memory(code)) << std::hex << code;
            EXPECT_EQ(root, nullptr);
            EXPECT_EQ(name, nullptr);
        }
    });
    // A lower bound showing that the sweep repeated the read many times and did not end after the
    // first few runs.
    EXPECT_GT(runs, 10u);
}

} // namespace
