// kpath: step boundaries, then a table of queries over one document covering every step
// kind, ordinals across the evaluation, predicates, booleans, negation, literals, variables
// and the invalid paths; plus the evaluation bound and the evaluation entry itself.
#include "hdo_fixture.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {

// ---- Step boundaries ------------------------------------------------------------------------

struct split_case {
    const char* path;
    const char* step; // null: no step
    const char* rest;
    uint8_t boolean;
};

// A readable name for row `index` of a table of paths: its number, then the path's letters
// and digits, every other run of characters made one underscore ("58_ITEM_V_lang_fr").
std::string row_name(size_t index, const char* path) {
    std::string name = (index < 10 ? "0" : "") + std::to_string(index);
    bool gap = true;
    for (const char* p = path; *p; ++p) {
        if (!std::isalnum(static_cast<unsigned char>(*p))) {
            gap = true;
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += *p;
    }
    return name;
}

const split_case split_cases[] = {
    {"A/B", "A", "B", 0},
    {"//A//B", "A", "B", 0},
    {"A[x='1']/B", "A", "[x='1']/B", 0},
    {"[x='1']/B", "[x='1']", "B", 0},
    {"[x='1']  /B", "[x='1']", "B", 0}, // spaces after a closing bracket end the step
    {"A(2)/B", "A", "(2)/B", 0},
    {"(2)/B", "(2)", "B", 0},
    {"2)", "2", "", 0},
    {"(b/c)/d", "(b", "c)/d", 0}, // a slash ends a step inside parentheses too
    {"[a/b]/c", "[a/b]", "c", 0},
    {"[a] | [b]/c", "[a] | [b]", "c", 1},
    {"[a]&[b]&[c]", "[a]&[b]&[c]", "", 1},
    {"a|b/c", "a|b", "c", 1},
    {"!a/b", "!a", "b", 0},
    {"!(1)", "!(1)", "", 0},
    {"]x", nullptr, "x", 0},
    {"///", nullptr, "", 0},
    {"A)/B", "A", "B", 0},
    {"$NAME", "$NAME", "", 0},
};

class hdo_kpath_split : public hdo_test::hdo, public ::testing::WithParamInterface<split_case> {};

TEST_P(hdo_kpath_split, splits_off_the_first_step) {
    const split_case& c = GetParam();
    char buffer[128];
    char* step = reinterpret_cast<char*>(1);
    const char* rest = nullptr;
    uint8_t boolean = 9;
    ASSERT_EQ(korb_hdo_kpath_next_step(c.path, buffer, sizeof buffer, &step, &rest, &boolean), 0u);
    if (c.step) {
        ASSERT_NE(step, nullptr);
        EXPECT_STREQ(step, c.step);
        EXPECT_EQ(step, buffer);
    } else {
        EXPECT_EQ(step, nullptr);
    }
    EXPECT_STREQ(rest, c.rest);
    EXPECT_EQ(boolean, c.boolean);
}

INSTANTIATE_TEST_SUITE_P(paths, hdo_kpath_split, ::testing::ValuesIn(split_cases),
                         [](const auto& info) { return row_name(info.index, info.param.path); });

class hdo_kpath : public hdo_test::hdo {};

TEST_F(hdo_kpath, next_step_allocates_long_steps_and_refuses_bad_chains) {
    std::string long_name(200, 'n');
    std::string path = long_name + "/rest";
    char buffer[128];
    char* step = nullptr;
    const char* rest = nullptr;
    ASSERT_EQ(korb_hdo_kpath_next_step(path.c_str(), buffer, sizeof buffer, &step, &rest, nullptr), 0u);
    ASSERT_NE(step, nullptr);
    EXPECT_NE(step, buffer);
    EXPECT_EQ(std::string(step), long_name);
    EXPECT_STREQ(rest, "rest");
    korb_memory_free(step);
    // A step of 127 characters fits the buffer with its terminator only when below its size.
    std::string edge(127, 'e');
    ASSERT_EQ(korb_hdo_kpath_next_step(edge.c_str(), buffer, sizeof buffer, &step, nullptr, nullptr), 0u);
    EXPECT_NE(step, buffer);
    korb_memory_free(step);
    EXPECT_EQ(korb_hdo_kpath_next_step("[a] | b", buffer, sizeof buffer, &step, &rest, nullptr),
              KORB_HDO_INVALID_PATH);
    EXPECT_EQ(korb_hdo_kpath_next_step(nullptr, buffer, sizeof buffer, &step, &rest, nullptr),
              KORB_HDO_INVALID_PATH);
}

// ---- Queries ------------------------------------------------------------------------------------

const char* const document = "<doc a=\"1\">"
                             "<ALGORITHM><NAME>tqvbz</NAME><VERSION>2.1</VERSION></ALGORITHM>"
                             "<ITEM id=\"1\"><K>red</K><V>one</V></ITEM>"
                             "<ITEM id=\"2\"><K>Blue</K><V>two</V><V lang=\"fr\">deux</V></ITEM>"
                             "<ITEM id=\"3\"><V>three</V></ITEM>"
                             "<NOTEXT/><ONLYATTR NAME=\"x\"/>"
                             "<N>007</N><STAR>*</STAR><BANG>!</BANG><BANG>tqvbz</BANG>"
                             "<S><a/></S><S><b/></S><S>v1</S><S>v2</S><S>v3</S><IDX>3</IDX>"
                             "</doc>";

constexpr uint32_t any_not_found = 0xFFFFFFFFu; // a status with code number 3

struct query_case {
    const char* path;
    uint32_t ordinal;
    uint32_t code;
    const char* text; // expected text when code is 0
};

const query_case query_cases[] = {
    // Name and value steps; ordinals count matches across the whole evaluation.
    {"ALGORITHM/$NAME", 0, 0, "tqvbz"},
    {"ALGORITHM/$VERSION", 0, 0, "2.1"},
    {"algorithm/$name", 0, 0, "tqvbz"},
    {"//ALGORITHM//$NAME", 0, 0, "tqvbz"},
    {"ALGORITHM/$NAME", 1, any_not_found, nullptr},
    {"ALGORITHM/$MISSING", 0, any_not_found, nullptr},
    {"ONLYATTR/$NAME", 0, any_not_found, nullptr}, // an attribute is not a value
    {"ONLYATTR/@NAME", 0, 0, "x"},
    {"ITEM/$V", 0, 0, "one"},
    {"ITEM/$V", 1, 0, "two"},
    {"ITEM/$V", 2, 0, "deux"},
    {"ITEM/$V", 3, 0, "three"},
    {"ITEM/$V", 4, any_not_found, nullptr},
    {"ITEM/V", 3, 0, "three"},
    {"N", 0, 0, "007"},
    {"$N", 0, 0, "007"},
    {"NOTEXT", 0, KORB_HDO_NOT_FOUND, nullptr}, // a node has no text
    {"ITEM", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"S", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"S", 2, 0, "v3"}, // children and values share the index
    {"$S", 0, 0, "v1"},
    {"$", 0, 0, "007"}, // the empty value name walks all values of the context
    // Attributes.
    {"@a", 0, 0, "1"},
    {"@a", 1, KORB_HDO_NOT_FOUND, nullptr},
    {"@missing", 0, any_not_found, nullptr},
    {"ITEM/@id", 2, 0, "3"},
    {"ITEM/@id/x", 0, any_not_found, nullptr},
    {"@a(1)", 0, KORB_HDO_INVALID_PATH, nullptr},
    // Indexes.
    {"ITEM(2)/$K", 0, 0, "Blue"},
    {"ITEM(2)/$V", 0, 0, "two"},
    {"ITEM(2)/$V", 1, KORB_HDO_NOT_FOUND, nullptr},
    {"ITEM(2)", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"ITEM(0)/$K", 0, KORB_HDO_NOT_FOUND_FAILURE, nullptr},
    {"ITEM(00)/$K", 0, KORB_HDO_NOT_FOUND_FAILURE, nullptr},
    {"ITEM('0')/$K", 0, KORB_HDO_NOT_FOUND_FAILURE, nullptr},
    {"ITEM(ALGORITHM/$NAME)/$K", 0, KORB_HDO_NOT_FOUND_FAILURE, nullptr}, // not a number
    {"ITEM(x)/$K", 0, any_not_found, nullptr},
    {"ITEM(4)/$K", 0, any_not_found, nullptr},
    {"$V(1)", 0, any_not_found, nullptr},
    {"ITEM(IDX)/@id", 0, 0, "3"},               // the index is a path
    {"ITEM(N)/@id", 0, any_not_found, nullptr}, // 007: no seventh ITEM
    // Predicates.
    {"ITEM[K='BLUE']/$V", 0, 0, "two"},
    {"ITEM[K='blue']/$V", 1, 0, "deux"},
    {"ITEM[K=\"red\"]/@id", 0, 0, "1"},
    {"ITEM[K='green']/@id", 0, any_not_found, nullptr},
    {"ITEM[K]/@id", 1, 0, "2"},
    {"ITEM[K]/@id", 2, any_not_found, nullptr},
    {"ITEM[K='!']/@id", 0, 0, "3"},
    {"ITEM[K='*']/@id", 2, 0, "3"},
    {"ITEM[V='deux']/@id", 0, 0, "2"},
    {"ITEM[K=@id]/@id", 0, any_not_found, nullptr},
    {"[STAR='anything']/ALGORITHM/$NAME", 0, 0, "tqvbz"}, // a stored "*" matches every right side
    {"[BANG=MISSING]/ALGORITHM/$NAME", 0, 0, "tqvbz"},
    // A right side that reads "!" asks for an absent left side: its later matches (the
    // second BANG equals the left text) are not compared.
    {"[ALGORITHM/$NAME=BANG]/N", 0, any_not_found, nullptr},
    // A last predicate step only filters: the value it keeps is the match.
    {"ITEM/$V[@lang='fr']", 0, 0, "deux"},
    // An equals sign after an operator belongs to that operand: the left side is the whole
    // chain "V|K='blue'", tested for existence, so the first ITEM (it has a V) holds.
    {"ITEM[V|K='blue']/@id", 0, 0, "1"},
    {"ITEM[K='red']/[/ALGORITHM/$NAME='TQVBZ']/$V", 0, 0, "one"}, // a leading slash goes to the start node
    {"ITEM[NOTHING=K]/@id", 0, any_not_found, nullptr},
    {"ITEM[K=(1)]/@id", 0, any_not_found, nullptr}, // a right side without matches ends
    {"ITEM[K=![X]]/@id", 0, any_not_found, nullptr},
    {"ITEM[(1)='x']/@id", 0, KORB_HDO_INVALID_PATH, nullptr}, // left side matched without text
    {"x[a", 0, any_not_found, nullptr},
    {"ITEM[K='red'] | [K='blue']/@id", 0, 0, "1"},
    {"ITEM[K='red'] | [K='blue']/@id", 1, 0, "2"},
    {"ITEM[K='red'] | [K='blue']/@id", 2, any_not_found, nullptr},
    {"ITEM[K='red']&[V='one']/@id", 0, 0, "1"},
    {"ITEM[K='red']&[V='one']/@id", 1, any_not_found, nullptr},
    {"ITEM[K='blue'] | [K] & [V='one']/@id", 0, 0, "1"},
    {"ITEM[K] | x", 0, KORB_HDO_INVALID_PATH, nullptr},
    {"MISSING|ALGORITHM/$NAME", 0, 0, "tqvbz"},
    // Negation.
    {"!MISSING/ALGORITHM/$NAME", 0, 0, "tqvbz"},
    {"!ITEM/ALGORITHM/$NAME", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"!MISSING", 0, KORB_HDO_NOT_FOUND, nullptr}, // holds, but yields no text
    {"ITEM[!K]/@id", 0, 0, "3"},
    // Literals are constants for comparisons, not texts of the tree.
    {"'abc'", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"007", 0, KORB_HDO_NOT_FOUND, nullptr},
    {"'abc'/x", 0, KORB_HDO_INVALID_PATH, nullptr},
    {"0", 0, any_not_found, nullptr}, // a name
    // Invalid paths.
    {"", 0, KORB_HDO_INVALID_PATH, nullptr},
    {"///", 0, KORB_HDO_INVALID_PATH, nullptr},
    {")", 0, KORB_HDO_INVALID_PATH, nullptr},
    {"%v", 0, KORB_HDO_INVALID_PATH, nullptr},                     // no variables node
    {"ALGORITHM/$NAME/X", 0, KORB_HDO_INVALID_PATH, nullptr},      // a name step from a value
    {"ALGORITHM/$NAME/$X", 0, KORB_HDO_INVALID_ARGUMENT, nullptr}, // a value step from a value
    {"ALGORITHM/$NAME//X", 0, KORB_HDO_INVALID_PATH, nullptr},
};

class hdo_kpath_query : public hdo_test::hdo, public ::testing::WithParamInterface<query_case> {
  protected:
    void SetUp() override {
        hdo_test::hdo::SetUp();
        root_ = hdo_test::read(document);
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(korb_hdo_node_release(root_), 0u);
        hdo_test::hdo::TearDown();
    }
    korb_hdo_node* root_ = nullptr;
};

TEST_P(hdo_kpath_query, evaluates) {
    const query_case& c = GetParam();
    SCOPED_TRACE(c.path);
    const char* text = "untouched";
    uint32_t code = korb_hdo_kpath_query(root_, c.path, nullptr, c.ordinal, &text);
    if (c.code == any_not_found) {
        EXPECT_TRUE(korb_code_is_status(code) && korb_code_number(code) == KORB_NUMBER_NOT_FOUND)
            << std::hex << code;
    } else {
        EXPECT_EQ(code, c.code) << std::hex << code;
    }
    if (code == 0) {
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, c.text);
    } else {
        EXPECT_STREQ(text, "untouched");
    }
}

