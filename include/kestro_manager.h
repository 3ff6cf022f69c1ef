/*
 * kestro_manager.h - the application and test-control API of the reference manager.
 *
 * The reference manager exports the binary contract of kestro_manager_contract.h (the
 * ordinal services, the named data-object functions, the manager handle and the interface
 * records). This header adds what an application and the test programs need beside it:
 * the manager handle to pass to the module, users, shutdown of every registered package,
 * the serialized form for building payloads, and test controls that inject failures and
 * read the manager's bookkeeping back. The manager's own codes are listed here; they use
 * the packages 0x04 (handles), 0x07 (users), 0x0E (serialization), 0x10 (lookups and data
 * objects) and 0x14 (runtime, packages and interfaces).
 */
#ifndef KESTRO_MANAGER_H
#define KESTRO_MANAGER_H

#include "kestro_manager_contract.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ------------------------------------------------------------------------------ */

#define KESTRO_MANAGER_CODE(package, number) (0x90000000u | ((uint32_t)(package) << 16) | (uint32_t)(number))

/* Handle manager (package 0x04). */
#define KESTRO_MANAGER_E_HANDLE_ARGUMENT KESTRO_MANAGER_CODE(0x04, 0x0001)  /* null object or bad package */
#define KESTRO_MANAGER_E_HANDLE_NO_MEMORY KESTRO_MANAGER_CODE(0x04, 0x0002) /* bookkeeping failed */
#define KESTRO_MANAGER_E_HANDLE_UNKNOWN KESTRO_MANAGER_CODE(0x04, 0x0010)   /* not a live handle */
#define KESTRO_MANAGER_E_HANDLE_TAG KESTRO_MANAGER_CODE(0x04, 0x0011)       /* live, other type tag */
#define KESTRO_MANAGER_E_HANDLE_DUPLICATE KESTRO_MANAGER_CODE(0x04, 0x0012) /* object already registered */
/* Users (package 0x07). */
#define KESTRO_MANAGER_E_USER_ARGUMENT KESTRO_MANAGER_CODE(0x07, 0x0001)
#define KESTRO_MANAGER_E_USER_INVALID KESTRO_MANAGER_CODE(0x07, 0x0010) /* not a live user */
/* Serialization (package 0x0E). */
#define KESTRO_MANAGER_E_SERIAL_ARGUMENT KESTRO_MANAGER_CODE(0x0E, 0x0001)
#define KESTRO_MANAGER_E_SERIAL_NO_MEMORY KESTRO_MANAGER_CODE(0x0E, 0x0002)
#define KESTRO_MANAGER_E_SERIAL_CHARACTER KESTRO_MANAGER_CODE(0x0E, 0x0010) /* not a base64 character */
#define KESTRO_MANAGER_E_SERIAL_LENGTH KESTRO_MANAGER_CODE(0x0E, 0x0011)    /* bad length or padding */
#define KESTRO_MANAGER_E_SERIAL_BUFFER KESTRO_MANAGER_CODE(0x0E, 0x0012)    /* free of an unknown buffer */
/* Lookups and data objects (package 0x10). */
#define KESTRO_MANAGER_E_LOOKUP_ARGUMENT KESTRO_MANAGER_CODE(0x10, 0x0001)
#define KESTRO_MANAGER_E_LOOKUP_NO_MEMORY KESTRO_MANAGER_CODE(0x10, 0x0002)
#define KESTRO_MANAGER_E_LOOKUP_UNKNOWN KESTRO_MANAGER_CODE(0x10, 0x0010) /* not a live lookup */
#define KESTRO_MANAGER_E_LOOKUP_STATE KESTRO_MANAGER_CODE(0x10, 0x0011)   /* not executed yet, or again */
#define KESTRO_MANAGER_E_LOOKUP_IDENT KESTRO_MANAGER_CODE(0x10, 0x0012)   /* no response for that ident */
#define KESTRO_MANAGER_E_LOOKUP_INJECTED                                                                     \
    KESTRO_MANAGER_CODE(0x10, 0x0013) /* failure made by a test control */
#define KESTRO_MANAGER_E_LOOKUP_DUPLICATE                                                                    \
    KESTRO_MANAGER_CODE(0x10, 0x0014)                                     /* second request for an ident     \
                                                                           */
#define KESTRO_MANAGER_E_LOOKUP_ABORTED KESTRO_MANAGER_CODE(0x10, 0x0015) /* the status callback aborted */
#define KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE                                                                  \
    KESTRO_MANAGER_CODE(0x10, 0x0016) /* the catalog service is not part of this build (Windows) */
#define KESTRO_MANAGER_E_LOOKUP_REQUEST                                                                      \
    KESTRO_MANAGER_CODE(0x10, 0x0017) /* catalog service: a request it cannot answer (type, data) */
#define KESTRO_MANAGER_E_LOOKUP_CANDIDATE                                                                    \
    KESTRO_MANAGER_CODE(0x10, 0x0018) /* catalog service: a compare candidate not in the catalog */
