/*
 * kestro_tonvalematch.h - public interface of the match module.
 *
 * An application loads the module beside the manager library, initializes it with the
 * manager handle, creates match queries for a user, gives each query fingerprint inputs
 * under idents of its choosing, runs the query and reads one data object per ident.
 *
 * Every function except the version and build-date accessors returns a 32-bit code:
 * 0 is success; bit 31 set means failure (0x90A2nnnn for this module), a non-zero code
 * without bit 31 is a status (0x10A20003 not found, 0x10A201A0 aborted by the status
 * callback). Every failing call also posts error information through the manager
 * (except where noted) and writes a failure record when package 0xA2's log mask has the
 * error bit.
 */
#ifndef KESTRO_TONVALEMATCH_H
#define KESTRO_TONVALEMATCH_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KESTRO_TONVALEMATCH_BUILD)
#define KESTRO_TONVALEMATCH_API __declspec(dllexport)
#else
#define KESTRO_TONVALEMATCH_API __declspec(dllimport)
#endif
#else
#define KESTRO_TONVALEMATCH_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Codes ------------------------------------------------------------------------------ */
/* Every code an export returns (query_create and query_release may also pass a core or
 * manager code through unmapped, as documented there). */

/* Success. */
#define KESTRO_TVAM_OK 0x00000000u
/* A required pointer is null, or a required text is empty or does not start with a character. */
#define KESTRO_TVAM_INVALID_ARGUMENT 0x90A20001u
/* Memory ran out, in the module or in a service it called. */
#define KESTRO_TVAM_OUT_OF_MEMORY 0x90A20002u
/* Status: an option key, an ident or a value is not there. */
#define KESTRO_TVAM_NOT_FOUND 0x10A20003u
/* The query's status callback is running, so every other call on the query is refused. */
#define KESTRO_TVAM_BUSY 0x90A20006u
/* The module is not initialized. */
#define KESTRO_TVAM_NOT_INITIALIZED 0x90A20007u
/* Bringing the module up failed; the source error posted with it says why. */
#define KESTRO_TVAM_INIT_FAILED 0x90A2000Au
/* A data-object request named a context or key the response does not have. */
#define KESTRO_TVAM_UNRECOGNIZED 0x90A2000Bu
/* Input refused: the ident exists or is missing, or the fingerprint is of the wrong kind. */
#define KESTRO_TVAM_INPUT_REFUSED 0x90A2000Cu
/* get_response before the query ever ran. */
#define KESTRO_TVAM_NO_RESULTS 0x90A2003Cu
/* A time-out, whichever package reported it. */
#define KESTRO_TVAM_TIMEOUT 0x90A20084u
/* Status: the status callback aborted the run. */
#define KESTRO_TVAM_ABORTED 0x10A201A0u
/* A run lacks input: no id data source, no idents, or a compare ident without compare data. */
#define KESTRO_TVAM_MISSING_INPUT 0x90A201A4u
/* The manager handle does not carry the manager's magic number. */
#define KESTRO_TVAM_BAD_MANAGER_MAGIC 0x90A20320u
/* The manager handle comes from another version of the kit. */
#define KESTRO_TVAM_BAD_MANAGER_VERSION 0x90A20321u
/* A text argument is not valid UTF-8. */
#define KESTRO_TVAM_INVALID_UTF8 0x90A203A0u
/* An ident's lookup lies beyond the query's lookups: the last run failed and kept none. */
#define KESTRO_TVAM_LOOKUP_INDEX_BEYOND 0x90A20401u

/* Codes made by mapping a manager service's code: by its package, unless its number is 2,
 * 3 or 0x84 (those map to out of memory, not found and time-out). */
/* The manager's handle manager (package 0x04) or its runtime, package and interface
 * services (0x14) failed. */
#define KESTRO_TVAM_MANAGER_FAILED 0x90A20400u
/* The manager's lookup or data-object service (package 0x10) failed. */
#define KESTRO_TVAM_LOOKUP_FAILED 0x90A20403u
/* The manager's user service (package 0x07) failed, for example for an invalid user. */
#define KESTRO_TVAM_USER_FAILED 0x90A20404u
/* The manager's serialization service (package 0x0E) failed to decode a wrapped fingerprint. */
#define KESTRO_TVAM_SERIALIZATION_FAILED 0x90A20405u

