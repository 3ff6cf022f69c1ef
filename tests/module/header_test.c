/* The public header compiles as C11 and its declarations link from C. */
#include "kestro_tonvalematch.h"

#include <stddef.h>

typedef void (*any_export)(void);

/* Takes the address of every export, so that each declaration is checked from C. */
size_t header_test_export_count(void) {
    any_export exports[] = {
        (any_export)&kestro_tonvalematch_initialize,
        (any_export)&kestro_tonvalematch_shutdown,
        (any_export)&kestro_tonvalematch_get_version,
        (any_export)&kestro_tonvalematch_get_build_date,
        (any_export)&kestro_tonvalematch_query_create,
        (any_export)&kestro_tonvalematch_query_release,
        (any_export)&kestro_tonvalematch_query_option_set,
        (any_export)&kestro_tonvalematch_query_option_get,
        (any_export)&kestro_tonvalematch_query_set_id_datasource,
        (any_export)&kestro_tonvalematch_query_set_lookup_fp,
        (any_export)&kestro_tonvalematch_query_set_compare_fp,
        (any_export)&kestro_tonvalematch_query_set_compare_data,
        (any_export)&kestro_tonvalematch_query_find_matches,
        (any_export)&kestro_tonvalematch_query_get_response,
    };
    size_t count = 0;
    for (size_t i = 0; i < sizeof exports / sizeof exports[0]; ++i)
        if (exports[i]) ++count;
    return count;
}

/* Calls an export from C: the version text needs no initialize. */
const char* header_test_version_from_c(void) {
    return kestro_tonvalematch_get_version();
}

/* The header's code names are made in C too. */
const char* header_test_code_name_from_c(uint32_t code) {
    return kestro_tvam_code_name(code);
}
