/*
 * kestro_catalog.cpp - entry points of the catalog (not implemented yet).
 */
#include "kestro_catalog.h"

extern "C" {
const char* kestro_catalog_code_text(uint32_t code) {
    (void)code;
    return "not implemented";
}

uint32_t kestro_catalog_open(const char* path, uint32_t flags, kestro_catalog** out_catalog,
                             kestro_catalog_error* error) {
    (void)path;
    (void)flags;
    (void)out_catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_open_memory(kestro_catalog** out_catalog, kestro_catalog_error* error) {
    (void)out_catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

void kestro_catalog_close(kestro_catalog* catalog) {
    (void)catalog;
}

uint32_t kestro_catalog_add(kestro_catalog* catalog, const kestro_catalog_reference* reference,
                            uint8_t* replaced, kestro_catalog_error* error) {
    (void)catalog;
    (void)reference;
    (void)replaced;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_remove(kestro_catalog* catalog, const char* id_source, const char* identifier,
                               kestro_catalog_error* error) {
    (void)catalog;
    (void)id_source;
    (void)identifier;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_begin(kestro_catalog* catalog, kestro_catalog_error* error) {
    (void)catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_commit(kestro_catalog* catalog, kestro_catalog_error* error) {
    (void)catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_rollback(kestro_catalog* catalog, kestro_catalog_error* error) {
    (void)catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_fingerprint_parse_lookup(const char* text,
                                                 kestro_catalog_fingerprint** out_fingerprint,
                                                 kestro_catalog_error* error) {
    (void)text;
    (void)out_fingerprint;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_fingerprint_parse_compare(const char* document,
                                                  kestro_catalog_fingerprint** out_fingerprint,
                                                  kestro_catalog_error* error) {
    (void)document;
    (void)out_fingerprint;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

void kestro_catalog_fingerprint_free(kestro_catalog_fingerprint* fingerprint) {
    (void)fingerprint;
}

uint32_t kestro_catalog_fingerprint_format_lookup(const uint32_t* frames, uint32_t frame_count,
                                                  char** out_text, kestro_catalog_error* error) {
    (void)frames;
    (void)frame_count;
    (void)out_text;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_fingerprint_format_compare(const uint32_t* frames, uint32_t frame_count,
                                                   char** out_text, kestro_catalog_error* error) {
    (void)frames;
    (void)frame_count;
    (void)out_text;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

void kestro_catalog_text_free(char* text) {
    (void)text;
}

uint32_t kestro_catalog_lookup(kestro_catalog* catalog, const char* id_source,
                               const kestro_catalog_fingerprint* excerpt,
                               const kestro_catalog_options* options, kestro_catalog_results** out_results,
                               kestro_catalog_error* error) {
    (void)catalog;
    (void)id_source;
    (void)excerpt;
    (void)options;
    (void)out_results;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

uint32_t kestro_catalog_compare(kestro_catalog* catalog, const char* id_source,
                                const kestro_catalog_fingerprint* fingerprint, const char* const* identifiers,
                                uint32_t identifier_count, const kestro_catalog_options* options,
                                kestro_catalog_results** out_results, kestro_catalog_error* error) {
    (void)catalog;
    (void)id_source;
    (void)fingerprint;
    (void)identifiers;
    (void)identifier_count;
    (void)options;
    (void)out_results;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

void kestro_catalog_results_free(kestro_catalog_results* results) {
    (void)results;
}

uint32_t kestro_catalog_stats_get(kestro_catalog* catalog, kestro_catalog_stats** out_stats,
                                  kestro_catalog_error* error) {
    (void)catalog;
    (void)out_stats;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

void kestro_catalog_stats_free(kestro_catalog_stats* stats) {
    (void)stats;
}

uint32_t kestro_catalog_verify(kestro_catalog* catalog, kestro_catalog_error* error) {
    (void)catalog;
    (void)error;
    return KESTRO_CATALOG_E_NOT_IMPLEMENTED;
}

} // extern "C"