#define KESTRO_MANAGER_E_LOOKUP_INTERNAL                                                                     \
    KESTRO_MANAGER_CODE(0x10, 0x0019) /* catalog service: a failure other than memory; see its message */
#define KESTRO_MANAGER_E_LOOKUP_WITHDRAWN                                                                    \
    KESTRO_MANAGER_CODE(0x10, 0x001A) /* the lookup's borrowed catalog was given back before it executed */
#define KESTRO_MANAGER_E_KDO_UNKNOWN KESTRO_MANAGER_CODE(0x10, 0x0020)     /* not a live data object */
#define KESTRO_MANAGER_E_KDO_UNSUPPORTED KESTRO_MANAGER_CODE(0x10, 0x0021) /* the handler slot is empty */
#define KESTRO_MANAGER_E_KDO_ARGUMENT KESTRO_MANAGER_CODE(0x10, 0x0023)
#define KESTRO_MANAGER_E_KDO_INJECTED KESTRO_MANAGER_CODE(0x10, 0x0024) /* failure made by a test control */
/* Status (not a failure): no child at that ordinal, or no such value, in a manager-made object. */
#define KESTRO_MANAGER_S_KDO_NOT_FOUND (0x10000000u | (0x10u << 16) | 0x0003u)
/* Runtime, packages and interfaces (package 0x14). */
#define KESTRO_MANAGER_E_ARGUMENT KESTRO_MANAGER_CODE(0x14, 0x0001)
#define KESTRO_MANAGER_E_NO_MEMORY KESTRO_MANAGER_CODE(0x14, 0x0002)
#define KESTRO_MANAGER_E_PACKAGE_UNKNOWN KESTRO_MANAGER_CODE(0x14, 0x0010)
#define KESTRO_MANAGER_E_PACKAGE_IN_USE KESTRO_MANAGER_CODE(0x14, 0x0011) /* handles still registered */
#define KESTRO_MANAGER_E_INTERFACE_UNKNOWN KESTRO_MANAGER_CODE(0x14, 0x0020)
#define KESTRO_MANAGER_E_INTERFACE_INJECTED KESTRO_MANAGER_CODE(0x14, 0x0021)
#define KESTRO_MANAGER_E_INTERFACE_RECORD                                                                    \
    KESTRO_MANAGER_CODE(0x14, 0x0022) /* release of an unknown record                                        \
                                       */
#define KESTRO_MANAGER_E_RUNTIME_INJECTED KESTRO_MANAGER_CODE(0x14, 0x0030)
#define KESTRO_MANAGER_E_RUNTIME_NOT_UP KESTRO_MANAGER_CODE(0x14, 0x0031) /* shutdown at count 0 */

/* Every code above, one entry X(NAME, TEXT) each: the one list from which
 * kestro_manager_code_name and kestro_manager_code_text are made. */
#define KESTRO_MANAGER_CODE_LIST(X)                                                                          \
    X(KESTRO_MANAGER_E_HANDLE_ARGUMENT, "handle manager: null object or unknown package")                    \
    X(KESTRO_MANAGER_E_HANDLE_NO_MEMORY, "handle manager: out of memory")                                    \
    X(KESTRO_MANAGER_E_HANDLE_UNKNOWN, "not a live handle")                                                  \
    X(KESTRO_MANAGER_E_HANDLE_TAG, "a live handle of another type")                                          \
    X(KESTRO_MANAGER_E_HANDLE_DUPLICATE, "object already registered")                                        \
    X(KESTRO_MANAGER_E_USER_ARGUMENT, "users: invalid argument")                                             \
    X(KESTRO_MANAGER_E_USER_INVALID, "not a live user")                                                      \
    X(KESTRO_MANAGER_E_SERIAL_ARGUMENT, "serialization: invalid argument")                                   \
    X(KESTRO_MANAGER_E_SERIAL_NO_MEMORY, "serialization: out of memory")                                     \
    X(KESTRO_MANAGER_E_SERIAL_CHARACTER, "serialized form: not a base64 character")                          \
    X(KESTRO_MANAGER_E_SERIAL_LENGTH, "serialized form: bad length or padding")                              \
    X(KESTRO_MANAGER_E_SERIAL_BUFFER, "serialization: unknown buffer")                                       \
    X(KESTRO_MANAGER_E_LOOKUP_ARGUMENT, "lookups: invalid argument")                                         \
    X(KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "lookups: out of memory")                                           \
    X(KESTRO_MANAGER_E_LOOKUP_UNKNOWN, "not a live lookup")                                                  \
    X(KESTRO_MANAGER_E_LOOKUP_STATE, "lookup not executed yet, or executed again")                           \
    X(KESTRO_MANAGER_E_LOOKUP_IDENT, "no request for that ident")                                            \
    X(KESTRO_MANAGER_E_LOOKUP_INJECTED, "lookups: injected failure")                                         \
    X(KESTRO_MANAGER_E_LOOKUP_DUPLICATE, "second request for an ident")                                      \
    X(KESTRO_MANAGER_E_LOOKUP_ABORTED, "lookup aborted by its status callback")                              \
    X(KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE, "the catalog service is not part of this build")                  \
    X(KESTRO_MANAGER_E_LOOKUP_REQUEST, "a request the catalog service cannot answer")                        \
    X(KESTRO_MANAGER_E_LOOKUP_CANDIDATE, "a compare candidate not in the catalog")                           \
    X(KESTRO_MANAGER_E_LOOKUP_INTERNAL, "lookups: internal failure of the catalog service")                  \
    X(KESTRO_MANAGER_E_LOOKUP_WITHDRAWN, "the lookup's lent catalog was given back before it executed")      \
    X(KESTRO_MANAGER_E_KDO_UNKNOWN, "not a live data object")                                                \
    X(KESTRO_MANAGER_E_KDO_UNSUPPORTED, "the data object does not support the request")                      \
    X(KESTRO_MANAGER_E_KDO_ARGUMENT, "data objects: invalid argument")                                       \
    X(KESTRO_MANAGER_E_KDO_INJECTED, "data objects: injected failure")                                       \
    X(KESTRO_MANAGER_S_KDO_NOT_FOUND, "no such child or value")                                              \
    X(KESTRO_MANAGER_E_ARGUMENT, "runtime: invalid argument")                                                \
    X(KESTRO_MANAGER_E_NO_MEMORY, "runtime: out of memory")                                                  \
    X(KESTRO_MANAGER_E_PACKAGE_UNKNOWN, "not a registered package")                                          \
    X(KESTRO_MANAGER_E_PACKAGE_IN_USE, "the package still has registered handles")                           \
    X(KESTRO_MANAGER_E_INTERFACE_UNKNOWN, "no interface of that name")                                       \
    X(KESTRO_MANAGER_E_INTERFACE_INJECTED, "interfaces: injected failure")                                   \
    X(KESTRO_MANAGER_E_INTERFACE_RECORD, "release of an unknown interface record")                           \
    X(KESTRO_MANAGER_E_RUNTIME_INJECTED, "runtime: injected failure")                                        \
    X(KESTRO_MANAGER_E_RUNTIME_NOT_UP, "runtime shut down more often than initialized")

