/*
 * kestro_manager_contract.h - the binary contract between the match module and the
 * manager library.
 *
 * Everything the module and the core library take from the manager is declared here:
 * the ordinal services (runtime, memory, log masks and writer, the shared thread-local
 * slot, error information, resource release), the three named data-object functions,
 * the manager handle record given to initialize and the interface records acquired by
 * name. Any manager library that exports these symbols with these prototypes and lays
 * its records out as below works with the module unchanged; the reference manager in
 * manager/ implements this header, and so would any other.
 *
 * Records are made of words: word k sits at byte offset k * sizeof(void*). A word that
 * holds a number holds it as uint32_t at the start of its slot, so on 32-bit targets the
 * records are exactly sequences of 32-bit words. The layouts are pinned by the
 * static assertions at the end of this file.
 */
#ifndef KESTRO_MANAGER_CONTRACT_H
#define KESTRO_MANAGER_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(KESTRO_MANAGER_BUILD)
#define KESTRO_MANAGER_API __declspec(dllexport)
#else
#define KESTRO_MANAGER_API __declspec(dllimport)
#endif
#else
#define KESTRO_MANAGER_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Magic number in word 0 of the manager handle. */
#define KESTRO_MANAGER_HANDLE_MAGIC 0x1EEEEEE1u
/* Version of the kit release: the text in word 1 of the manager handle a module is built
 * for, and the version a module of that release reports (the one definition of it). */
#define KESTRO_MANAGER_VERSION "3.10.1"

/* Packages of the codes the manager's services return (bits 16..23 of a code). */
#define KESTRO_MANAGER_PACKAGE_HANDLES 0x04u       /* handle manager */
#define KESTRO_MANAGER_PACKAGE_USERS 0x07u         /* users */
#define KESTRO_MANAGER_PACKAGE_SERIALIZATION 0x0Eu /* serialization */
#define KESTRO_MANAGER_PACKAGE_LOOKUPS 0x10u       /* lookups and data objects */
#define KESTRO_MANAGER_PACKAGE_RUNTIME 0x14u       /* runtime, packages and interfaces */

/* Log levels: one bit of a package mask each. */
#define KORB_LOG_LEVEL_ERROR 1u
#define KORB_LOG_LEVEL_INFO 4u
#define KORB_LOG_LEVEL_TRACE 8u

/* ---- Ordinal services ------------------------------------------------------------ */

/* Runtime bring-up and teardown, paired by every module. 0 = success. */
KESTRO_MANAGER_API uint32_t korb_runtime_initialize(void);
KESTRO_MANAGER_API uint32_t korb_runtime_shutdown(void);

/* The manager's allocator: every record of the core library and the module lives here.
 * alloc and realloc return null when memory runs out; free accepts null. */
KESTRO_MANAGER_API void* korb_memory_alloc(uint32_t size);
KESTRO_MANAGER_API void* korb_memory_realloc(void* block, uint32_t size);
KESTRO_MANAGER_API void korb_memory_free(void* block);
KESTRO_MANAGER_API void korb_memory_copy(void* to, const void* from, uint32_t count);
KESTRO_MANAGER_API void korb_memory_move(void* to, const void* from, uint32_t count);
KESTRO_MANAGER_API void korb_memory_set(void* to, uint32_t byte, uint32_t count);
/* 0 when equal; callers test only the low 16 bits of the result. */
KESTRO_MANAGER_API int32_t korb_memory_compare(const void* a, const void* b, uint32_t count);

/* Releases an OS resource handle; the result is ignored by callers. */
KESTRO_MANAGER_API uint32_t korb_resource_release(void* handle);

/* Records the calling thread's last error: code, source code, API name and message
 * (texts are copied; either may be null). */
KESTRO_MANAGER_API void korb_errorinfo_set(uint32_t error, uint32_t source_error, const char* api,
                                           const char* message);

/* The log writer: source line, source name (or null), level, code, format (or null) and
 * the format's arguments, printf conventions. */
