/*
 * catalog_fingerprint.cpp - the lookup text scanner and the compare document reader.
 *
 * The lookup text is scanned by hand: fields separated by commas, each a run of decimal
 * digits with blanks around it. The compare document is read with expat, keeping only the
 * text of three elements below the root: ALGORITHM/NAME, ALGORITHM/VERSION and
 * SUBFINGERPRINTS; everything else in the document is ignored.
 */
#include "catalog_fingerprint.h"

#include "catalog_store.h"

#include <expat.h>

#include <cstring>
#include <memory>

namespace kestro::catalog {

// ---- Lookup text ------------------------------------------------------------------------

namespace {

// A fixed set rather than isspace, so the result does not depend on the locale and a negative char
// is harmless.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One field of a lookup text: its digits as a number. field is 0 for the count, k for the
// k-th sub-fingerprint (used in messages).
uint64_t scan_number(std::string_view& rest, uint64_t field) {
    size_t i = 0;
    while (i < rest.size() && is_blank(rest[i]))
        ++i;
    const size_t digits_start = i;
    uint64_t value = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
        // Tested after every digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot wrap, however long the run of digits. Leading zeros are
        // accepted.
        if (value > 0xFFFFFFFFull) {
            if (field == 0)
                fail(KESTRO_CATALOG_E_FINGERPRINT, "the sub-fingerprint count exceeds 4294967295");
            fail(KESTRO_CATALOG_E_FINGERPRINT,
                 "sub-fingerprint " + std::to_string(field) + " exceeds 4294967295");
        }
        ++i;
    }
    // Tells a field without digits from a field that is 0.
    const bool any = i > digits_start;
    while (i < rest.size() && is_blank(rest[i]))
        ++i;
    // Rejects empty fields, signs, and anything but a comma after the blanks: in "12 3" the scan
    // stops at the 3.
    if (!any || (i < rest.size() && rest[i] != ',')) {
        if (field == 0)
            fail(KESTRO_CATALOG_E_FINGERPRINT, "the sub-fingerprint count is not a decimal number");
        fail(KESTRO_CATALOG_E_FINGERPRINT,
             "sub-fingerprint " + std::to_string(field) + " is not a decimal number");
    }
    rest.remove_prefix(i);
    return value;
}

} // namespace

// Turns "3,10,20,30" into the three values 10, 20, 30. The leading count must be exact; fewer or
// more values are both errors.
std::vector<uint32_t> parse_lookup_text(std::string_view text) {
    // Looks ahead only so that a blank text gets its own message; scan_number skips these blanks
    // again.
    size_t first = 0;
    while (first < text.size() && is_blank(text[first]))
        ++first;
    if (first == text.size()) fail(KESTRO_CATALOG_E_FINGERPRINT, "the fingerprint text is empty");
    std::string_view rest = text;
    const uint64_t count = scan_number(rest, 0);
    if (count == 0) fail(KESTRO_CATALOG_E_FINGERPRINT, "the sub-fingerprint count is 0");
    // Must come before the reserve below, or a short text with a huge count could demand a huge
    // allocation.
    if (count > KESTRO_CATALOG_MAX_FRAMES)
        fail(KESTRO_CATALOG_E_LIMIT, "the sub-fingerprint count " + std::to_string(count) +
                                         " exceeds the limit of " +
                                         std::to_string(KESTRO_CATALOG_MAX_FRAMES));
    std::vector<uint32_t> frames;
    frames.reserve(static_cast<size_t>(count));
    while (!rest.empty()) { // rest starts with the comma after the last field
        rest.remove_prefix(1);
        // Checked before the field is scanned, so surplus is reported as a wrong count whatever it
        // contains. "1,5," fails here, while "2,5," fails in scan_number because its second field
        // is empty.
        if (frames.size() == count)
            fail(KESTRO_CATALOG_E_FINGERPRINT,
                 "the count says " + std::to_string(count) + " sub-fingerprints but more follow");
        // The cast loses nothing, as scan_number refuses values above 32 bits. Fields are numbered
        // from 1 in messages.
        frames.push_back(static_cast<uint32_t>(scan_number(rest, frames.size() + 1)));
    }
    // Only too few values can get here, as in "3,10,20".
    if (frames.size() != count)
        fail(KESTRO_CATALOG_E_FINGERPRINT, "the count says " + std::to_string(count) +
                                               " sub-fingerprints but " + std::to_string(frames.size()) +
                                               " are given");
    return frames;
}

std::string format_lookup_text(const uint32_t* frames, uint32_t count) {
    std::string text = std::to_string(count);
    // Each frame needs at most 11 characters, a comma and the ten digits of 4294967295, so the
    // loop never reallocates. A count of 0 yields "0", which parse_lookup_text does not accept.
    text.reserve(text.size() + static_cast<size_t>(count) * 11);
    for (uint32_t i = 0; i < count; ++i) {
        text += ',';
        text += std::to_string(frames[i]);
    }
    return text;
}

// ---- Compare document -------------------------------------------------------------------