/* The symbolic name of a code of this header's list ("KESTRO_MANAGER_E_LOOKUP_CANDIDATE"), or
 * null for a code it does not list. A constant text. */
KESTRO_MANAGER_API const char* kestro_manager_code_name(uint32_t code);
/* A constant text saying what a code of the list means ("a compare candidate not in the
 * catalog"), or null for a code it does not list. */
KESTRO_MANAGER_API const char* kestro_manager_code_text(uint32_t code);

/* The catalog service's data-sent report: one per answered request, its amount the candidates
 * the request verified (compare: the candidates found in the catalog; lookup: the references
 * reported). A module passes its amounts on as its second total. */
#define KESTRO_MANAGER_STATUS_CANDIDATES_VERIFIED KESTRO_LOOKUP_STATUS_DATA_SENT

/* ---- Application API ------------------------------------------------------------------- */

/* The manager handle record (kestro_manager_handle_record) to pass to a module's initialize.
 * The record is static and lives as long as the library. */
KESTRO_MANAGER_API const void* kestro_manager_get_handle(void);

/* Calls the shutdown callback of every registered package, in registration order, outside
 * the manager's locks (a callback may unregister its package). Returns 0 when every
 * callback returned 0, otherwise the first non-zero result. Handles still registered stay
 * registered; packages that did not unregister themselves stay registered. */
KESTRO_MANAGER_API uint32_t kestro_manager_shutdown(void);

/* Creates a user named `name` (copied; null gives an empty name) with one reference, owned
 * by the caller. Codes: KESTRO_MANAGER_E_USER_ARGUMENT when out_user is null (nothing
 * written). Users live on the manager's own heap, not on the accounted allocator. */
KESTRO_MANAGER_API uint32_t kestro_manager_user_create(const char* name, void** out_user);

/* Drops one reference of a user; the last frees it. KESTRO_MANAGER_E_USER_INVALID when the
 * user is not live. */
KESTRO_MANAGER_API uint32_t kestro_manager_user_release(void* user);

/* Encodes `size` bytes as standard base64 (with padding), the serialized form that the
 * serialization interface decodes. *out_text receives a new zero-ended text on the manager's
 * own heap (not accounted), freed with kestro_manager_serialization_text_free. Codes:
 * KESTRO_MANAGER_E_SERIAL_ARGUMENT (null out_text, or null bytes with a size). */
KESTRO_MANAGER_API uint32_t kestro_manager_serialization_encode(const void* bytes, uint32_t size,
                                                                char** out_text);
/* Frees a text made by kestro_manager_serialization_encode; null is accepted. */
KESTRO_MANAGER_API void kestro_manager_serialization_text_free(char* text);