/* Codes made by mapping a core module's code, which keeps its number: those of the XML
 * reader, which reads a compare fingerprint's header, and any other. */
/* A compare fingerprint is not well-formed XML. */
#define KESTRO_TVAM_XML_MALFORMED 0x90A20120u
/* A compare fingerprint holds a character XML does not allow there. */
#define KESTRO_TVAM_XML_INVALID_CHARACTER 0x90A20121u
/* A compare fingerprint ends inside its XML. */
#define KESTRO_TVAM_XML_UNEXPECTED_END 0x90A20122u
/* A compare fingerprint nests its XML elements deeper than the reader allows. */
#define KESTRO_TVAM_XML_TOO_DEEP 0x90A20123u
/* Any other code of another package (a core module's failure, or a status other than not
 * found) becomes the failure of this package with its number. */
#define KESTRO_TVAM_MAPPED(number) (0x90A20000u | ((uint32_t)(number)&0xFFFFu))

/* Codes of the response data objects' provider (package 0x81), which the manager's
 * data-object calls on a response pass back to the application. */
/* A response record was made with an empty context name or a null out pointer. */
#define KESTRO_TVAM_PROVIDER_INVALID_ARGUMENT 0x90810001u
/* A value request named a key the response does not carry. */
#define KESTRO_TVAM_PROVIDER_UNRECOGNIZED 0x9081000Bu
/* Status: the value is not set, or the ordinal is not 1. */
#define KESTRO_TVAM_PROVIDER_NOT_FOUND 0x10810003u

/* Every code above, one entry X(NAME, TEXT) each, in the order listed: the one list from which
 * tables of names and texts are made (for example { NAME, #NAME, TEXT } per entry). A code of
 * the form KESTRO_TVAM_MAPPED(number) that is not listed carries another package's number. */
#define KESTRO_TVAM_CODE_LIST(X)                                                                             \
    X(KESTRO_TVAM_OK, "success")                                                                             \
    X(KESTRO_TVAM_INVALID_ARGUMENT, "invalid argument")                                                      \
    X(KESTRO_TVAM_OUT_OF_MEMORY, "out of memory")                                                            \
    X(KESTRO_TVAM_NOT_FOUND, "not found")                                                                    \
    X(KESTRO_TVAM_BUSY, "the query's status callback is running")                                            \
    X(KESTRO_TVAM_NOT_INITIALIZED, "the module is not initialized")                                          \
    X(KESTRO_TVAM_INIT_FAILED, "bringing the module up failed")                                              \
    X(KESTRO_TVAM_UNRECOGNIZED, "unrecognized context or key")                                               \
    X(KESTRO_TVAM_INPUT_REFUSED, "input refused")                                                            \
    X(KESTRO_TVAM_NO_RESULTS, "the query never ran")                                                         \
    X(KESTRO_TVAM_TIMEOUT, "timed out")                                                                      \
    X(KESTRO_TVAM_ABORTED, "aborted by the status callback")                                                 \
    X(KESTRO_TVAM_MISSING_INPUT, "the run lacks input")                                                      \
    X(KESTRO_TVAM_BAD_MANAGER_MAGIC, "not a manager handle")                                                 \
    X(KESTRO_TVAM_BAD_MANAGER_VERSION, "manager handle of another version")                                  \
    X(KESTRO_TVAM_INVALID_UTF8, "text is not valid UTF-8")                                                   \
    X(KESTRO_TVAM_LOOKUP_INDEX_BEYOND, "the last run failed and kept no lookups")                            \
    X(KESTRO_TVAM_MANAGER_FAILED, "the manager's handle or runtime service failed")                          \
    X(KESTRO_TVAM_LOOKUP_FAILED, "the manager's lookup or data-object service failed")                       \
    X(KESTRO_TVAM_USER_FAILED, "the manager's user service failed")                                          \
    X(KESTRO_TVAM_SERIALIZATION_FAILED, "the wrapped fingerprint cannot be decoded")                         \
    X(KESTRO_TVAM_XML_MALFORMED, "the compare fingerprint is not well-formed XML")                           \
    X(KESTRO_TVAM_XML_INVALID_CHARACTER, "the compare fingerprint holds a character XML does not allow")     \
    X(KESTRO_TVAM_XML_UNEXPECTED_END, "the compare fingerprint ends inside its XML")                         \
    X(KESTRO_TVAM_XML_TOO_DEEP, "the compare fingerprint nests its XML too deep")                            \
    X(KESTRO_TVAM_PROVIDER_INVALID_ARGUMENT, "response record: invalid argument")                            \
    X(KESTRO_TVAM_PROVIDER_UNRECOGNIZED, "response value: unrecognized key")                                 \
    X(KESTRO_TVAM_PROVIDER_NOT_FOUND, "response value: not set")