namespace {

// The reader's state: the depth of open elements (root = 1), whether the open element at
// depth 2 is ALGORITHM, and the field whose element is open (text directly inside it is
// kept; the first occurrence of each field counts).
struct DocumentReader {
    // The values index texts and seen, so a new field needs both arrays enlarged. Slot 0 stays
    // unused.
    enum Field { none, name, version, subfingerprints };
    int depth = 0;
    bool in_algorithm = false;
    Field current = none;
    int current_depth = 0;
    std::string texts[4];
    // Set when the element opens, so an empty element counts as present and its text is judged
    // later.
    bool seen[4] = {};
    bool failed = false; // an allocation failed inside a handler
};

void XMLCALL on_start(void* data, const XML_Char* element, const XML_Char** /*attributes*/) {
    auto* r = static_cast<DocumentReader*>(data);
    // Raised before the tests, so the root is at depth 1; its name is not checked.
    ++r->depth;
    DocumentReader::Field field = DocumentReader::none;
    if (r->depth == 2 && std::strcmp(element, "ALGORITHM") == 0)
        r->in_algorithm = true;
    else if (r->depth == 2 && std::strcmp(element, "SUBFINGERPRINTS") == 0)
        field = DocumentReader::subfingerprints;
    else if (r->depth == 3 && r->in_algorithm && std::strcmp(element, "NAME") == 0)
        field = DocumentReader::name;
    else if (r->depth == 3 && r->in_algorithm && std::strcmp(element, "VERSION") == 0)
        field = DocumentReader::version;
    // The first occurrence counts over the whole document, not per ALGORITHM: a second NAME is
    // ignored even in another ALGORITHM element.
    if (field != DocumentReader::none && r->current == DocumentReader::none && !r->seen[field]) {
        r->seen[field] = true;
        r->current = field;
        r->current_depth = r->depth;
    }
}

void XMLCALL on_end(void* data, const XML_Char* /*element*/) {
    auto* r = static_cast<DocumentReader*>(data);
    // The depth is still that of the closing element, because it is lowered last, mirroring
    // on_start.
    if (r->depth == 2) r->in_algorithm = false;
    // A child of a kept element closes one level deeper and does not end the field: with NAME open
    // at 3, its child closes at 4.
    if (r->depth == r->current_depth) r->current = DocumentReader::none;
    --r->depth;
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    auto* r = static_cast<DocumentReader*>(data);
    if (r->current == DocumentReader::none || r->depth != r->current_depth || r->failed) return;
    // Expat may hand over one text in pieces, hence the append. An exception must not unwind
    // through expat's C frames, so it is noted here and parse_compare_document throws in its
    // place.
    try {
        r->texts[r->current].append(text, static_cast<size_t>(length));
    } catch (...) {
        r->failed = true;
    }
}

// A string of blanks only gives an empty one.
std::string trimmed(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

} // namespace

std::vector<uint32_t> parse_compare_document(std::string_view document) {
    DocumentReader reader;
    // The failures below leave by exception, so the parser is owned by a pointer that frees it on
    // every path. The encoding given here overrides the one the document declares.
    std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate("UTF-8"), XML_ParserFree);
    if (!parser) throw std::bad_alloc();
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    // XML_Parse takes its length as an int, so the size is checked before it is narrowed.
    if (document.size() > 0x7FFFFFFF) fail(KESTRO_CATALOG_E_LIMIT, "the compare document is too long");
    if (XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), 1) != XML_STATUS_OK) {
        // Running out of memory is no fault of the document, so it is kept apart from the
        // ill-formed case.
        if (XML_GetErrorCode(parser.get()) == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
        fail(KESTRO_CATALOG_E_FINGERPRINT, std::string("the compare document is not well-formed XML: ") +
                                               XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                                               std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    if (reader.failed) throw std::bad_alloc();
    if (!reader.seen[DocumentReader::name])
        fail(KESTRO_CATALOG_E_FINGERPRINT, "the compare document has no ALGORITHM/NAME");
    if (!reader.seen[DocumentReader::version])
        fail(KESTRO_CATALOG_E_FINGERPRINT, "the compare document has no ALGORITHM/VERSION");
    const std::string name = trimmed(reader.texts[DocumentReader::name]);
    const std::string version = trimmed(reader.texts[DocumentReader::version]);
    // The algorithm is settled before the SUBFINGERPRINTS are looked at, so a document of another
    // algorithm is reported as such and not as bad numbers. The comparison is exact, including
    // case.
    if (name != KESTRO_CATALOG_ALGORITHM_NAME)
        fail(KESTRO_CATALOG_E_ALGORITHM, "unknown fingerprint algorithm '" + name + "' (the catalog knows '" +
                                             KESTRO_CATALOG_ALGORITHM_NAME "')");
    if (version != KESTRO_CATALOG_ALGORITHM_VERSION)
        fail(KESTRO_CATALOG_E_ALGORITHM, "unknown version '" + version + "' of algorithm " +
                                             KESTRO_CATALOG_ALGORITHM_NAME " (the catalog knows version " +
                                             KESTRO_CATALOG_ALGORITHM_VERSION ")");
    if (!reader.seen[DocumentReader::subfingerprints])
        fail(KESTRO_CATALOG_E_FINGERPRINT, "the compare document has no SUBFINGERPRINTS");
    try {
        return parse_lookup_text(reader.texts[DocumentReader::subfingerprints]);
    } catch (Failure& f) {
        // Changes the caught object itself, which the bare throw passes on with its other contents
        // intact. Exceptions of other types go through without the prefix.
        f.message = "SUBFINGERPRINTS: " + f.message;
        throw;
    }
}

std::string format_compare_document(const uint32_t* frames, uint32_t count) {
    // The macros are joined to their neighbours as string literals and inserted unescaped, so they
    // must hold no markup characters. The lookup text is only digits and commas and needs no
    // escaping.
    return "<TQVBZ><ALGORITHM><NAME>" KESTRO_CATALOG_ALGORITHM_NAME
           "</NAME><VERSION>" KESTRO_CATALOG_ALGORITHM_VERSION "</VERSION></ALGORITHM><SUBFINGERPRINTS>" +
           format_lookup_text(frames, count) + "</SUBFINGERPRINTS></TQVBZ>";
}

} // namespace kestro::catalog