/* ---- Application API: data objects ------------------------------------------------------
 *
 * A data object (kdo) is a reference-counted handle over a provider's record and handler table
 * (kestro_kdo_handler_table), made by kdo_create of the data-object interface. Every request on
 * the object is routed to the table with the record; an empty slot gives
 * KESTRO_MANAGER_E_KDO_UNSUPPORTED and a handle that is not live KESTRO_MANAGER_E_KDO_UNKNOWN.
 * When the last reference goes the table's release slot is called with the record. A child
 * given by child_get is borrowed: it stays valid while its parent lives; add a reference to keep
 * it longer. The data-object interface's words and the three named functions of the contract
 * (kestro_manager_kdo_child_count, _addref, _release) work the same way.
 *
 * The lookup service answers with objects of its own: per request ident one response object of
 * context "kestro_ctx_lookupresponse" (values "kestro_val_ident", "kestro_val_type") whose
 * children under "kestro_ctx_matchinfo!" are match objects of context "kestro_ctx_matchinfo".
 * A request of type "kestro_lookup_type_compare_match_id" has one match per data item keyed
 * "kestro_lookup_data_id" or "kestro_lookup_data_tui", in the order added, with the values
 * "kestro_val_ident", "kestro_val_ordinal" (the item's ordinal), "kestro_val_candidate" (the
 * item's value) and, when an item "kestro_lookup_data_id_source" of the same ordinal exists,
 * "kestro_val_id_source". Any other request has (leading decimal number of its
 * "kestro_lookup_data_qvl_querydata" value) mod 10 matches (none without that data), match k
 * with "kestro_val_ident", "kestro_val_ordinal" (k, from 1) and "kestro_val_querydata". Idents
 * are matched without regard to ASCII letter case. Their child_apply takes a
 * kestro_manager_kdo_visitor and calls it for every child in order; other keys have no
 * children, absent values and ordinals give KESTRO_MANAGER_S_KDO_NOT_FOUND.
 *
 * Lookup rules: lookup_create takes the lookup interface record it was called through (another
 * pointer gives KESTRO_MANAGER_E_LOOKUP_ARGUMENT) and a status callback (may be null); a request
 * needs a non-empty ident not yet requested in that lookup (KESTRO_MANAGER_E_LOOKUP_DUPLICATE);
 * data needs a request for its ident (KESTRO_MANAGER_E_LOOKUP_IDENT) and an ordinal from 1;
 * nothing may be added after execute (KESTRO_MANAGER_E_LOOKUP_STATE). lookup_execute needs a live
 * user (KESTRO_MANAGER_E_USER_INVALID), runs once, on the caller's thread, and sends these reports
 * {kind, status, amount, message}, in order: {1, 1, 0, "lookup connecting"}, {20, 8, requests,
 * "lookup started"}, per request {20, 10, its matches, "request answered"}, {20, 11, data items,
 * "data sent"}, {20, 12, requests, "lookup complete"}. A callback that sets the abort flag stops
 * it after that report with KESTRO_MANAGER_E_LOOKUP_ABORTED; a failed or aborted lookup keeps no
 * responses and answers lookup_get_response with KESTRO_MANAGER_E_LOOKUP_STATE. lookup_get_response
 * gives an added reference to the lookup's response object of the ident (KESTRO_MANAGER_E_LOOKUP_IDENT
 * when it has none); lookup_release drops the lookup's own references. */

typedef struct kestro_manager_kdo_visitor {
    uint32_t (*visit)(void* data, void* child); /* a non-zero result stops the walk and is returned */
    void* data;
} kestro_manager_kdo_visitor;

/* The object's context name (slot 1), borrowed from the provider. */
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_context_get(void* kdo, const char** out_context);
/* The borrowed child at `ordinal` (from 1) under `key` (slot 3). */
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_get(void* kdo, const char* key, uint32_t ordinal,
                                                         void** out_child);
/* Number of values under `key` (slot 4), and the value at `ordinal` (from 1) (slot 5); the text is
 * borrowed from the provider. */
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_value_count(void* kdo, const char* key, uint32_t* out_count);
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_value_get(void* kdo, const char* key, uint32_t ordinal,
                                                         const char** out_text);
/* Slot 8 with the argument (a kestro_manager_kdo_visitor for the lookup service's objects). */
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_apply(void* kdo, void* argument);

