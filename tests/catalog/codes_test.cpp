// Every code a library can return has a name and a text: each public header's code list holds
// every code the header defines, once, with a text, and the manager's and the catalog's name
// functions answer for each of them. The headers are read as text, so that a code added
// without its list entry fails here rather than showing up unnamed in a user's message.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "kestro_tonvalematch.h"

namespace {

struct listed {
    uint32_t code;
    std::string name, text;
};

#define LISTED(name, text) {name, #name, text},
const std::vector<listed> module_codes = {KESTRO_TVAM_CODE_LIST(LISTED)};
const std::vector<listed> module_statuses = {KESTRO_TVAM_STATUS_LIST(LISTED)};
const std::vector<listed> manager_codes = {KESTRO_MANAGER_CODE_LIST(LISTED)};
const std::vector<listed> catalog_codes = {KESTRO_CATALOG_CODE_LIST(LISTED)};
#undef LISTED

std::string source_file(const std::string& relative) {
    // This file is tests/catalog/codes_test.cpp in the source tree.
    std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    std::ifstream in(root / relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool starts_with_any(const std::string& name, const std::vector<std::string>& prefixes) {
    for (const std::string& prefix : prefixes)
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

struct header_case {
    const char* name; // of the table row
    const char* header;
    std::vector<std::string> prefixes; // the macros of the header that are codes (or statuses)
    std::vector<std::string> except;
    const std::vector<listed>* list;
};

// The names of the object-like macros a header defines with one of the case's prefixes (the
// lists themselves and function-like macros such as KESTRO_TVAM_MAPPED are not codes).
std::set<std::string> defined(const header_case& c) {
    std::set<std::string> names;
    std::istringstream lines(source_file(c.header));
    const std::string define = "#define ";
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(define, 0) != 0) continue;
        size_t end = line.find_first_of(" \t(", define.size());
        std::string name = line.substr(define.size(), end - define.size());
        bool function_like = end != std::string::npos && line[end] == '(';
        bool is_list = name.size() > 5 && name.compare(name.size() - 5, 5, "_LIST") == 0;
        if (!function_like && !is_list && starts_with_any(name, c.prefixes) &&
            !starts_with_any(name, c.except))
            names.insert(name);
    }
    return names;
}

const header_case headers[] = {
    {"ModuleCodes",
     "include/kestro_tonvalematch.h",
     {"KESTRO_TVAM_"},
     {"KESTRO_TVAM_STATUS_"},
     &module_codes},
    {"ModuleStatuses", "include/kestro_tonvalematch.h", {"KESTRO_TVAM_STATUS_"}, {}, &module_statuses},
    {"ManagerCodes",
     "include/kestro_manager.h",
     {"KESTRO_MANAGER_E_", "KESTRO_MANAGER_S_"},
     {},
     &manager_codes},
    {"CatalogCodes",
     "catalog/kestro_catalog.h",
     {"KESTRO_CATALOG_OK", "KESTRO_CATALOG_E_"},
     {},
     &catalog_codes},
};

class CodeLists : public ::testing::TestWithParam<header_case> {};

TEST_P(CodeLists, ListEveryCodeOnceWithAText) {
    const header_case& c = GetParam();
    std::set<std::string> want = defined(c);
    ASSERT_FALSE(want.empty()) << c.header << " read as nothing";
    std::set<std::string> names;
    std::set<uint32_t> values;
    for (const listed& entry : *c.list) {
        EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " listed twice";
        EXPECT_TRUE(values.insert(entry.code).second) << entry.name << " has the value of another entry";
        EXPECT_FALSE(entry.text.empty()) << entry.name << " has no text";
    }
    EXPECT_EQ(names, want) << c.header;
}

INSTANTIATE_TEST_SUITE_P(Headers, CodeLists, ::testing::ValuesIn(headers),
                         [](const ::testing::TestParamInfo<header_case>& info) { return info.param.name; });

// The libraries' own functions (the module's inline in its header) are made from the same lists
// and know nothing else.
TEST(CodeNames, EveryLibraryNamesEveryListedCode) {
    for (const listed& entry : module_codes) {
        EXPECT_STREQ(kestro_tvam_code_name(entry.code), entry.name.c_str());
        EXPECT_STREQ(kestro_tvam_code_text(entry.code), entry.text.c_str());
    }
    for (const listed& entry : module_statuses)
        EXPECT_STREQ(kestro_tvam_status_text(entry.code), entry.text.c_str());
    for (const listed& entry : manager_codes) {
        EXPECT_STREQ(kestro_manager_code_name(entry.code), entry.name.c_str());
        EXPECT_STREQ(kestro_manager_code_text(entry.code), entry.text.c_str());
    }
    for (const listed& entry : catalog_codes) {
        EXPECT_STREQ(kestro_catalog_code_name(entry.code), entry.name.c_str());
        EXPECT_STREQ(kestro_catalog_code_text(entry.code), entry.text.c_str());
    }
}

// A code of another library, or of none, is not claimed.
TEST(CodeNames, ForeignCodesHaveNoName) {
    for (uint32_t foreign : {KESTRO_MANAGER_E_LOOKUP_CANDIDATE, KESTRO_CATALOG_E_ARGUMENT, 0x12345678u}) {
        EXPECT_EQ(kestro_tvam_code_name(foreign), nullptr);
        EXPECT_EQ(kestro_tvam_code_text(foreign), nullptr);
    }
    for (uint32_t foreign : {KESTRO_TVAM_XML_MALFORMED, KESTRO_CATALOG_E_ARGUMENT, 0x12345678u}) {
        EXPECT_EQ(kestro_manager_code_name(foreign), nullptr);
        EXPECT_EQ(kestro_manager_code_text(foreign), nullptr);
    }
    for (uint32_t foreign : {KESTRO_TVAM_XML_MALFORMED, KESTRO_MANAGER_E_LOOKUP_CANDIDATE, 0x12345678u}) {
        EXPECT_EQ(kestro_catalog_code_name(foreign), nullptr);
        EXPECT_STREQ(kestro_catalog_code_text(foreign), "unknown code");
    }
    EXPECT_EQ(kestro_tvam_code_name(KESTRO_TVAM_MAPPED(0x0555)), nullptr);
    EXPECT_EQ(kestro_tvam_status_text(0), nullptr);
}

// The module maps every code it returns into its own package; its list, the catalog's and the
// manager's never claim one value for two names (a tool looks a code up in all three).
TEST(CodeNames, NoValueHasTwoNamesAcrossLibraries) {
    std::set<uint32_t> seen;
    for (const auto* list : {&module_codes, &manager_codes, &catalog_codes})
        for (const listed& entry : *list)
            if (entry.code != 0) {
                EXPECT_TRUE(seen.insert(entry.code).second) << entry.name;
            }
}

} // namespace