/* The symbolic name of a code of the list ("KESTRO_TVAM_XML_MALFORMED") and its text, or null
 * for a code the list lacks (a KESTRO_TVAM_MAPPED code among them). Made from the list here,
 * inline: the module exports only its fourteen functions. */
#define KESTRO_TVAM_NAME_CASE(name, text)                                                                    \
    case name:                                                                                               \
        return #name;
#define KESTRO_TVAM_TEXT_CASE(name, text)                                                                    \
    case name:                                                                                               \
        return text;
static inline const char* kestro_tvam_code_name(uint32_t code) {
    switch (code) {
        KESTRO_TVAM_CODE_LIST(KESTRO_TVAM_NAME_CASE)
    default:
        return (const char*)0;
    }
}
static inline const char* kestro_tvam_code_text(uint32_t code) {
    switch (code) {
        KESTRO_TVAM_CODE_LIST(KESTRO_TVAM_TEXT_CASE)
    default:
        return (const char*)0;
    }
}

/* ---- Status callback -------------------------------------------------------------------- */
/* The statuses a run sends to the query's status callback. */

/* The run begins; percent 0 and both totals 0. */
#define KESTRO_TVAM_STATUS_BEGIN 1u
/* The run moved on; percent is the new percentage done. */
#define KESTRO_TVAM_STATUS_PROGRESS 2u
/* The run completed; percent 100. */
#define KESTRO_TVAM_STATUS_COMPLETE 3u
/* The lookup service reported an error; its code and text are posted as error information. */
#define KESTRO_TVAM_STATUS_LOOKUP_ERROR 4u
/* The lookup service started a lookup. */
#define KESTRO_TVAM_STATUS_LOOKUP_STARTED 5u
/* The lookup service answered a request; the first total counts the matches so far. */
#define KESTRO_TVAM_STATUS_LOOKUP_ANSWERED 6u
/* The lookup service reported the data items it handled for a request (its data-sent report,
 * KESTRO_LOOKUP_STATUS_DATA_SENT); the second total sums them over the run. What an item is
 * belongs to the service: the reference manager's catalog service counts the candidates it
 * verified, its echo service the data items of the lookup. */
#define KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT 7u
/* The lookup service completed a lookup. */
#define KESTRO_TVAM_STATUS_LOOKUP_COMPLETE 8u

/* Every status above, one entry X(NAME, TEXT) each: the list names and texts are made from. */
#define KESTRO_TVAM_STATUS_LIST(X)                                                                           \
    X(KESTRO_TVAM_STATUS_BEGIN, "begin")                                                                     \
    X(KESTRO_TVAM_STATUS_PROGRESS, "progress")                                                               \
    X(KESTRO_TVAM_STATUS_COMPLETE, "complete")                                                               \
    X(KESTRO_TVAM_STATUS_LOOKUP_ERROR, "lookup error")                                                       \
    X(KESTRO_TVAM_STATUS_LOOKUP_STARTED, "lookup started")                                                   \
    X(KESTRO_TVAM_STATUS_LOOKUP_ANSWERED, "request answered")                                                \
    X(KESTRO_TVAM_STATUS_LOOKUP_DATA_SENT, "data items handled")                                             \
    X(KESTRO_TVAM_STATUS_LOOKUP_COMPLETE, "lookup complete")