/* ---- Application API: lookup service -----------------------------------------------------
 *
 * The lookup service answers in one of two ways. The echo service (the default) answers from
 * the lookup's data alone, as described above. The catalog service answers from a fingerprint
 * catalog (kestro_catalog.h): each lookup fingerprint is looked up among the references of its
 * id source, each compare fingerprint is scored against the candidates it names. A lookup is
 * answered by the service selected when lookup_create made it, which it keeps until
 * lookup_release: a switch (from any thread) affects the lookups made after it. A lookup made
 * with a catalog the application lent (kestro_manager_lookup_use_catalog_handle) whose
 * execute starts after the switch away from that catalog fails with
 * KESTRO_MANAGER_E_LOOKUP_WITHDRAWN and keeps no responses; a catalog the service opened
 * itself stays open until the last lookup made with it is released.
 * The catalog service is not part of the Windows build: there every function below that
 * selects or configures it returns KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE and the echo service
 * stays.
 *
 * Requests of the catalog service, by the data items of their ident:
 * - "kestro_lookup_type_match_id": the lookup fingerprint text in
 *   "kestro_lookup_data_qvl_querydata" (kestro_catalog_fingerprint_parse_lookup) and its
 *   identifier space in "kestro_lookup_data_id_source" (the catalog id source, byte for byte)
 *   or "kestro_lookup_data_object_type" (an object type: the id source is the value in ASCII
 *   lower case, so "VornelTUI" searches "vorneltui").
 * - "kestro_lookup_type_compare_match_id": the compare document in
 *   "kestro_lookup_data_fpx_querydata" (kestro_catalog_fingerprint_parse_compare) and the
 *   candidates: each "kestro_lookup_data_id" item with the "kestro_lookup_data_id_source" item
 *   of the same ordinal as its id source, and each "kestro_lookup_data_tui" item as an
 *   identifier of id source "vorneltui".
 * Any other type, a missing fingerprint or id source, or a candidate without an id source
 * fails that request with KESTRO_MANAGER_E_LOOKUP_REQUEST.
 *
 * Responses keep the shape of the echo service's: per request ident one object of context
 * "kestro_ctx_lookupresponse" with "kestro_val_ident" and "kestro_val_type", whose children
 * under "kestro_ctx_matchinfo!" are match objects of context "kestro_ctx_matchinfo". A lookup
 * request has one match per matching reference, best first (at most
 * KESTRO_CATALOG_DEFAULT_MAX_RESULTS, each scoring at least KESTRO_CATALOG_DEFAULT_MIN_SCORE);
 * a compare request one match per candidate that matches, in the order given (candidates
 * that do not match have none). A request that failed has no matches and carries
 * "kestro_val_error_code" (the code, "0x" and eight hex digits) and "kestro_val_error_message".
 * A request whose fingerprint carries too little information to be matched (the catalog's
 * KESTRO_CATALOG_RESULTS_LOW_INFORMATION: too short, constant, nearly constant) is answered,
 * not failed: it has no matches and carries "kestro_val_outcome" "low_information" and
 * "kestro_val_reason", the catalog's reason in words; an answered request carries neither.
 * The module's response to an application has a fixed set of values and passes neither on;
 * its match children are these match objects, the confidence included.
 * The values of a match object:
 *   "kestro_val_ident"          the request ident
 *   "kestro_val_ordinal"        lookup: the rank, from 1; compare: the candidate's ordinal
 *   "kestro_val_identifier"     the reference's identifier
 *   "kestro_val_id_source"      the reference's id source
 *   "kestro_val_candidate"      compare only: the candidate identifier as the request gave it
 *   "kestro_val_score"          1 - bit error rate as the catalog defines it, "0.0000" to "1.0000"
 *   "kestro_val_confidence"     the catalog's estimated probability that the alignment is not chance,
 *                               "0.000000" to "1.000000" (a match has at least
 *                               KESTRO_CATALOG_MIN_CONFIDENCE)
 *   "kestro_val_offset"         reference frame the fingerprint's first frame aligns with
 *                               (decimal, negative when it starts before the reference)
 *   "kestro_val_overlap"        frames compared
 *   "kestro_val_bit_errors"     differing bits over those frames
 *   "kestro_val_metadata_key", "kestro_val_metadata_value"
 *                               the reference's metadata: value k of the one belongs to value k
 *                               of the other, in the order the reference was given them
 *
 * Execution: lookup_execute answers the requests in parallel on the service's worker pool, of
 * which the calling thread is one worker (it answers requests of its own execute while the
 * pool's threads help), and returns when every request was answered and every report of the
 * execute handled; the reports go to the lookup's status callback from the service's reporting
 * thread, one at a time, never two at once, and never from the thread that called execute (an
 * execute called from inside a report's callback gets a reporting thread of its own for its
 * reports, so it cannot wait for itself). The reports of one execute, in order:
 *   {1, 1, 0, "lookup connecting"}, {20, 8, requests, "lookup started"}, then as each request
 *   is answered {20, 10, its matches, "request answered"} and {20, 11, candidates verified,
 *   "candidates verified"} (compare: the candidates found in the catalog; lookup: the
 *   references reported), or for a request that fails {20, 14, code, message} (the message
 *   names the request ident and, for fingerprint content, gives the catalog's message;
 *   the code is the catalog's own, KESTRO_MANAGER_E_LOOKUP_REQUEST or, for every candidate
 *   missing from the catalog, KESTRO_MANAGER_E_LOOKUP_CANDIDATE, which does not fail the
 *   request); finally {20, 12, requests, "lookup complete"}.
 * A failing request does not fail the lookup. A callback that sets the abort flag stops the
 * requests being answered (within the catalog's abort step) and the reports not yet sent;
 * execute then returns KESTRO_MANAGER_E_LOOKUP_ABORTED and keeps no responses. No memory, or no
 * thread, gives KESTRO_MANAGER_E_LOOKUP_NO_MEMORY (for a request: the execute fails with it);
 * any other failure inside the service gives KESTRO_MANAGER_E_LOOKUP_INTERNAL with its text,
 * as the request's error (code and message on its response) or, where no response could be
 * made, as the execute's code.
 * Threads: the pool's threads sleep between executes. An execute wakes as many of them as it
 * has requests beside the caller's first and as recent executes showed to be worth it: on a
 * machine whose processors are all busy, threads woken come late or take the caller's
 * processor, so the pool then wakes none (trying one again at most every 250 ms, and one
 * more per execute they helped) and the execute runs as with one worker. */

