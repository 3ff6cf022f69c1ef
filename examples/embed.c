/*
 * embed.c - matching one fingerprint against a catalog from a C program, the way
 * `tonvale match` does it. Copy this file to start an application on the module.
 *
 *   embed CATALOG FINGERPRINT_FILE [ID_SOURCE]
 *
 * prints one line per match, best first: rank, identifier, score, offset, title (tab-separated).
 * Exit code: 0 matches printed, 1 no match, 2 usage, 3 error.
 *
 * It needs the module and the reference manager only (a C program, no C++ runtime). Build it
 * against an installed tree, either with CMake (examples/CMakeLists.txt):
 *     find_package(kestro_tonvalematch REQUIRED)
 *     target_link_libraries(embed PRIVATE kestro::tonvalematch)
 * or with pkg-config:
 *     cc embed.c $(pkg-config --cflags --libs kestro_tonvalematch) -o embed
 *
 * The steps: point the manager's lookup service at the catalog file, initialize the module
 * with the manager's handle, create a user and a query, give the query its id data source
 * and its input, run it, read the response object of the input's ident, then release
 * everything in reverse order. Every call returns a 32-bit code: 0 is success.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestro_manager.h"      /* the manager: handle, users, lookup service, data objects */
#include "kestro_tonvalematch.h" /* the module: the fourteen exports */

/* The message of the calling thread's last error: the module and the manager post one with
 * every failure they report (the reference manager reads it back with this call). */
static const char* last_message(void) {
    const char* message = NULL;
    if (!kestro_manager_errorinfo_get(NULL, NULL, NULL, &message) || message == NULL) return "";
    return message;
}

/* The symbolic name of a code: the module's from its header, the manager's from the manager;
 * "unknown code" for any other. */
static const char* code_name(uint32_t code) {
    if (kestro_tvam_code_name(code)) return kestro_tvam_code_name(code);
    if (kestro_manager_code_name(code)) return kestro_manager_code_name(code);
    return "unknown code";
}

/* Status callback, called while find_matches runs, possibly from a thread of the lookup
 * service, with one of the KESTRO_TVAM_STATUS_* statuses: begin, progress (percent),
 * complete; lookup error (a request of the lookup failed; its message is the thread's error
 * information); and the lookup service's steps (started, answered, data sent, complete). Setting
 * *abort to 1 stops the run (find_matches then returns KESTRO_TVAM_ABORTED); a program would
 * do that from its own cancel button or SIGINT flag. */
static void on_status(void* data, uint32_t status, uint32_t percent, uint32_t total_first,
                      uint32_t total_second, uint8_t* abort) {
    (void)data;
    (void)percent;
    (void)total_first;
    (void)total_second;
    (void)abort;
    if (status == KESTRO_TVAM_STATUS_LOOKUP_ERROR) fprintf(stderr, "lookup error: %s\n", last_message());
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
    if (kestro_manager_kdo_value_count(match, KESTRO_VAL_METADATA_KEY, &count) != 0) return "";
    for (k = 1; k <= count; ++k)
        if (kestro_manager_kdo_value_get(match, KESTRO_VAL_METADATA_KEY, k, &key) == 0 &&
            strcmp(key, wanted) == 0 &&
            kestro_manager_kdo_value_get(match, KESTRO_VAL_METADATA_VALUE, k, &value) == 0)
            return value;
    return "";
}

int main(int argc, char** argv) {
    const char* ident = "input"; /* the name under which we ask for the result */
    const char* id_source = argc > 3 ? argv[3] : "demo";
    int service_up = 0, module_up = 0, status = 1;
    void* user = NULL;
    kestro_tonvalematch_query_handle query = NULL;
    void* response = NULL;
    char* fingerprint = NULL;
    uint32_t code = 0, count = 0, i;

    if (argc < 3) {
        fprintf(stderr, "usage: %s CATALOG FINGERPRINT_FILE [ID_SOURCE]\n", argv[0]);
        return 2;
    }
    if ((fingerprint = read_file(argv[2])) == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 3;
    }

    /* 1. The manager's lookup service, answering from the catalog file (opened read-only; the
     *    service owns it until it is switched back to its built-in echo service). */
    if ((code = kestro_manager_lookup_use_catalog(argv[1])) != 0) goto done;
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
    /* 5. The run: lookups through the manager's service, reports through on_status. */
    if ((code = kestro_tonvalematch_query_find_matches(query)) != 0) goto done;
    /* 6. The result of our ident: a data object whose children are the matches, best first. */
    if ((code = kestro_tonvalematch_query_get_response(query, ident, &response)) != 0) goto done;
    if ((code = kestro_manager_kdo_child_count(response, KESTRO_CTX_MATCHINFO_CHILDREN, &count)) != 0)
        goto done;
    for (i = 1; i <= count; ++i) {
        void* match = NULL; /* borrowed: valid while the response lives */
        if ((code = kestro_manager_kdo_child_get(response, KESTRO_CTX_MATCHINFO_CHILDREN, i, &match)) != 0)
            goto done;
        /* rank, identifier, score (1 - bit error rate), offset in the reference, title */
        printf("%u\t%s\t%s\t%s\t%s\n", (unsigned)i, value_of(match, KESTRO_VAL_IDENTIFIER),
               value_of(match, KESTRO_VAL_SCORE), value_of(match, KESTRO_VAL_OFFSET),
               metadata_of(match, "title"));
    }
    if (count == 0) printf("no match\n");
    status = count ? 0 : 1;

done:
    if (code != 0)
        fprintf(stderr, "failed with %s (0x%08X): %s\n", code_name(code), (unsigned)code, last_message());
    /* 7. Release in reverse order: the response, the query, the user, the module, and the
     *    catalog (switching the service back closes it). */
    if (response) kestro_manager_kdo_release(response);
    if (query) kestro_tonvalematch_query_release(query);
    if (user) kestro_manager_user_release(user);
    if (module_up) kestro_tonvalematch_shutdown();
    if (service_up) kestro_manager_lookup_use_echo();
    free(fingerprint);
    return code != 0 ? 3 : status;
}