/* What a status says ("lookup error"), or null for a status the list lacks. */
static inline const char* kestro_tvam_status_text(uint32_t status) {
    switch (status) {
        KESTRO_TVAM_STATUS_LIST(KESTRO_TVAM_TEXT_CASE)
    default:
        return (const char*)0;
    }
}

typedef struct kestro_tonvalematch_query* kestro_tonvalematch_query_handle; /* opaque */

/* Status callback of a query: called on the thread that runs find_matches with the
 * callback data given at create, a status, the percentage done and two running totals.
 * Setting *abort to non-zero stops the run. While it runs, every other call on the query
 * is refused with KESTRO_TVAM_BUSY. */
typedef void (*kestro_tonvalematch_status_fn)(void* callback_data, uint32_t status, uint32_t percent_done,
                                              uint32_t total_first, uint32_t total_second, uint8_t* abort);

/* Initializes the module against the manager handle (the manager's handle record).
 * Counted: the first successful call brings the module up, later ones only count.
 * Returns 0; 0x90A20001 for a null handle; 0x90A20320 for a handle without the manager
 * magic; 0x90A20321 for a handle of another version; 0x90A2000A when bring-up failed
 * (nothing is held afterwards). Posts error information on success too. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_initialize(const void* manager_handle);

/* Undoes one initialize. The last one gives the package back to the manager and
 * releases everything; while the manager reports the module's services in use it is
 * refused (the mapped manager code comes back and the module stays initialized).
 * 0x90A20007 when not initialized. Posts no error information. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_shutdown(void);

/* Constant texts: the version of the kit this module belongs to ("3.10.1") and the build
 * date; they work initialized or not. */
KESTRO_TONVALEMATCH_API const char* kestro_tonvalematch_get_version(void);
KESTRO_TONVALEMATCH_API const char* kestro_tonvalematch_get_build_date(void);

/* Creates a query for a user (a valid user handle of the manager, on which the query
 * takes a reference). The status callback may be null. On success *out_query receives
 * the handle, owned by the caller until query_release. 0x90A20001 for a null out
 * pointer or user (nothing posted for the out pointer); the mapped manager code for an
 * invalid user; 0x90A20002 when the record cannot be allocated; the unmapped core or
 * manager code when the ident table, lock or registration fail (nothing is held). */
KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_create(void* user, kestro_tonvalematch_status_fn status_callback,
                                 void* callback_data, kestro_tonvalematch_query_handle* out_query);

/* Releases a query and everything it holds. A null handle is accepted (0). The mapped
 * manager code for an invalid handle; 0x90A20006 while the query's status callback runs
 * (the query stays usable); otherwise the handle manager's own code, unmapped. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_release(kestro_tonvalematch_query_handle query);

/* Stores a copy of an option value under a key (ASCII letter case ignored; setting a key
 * again replaces its value). 0x90A20001 when the key or value is empty (nothing posted)
 * or the query is null; the mapped manager code for an invalid handle; 0x90A20006 busy. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_option_set(kestro_tonvalematch_query_handle query,
                                                                      const char* key, const char* value);

/* Reads an option value; *out_value receives the query's own text, valid until the key
 * is set again or the query is released, and is written only on success. 0x10A20003
 * when the key was never set; 0x90A20001 for a null key or out pointer (nothing posted)
 * or a null query; the mapped manager code for an invalid handle; 0x90A20006 busy. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_option_get(kestro_tonvalematch_query_handle query,
                                                                      const char* key,
                                                                      const char** out_value);

/* Sets the identifier data source that a lookup run labels its data with (replacing an
 * earlier one; the query keeps a copy). 0x90A20001 when empty; 0x90A203A0 when not valid
 * UTF-8; 0x90A20006 busy; 0x90A20002 when the copy fails (the query then has none). */
KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_set_id_datasource(kestro_tonvalematch_query_handle query, const char* id_source);