/* Keys of the catalog service's responses beside those of kestro_manager_contract.h. */
#define KESTRO_VAL_IDENTIFIER "kestro_val_identifier"
#define KESTRO_VAL_SCORE "kestro_val_score"
#define KESTRO_VAL_OFFSET "kestro_val_offset"
#define KESTRO_VAL_OVERLAP "kestro_val_overlap"
#define KESTRO_VAL_BIT_ERRORS "kestro_val_bit_errors"
#define KESTRO_VAL_METADATA_KEY "kestro_val_metadata_key"
#define KESTRO_VAL_METADATA_VALUE "kestro_val_metadata_value"
#define KESTRO_VAL_ERROR_CODE "kestro_val_error_code"
#define KESTRO_VAL_ERROR_MESSAGE "kestro_val_error_message"
#define KESTRO_VAL_CONFIDENCE "kestro_val_confidence"
#define KESTRO_VAL_OUTCOME "kestro_val_outcome"
#define KESTRO_VAL_REASON "kestro_val_reason"
/* The value of "kestro_val_outcome" of a request with a low-information fingerprint. */
#define KESTRO_OUTCOME_LOW_INFORMATION "low_information"

struct kestro_catalog;

/* Opens the catalog file at path (UTF-8, an existing catalog, read only) and makes the catalog
 * service, which owns it, the lookup service. The catalog previously in use is given up (a
 * catalog the service opened is closed once the executes using it end). Codes: 0;
 * KESTRO_MANAGER_E_LOOKUP_ARGUMENT (null or empty path); the catalog's code of
 * kestro_catalog_open (for example KESTRO_CATALOG_E_IO, _CORRUPT, _VERSION), with the catalog's
 * message posted as the thread's error information (korb_errorinfo_set, API name
 * "kestro_manager_lookup_use_catalog"); KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE (Windows). On
 * failure the service in use stays. Every refusal of the functions below posts its code and
 * a text as the thread's error information (kestro_manager_errorinfo_get) under the
 * function's name. Like every switch below it returns when no execute uses a lent catalog
 * given up, so none of them may be called from a lookup's status callback. */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog(const char* path);

/* Called now and then while kestro_manager_lookup_use_catalog_with opens its catalog; a
 * non-zero return stops the open. */
typedef int (*kestro_manager_abort_fn)(void* data);

/* As kestro_manager_lookup_use_catalog, under the caller's control: lookup_flags are the
 * search modes every lookup of the service uses (KESTRO_CATALOG_LOOKUP_THOROUGH or _EXHAUSTIVE
 * of kestro_catalog.h, 0 for the default), and abort (may be null) is polled with abort_data while the
 * catalog is opened, checked and loaded (a large catalog, a lock another process holds), from
 * the calling thread only and never after the call returns; it must not call the manager. A
 * non-zero return stops the open: the catalog's KESTRO_CATALOG_E_ABORTED comes back, with the
 * catalog's message posted as the thread's error information (API name
 * "kestro_manager_lookup_use_catalog_with"), nothing of the catalog stays open and the service
 * in use stays. Codes: those of kestro_manager_lookup_use_catalog, KESTRO_CATALOG_E_ABORTED,
 * and KESTRO_MANAGER_E_LOOKUP_ARGUMENT for any other lookup flag (BEST_CANDIDATE would make a
 * closest miss a response's match). */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_with(const char* path, uint32_t lookup_flags,
                                                                   kestro_manager_abort_fn abort,
                                                                   void* abort_data);

/* As kestro_manager_lookup_use_catalog with a catalog the caller has opened and keeps
 * (kestro_catalog_open of the shared catalog library, libkestro_catalog, which the manager
 * links too: the process holds one copy of the catalog, so the handle may cross): the
 * caller closes it, and only after switching to another service (which waits for the executes
 * using it to end; lookups made with it that execute later fail with
 * KESTRO_MANAGER_E_LOOKUP_WITHDRAWN). Codes: 0; KESTRO_MANAGER_E_LOOKUP_ARGUMENT (null
 * catalog); KESTRO_MANAGER_E_LOOKUP_NO_MEMORY; KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE
 * (Windows). */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_catalog_handle(struct kestro_catalog* catalog);

/* Makes the echo service the lookup service for the lookups made from now on. Returns when no
 * execute uses a lent catalog given up any more (so the caller may then close it); must not
 * be called from a lookup's status callback. Returns 0. */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_use_echo(void);

/* Sets the size of the catalog service's worker pool: count workers, or with 0 as many as the
 * machine has cores (the default). An execute's calling thread is one of its workers, so the
 * pool keeps count - 1 threads of its own (none for 1: the caller answers every request, in
 * order) beside the reporting thread. Executes already running keep their pool. Codes: 0;
 * KESTRO_MANAGER_E_LOOKUP_ARGUMENT (count above 256); KESTRO_MANAGER_E_LOOKUP_UNAVAILABLE
 * (Windows). */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_set_workers(uint32_t count);