typedef void (*korb_log_fn)(uint32_t line, const char* source, uint32_t level, uint32_t code,
                            const char* format, ...);

/* 256 masks by package id; a record is written only when its package's mask has the
 * record's level bit. Callers test the mask before calling the writer. */
KESTRO_MANAGER_API extern uint32_t korb_log_package_masks[256];
/* The log function; may be null, then nothing is written. */
KESTRO_MANAGER_API extern korb_log_fn korb_log_writer;
/* Shared thread-local index; 0 = unallocated. */
KESTRO_MANAGER_API extern uint32_t korb_thread_tls_slot;

/* ---- Named data-object functions ---------------------------------------------------- */

KESTRO_MANAGER_API uint32_t kestro_manager_kdo_child_count(void* kdo, const char* key, uint32_t* out_count);
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_addref(void* kdo);
KESTRO_MANAGER_API uint32_t kestro_manager_kdo_release(void* kdo);

/* ---- Manager handle -------------------------------------------------------------------- */

typedef uint32_t (*kestro_package_shutdown_fn)(void);

typedef struct kestro_manager_handle_record {
    uint32_t magic;      /* word 0: KESTRO_MANAGER_HANDLE_MAGIC */
    const char* version; /* word 1 */
    uint32_t (*package_register)(uint32_t package_id, const char* log_name,
                                 kestro_package_shutdown_fn shutdown_cb, uint32_t zero,
                                 void** out_package); /* word 2 */
    /* word 3: non-zero while any handle registered for the package is still live */
    uint32_t (*package_unregister)(void* package);
    void* unused4; /* word 4 */
    void* unused5; /* word 5 */
    uint32_t (*interface_get)(const char* name, uint32_t zero1, uint32_t zero2,
                              void** out_record); /* word 6 */
} kestro_manager_handle_record;

/* ---- Interface records ------------------------------------------------------------------ */

#define KESTRO_INTERFACE_ERRORINFO "_kestro_errorinfo_interface"
#define KESTRO_INTERFACE_HANDLEMANAGER "_kestro_handlemanager_interface"
#define KESTRO_INTERFACE_USERINFO "_kestro_userinfo_interface"
#define KESTRO_INTERFACE_LOOKUP "_kestro_lookup_interface"
#define KESTRO_INTERFACE_CONTENT "_kestro_content_interface"
#define KESTRO_INTERFACE_KDO "_kestro_kdo_interface"
#define KESTRO_INTERFACE_SERIALIZATION "_kestro_serialization_interface"

/* ---- Lookup vocabulary ------------------------------------------------------------------ */
/* The words a module and the lookup service exchange through the lookup interface: the
 * kinds and statuses of status reports, the request types and data keys a lookup takes,
 * and the contexts and value keys of the response data objects it hands back. */

/* Kinds of status report (word 0 of kestro_lookup_status_report). */
#define KESTRO_LOOKUP_KIND_CONNECTION 1u /* about the service's connection, before any request */
#define KESTRO_LOOKUP_KIND_REQUESTS 20u  /* about the lookup's requests; only these add to totals */

/* Statuses of status report (word 1); the amount (word 2) says how many, or which error. */
#define KESTRO_LOOKUP_STATUS_CONNECTING 1u /* amount 0 */
#define KESTRO_LOOKUP_STATUS_STARTED 8u    /* amount: requests sent */
#define KESTRO_LOOKUP_STATUS_ANSWERED 10u  /* one request answered; amount: its matches */
/* amount: the data items the service handled; what an item is belongs to the service (the
 * reference manager's echo service: the lookup's data items; its catalog service: the
 * candidates a request verified, KESTRO_MANAGER_STATUS_CANDIDATES_VERIFIED) */
#define KESTRO_LOOKUP_STATUS_DATA_SENT 11u
#define KESTRO_LOOKUP_STATUS_COMPLETE 12u /* amount: requests answered */
#define KESTRO_LOOKUP_STATUS_ERROR 14u    /* amount: the error code; message: its text */