/* Adds a lookup fingerprint (a text that begins with a non-zero decimal number, possibly
 * wrapped as "TQVB" + serialized form) under a new ident; the query keeps the decoded,
 * trimmed text. 0x90A20001 when fp_data or ident is empty; 0x90A203A0 when either is not
 * valid UTF-8; 0x90A20006 busy; 0x90A2000C when the ident exists (idents ignore ASCII
 * case) or fp_data is a compare fingerprint; the mapped code of a decoding failure. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_lookup_fp(
    kestro_tonvalematch_query_handle query, const char* ident, const char* fp_data);

/* Adds a compare fingerprint (an XML document whose ALGORITHM element holds NAME and
 * VERSION, possibly wrapped as "TQVB" + serialized form) under a new ident. Codes as for
 * set_lookup_fp; 0x90A2000C also for a lookup fingerprint; 0x10A20003 when the header
 * lacks an ALGORITHM value. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_compare_fp(
    kestro_tonvalematch_query_handle query, const char* ident, const char* fp_data);

/* Appends one compare data item (a candidate identifier; copied, duplicates kept in
 * order) to a compare ident. 0x90A20001 when ident or item is empty; 0x90A20006 busy;
 * 0x90A2000C when the ident is absent or holds a lookup fingerprint; 0x90A20002 when
 * memory runs out. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_set_compare_data(
    kestro_tonvalematch_query_handle query, const char* ident, const char* compare_data);

/* Runs the query's lookups for its user, reporting begin (1), progress (2) with 10, 20,
 * 30, per lookup and 90, and completion (3) to the status callback; the lookups stay on
 * the query for get_response until the next run. 0x90A201A4 when the id data source,
 * every ident or a compare ident's compare data is missing; 0x10A201A0 (a status) when
 * the callback aborted; the mapped lookup-service code when a lookup failed; 0x90A20006
 * busy. A run that fails, a missing id data source included, leaves the query without
 * lookups (the earlier run's are released; an abort at completion keeps the new ones),
 * and get_response then answers 0x90A20401. */
KESTRO_TONVALEMATCH_API uint32_t
kestro_tonvalematch_query_find_matches(kestro_tonvalematch_query_handle query);

/* ---- Response objects -------------------------------------------------------------------
 * get_response hands out a data object of the manager's data-object service, read through
 * the manager's data-object calls; keys and the context compare byte for byte:
 *   context   "kestro_ctx_matchinfo" (locale "kestro_locale_music").
 *   children  under the key "kestro_ctx_matchinfo!", ordinals from 1: the matches of
 *             every lookup that answered for the ident, one lookup after another (a
 *             compare fingerprint with many identifiers is answered by several lookups).
 *             Another child key gives KESTRO_TVAM_UNRECOGNIZED; an ordinal beyond the
 *             matches, KESTRO_TVAM_NOT_FOUND.
 *   values    "kestro_val_rangestart" "1"; "kestro_val_rangeend" and
 *             "kestro_val_rangecount" the decimal number of lookups joined ("1" unless the
 *             ident was split). Each is there once, at ordinal 1; another ordinal gives
 *             KESTRO_TVAM_PROVIDER_NOT_FOUND, another key KESTRO_TVAM_UNRECOGNIZED when
 *             counted and KESTRO_TVAM_PROVIDER_UNRECOGNIZED when read.
 * The object holds its own references to the lookups' responses: it stays valid after
 * the query's next run or release. */

/* Returns a new data object (context "kestro_ctx_matchinfo") with the matches of one
 * ident of the last run as its children; the caller owns one reference and releases it
 * through the manager. 0x90A2003C before any run; 0x90A20401 when the last run failed and
 * kept no lookups; 0x10A20003 for an unknown ident; 0x90A20001/0x90A203A0 for an empty or invalid ident;
 * 0x90A20006 busy. */
KESTRO_TONVALEMATCH_API uint32_t kestro_tonvalematch_query_get_response(
    kestro_tonvalematch_query_handle query, const char* ident, void** out_response);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_TONVALEMATCH_H */