/* The number of workers the next catalog execute uses (1 on Windows). */
KESTRO_MANAGER_API uint32_t kestro_manager_lookup_get_workers(void);

/* The calling thread's last error information: what was last posted on this thread through
 * korb_errorinfo_set or the error-information interface (by a module, or by this manager's
 * application API, e.g. kestro_manager_lookup_use_catalog), so that an application can show
 * the message behind a failure code. Returns 1 and fills the outputs (each may be null) when
 * something was posted on this thread since it started or since its last clear, 0 otherwise
 * (outputs untouched). *out_error is the posted code, *out_source_error the code it came
 * from, *out_api the name of the API function that posted it and *out_message its text; the
 * texts are null when posted as null, are owned by the manager and stay valid until this
 * thread's next post or clear. Error information is per thread: a failure on another thread
 * is not seen here. A later success does not clear it, so read it right after the failing
 * call. */
KESTRO_MANAGER_API uint32_t kestro_manager_errorinfo_get(uint32_t* out_error, uint32_t* out_source_error,
                                                         const char** out_api, const char** out_message);

/* The manager's log writer, the initial value of korb_log_writer: formats the record and
 * hands it to the sink set by kestro_manager_test_log_sink_set, or writes one line to
 * stderr when no sink is set. */
KESTRO_MANAGER_API void kestro_manager_log_write(uint32_t line, const char* source, uint32_t level,
                                                 uint32_t code, const char* format, ...);

/* ---- Allocator mode ----------------------------------------------------------------------
 *
 * The accounted allocator behind korb_memory_alloc has two modes. Fast mode (the default):
 * the C heap behind a small header, counted by atomic counters (live blocks, live bytes,
 * allocations: what a leak report at exit needs); no lock, no fill patterns, no set of
 * live blocks. Debugging mode: every block is also kept in a set of live blocks (a bad or
 * double free aborts with a message, live blocks can be visited), fresh bytes are filled
 * with 0xCD and freed bytes with 0xDD, and a realloc always moves the block. Each block
 * records the mode that made it, so the mode may change at any time, live blocks included:
 * a block is freed as its own mode requires. Failure injection works in both modes. */
#define KESTRO_MANAGER_HEAP_FAST 0u
#define KESTRO_MANAGER_HEAP_DEBUG 1u

/* Sets the mode for blocks allocated from now on (KESTRO_MANAGER_HEAP_FAST or
 * KESTRO_MANAGER_HEAP_DEBUG; any other value changes nothing) and returns the previous mode. */
KESTRO_MANAGER_API uint32_t kestro_manager_heap_mode_set(uint32_t mode);
/* The current mode. */
KESTRO_MANAGER_API uint32_t kestro_manager_heap_mode_get(void);

/* ---- Test controls: allocator ------------------------------------------------------------ */

typedef struct kestro_manager_heap_stats {
    uint64_t live_blocks;       /* blocks allocated and not yet freed */
    uint64_t live_bytes;        /* their requested sizes, summed */
    uint64_t total_allocations; /* successful alloc and realloc calls since load */
    uint64_t injected_failures; /* failures injected since the last kestro_manager_test_fail_allocation */
} kestro_manager_heap_stats;

/* Fills *out (ignored when null) with the allocator's accounting. */
KESTRO_MANAGER_API void kestro_manager_test_heap_stats(kestro_manager_heap_stats* out);

/* Makes the n-th allocation from now fail (alloc and realloc both count, 1 = the next one);
 * with fail_all_after non-zero every later one fails too. n = 0 disarms. A failed realloc
 * returns null and leaves its block intact. Arming resets the injected-failure count. */
KESTRO_MANAGER_API void kestro_manager_test_fail_allocation(uint32_t n, uint8_t fail_all_after);

/* Number of allocations failed by injection since the last kestro_manager_test_fail_allocation. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_injected_failures(void);

/* Calls visit(data, block, size, serial) for every live block made in debugging mode, oldest
 * first (fast-mode blocks are counted, not listed); serial counts the allocations since load
 * (1 = first). Runs under the allocator's lock: visit must not allocate from the manager. */
typedef void (*kestro_manager_block_visit_fn)(void* data, const void* block, uint32_t size, uint64_t serial);
KESTRO_MANAGER_API void kestro_manager_test_live_blocks_visit(kestro_manager_block_visit_fn visit,
                                                              void* data);

/* Stops counting the debugging-mode blocks live now (after a leak was reported, so that one
 * leak fails one test). The blocks stay valid and may still be freed. Returns how many were
 * set aside. Fast-mode blocks are not tracked one by one and stay counted. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_heap_set_aside(void);

/* ---- Test controls: runtime, packages, interfaces --------------------------------------- */

/* Makes the k-th korb_runtime_initialize from now fail with KESTRO_MANAGER_E_RUNTIME_INJECTED
 * (the count does not grow); k = 0 disarms. */
