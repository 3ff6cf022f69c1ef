// tonvale_service.cpp - the lookup service seen from the tool (see the header).
#include "tonvale_service.h"

#include <cstdlib>

#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "tonvale_inputs.h"

namespace tonvale {

namespace {

// Reads the value at position 1, the first, since positions count from 1 as in the metadata loop
// of read_match. On failure or a null text it returns false and leaves out as it was, so a
// caller's default survives.
bool value(void* kdo, const char* key, std::string& out) {
    const char* text = nullptr;
    if (kestro_manager_kdo_value_get(kdo, key, 1, &text) != 0 || !text) return false;
    out = text;
    return true;
}

// The bytes of a fingerprint wrapped as "TQVB" + serialized form, decoded by the manager's own
// serialization service (the one the module decodes it with); false when it cannot decode them
// (the module then refuses the input with its own code).
bool unwrap(const std::string& text, std::string& bytes) {
    const auto* manager = static_cast<const kestro_manager_handle_record*>(kestro_manager_get_handle());
    void* record = nullptr;
    if (manager->interface_get(KESTRO_INTERFACE_SERIALIZATION, 0, 0, &record) != 0) return false;
    auto* serialization = static_cast<kestro_serialization_interface*>(record);
    void* buffer = nullptr;
    uint32_t size = 0;
    // The + 4 steps over the "TQVB" prefix, which parse_input has checked before calling, so the
    // text is at least that long.
    bool decoded = serialization->serialization_decode(text.c_str() + 4, &buffer, &size) == 0;
    if (decoded) {
        // The bytes are copied by their size before the buffer goes back to the service that
        // allocated it.
        bytes.assign(static_cast<const char*>(buffer), size);
        serialization->serialization_free(buffer);
    }
    serialization->release(serialization);
    return decoded;
}

} // namespace

// On a failed unwrap this returns before touching fp or error, so callers set both to empty values
// first.
uint32_t parse_input(const query_input& input, kestro_catalog_fingerprint** fp, kestro_catalog_error& error) {
    std::string text = input.fingerprint;
    // Searching backwards from position 0 can only match at the start, which makes this a prefix
    // test. Other text goes to the parser unchanged.
    if (text.rfind("TQVB", 0) == 0 && !unwrap(input.fingerprint, text))
        return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
    return input.compare ? kestro_catalog_fingerprint_parse_compare(text.c_str(), fp, &error)
                         : kestro_catalog_fingerprint_parse_lookup(text.c_str(), fp, &error);
}

bool content_error(const query_input& input, uint32_t& code, std::string& message) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    uint32_t result = parse_input(input, &fp, error);
    kestro_catalog_fingerprint_free(fp);
    // A wrapping that cannot be decoded counts as no content error here, which leaves the module
    // to refuse it with its own code. code and message are written only when the result is true.
    if (result == 0 || result == KESTRO_CATALOG_E_NOT_IMPLEMENTED) return false;
    code = result;
    message = error.message[0] ? error.message : kestro_catalog_code_text(result);
    return true;
}

bool low_information(kestro_catalog* catalog, const std::string& id_source, const query_input& input,
                     std::string& reason) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    kestro_catalog_assessment assessment{};
    // The && chain stops at the first failure, so the assessment is read only after a successful
    // parse and assess. A failure of either gives false, the same as a fingerprint with enough
    // information.
    bool low = parse_input(input, &fp, error) == 0 &&
               kestro_catalog_assess(catalog, id_source.c_str(), fp, &assessment, &error) == 0 &&
               assessment.outcome == KESTRO_CATALOG_RESULTS_LOW_INFORMATION;
    kestro_catalog_fingerprint_free(fp);
    if (low) reason = assessment.reason;
    return low;
}

uint32_t service_open(kestro_catalog* catalog) {
    return kestro_manager_lookup_use_catalog_handle(catalog);
}

void service_close() {
    kestro_manager_lookup_use_echo();
}

// Expects a fresh out: absent id values keep what was there, and metadata is appended to.
void read_match(void* match, match_values& out) {
    value(match, KESTRO_VAL_IDENTIFIER, out.id);
    value(match, KESTRO_VAL_ID_SOURCE, out.id_source);
    std::string text;
    // text is reused for three values, and each has_ flag keeps a leftover from the previous one
    // from being parsed.
    out.has_score = value(match, KESTRO_VAL_SCORE, text);
    if (out.has_score) out.score = std::strtod(text.c_str(), nullptr);
    out.has_confidence = value(match, KESTRO_VAL_CONFIDENCE, text);
    if (out.has_confidence) out.confidence = std::strtod(text.c_str(), nullptr);
    out.has_offset = value(match, KESTRO_VAL_OFFSET, text);
    if (out.has_offset) out.offset = std::strtoll(text.c_str(), nullptr, 10);
    // Metadata: value k of the keys belongs to value k of the values.
    uint32_t count = 0;
    if (kestro_manager_kdo_value_count(match, KESTRO_VAL_METADATA_KEY, &count) != 0) count = 0;
    for (uint32_t k = 1; k <= count; ++k) {
        const char* key = nullptr;
        const char* text_value = nullptr;
        // A missing key drops its pair, while a missing value keeps the key with an empty text.
        // With three keys and the second missing, pairs 1 and 3 remain, still matched because k
        // indexes both lists.
        if (kestro_manager_kdo_value_get(match, KESTRO_VAL_METADATA_KEY, k, &key) != 0 || !key) continue;
        if (kestro_manager_kdo_value_get(match, KESTRO_VAL_METADATA_VALUE, k, &text_value) != 0 ||
            !text_value)
            text_value = "";
        out.metadata.emplace_back(key, text_value);
    }
}

} // namespace tonvale
