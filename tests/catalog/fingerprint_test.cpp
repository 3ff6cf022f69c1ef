// Reading and writing the lookup text and the compare document.
#include "catalog_fixture.h"

#include <cstring>

namespace {

using kestro_test::FingerprintPtr;

// Checks the two text forms of a fingerprint, the comma-separated lookup text and the XML compare
// document, in both directions. Tables pair each input with the expected code and either the
// frames or a piece of the message, and expect_case runs one row through whichever parser it is
// given, as both share a signature. The remaining tests format frames and parse them back, and
// check the refusal of null arguments. A new input normally needs only a new table row.
struct TextCase {
    const char* text;
    // 0 means success and decides which of the next two fields expect_case looks at.
    uint32_t code;
    std::vector<uint32_t> frames; // when code is 0
    const char* message;          // part of the message, when code is not 0
};

// The first number is the count and must equal the number of values after it. Blanks around a
// field are accepted, but "1 2" within one field is not. 4294967295 is the largest 32-bit value
// and one more is refused. The count 1048577 gets the limit code although a single value follows,
// so the limit is judged before the values are counted; a count too large for 32 bits is a
// malformed fingerprint instead.
const TextCase lookup_cases[] = {
    {"3,2452131364,2452131380,2989002276", 0, {2452131364u, 2452131380u, 2989002276u}, ""},
    {"  2 , 0 ,\t4294967295 \n", 0, {0u, 4294967295u}, ""},
    {"1,7", 0, {7u}, ""},
    {"", KESTRO_CATALOG_E_FINGERPRINT, {}, "empty"},
    {" \n ", KESTRO_CATALOG_E_FINGERPRINT, {}, "empty"},
    {"0", KESTRO_CATALOG_E_FINGERPRINT, {}, "count is 0"},
    {"x,1", KESTRO_CATALOG_E_FINGERPRINT, {}, "count is not a decimal number"},
    {"2,1", KESTRO_CATALOG_E_FINGERPRINT, {}, "count says 2 sub-fingerprints but 1 are given"},
    {"1,1,2", KESTRO_CATALOG_E_FINGERPRINT, {}, "more follow"},
    {"2,1,", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 2 is not a decimal number"},
    {"2,1,,2", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 2 is not a decimal number"},
    {"2,1,-2", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 2 is not a decimal number"},
    {"2,1 2,3", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 1 is not a decimal number"},
    {"1,0x10", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 1 is not a decimal number"},
    {"1,4294967296", KESTRO_CATALOG_E_FINGERPRINT, {}, "sub-fingerprint 1 exceeds 4294967295"},
    {"99999999999,1", KESTRO_CATALOG_E_FINGERPRINT, {}, "count exceeds"},
    {"1048577,1", KESTRO_CATALOG_E_LIMIT, {}, "exceeds the limit"},
};

using ParseFn = uint32_t (*)(const char*, kestro_catalog_fingerprint**, kestro_catalog_error*);

// One table case through a parser: the code, then the frames or the message naming the fault.
// Returns the code the parser put in its error record.
uint32_t expect_case(ParseFn parse, const TextCase& c) {
    // Starts as null so that the failure branch can tell that the parser handed out nothing.
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(parse(c.text, &fp, &error), c.code) << c.text;
    // Frees the fingerprint on every path, including when an expectation below fails.
    FingerprintPtr owned(fp);
    if (c.code == 0) {
        EXPECT_NE(fp, nullptr) << c.text;
        // EXPECT_NE does not stop the function, and ASSERT_NE cannot be used in one that returns a
        // value, so the null check is needed before reading the frames.
        if (fp) {
            EXPECT_EQ(std::vector<uint32_t>(fp->frames, fp->frames + fp->frame_count), c.frames) << c.text;
        }
    } else {
        EXPECT_EQ(fp, nullptr) << c.text;
        // Only a part of the message is compared, so its wording around that part may change
        // without breaking the row.
        EXPECT_NE(std::strstr(error.message, c.message), nullptr) << c.text << ": " << error.message;
    }
    return error.code;
}

TEST(LookupText, ReadsValuesAndNamesTheFaultyField) {
    // Checks the code twice: expect_case compares the parser's return value, and this compares the
    // code left in the error record.
    for (const TextCase& c : lookup_cases)
        EXPECT_EQ(expect_case(kestro_catalog_fingerprint_parse_lookup, c), c.code) << c.text;
}

// The rows also fix the order of the checks: a wrong name or version is reported even when
// SUBFINGERPRINTS is absent, so the algorithm is judged before the frames are sought. NAME counts
// only inside ALGORITHM, not directly under the root or in another element. Faults in the list
// carry the element's name in front of the message, and plain lookup text is refused as XML.
const TextCase compare_cases[] = {
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM>"
     "<SUBFINGERPRINTS>2,5,6</SUBFINGERPRINTS></TQVBZ>",
     0,
     {5u, 6u},
     ""},
    // Declaration, comments, blanks, other elements and attributes are ignored; any root name.
    {"<?xml version=\"1.0\"?>\n<FP a=\"b\"><!-- x --><OTHER><NAME>no</NAME></OTHER>\n"
     "  <ALGORITHM><NAME> subfp32 </NAME><VERSION>1</VERSION></ALGORITHM>\n"
     "  <SUBFINGERPRINTS>\n 1, 9 \n</SUBFINGERPRINTS></FP>",
     0,
     {9u},
     ""},
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME></ALGORITHM><SUBFINGERPRINTS>1,1</SUBFINGERPRINTS></TQVBZ>",
     KESTRO_CATALOG_E_FINGERPRINT,
     {},
     "no ALGORITHM/VERSION"},
    {"<TQVBZ><ALGORITHM><VERSION>1</VERSION></ALGORITHM></TQVBZ>",
     KESTRO_CATALOG_E_FINGERPRINT,
     {},
     "no ALGORITHM/NAME"},
    {"<TQVBZ><NAME>subfp32</NAME><VERSION>1</VERSION></TQVBZ>",
     KESTRO_CATALOG_E_FINGERPRINT,
     {},
     "no ALGORITHM/NAME"},
    {"<TQVBZ><ALGORITHM><NAME>spectral</NAME><VERSION>1</VERSION></ALGORITHM></TQVBZ>",
     KESTRO_CATALOG_E_ALGORITHM,
     {},
     "unknown fingerprint algorithm 'spectral'"},
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>2</VERSION></ALGORITHM></TQVBZ>",
     KESTRO_CATALOG_E_ALGORITHM,
     {},
     "unknown version '2'"},
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM></TQVBZ>",
     KESTRO_CATALOG_E_FINGERPRINT,
     {},
     "no SUBFINGERPRINTS"},
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM>"
     "<SUBFINGERPRINTS>2,5</SUBFINGERPRINTS></TQVBZ>",
     KESTRO_CATALOG_E_FINGERPRINT,
     {},
     "SUBFINGERPRINTS: the count says 2"},
    {"<TQVBZ><ALGORITHM><NAME>subfp32</NAME>", KESTRO_CATALOG_E_FINGERPRINT, {}, "not well-formed XML"},
    {"3,1,2,3", KESTRO_CATALOG_E_FINGERPRINT, {}, "not well-formed XML"},
    {"", KESTRO_CATALOG_E_FINGERPRINT, {}, "not well-formed XML"},
};

TEST(CompareDocument, ReadsTheAlgorithmAndTheSubFingerprints) {
    for (const TextCase& c : compare_cases)
        expect_case(kestro_catalog_fingerprint_parse_compare, c);
}

// What the catalog writes, it reads back, in both forms.
TEST(FingerprintFormat, RoundTripsThroughBothForms) {
    // Includes 0 and 4294967295, the two ends of the 32-bit range.
    const std::vector<uint32_t> frames = {0u, 1u, 4294967295u, 2452131364u};
    using Format = uint32_t (*)(const uint32_t*, uint32_t, char**, kestro_catalog_error*);
    using Parse = uint32_t (*)(const char*, kestro_catalog_fingerprint**, kestro_catalog_error*);
    const std::pair<Format, Parse> forms[] = {
        {kestro_catalog_fingerprint_format_lookup, kestro_catalog_fingerprint_parse_lookup},
        {kestro_catalog_fingerprint_format_compare, kestro_catalog_fingerprint_parse_compare}};
    for (const auto& [format, parse] : forms) {
        char* text = nullptr;
        ASSERT_EQ(format(frames.data(), 4, &text, nullptr), KESTRO_CATALOG_OK);
        kestro_catalog_fingerprint* fp = nullptr;
        EXPECT_EQ(parse(text, &fp, nullptr), KESTRO_CATALOG_OK) << text;
        // The text is freed before the frames are compared, so the parsed fingerprint must hold
        // its own copy of the values.
        kestro_catalog_text_free(text);
        FingerprintPtr owned(fp);
        ASSERT_NE(fp, nullptr);
        EXPECT_EQ(std::vector<uint32_t>(fp->frames, fp->frames + fp->frame_count), frames);
    }
    char* text = nullptr;
    ASSERT_EQ(kestro_catalog_fingerprint_format_lookup(frames.data(), 4, &text, nullptr), KESTRO_CATALOG_OK);
    // A round trip alone would also pass if writer and reader shared a mistake; this fixes the
    // exact text, with the count 4 in front.
    EXPECT_STREQ(text, "4,0,1,4294967295,2452131364");
    kestro_catalog_text_free(text);
    // Writing refuses an empty fingerprint, just as reading refuses a count of 0.
    EXPECT_EQ(kestro_catalog_fingerprint_format_lookup(frames.data(), 0, &text, nullptr),
              KESTRO_CATALOG_E_ARGUMENT);
}

TEST(FingerprintText, NullArgumentsAreRefused) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    EXPECT_EQ(kestro_catalog_fingerprint_parse_lookup(nullptr, &fp, &error), KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_EQ(kestro_catalog_fingerprint_parse_compare("<a/>", nullptr, &error), KESTRO_CATALOG_E_ARGUMENT);
    EXPECT_STREQ(kestro_catalog_code_text(KESTRO_CATALOG_E_ARGUMENT), "invalid argument");
    // A number that is no known code still yields a readable text, not null.
    EXPECT_STREQ(kestro_catalog_code_text(12345), "unknown code");
}

} // namespace
