/* The catalog's public header compiles as C11 and its declarations link from C. */
#include "kestro_catalog.h"

#include <stddef.h>

/* Gives the C++ test two C functions to call, which share no state and can run in any order. One
   builds a table of function pointers and returns how many are non-null; the other opens a
   catalog, adds a reference, looks up a piece of it and closes the catalog. No assertion is made
   here, so a failure reaches the test as a return value: a different count, or 0 instead of 1. */
typedef void (*any_function)(void);

/* Takes the address of every function, so that each declaration is checked from C. */
size_t catalog_header_function_count(void) {
    /* The signatures differ, so a cast brings them to one pointer type; the pointers are tested
       for null and never called through it. The C++ test expects 30, so a new entry here changes
       that number too. */
    any_function functions[] = {
        (any_function)&kestro_catalog_code_text,
        (any_function)&kestro_catalog_code_name,
        (any_function)&kestro_catalog_open,
        (any_function)&kestro_catalog_open_memory,
        (any_function)&kestro_catalog_close,
        (any_function)&kestro_catalog_add,
        (any_function)&kestro_catalog_remove,
        (any_function)&kestro_catalog_begin,
        (any_function)&kestro_catalog_commit,
        (any_function)&kestro_catalog_rollback,
        (any_function)&kestro_catalog_fingerprint_parse_lookup,
        (any_function)&kestro_catalog_fingerprint_parse_compare,
        (any_function)&kestro_catalog_fingerprint_free,
        (any_function)&kestro_catalog_fingerprint_format_lookup,
        (any_function)&kestro_catalog_fingerprint_format_compare,
        (any_function)&kestro_catalog_text_free,
        (any_function)&kestro_catalog_lookup,
        (any_function)&kestro_catalog_compare,
        (any_function)&kestro_catalog_set_lookup_flags,
        (any_function)&kestro_catalog_assess,
        (any_function)&kestro_catalog_results_free,
        (any_function)&kestro_catalog_lookup_segments,
        (any_function)&kestro_catalog_segments_free,
        (any_function)&kestro_catalog_stats_get,
        (any_function)&kestro_catalog_stats_free,
        (any_function)&kestro_catalog_verify,
        (any_function)&kestro_catalog_open_with,
        (any_function)&kestro_catalog_enumerate,
        (any_function)&kestro_catalog_name_describe,
        (any_function)&kestro_catalog_verify_each,
    };
    size_t count = 0;
    for (size_t i = 0; i < sizeof functions / sizeof functions[0]; ++i)
        if (functions[i]) ++count;
    return count;
}

/* A lookup written in C: an in-memory catalog, one reference, one exact excerpt. */
int catalog_header_lookup_from_c(void) {
    kestro_catalog* catalog = NULL;
    kestro_catalog_error error;
    uint32_t frames[64];
    uint32_t v = 0x12345678u;
    for (int i = 0; i < 64; ++i) {
        /* Unsigned arithmetic wraps modulo 2^32, so the frames are the same on every run. */
        v = v * 1664525u + 1013904223u;
        frames[i] = v;
    }
    kestro_catalog_metadata title = {"title", "From C"};
    kestro_catalog_reference reference = {"c-1", "isrc", frames, 64, &title, 1};
    /* Frames 10 to 49 of the 64, unchanged, hence the expected offset of 10 and score of exactly
       1.0. */
    kestro_catalog_fingerprint excerpt = {40, frames + 10};
    kestro_catalog_results* results = NULL;
    int ok = 0;
    if (kestro_catalog_open_memory(&catalog, &error) != KESTRO_CATALOG_OK) return 0;
    /* The lookup runs only if the add succeeded; if either fails, ok stays 0 and the catalog is
       still closed below. */
    if (kestro_catalog_add(catalog, &reference, NULL, &error) == KESTRO_CATALOG_OK &&
        kestro_catalog_lookup(catalog, "isrc", &excerpt, NULL, &results, &error) == KESTRO_CATALOG_OK) {
        ok = results->count == 1 && results->matches[0].offset == 10 && results->matches[0].score == 1.0;
        kestro_catalog_results_free(results);
    }
    kestro_catalog_close(catalog);
    return ok;
}