INSTANTIATE_TEST_SUITE_P(document, hdo_kpath_query, ::testing::ValuesIn(query_cases),
                         [](const auto& info) { return row_name(info.index, info.param.path); });

TEST_F(hdo_kpath, variables_are_text_values_of_the_variables_node) {
    korb_hdo_node* root = hdo_test::read(document);
    korb_hdo_node* variables = hdo_test::make_node();
    ASSERT_EQ(korb_hdo_value_add_text(variables, "want", "3", 0, nullptr), 0u);
    ASSERT_EQ(korb_hdo_value_add_text(variables, "color", "BLUE", 0, nullptr), 0u);
    korb_hdo_value* bytes = nullptr;
    ASSERT_EQ(korb_hdo_value_create("bytes", &bytes), 0u);
    ASSERT_EQ(korb_hdo_value_attach(variables, bytes, 0), 0u);
    struct {
        const char* path;
        uint32_t code;
        const char* text;
    } cases[] = {{"%want", 0, "3"},
                 {"%WANT/ignored/rest", 0, "3"},
                 {"ITEM[@id=%want]/$V", 0, "three"},
                 {"ITEM[K=%color]/@id", 0, "2"},
                 {"ITEM(%want)/$V", 0, "three"},
                 {"%missing", KORB_HDO_INVALID_PATH, nullptr},
                 {"%bytes", KORB_HDO_INVALID_PATH, nullptr}};
    for (const auto& c : cases) {
        const char* text = nullptr;
        EXPECT_EQ(korb_hdo_kpath_query(root, c.path, variables, 0, &text), c.code) << c.path;
        if (c.text) {
            EXPECT_STREQ(text, c.text) << c.path;
        }
    }
    EXPECT_EQ(korb_hdo_node_release(variables), 0u);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

TEST_F(hdo_kpath, eval_reports_literals_and_refuses_bad_contexts) {
    korb_hdo_node* root = hdo_test::read(document);
    struct {
        const char* path;
        const char* text;
    } literals[] = {{"007", "7"}, {"'abc'", "abc"}, {"\"q", "q"}, {"4294967295", "-1"}, {"'it''s'", "it"}};
    for (const auto& c : literals) {
        korb_hdo_kpath_state state{};
        state.root = root;
        state.wanted = 1;
        ASSERT_EQ(korb_hdo_kpath_eval(root, nullptr, c.path, &state), 0u) << c.path;
        EXPECT_STREQ(state.result_text, c.text) << c.path;
        EXPECT_EQ(state.result_text, state.owned_text);
        EXPECT_EQ(state.match_count, 0u);
        korb_memory_free(state.owned_text);
    }
    korb_hdo_kpath_state state{};
    state.root = root;
    state.wanted = 2;
    EXPECT_EQ(korb_hdo_kpath_eval(root, nullptr, "'abc'", &state), KORB_HDO_NOT_FOUND);
    korb_hdo_value* value = nullptr;
    ASSERT_EQ(korb_hdo_value_get(root, "N", 0, &value), 0u);
    state.wanted = 1;
    EXPECT_EQ(korb_hdo_kpath_eval(nullptr, value, "/x", &state), KORB_HDO_INVALID_PATH);
    EXPECT_EQ(korb_hdo_kpath_eval(root, value, "x", &state), KORB_HDO_INVALID_PATH);
    EXPECT_EQ(korb_hdo_kpath_eval(nullptr, nullptr, "x", &state), KORB_HDO_INVALID_PATH);
    EXPECT_EQ(korb_hdo_kpath_eval(root, nullptr, "x", nullptr), KORB_HDO_INVALID_PATH);
    // From a deep node, a leading slash climbs to the state's root, not beyond.
    korb_hdo_node* item = hdo_test::child(root, "ITEM", 1);
    state = {};
    state.root = item;
    state.wanted = 1;
    EXPECT_EQ(korb_hdo_kpath_eval(item, nullptr, "/$K", &state), 0u);
    EXPECT_STREQ(state.result_text, "Blue");
    state = {};
    state.root = root;
    state.wanted = 1;
    EXPECT_EQ(korb_hdo_kpath_eval(item, nullptr, "/ALGORITHM/$VERSION", &state), 0u);
    EXPECT_STREQ(state.result_text, "2.1");
    EXPECT_EQ(state.result_value->type, KORB_HDO_VALUE_TEXT);
    const char* text = nullptr;
    EXPECT_EQ(korb_hdo_kpath_query(nullptr, "x", nullptr, 0, &text), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_kpath_query(root, nullptr, nullptr, 0, &text), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_kpath_query(root, "x", nullptr, 0, nullptr), KORB_HDO_INVALID_ARGUMENT);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

// A hostile path cannot recurse without bound.
TEST_F(hdo_kpath, evaluation_depth_is_bounded) {
    std::string xml;
    for (int i = 0; i < 400; ++i)
        xml += "<a>";
    xml += "<v>deep</v>";
    for (int i = 0; i < 400; ++i)
        xml += "</a>";
    korb_hdo_node* root = hdo_test::read(xml.c_str());
    ASSERT_NE(root, nullptr);
    auto path_of = [](int steps) {
        std::string path;
        for (int i = 0; i < steps; ++i)
            path += "a/";
        return path + "$v";
    };
    const char* text = nullptr;
    // One step per level: the deepest path allowed is evaluated (and finds no v there).
    EXPECT_EQ(korb_hdo_kpath_query(root, path_of(KORB_HDO_KPATH_MAX_DEPTH - 1).c_str(), nullptr, 0, &text),
              KORB_HDO_NOT_FOUND);
    EXPECT_EQ(korb_hdo_kpath_query(root, path_of(KORB_HDO_KPATH_MAX_DEPTH).c_str(), nullptr, 0, &text),
              KORB_HDO_INVALID_PATH);
    std::string nested;
    for (int i = 0; i < 2000; ++i)
        nested += "!";
    nested += "x";
    EXPECT_EQ(korb_hdo_kpath_query(root, nested.c_str(), nullptr, 0, &text), KORB_HDO_INVALID_PATH);
    std::string predicates;
    for (int i = 0; i < 2000; ++i)
        predicates += "[";
    EXPECT_EQ(korb_hdo_kpath_query(root, predicates.c_str(), nullptr, 0, &text), KORB_HDO_INVALID_PATH);
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

TEST_F(hdo_kpath, long_predicate_sides_and_operands_are_allocated) {
    korb_hdo_node* root = hdo_test::read(document);
    std::string long_text(100, 'z');
    std::string path = "ITEM[K='" + long_text + "'] | [K='red']/@id";
    const char* text = nullptr;
    EXPECT_EQ(korb_hdo_kpath_query(root, path.c_str(), nullptr, 0, &text), 0u);
    EXPECT_STREQ(text, "1");
    std::string operand(200, 'q');
    path = "ITEM[" + operand + "]|[K='blue']/@id";
    EXPECT_EQ(korb_hdo_kpath_query(root, path.c_str(), nullptr, 0, &text), 0u);
    EXPECT_STREQ(text, "2");
    // A long side of a predicate after a name step is split once and serves every
    // candidate: the literal ends at its quote, the blanks after it only make it long.
    path = "ITEM[K='blue'" + std::string(60, ' ') + "]/@id";
    EXPECT_EQ(korb_hdo_kpath_query(root, path.c_str(), nullptr, 0, &text), 0u);
    EXPECT_STREQ(text, "2");
    EXPECT_TRUE(korb_code_is_status(korb_hdo_kpath_query(root, path.c_str(), nullptr, 1, &text)));
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

TEST_F(hdo_kpath, queries_survive_allocation_failures) {
    korb_hdo_node* root = hdo_test::read(document);
    // The second path's long side is split once for all candidates of a name step.
    const std::string paths[] = {"ITEM[K='" + std::string(100, 'z') + "'] | [K='BLUE']/$V",
                                 "ITEM[K='blue'" + std::string(60, ' ') + "]/$V"};
    for (const std::string& path : paths) {
        uint32_t runs = kestro_test::alloc_failure_sweep([&](uint32_t) {
            const char* text = nullptr;
            uint32_t code = korb_hdo_kpath_query(root, path.c_str(), nullptr, 1, &text);
            if (code == 0)
                EXPECT_STREQ(text, "deux");
            else
                EXPECT_TRUE(hdo_test::is_out_of_memory(code) || korb_code_is_status(code))
                    << std::hex << code;
        });
        EXPECT_GT(runs, 1u) << path;
    }
    EXPECT_EQ(korb_hdo_node_release(root), 0u);
}

} // namespace