/* Request type keys (type_key of lookup_add_request). */
#define KESTRO_LOOKUP_TYPE_MATCH_ID "kestro_lookup_type_match_id"
#define KESTRO_LOOKUP_TYPE_COMPARE_MATCH_ID "kestro_lookup_type_compare_match_id"

/* Data keys (key of lookup_add_data). */
#define KESTRO_LOOKUP_DATA_QVL_QUERYDATA "kestro_lookup_data_qvl_querydata" /* a lookup fingerprint */
#define KESTRO_LOOKUP_DATA_FPX_QUERYDATA "kestro_lookup_data_fpx_querydata" /* a compare fingerprint */
#define KESTRO_LOOKUP_DATA_OBJECT_TYPE "kestro_lookup_data_object_type"     /* the TUI id data source */
#define KESTRO_LOOKUP_DATA_ID_SOURCE "kestro_lookup_data_id_source"         /* any other id data source */
#define KESTRO_LOOKUP_DATA_ID "kestro_lookup_data_id"   /* a candidate, with its id source beside it */
#define KESTRO_LOOKUP_DATA_TUI "kestro_lookup_data_tui" /* a candidate of the TUI id data source */
/* The id data source (compared ignoring ASCII case) whose candidates go as TUIs. */
#define KESTRO_LOOKUP_ID_SOURCE_TUI "vorneltui"

/* Response data objects: contexts, the key of their match children, and value keys. */
#define KESTRO_CTX_LOOKUPRESPONSE "kestro_ctx_lookupresponse" /* one request's response */
#define KESTRO_CTX_MATCHINFO "kestro_ctx_matchinfo"           /* one match, or a module's response */
#define KESTRO_CTX_MATCHINFO_CHILDREN "kestro_ctx_matchinfo!" /* child key of the matches */
#define KESTRO_VAL_IDENT "kestro_val_ident"
#define KESTRO_VAL_TYPE "kestro_val_type"
#define KESTRO_VAL_ORDINAL "kestro_val_ordinal"
#define KESTRO_VAL_CANDIDATE "kestro_val_candidate"
#define KESTRO_VAL_ID_SOURCE "kestro_val_id_source"
#define KESTRO_VAL_QUERYDATA "kestro_val_querydata"
#define KESTRO_VAL_RANGESTART "kestro_val_rangestart"
#define KESTRO_VAL_RANGEEND "kestro_val_rangeend"
#define KESTRO_VAL_RANGECOUNT "kestro_val_rangecount"
/* Locale of the response objects a module makes with kdo_create. */
#define KESTRO_LOCALE_MUSIC "kestro_locale_music"

/* Word 0 of every interface record: releases the record, given itself. */
typedef uint32_t (*kestro_interface_release_fn)(void* self);

typedef struct kestro_errorinfo_interface {
    kestro_interface_release_fn release;
    void (*errorinfo_set)(uint32_t error, uint32_t source_error, const char* api, const char* message);
} kestro_errorinfo_interface;

typedef uint32_t (*kestro_handle_release_cb)(void* object);

typedef struct kestro_handlemanager_interface {
    kestro_interface_release_fn release;
    uint32_t (*handle_register)(void* package, void* object, uint32_t tag,
                                kestro_handle_release_cb release_cb);
    uint32_t (*handle_validate)(void* handle, uint32_t tag); /* 0 when live with that tag */
    void* unused3;
    uint32_t (*handle_release)(void* handle); /* calls the release callback with the object */
    void* unused5;
    uint32_t (*user_handle_validate)(void* user); /* 0 when valid */
} kestro_handlemanager_interface;

typedef struct kestro_userinfo_interface {
    kestro_interface_release_fn release;
    void* unused1;
    uint32_t (*user_addref)(void* user);
    uint32_t (*user_release)(void* user);
} kestro_userinfo_interface;

