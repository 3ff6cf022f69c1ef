/*
 * korb_hdo_api.cpp - the three data-object entries the match module uses to read the header
 * of a compare fingerprint: read an XML text into a tree, read a text at a path, and give
 * the tree back. They check what crosses from the module (the node magic) and hand on to
 * the XML reader, the path query and the node release.
 */
#include "hdo/korb_hdo_internal.h"

namespace {

constexpr const char* log_source = "korb_hdo_api";

} // namespace

uint32_t korb_hdo_api_create_from_xml(const char* text, korb_hdo_node** out_node, char** out_root_name) {
    if (!korb_hdo_is_initialized()) return KORB_FAIL(KORB_HDO_NOT_INITIALIZED);
    if (!text || !out_node) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    return KORB_FAIL(korb_hdo_xml_read(nullptr, text, nullptr, nullptr, out_node, out_root_name));
}

uint32_t korb_hdo_api_value_get(korb_hdo_node* node, const char* path, korb_hdo_node* variables,
                                uint32_t ordinal, const char** out_text) {
    if (!node || !path || !out_text) return KORB_FAIL(KORB_HDO_INVALID_ARGUMENT);
    if (node->magic != KORB_HDO_NODE_MAGIC) return KORB_FAIL(KORB_HDO_BAD_HANDLE);
    korb_hdo_lock_guard lock(node->lock);
    if (lock.code()) return KORB_FAIL(lock.code());
    uint32_t code = korb_hdo_kpath_query(node, path, variables, ordinal, out_text);
    return KORB_FAIL(lock.finish(code));
}

uint32_t korb_hdo_api_release(korb_hdo_node* node) {
    if (!node) return 0;
    if (node->magic != KORB_HDO_NODE_MAGIC) return KORB_FAIL(KORB_HDO_BAD_HANDLE);
    return KORB_FAIL(korb_hdo_node_release(node));
}
