/*
 * embed.c - matching one fingerprint against a catalog from a C program, the way
 * `tonvale match` does it. Copy this file to start an application on the module.
 *
 *   embed CATALOG FINGERPRINT_FILE [ID_SOURCE]
 *
 * Build against an installed tree, either with CMake:
 *     find_package(kestro_tonvalematch REQUIRED)
 *     target_link_libraries(embed PRIVATE kestro::tonvalematch kestro::manager kestro::catalog)
 * or with pkg-config:
 *     cc embed.c $(pkg-config --cflags --libs kestro_tonvalematch kestro_catalog) -o embed
 *
 * The steps: open the catalog and point the manager's lookup service at it, initialize the module with
 * the manager's handle, create a user and a query, give the query its input and id data
 * source, run it, read the response object of the input's ident, then release everything
 * in reverse order. Every call returns a 32-bit code: 0 is success, bit 31 set a failure.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestro_catalog.h"      /* the fingerprint catalog */
#include "kestro_manager.h"      /* the manager: handle, users, lookup service, data objects */
#include "kestro_tonvalematch.h" /* the module: the fourteen exports */

/* Status callback: 1 begin, 2 progress (percent), 3 done; 4 to 8 come from the lookup
 * service (4 is an error). Setting *abort to 1 stops the run. */
static void on_status(void* data, uint32_t status, uint32_t percent, uint32_t total_first,
                      uint32_t total_second, uint8_t* abort) {
    (void)data;
    (void)total_first;
    (void)total_second;
    (void)abort;
    if (status <= 3) fprintf(stderr, "\rmatching: %3u%%%s", (unsigned)percent, status == 3 ? "\n" : "");
    if (status == 4) fprintf(stderr, "\nlookup service reported an error\n");
}

/* Reads a whole file into a new zero-ended text (free it), or null. */
static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    char* text = NULL;
    long size;
    if (!f) return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0 &&
        (text = malloc((size_t)size + 1)) != NULL) {
        size_t got = fread(text, 1, (size_t)size, f);
        text[got] = '\0';
    }
    fclose(f);
    return text;
}

/* A value of a data object, or "" when it has none. The text belongs to the object. */
static const char* value_of(void* kdo, const char* key) {
    const char* text = NULL;
    if (kestro_manager_kdo_value_get(kdo, key, 1, &text) != 0 || text == NULL) return "";
    return text;
}

/* A metadata value of a match ("" when absent): the match carries the reference's metadata as
 * two lists of values, keys and values, where value k of one belongs to value k of the other. */
static const char* metadata_of(void* match, const char* wanted) {
    uint32_t count = 0, k;
    const char* key = NULL;
    const char* value = NULL;
    if (kestro_manager_kdo_value_count(match, "kestro_val_metadata_key", &count) != 0) return "";
    for (k = 1; k <= count; ++k)
        if (kestro_manager_kdo_value_get(match, "kestro_val_metadata_key", k, &key) == 0 &&
            strcmp(key, wanted) == 0 &&
            kestro_manager_kdo_value_get(match, "kestro_val_metadata_value", k, &value) == 0)
            return value;
    return "";
}

int main(int argc, char** argv) {
    const char* ident = "input"; /* the name under which we ask for the result */
    const char* id_source = argc > 3 ? argv[3] : "demo";
    kestro_catalog* catalog = NULL;
    kestro_catalog_error catalog_error;
    int service_up = 0;
    void* user = NULL;
    kestro_tonvalematch_query_handle query = NULL;
    void* response = NULL;
    char* fingerprint = NULL;
    uint32_t code = 0, count = 0, i;
    int module_up = 0, status = 1;

    if (argc < 3) {
        fprintf(stderr, "usage: %s CATALOG FINGERPRINT_FILE [ID_SOURCE]\n", argv[0]);
        return 2;
    }
    if ((fingerprint = read_file(argv[2])) == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 3;
    }

    /* 1. The catalog, opened read-only, and the manager's lookup service answering from it. */
    if ((code = kestro_catalog_open(argv[1], KESTRO_CATALOG_OPEN_READONLY, &catalog, &catalog_error)) != 0) {
        fprintf(stderr, "%s\n", catalog_error.message);
        goto done;
    }
    if ((code = kestro_manager_lookup_use_catalog_handle(catalog)) != 0) goto done;
    service_up = 1;
    /* 2. The module, initialized with the manager's handle record. */
    if ((code = kestro_tonvalematch_initialize(kestro_manager_get_handle())) != 0) goto done;
    module_up = 1;
    /* 3. A user and a query for it, with our status callback. */
    if ((code = kestro_manager_user_create("embed example", &user)) != 0) goto done;
    if ((code = kestro_tonvalematch_query_create(user, on_status, NULL, &query)) != 0) goto done;
    /* 4. The inputs: the identifier space and one lookup fingerprint under our ident. */
    if ((code = kestro_tonvalematch_query_set_id_datasource(query, id_source)) != 0) goto done;
    if ((code = kestro_tonvalematch_query_set_lookup_fp(query, ident, fingerprint)) != 0) goto done;
    /* 5. The run: lookups through the manager's service, progress through on_status. */
    if ((code = kestro_tonvalematch_query_find_matches(query)) != 0) goto done;
    /* 6. The result of our ident: a data object whose children are the matches, best first. */
    if ((code = kestro_tonvalematch_query_get_response(query, ident, &response)) != 0) goto done;
    if ((code = kestro_manager_kdo_child_count(response, "kestro_ctx_matchinfo!", &count)) != 0) goto done;
    for (i = 1; i <= count; ++i) {
        void* match = NULL; /* borrowed: valid while the response lives */
        if ((code = kestro_manager_kdo_child_get(response, "kestro_ctx_matchinfo!", i, &match)) != 0)
            goto done;
        /* rank, identifier, score (1 - bit error rate), offset in the reference, title */
        printf("%u\t%s\t%s\t%s\t%s\n", (unsigned)i, value_of(match, "kestro_val_identifier"),
               value_of(match, "kestro_val_score"), value_of(match, "kestro_val_offset"),
               metadata_of(match, "title"));
    }
    if (count == 0) printf("no match\n");
    status = count ? 0 : 1;

done:
    if (code != 0) fprintf(stderr, "failed with code 0x%08X\n", (unsigned)code);
    /* 7. Release in reverse order: the response, the query, the user, the module, the catalog. */
    if (response) kestro_manager_kdo_release(response);
    if (query) kestro_tonvalematch_query_release(query);
    if (user) kestro_manager_user_release(user);
    if (module_up) kestro_tonvalematch_shutdown();
    /* The service lets go of the catalog before we close it. */
    if (service_up) kestro_manager_lookup_use_echo();
    kestro_catalog_close(catalog);
    free(fingerprint);
    return code != 0 ? 3 : status;
}