typedef struct kestro_serialization_interface {
    kestro_interface_release_fn release;
    void* unused1;
    uint32_t (*serialization_decode)(const char* text, void** out_buffer, uint32_t* out_size);
    uint32_t (*serialization_free)(void* buffer);
} kestro_serialization_interface;

/* Report given to a lookup's status callback. */
typedef struct kestro_lookup_status_report {
    uint32_t kind;
    uint32_t status;
    uint32_t amount;
    const char* message;
} kestro_lookup_status_report;

typedef void (*kestro_lookup_status_fn)(void* data, const kestro_lookup_status_report* report,
                                        uint8_t* abort);

typedef struct kestro_lookup_interface {
    kestro_interface_release_fn release;
    void* unused1;
    uint32_t (*lookup_create)(void* lookup_interface, kestro_lookup_status_fn status_cb, void* data,
                              void** out_lookup); /* word 2 */
    void* unused3;
    uint32_t (*lookup_add_request)(void* lookup, const char* type_key, const char* ident, const char* tag,
                                   uint32_t zero); /* word 4 */
    uint32_t (*lookup_add_data)(void* lookup, const char* ident, const char* key, const char* value,
                                uint32_t ordinal); /* word 5 */
    void* unused6;
    void* unused7;
    void* unused8;
    void* unused9;
    void* unused10;
    uint32_t (*lookup_execute)(void* lookup, void* user, uint32_t zero);              /* word 11 */
    uint32_t (*lookup_get_response)(void* lookup, const char* ident, void** out_kdo); /* word 12 */
    void* unused13;
    uint32_t (*lookup_release)(void* lookup); /* word 14 */
} kestro_lookup_interface;

typedef struct kestro_kdo_interface {
    kestro_interface_release_fn release;
    uint32_t (*kdo_create)(void* package, void* record, const void* handler_table, void* user,
                           const char* locale, uint32_t zero1, uint32_t zero2, void** out_kdo); /* word 1 */
    void* unused2;
    void* unused3;
    uint32_t (*kdo_release)(void* kdo); /* word 4 */
    void* unused5;
    void* unused6;
    void* unused7;
    void* unused8;
    uint32_t (*kdo_child_count)(void* kdo, const char* key, uint32_t* out_count); /* word 9 */
    uint32_t (*kdo_child_get)(void* kdo, const char* key, uint32_t ordinal, uint32_t zero,
                              void** out_child); /* word 10 */
    void* unused11;
    void* unused12;
    uint32_t (*kdo_child_apply)(void* kdo, void* argument); /* word 13 */
} kestro_kdo_interface;

typedef struct kestro_content_interface {
    kestro_interface_release_fn release;
} kestro_content_interface;

/* Handler table given to kdo_create: eleven pointer slots through which the data-object
 * service calls back into the object's provider. */
typedef struct kestro_kdo_handler_table {
    void (*slot0)(void);
    uint32_t (*get_context)(void* record, const char** out_context);
    uint32_t (*child_count)(void* record, const char* key, uint32_t* out_count);
    uint32_t (*child_get)(void* record, const char* key, uint32_t ordinal, void* unused, void** out_child,
                          uint32_t* out_second);
    uint32_t (*value_count)(void* record, const char* key, uint32_t* out_count);
    uint32_t (*value_get)(void* record, const char* key, uint32_t ordinal, const char** out_text);
    void* slot6;
    void* slot7;
    uint32_t (*child_apply)(void* record, void* argument);
    void* slot9;
    uint32_t (*release)(void* record);
} kestro_kdo_handler_table;

#ifdef __cplusplus
}
#endif

/* ---- Layout pins ------------------------------------------------------------------------ */