KESTRO_MANAGER_API void kestro_manager_test_fail_runtime_initialize(uint32_t k);
/* The runtime's initialize count. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_runtime_count(void);

/* Makes the k-th interface_get call from now fail with KESTRO_MANAGER_E_INTERFACE_INJECTED
 * (out record untouched); k = 0 disarms. */
KESTRO_MANAGER_API void kestro_manager_test_fail_interface_get(uint32_t k);
/* Number of interface records handed out by interface_get and not yet released. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_interface_records(void);

/* While code is non-zero, package_unregister of a known package answers code and keeps the
 * package; 0 restores normal answers. */
KESTRO_MANAGER_API void kestro_manager_test_force_unregister_refusal(uint32_t code);
/* Number of registered packages. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_packages(void);
/* Number of package shutdown callbacks kestro_manager_shutdown has called since load. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_shutdown_callbacks(void);

/* ---- Test controls: handles, users, resources --------------------------------------------- */

/* Number of handles registered through the handle manager and not yet released. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_handles(void);
/* Number of live users. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_users(void);
/* Reference count of a live user; 0 when the user is not live. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_user_refcount(const void* user);
/* Number of korb_resource_release calls since load or the last reset. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_resource_release_count(void);

/* ---- Test controls: log and error information --------------------------------------------- */

/* Receives each record of kestro_manager_log_write: text is the formatted record, or null when
 * the record had no format; source may be null. */
typedef void (*kestro_manager_log_sink_fn)(void* data, uint32_t line, const char* source, uint32_t level,
                                           uint32_t code, const char* text);
/* Routes the manager's log writer to sink (null: back to stderr). */
KESTRO_MANAGER_API void kestro_manager_test_log_sink_set(kestro_manager_log_sink_fn sink, void* data);

/* As kestro_manager_errorinfo_get, and *out_via_interface (may be null) is 1 when the post
 * came through the interface record, 0 when through korb_errorinfo_set. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_errorinfo_get(uint32_t* out_error, uint32_t* out_source_error,
                                                              const char** out_api, const char** out_message,
                                                              uint32_t* out_via_interface);
/* Forgets the calling thread's error information. */
KESTRO_MANAGER_API void kestro_manager_test_errorinfo_clear(void);

/* ---- Test controls: lookups and data objects --------------------------------------------- */

/* Make the k-th call from now of lookup_create, of lookup_add_request/lookup_add_data (both
 * count), of lookup_execute, of lookup_get_response, or of kdo_create fail with
 * KESTRO_MANAGER_E_LOOKUP_INJECTED (KESTRO_MANAGER_E_KDO_INJECTED for kdo_create); nothing is
 * created or changed and outputs stay untouched. An injected execute failure first reports
 * status 14 with the code as amount. k = 0 disarms. */
KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_create(uint32_t k);
KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_add(uint32_t k);
KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_execute(uint32_t k);
KESTRO_MANAGER_API void kestro_manager_test_fail_lookup_get_response(uint32_t k);
KESTRO_MANAGER_API void kestro_manager_test_fail_kdo_create(uint32_t k);
/* Number of live lookups and of live data objects. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_lookups(void);
KESTRO_MANAGER_API uint32_t kestro_manager_test_live_kdos(void);
/* Reference count of a live data object; 0 when it is not live. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_kdo_refcount(const void* kdo);

/* The lookup journal: every lookup created since load or the last reset while the echo service
 * was selected (the catalog service keeps none), in creation order, with what was added to it,
 * kept after the lookup is released. Index counts from 0. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_count(void);
/* State of journal entry `index`: the number of requests and data items, and flags (each output
 * may be null) telling whether it executed successfully and whether it was released. Returns 0,
 * or KESTRO_MANAGER_E_LOOKUP_ARGUMENT when index is beyond the journal. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_entry(uint32_t index, uint32_t* out_requests,
                                                                     uint32_t* out_data,
                                                                     uint32_t* out_executed,
                                                                     uint32_t* out_released);
/* Request `request` of journal entry `index`: its type key, ident and tag (texts owned by the
 * journal, valid until the next reset). KESTRO_MANAGER_E_LOOKUP_ARGUMENT when out of range. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_request(uint32_t index, uint32_t request,
                                                                       const char** out_type,
                                                                       const char** out_ident,
                                                                       const char** out_tag);
/* Data item `item` of journal entry `index`, in the order added. */
KESTRO_MANAGER_API uint32_t kestro_manager_test_lookup_journal_data(uint32_t index, uint32_t item,
                                                                    const char** out_ident,
                                                                    const char** out_key,
                                                                    const char** out_value,
                                                                    uint32_t* out_ordinal);

/* ---- Test controls: reset ------------------------------------------------------------------ */

/* Disarms every injected failure and refusal, clears the log sink, restores korb_log_writer to
 * kestro_manager_log_write, zeroes korb_log_package_masks and the resource-release count.
 * Live objects (blocks, handles, users, packages, records) are not touched. */
KESTRO_MANAGER_API void kestro_manager_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_MANAGER_H */
