// tonvale_service.cpp - the lookup service seen from the tool (see the header).
#include "tonvale_service.h"

#include <cstdlib>
#include <cstring>

#include "kestro_catalog.h"
#include "kestro_manager.h"
#include "tonvale_inputs.h"

namespace tonvale {

namespace {

bool value(void* kdo, const char* key, std::string& out) {
    const char* text = nullptr;
    if (kestro_manager_kdo_value_get(kdo, key, 1, &text) != 0 || !text) return false;
    out = text;
    return true;
}

// Standard base64 (the manager's serialized form); false on a character outside it.
bool base64_decode(const std::string& text, std::string& bytes) {
    uint32_t quad = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        else
            return false;
        quad = (quad << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((quad >> bits) & 0xFF));
        }
    }
    return true;
}

} // namespace

uint32_t parse_input(const query_input& input, kestro_catalog_fingerprint** fingerprint,
                     kestro_catalog_error* error) {
    std::string text = input.fingerprint;
    if (text.rfind("TQVB", 0) == 0) {
        std::string bytes;
        if (!base64_decode(text.substr(4), bytes)) return input_not_base64;
        text = bytes;
    }
    return input.compare ? kestro_catalog_fingerprint_parse_compare(text.c_str(), fingerprint, error)
                         : kestro_catalog_fingerprint_parse_lookup(text.c_str(), fingerprint, error);
}

bool content_error(const query_input& input, uint32_t& code, std::string& message) {
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    const uint32_t result = parse_input(input, &fp, &error);
    kestro_catalog_fingerprint_free(fp);
    // The module refuses a wrapped text that is not base64 itself.
    if (result == 0 || result == input_not_base64 || result == KESTRO_CATALOG_E_NOT_IMPLEMENTED) return false;
    code = result;
    message = error.message[0] ? error.message : kestro_catalog_code_text(result);
    return true;
}

uint32_t service_open(kestro_catalog* catalog) {
    return kestro_manager_lookup_use_catalog_handle(catalog);
}

void service_close() {
    kestro_manager_lookup_use_echo();
}

void read_match(void* match, match_values& out) {
    value(match, "kestro_val_identifier", out.id);
    value(match, "kestro_val_id_source", out.id_source);
    std::string text;
    out.has_score = value(match, "kestro_val_score", text);
    if (out.has_score) out.score = std::strtod(text.c_str(), nullptr);
    out.has_offset = value(match, "kestro_val_offset", text);
    if (out.has_offset) out.offset = std::strtoll(text.c_str(), nullptr, 10);
    // Metadata: value k of the keys belongs to value k of the values.
    uint32_t count = 0;
    if (kestro_manager_kdo_value_count(match, "kestro_val_metadata_key", &count) != 0) count = 0;
    for (uint32_t k = 1; k <= count; ++k) {
        const char* key = nullptr;
        const char* text_value = nullptr;
        if (kestro_manager_kdo_value_get(match, "kestro_val_metadata_key", k, &key) != 0 || !key) continue;
        if (kestro_manager_kdo_value_get(match, "kestro_val_metadata_value", k, &text_value) != 0 ||
            !text_value)
            text_value = "";
        out.metadata.emplace_back(key, text_value);
    }
}

bool request_of_report(const char* message, std::string& ident) {
    // The catalog service names the request first: "request 'IDENT': what went wrong".
    static const char prefix[] = "request '";
    if (!message || std::strncmp(message, prefix, sizeof prefix - 1) != 0) return false;
    const char* start = message + sizeof prefix - 1;
    const char* end = std::strstr(start, "': ");
    if (!end) return false;
    ident.assign(start, end);
    return true;
}

} // namespace tonvale