#ifdef __cplusplus
#define KESTRO_STATIC_ASSERT static_assert
#else
#define KESTRO_STATIC_ASSERT _Static_assert
#endif
#define KESTRO_WORD(type, field, k)                                                                          \
    KESTRO_STATIC_ASSERT(offsetof(type, field) == (k) * sizeof(void*), #type "." #field " is not word " #k)

KESTRO_WORD(kestro_manager_handle_record, magic, 0);
KESTRO_WORD(kestro_manager_handle_record, version, 1);
KESTRO_WORD(kestro_manager_handle_record, package_register, 2);
KESTRO_WORD(kestro_manager_handle_record, package_unregister, 3);
KESTRO_WORD(kestro_manager_handle_record, interface_get, 6);
KESTRO_WORD(kestro_errorinfo_interface, errorinfo_set, 1);
KESTRO_WORD(kestro_handlemanager_interface, handle_register, 1);
KESTRO_WORD(kestro_handlemanager_interface, handle_validate, 2);
KESTRO_WORD(kestro_handlemanager_interface, handle_release, 4);
KESTRO_WORD(kestro_handlemanager_interface, user_handle_validate, 6);
KESTRO_WORD(kestro_userinfo_interface, user_addref, 2);
KESTRO_WORD(kestro_userinfo_interface, user_release, 3);
KESTRO_WORD(kestro_serialization_interface, serialization_decode, 2);
KESTRO_WORD(kestro_serialization_interface, serialization_free, 3);
KESTRO_WORD(kestro_lookup_interface, lookup_create, 2);
KESTRO_WORD(kestro_lookup_interface, lookup_add_request, 4);
KESTRO_WORD(kestro_lookup_interface, lookup_add_data, 5);
KESTRO_WORD(kestro_lookup_interface, lookup_execute, 11);
KESTRO_WORD(kestro_lookup_interface, lookup_get_response, 12);
KESTRO_WORD(kestro_lookup_interface, lookup_release, 14);
KESTRO_WORD(kestro_kdo_interface, kdo_create, 1);
KESTRO_WORD(kestro_kdo_interface, kdo_release, 4);
KESTRO_WORD(kestro_kdo_interface, kdo_child_count, 9);
KESTRO_WORD(kestro_kdo_interface, kdo_child_get, 10);
KESTRO_WORD(kestro_kdo_interface, kdo_child_apply, 13);
KESTRO_WORD(kestro_kdo_handler_table, get_context, 1);
KESTRO_WORD(kestro_kdo_handler_table, child_count, 2);
KESTRO_WORD(kestro_kdo_handler_table, child_get, 3);
KESTRO_WORD(kestro_kdo_handler_table, value_count, 4);
KESTRO_WORD(kestro_kdo_handler_table, value_get, 5);
KESTRO_WORD(kestro_kdo_handler_table, child_apply, 8);
KESTRO_WORD(kestro_kdo_handler_table, release, 10);
KESTRO_STATIC_ASSERT(sizeof(kestro_manager_handle_record) == 7 * sizeof(void*), "manager handle is 7 words");
KESTRO_STATIC_ASSERT(sizeof(kestro_lookup_interface) == 15 * sizeof(void*), "lookup interface is 15 words");
KESTRO_STATIC_ASSERT(sizeof(kestro_kdo_handler_table) == 11 * sizeof(void*), "handler table is 11 slots");
KESTRO_STATIC_ASSERT(sizeof(uint32_t) <= sizeof(void*), "a number fits a word");
#if UINTPTR_MAX == 0xFFFFFFFFu
/* 32-bit targets (the Windows DLL): every word is exactly 32 bits. */
KESTRO_STATIC_ASSERT(sizeof(void*) == sizeof(uint32_t), "a word is 32 bits");
KESTRO_STATIC_ASSERT(sizeof(kestro_manager_handle_record) == 7 * 4, "manager handle is 7 32-bit words");
KESTRO_STATIC_ASSERT(sizeof(kestro_lookup_status_report) == 4 * 4, "status report is 4 32-bit words");
#endif
#undef KESTRO_WORD

#endif /* KESTRO_MANAGER_CONTRACT_H */
