// tonvale_service.cpp - the lookup service seen from the tool (see the header).
#include "tonvale_service.h"

#include <cstdlib>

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

bool content_error(const query_input& input, uint32_t& code, std::string& message) {
    std::string text = input.fingerprint;
    if (text.rfind("TQVB", 0) == 0) {
        std::string bytes;
        if (!base64_decode(text.substr(4), bytes)) return false; // the module refuses it itself
        text = bytes;
    }
    kestro_catalog_fingerprint* fp = nullptr;
    kestro_catalog_error error{};
    uint32_t result = input.compare ? kestro_catalog_fingerprint_parse_compare(text.c_str(), &fp, &error)
                                    : kestro_catalog_fingerprint_parse_lookup(text.c_str(), &fp, &error);
    kestro_catalog_fingerprint_free(fp);
    if (result == 0 || result == KESTRO_CATALOG_E_NOT_IMPLEMENTED) return false;
    code = result;
    message = error.message[0] ? error.message : kestro_catalog_code_text(result);
    return true;
}

uint32_t service_open(const std::string&, std::string&) {
    return 0;
}

void service_close() {}

void read_match(void* match, std::string& id, std::string& id_source, double& score, bool& has_score,
                int64_t& offset, bool& has_offset,
                std::vector<std::pair<std::string, std::string>>& metadata) {
    if (!value(match, "kestro_val_candidate", id)) value(match, "kestro_val_ordinal", id);
    value(match, "kestro_val_id_source", id_source);
    std::string text;
    has_score = value(match, "kestro_val_score", text);
    if (has_score) score = std::strtod(text.c_str(), nullptr);
    has_offset = value(match, "kestro_val_offset", text);
    if (has_offset) offset = std::strtoll(text.c_str(), nullptr, 10);
    (void)metadata;
}

bool response_error(void*, uint32_t&, std::string&) {
    return false;
}

} // namespace tonvale
