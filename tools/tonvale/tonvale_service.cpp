// tonvale_service.cpp - the lookup service seen from the tool (see the header).
#include "tonvale_service.h"

#include <cstdlib>

#include "kestro_manager.h"

namespace tonvale {

namespace {

bool value(void* kdo, const char* key, std::string& out) {
    const char* text = nullptr;
    if (kestro_manager_kdo_value_get(kdo, key, 1, &text) != 0 || !text) return false;
    out = text;
    return true;
}

} // namespace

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
