/*
 * kestro_catalog.h - the fingerprint catalog: a store of reference fingerprints and an
 * index that finds which references an excerpt was taken from.
 *
 * A catalog holds references. A reference is an identifier in an identifier space (its id
 * source), a sequence of 32-bit sub-fingerprints (one per frame) and free metadata (key and
 * value texts). A catalog lives in one database file (SQLite, write-ahead log) or only in
 * memory. Opening a catalog loads every reference into an in-memory inverted index, so that
 * a lookup never touches the file; adds and removes go to the file first, inside a
 * transaction, and then to the index, whose keys for them the next lookup makes: once for
 * every change since the lookup before it, so that an import of many commits pays for its
 * index once, when the catalog is first searched.
 *
 * Matching: the index maps masked sub-fingerprint values to the frames that hold them. A
 * lookup collects, for every frame of the excerpt, the frames of the references that share
 * a key, votes on the alignment (reference frame minus excerpt frame), and verifies the
 * best-voted alignments by the bit error rate over the overlap of excerpt and reference.
 * The score of an alignment is 1 - its bit error rate over the whole excerpt, where the
 * excerpt's frames outside the reference count as half their bits wrong (chance):
 *   score = 1 - (bit errors over the overlap + 16 x frames outside) / (32 x excerpt frames),
 * a value in [0, 1]. A match is reported when it is unlikely to be chance: its confidence
 * (the estimated probability that no unrelated alignment among those searched has as much
 * evidence, the score with the frame's steadiest bits weighted more, measured against the
 * excerpt's own evidence at random alignments) is at least
 * KESTRO_CATALOG_MIN_CONFIDENCE, its score at least the threshold
 * (KESTRO_CATALOG_DEFAULT_MIN_SCORE unless the caller gives another) and the overlap at
 * least KESTRO_CATALOG_MIN_OVERLAP frames. An excerpt too short, constant or changing too
 * little to be told from chance gets no match and a reason
 * (KESTRO_CATALOG_RESULTS_LOW_INFORMATION).
 * docs/fingerprints.md describes the texts, the score, the decision rule and the limits.
 *
 * Errors: every function that can fail returns a code (KESTRO_CATALOG_OK = 0, otherwise a
 * KESTRO_CATALOG_E_* failure code) and, when the caller passes a kestro_catalog_error, fills
 * it with the code and a message in English that names what was wrong. A function that
 * fails leaves its out pointers and the catalog as they were, unless its comment says
 * otherwise.
 *
 * Threads: one open catalog may be used from any number of threads. Lookups, compares,
 * statistics and fingerprint parsing run concurrently with each other; add, remove,
 * transactions and verify are serialized on the catalog and lookups that run meanwhile see
 * the catalog either before or after each committed change.
 *
 * The header compiles as C11 and as C++. Nothing of the storage engine appears in it.
 */
#ifndef KESTRO_CATALOG_H
#define KESTRO_CATALOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every function below is exported by the shared catalog library (libkestro_catalog) and
 * by nothing else: the manager, the tool and applications reach the one copy of the
 * catalog in a process through this interface. */
#if defined(KESTRO_CATALOG_BUILD) && defined(__GNUC__)
#define KESTRO_CATALOG_API __attribute__((visibility("default")))
#else
#define KESTRO_CATALOG_API
#endif

/* ---- Codes ------------------------------------------------------------------------------ */

/* Failure codes of the catalog (package 0x30), in the layout of the module's and the
 * manager's codes: the failure bit, the package, a number. */
#define KESTRO_CATALOG_CODE(number) (0x90000000u | (0x30u << 16) | (uint32_t)(number))

#define KESTRO_CATALOG_OK 0u
#define KESTRO_CATALOG_E_ARGUMENT KESTRO_CATALOG_CODE(0x0001)    /* null or empty argument */
#define KESTRO_CATALOG_E_NO_MEMORY KESTRO_CATALOG_CODE(0x0002)   /* out of memory */
#define KESTRO_CATALOG_E_FINGERPRINT KESTRO_CATALOG_CODE(0x0003) /* malformed fingerprint content */
#define KESTRO_CATALOG_E_ALGORITHM KESTRO_CATALOG_CODE(0x0004)   /* unknown algorithm name or version */
#define KESTRO_CATALOG_E_NOT_FOUND KESTRO_CATALOG_CODE(0x0005)   /* no such reference */
#define KESTRO_CATALOG_E_IO KESTRO_CATALOG_CODE(0x0006)          /* file cannot be opened, read or written */
#define KESTRO_CATALOG_E_CORRUPT KESTRO_CATALOG_CODE(0x0007)     /* not a catalog, or a damaged one */
#define KESTRO_CATALOG_E_VERSION KESTRO_CATALOG_CODE(0x0008)     /* catalog of a newer schema version */
#define KESTRO_CATALOG_E_LIMIT KESTRO_CATALOG_CODE(0x0009)       /* a documented limit was exceeded */
#define KESTRO_CATALOG_E_STATE KESTRO_CATALOG_CODE(0x000A)       /* wrong transaction state, read-only */
#define KESTRO_CATALOG_E_ABORTED KESTRO_CATALOG_CODE(0x000B)     /* the caller's abort callback said stop */
#define KESTRO_CATALOG_E_NOT_IMPLEMENTED KESTRO_CATALOG_CODE(0x000C) /* operation not available */
#define KESTRO_CATALOG_E_INTERNAL KESTRO_CATALOG_CODE(0x000D)        /* unexpected failure of the engine */

/* Longest message kept in a kestro_catalog_error, terminator included; longer ones are cut. */
#define KESTRO_CATALOG_MESSAGE_SIZE 256

/* What went wrong: the code returned and a message naming the cause, for example
 * "sub-fingerprint 3 is not a decimal number" or "file is not a catalog: file is not a
 * database". On success code is 0 and message is empty. */
typedef struct kestro_catalog_error {
    uint32_t code;
    char message[KESTRO_CATALOG_MESSAGE_SIZE];
} kestro_catalog_error;

/* Every code above, one entry X(NAME, TEXT) each: the one list from which
 * kestro_catalog_code_name and kestro_catalog_code_text are made. */
#define KESTRO_CATALOG_CODE_LIST(X)                                                                          \
    X(KESTRO_CATALOG_OK, "success")                                                                          \
    X(KESTRO_CATALOG_E_ARGUMENT, "invalid argument")                                                         \
    X(KESTRO_CATALOG_E_NO_MEMORY, "out of memory")                                                           \
    X(KESTRO_CATALOG_E_FINGERPRINT, "malformed fingerprint")                                                 \
    X(KESTRO_CATALOG_E_ALGORITHM, "unknown fingerprint algorithm")                                           \
    X(KESTRO_CATALOG_E_NOT_FOUND, "no such reference")                                                       \
    X(KESTRO_CATALOG_E_IO, "input/output error")                                                             \
    X(KESTRO_CATALOG_E_CORRUPT, "not a catalog or a damaged one")                                            \
    X(KESTRO_CATALOG_E_VERSION, "catalog of a newer schema version")                                         \
    X(KESTRO_CATALOG_E_LIMIT, "limit exceeded")                                                              \
    X(KESTRO_CATALOG_E_STATE, "not allowed in this state")                                                   \
    X(KESTRO_CATALOG_E_ABORTED, "aborted")                                                                   \
    X(KESTRO_CATALOG_E_NOT_IMPLEMENTED, "not implemented")                                                   \
    X(KESTRO_CATALOG_E_INTERNAL, "internal failure")

/* A constant text naming the code ("invalid argument", "malformed fingerprint", ...);
 * "unknown code" for a code this header does not list. Never null. */
KESTRO_CATALOG_API const char* kestro_catalog_code_text(uint32_t code);

/* The symbolic name of a code of the list above ("KESTRO_CATALOG_E_FINGERPRINT"), or null for a
 * code it does not list. A constant text. */
KESTRO_CATALOG_API const char* kestro_catalog_code_name(uint32_t code);

/* ---- Limits ----------------------------------------------------------------------------- */

/* Most sub-fingerprints in one reference or one fingerprint text: about a day of audio at
 * the usual frame rates. Longer texts are refused with KESTRO_CATALOG_E_LIMIT. */
#define KESTRO_CATALOG_MAX_FRAMES (1u << 20)
/* Most sub-fingerprints in a whole catalog: frame positions are 32-bit in the index. */
#define KESTRO_CATALOG_MAX_TOTAL_FRAMES 0xF0000000u
/* Longest identifier, id source, metadata key or metadata value, in bytes. */
#define KESTRO_CATALOG_MAX_TEXT 4096u
/* Most metadata entries of one reference. */
#define KESTRO_CATALOG_MAX_METADATA 256u
/* Fewest frames of excerpt and reference that must overlap for a match: below that the bit
 * error rate says too little to tell a match from chance. */
#define KESTRO_CATALOG_MIN_OVERLAP 16u
/* Score threshold of a lookup or compare when the caller gives none (min_score 0): 1 - bit
 * error rate of 0.35. A floor beside the decision rule, which decides by confidence: a score
 * below it is not reported however unlikely by chance. */
#define KESTRO_CATALOG_DEFAULT_MIN_SCORE 0.65
/* Least confidence of a reported match: the rule's aim is that about one unrelated excerpt
 * in a thousand gets a match, whatever the catalog's size (docs/fingerprints.md has what was
 * measured on real music). */
#define KESTRO_CATALOG_MIN_CONFIDENCE 0.999
/* Most matches of one lookup when the caller gives no number (max_results 0), and the most
 * a caller may ask for. */
#define KESTRO_CATALOG_DEFAULT_MAX_RESULTS 10u
#define KESTRO_CATALOG_MAX_RESULTS 100u

/* The compare document's algorithm, as ALGORITHM/NAME and ALGORITHM/VERSION give it. */
#define KESTRO_CATALOG_ALGORITHM_NAME "subfp32"
#define KESTRO_CATALOG_ALGORITHM_VERSION "1"

/* ---- Catalog ---------------------------------------------------------------------------- */

typedef struct kestro_catalog kestro_catalog; /* opaque */

/* Flags of kestro_catalog_open. */
#define KESTRO_CATALOG_OPEN_CREATE 0x1u /* create the file when it does not exist */
/* refuse every change (E_STATE); not with CREATE. In a directory the caller cannot write,
 * a file with no write-ahead log beside it is read as an unchanging snapshot. */
#define KESTRO_CATALOG_OPEN_READONLY 0x2u
/* save the index in the file at close even when this session's changes left it to be made
 * (see kestro_catalog_close): for an import after which the catalog is mostly opened to be
 * read, which then takes the index instead of building it. Not with READONLY. */
#define KESTRO_CATALOG_OPEN_SAVE_INDEX 0x4u

/* Opens the catalog file at path (UTF-8) and loads its references into the index; the same
 * as kestro_catalog_open_with with these flags and no abort callback. A path that is a
 * PostgreSQL server's address (see kestro_catalog_name_describe) opens the catalog kept in
 * that database, and a description file of shards the catalog spread over them (each
 * reference on one shard, a batch atomic across shards), shared by every process that opens
 * it: CREATE makes its tables when the
 * database has none (creators at once all succeed), a database without them is E_IO without
 * CREATE; a server that cannot be reached, refused authentication or a missing database is
 * E_IO, a newer or an older (version 1) schema version E_VERSION, a damaged catalog
 * E_CORRUPT; every message names the server without its password. A lost connection is made
 * again at the next change or lookup. Lookups of such a catalog read the postings kept on its
 * servers (a server that fails mid-lookup fails it with E_IO naming the server), and the open
 * builds no postings in memory (docs/scale.md).
 * A catalog file's index is read from the file's saved index when that is of the file's
 * current content and intact, and built otherwise (see kestro_catalog_close). A file of
 * schema version 1 opens READONLY as it is; without READONLY it is first upgraded to the
 * current version in one transaction (a failed upgrade fails the open and leaves the file as
 * it was).
 * With KESTRO_CATALOG_OPEN_CREATE a missing file is created as an empty catalog; an existing
 * file is never overwritten (an empty one, or a database with nothing in it, becomes the
 * catalog). Processes that create the same catalog at the same time all succeed: one makes
 * it, the others wait for it and open it. A file that is not a catalog, is truncated or
 * damaged gives KESTRO_CATALOG_E_CORRUPT, and so does one whose schema holds anything a
 * catalog does not (a view, a trigger, another table or index, a table defined otherwise;
 * the message names the object): a catalog file is read as untrusted input and none of its
 * SQL ever runs. One written by a newer schema version gives KESTRO_CATALOG_E_VERSION; a
 * missing file without CREATE, one that cannot be read, or a path that is not a regular
 * file (a directory, a FIFO, a device: refused before it is opened) KESTRO_CATALOG_E_IO.
 * READONLY where the engine's shared-memory file cannot be made (a directory the caller
 * cannot write, a full disk) reads a file with no write-ahead log beside it as a snapshot.
 * A lock of another connection that the open must wait for (a creator's, an exclusive
 * one) is waited for up to 5 s, then E_IO. Other codes:
 * E_ARGUMENT (path or out_catalog null, path empty, CREATE with READONLY), E_NO_MEMORY. On
 * success *out_catalog holds the catalog, owned by the caller until kestro_catalog_close; on
 * failure it is left unchanged and nothing stays open. */
KESTRO_CATALOG_API uint32_t kestro_catalog_open(const char* path, uint32_t flags,
                                                kestro_catalog** out_catalog, kestro_catalog_error* error);

/* Creates an empty catalog that lives in memory only and goes with kestro_catalog_close.
 * Codes: E_ARGUMENT (out_catalog null), E_NO_MEMORY. */
KESTRO_CATALOG_API uint32_t kestro_catalog_open_memory(kestro_catalog** out_catalog,
                                                       kestro_catalog_error* error);

/* Closes the catalog and frees everything it holds. An open transaction is rolled back.
 * A catalog opened without READONLY first saves its index in the file, so that the next open
 * reads it instead of building it, when the index is as a build leaves it (the open built
 * it, or read it and nothing changed) and the file's saved index is not already that one.
 * Changes are indexed by the next lookup, not by the change (so that an import runs near
 * the engine's own speed): after changes the close saves nothing and the next open builds
 * the index, unless the catalog was opened with KESTRO_CATALOG_OPEN_SAVE_INDEX, whose close
 * makes the index and saves it. Nothing is saved when another connection wrote the file
 * meanwhile; a save that fails leaves the index to be built by the next open (nothing is
 * reported). No other call on the catalog may run
 * or follow. A null catalog does nothing. */
KESTRO_CATALOG_API void kestro_catalog_close(kestro_catalog* catalog);

/* ---- References ------------------------------------------------------------------------- */

typedef struct kestro_catalog_metadata {
    const char* key;   /* non-empty UTF-8 text */
    const char* value; /* UTF-8 text, may be empty */
} kestro_catalog_metadata;

/* A reference as given to kestro_catalog_add. The catalog copies what it keeps. */
typedef struct kestro_catalog_reference {
    const char* identifier; /* non-empty; unique within its id source */
    const char* id_source;  /* non-empty identifier space, e.g. "isrc"; compared byte for byte */
    const uint32_t* frames; /* sub-fingerprints, one per frame */
    uint32_t frame_count;   /* 1 .. KESTRO_CATALOG_MAX_FRAMES */
    const kestro_catalog_metadata* metadata; /* may be null when metadata_count is 0 */
    uint32_t metadata_count;                 /* 0 .. KESTRO_CATALOG_MAX_METADATA */
} kestro_catalog_reference;

/* Adds the reference, or replaces the one with the same id source and identifier (its
 * frames and metadata, all of them). Outside a transaction the change is durable in the
 * file and visible to lookups when the call returns success; inside one (see
 * kestro_catalog_begin) it becomes both at commit. Codes: E_ARGUMENT (null catalog or
 * reference, empty identifier or id source, no frames, null frames or metadata pointer
 * with a count, empty metadata key), E_LIMIT (a limit above), E_STATE (read-only catalog),
 * E_IO (the file could not be written; nothing of the reference is stored), E_NO_MEMORY.
 * On failure the catalog is unchanged: no part of the reference is stored and a replaced
 * reference stays as it was. One exception: when memory runs out while the index is updated
 * after the file was written, E_NO_MEMORY comes back with the change in the file but perhaps
 * not all of it in the index; close and reopen the catalog then. When memory runs out while
 * the next lookup indexes the change, that lookup fails with E_NO_MEMORY, the index stays as
 * it was and a later lookup tries again. *replaced, when not null,
 * is set to 1 when an existing reference was replaced and 0 when a new one was added (on
 * success only). */
KESTRO_CATALOG_API uint32_t kestro_catalog_add(kestro_catalog* catalog,
                                               const kestro_catalog_reference* reference, uint8_t* replaced,
                                               kestro_catalog_error* error);

/* Removes the reference id_source/identifier with its metadata. Durable and visible as for
 * kestro_catalog_add. Codes: E_ARGUMENT, E_NOT_FOUND (no such reference; nothing changes),
 * E_STATE (read-only), E_IO, E_NO_MEMORY. */
KESTRO_CATALOG_API uint32_t kestro_catalog_remove(kestro_catalog* catalog, const char* id_source,
                                                  const char* identifier, kestro_catalog_error* error);

/* Transactions, for fast imports: kestro_catalog_begin starts one; every add and remove up
 * to kestro_catalog_commit then becomes durable and visible together (one write to the file,
 * one update of the index), or not at all. Lookups meanwhile see the catalog as it was before
 * begin. kestro_catalog_rollback drops the changes made since begin. A killed process leaves
 * the catalog as it was before the transaction. Keep a transaction to some thousands of
 * references: its references are held in memory until commit. Codes: E_ARGUMENT, E_STATE
 * (begin inside a transaction, commit or rollback outside one, read-only), E_IO (commit
 * could not write; the transaction is rolled back and the catalog is as before begin),
 * E_NO_MEMORY (likewise). Inside a transaction an add or remove checks its arguments and
 * the references it names against the catalog as it would be after the earlier changes. */
KESTRO_CATALOG_API uint32_t kestro_catalog_begin(kestro_catalog* catalog, kestro_catalog_error* error);
KESTRO_CATALOG_API uint32_t kestro_catalog_commit(kestro_catalog* catalog, kestro_catalog_error* error);
KESTRO_CATALOG_API uint32_t kestro_catalog_rollback(kestro_catalog* catalog, kestro_catalog_error* error);

/* ---- Fingerprint texts ------------------------------------------------------------------ */

/* A sequence of sub-fingerprints read from a text. Made by the parse functions below,
 * freed with kestro_catalog_fingerprint_free. */
typedef struct kestro_catalog_fingerprint {
    uint32_t frame_count;   /* at least 1 */
    const uint32_t* frames; /* frame_count values */
} kestro_catalog_fingerprint;

/* Reads a lookup fingerprint text: "N,v1,...,vN", N the number of sub-fingerprints and each
 * v an unsigned 32-bit sub-fingerprint, all decimal, separated by commas; blanks (space,
 * tab, carriage return, line feed) are allowed around every number. Codes: E_ARGUMENT (null
 * text or out pointer), E_FINGERPRINT (empty text, a field that is not a decimal number, a
 * value above 4294967295, N of 0, N not the number of values; the message names the
 * field), E_LIMIT (N above KESTRO_CATALOG_MAX_FRAMES), E_NO_MEMORY. On success
 * *out_fingerprint is the caller's; on failure it is unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_fingerprint_parse_lookup(
    const char* text, kestro_catalog_fingerprint** out_fingerprint, kestro_catalog_error* error);

/* Reads a compare fingerprint document, an XML document whose root element (of any name)
 * holds ALGORITHM with NAME and VERSION children and a SUBFINGERPRINTS element whose text is
 * a lookup fingerprint text:
 *   <TQVBZ><ALGORITHM><NAME>subfp32</NAME><VERSION>1</VERSION></ALGORITHM>
 *          <SUBFINGERPRINTS>3,2452131364,2452131380,2989002276</SUBFINGERPRINTS></TQVBZ>
 * Codes: E_ARGUMENT, E_FINGERPRINT (not well-formed XML, ALGORITHM/NAME, ALGORITHM/VERSION or
 * SUBFINGERPRINTS missing, or a malformed sub-fingerprint text), E_ALGORITHM (a name or
 * version other than KESTRO_CATALOG_ALGORITHM_NAME / _VERSION), E_LIMIT, E_NO_MEMORY.
 * Ownership and failure as for kestro_catalog_fingerprint_parse_lookup. */
KESTRO_CATALOG_API uint32_t kestro_catalog_fingerprint_parse_compare(
    const char* document, kestro_catalog_fingerprint** out_fingerprint, kestro_catalog_error* error);

/* Frees a fingerprint made by a parse function. Null does nothing. */
KESTRO_CATALOG_API void kestro_catalog_fingerprint_free(kestro_catalog_fingerprint* fingerprint);

/* Writes frames as a lookup fingerprint text ("N,v1,...,vN", no blanks) or as a compare
 * document (the form shown above, on one line). *out_text is the caller's, freed with
 * kestro_catalog_text_free. Codes: E_ARGUMENT (null pointers, frame_count 0), E_LIMIT,
 * E_NO_MEMORY; on failure *out_text is unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_fingerprint_format_lookup(const uint32_t* frames,
                                                                     uint32_t frame_count, char** out_text,
                                                                     kestro_catalog_error* error);
KESTRO_CATALOG_API uint32_t kestro_catalog_fingerprint_format_compare(const uint32_t* frames,
                                                                      uint32_t frame_count, char** out_text,
                                                                      kestro_catalog_error* error);
KESTRO_CATALOG_API void kestro_catalog_text_free(char* text);

/* ---- Lookup and compare ----------------------------------------------------------------- */

/* Called now and then during a lookup or compare (at least once per KESTRO_CATALOG_ABORT_STEP
 * units of work and never less often than once per candidate verified); a non-zero return
 * stops the call with KESTRO_CATALOG_E_ABORTED. It may be called from the calling thread
 * only and must not call the catalog. */
typedef int (*kestro_catalog_abort_fn)(void* data);
#define KESTRO_CATALOG_ABORT_STEP 4096u

/* Flags of a lookup (kestro_catalog_options.flags, kestro_catalog_set_lookup_flags).
 *
 * Without flags a lookup searches the index with the excerpt's exact keys and, when no match
 * stands, searches again as THOROUGH does, its matches then judged as if twice the alignments
 * had been searched (a second chance to meet chance). A lookup that matches costs one pass;
 * one that does not costs a THOROUGH lookup more, a bounded multiple of it.
 *
 * THOROUGH: for band-limited or heavily distorted sound. Besides each key of the excerpt the
 * index probes every key one bit away from it and those two of its least steady bits away,
 * and verifies many more candidates, drift included: a key then still votes with one of its
 * bits wrong, about seven times as often at 20% bit errors, for 45 to 100 times the time of a
 * default pass (a fortieth of an exhaustive lookup or less). No second search.
 *
 * FAST: the default pass alone, without the second search of a miss.
 *
 * EXHAUSTIVE: no index; every reference is aligned at every offset, and the best straight
 * alignment of each is verified for drift as the index verifies its candidates; matches are
 * decided by the same rule (score and confidence). The peer that measures what the index misses; it costs a
 * pass over every frame of the id source per lookup. Takes precedence over THOROUGH.
 *
 * BEST_CANDIDATE: a lookup that matches nothing returns the best candidate it verified (the
 * one that came closest to being accepted: a match the rule turned down, else the best score
 * below the threshold) as its only entry, with outcome
 * KESTRO_CATALOG_NO_MATCH, its score and alignment; count 0 when there was no candidate. For
 * explaining a miss; a lookup with a match returns its matches as without the flag. */
#define KESTRO_CATALOG_LOOKUP_THOROUGH 0x1u
#define KESTRO_CATALOG_LOOKUP_EXHAUSTIVE 0x2u
#define KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE 0x4u
#define KESTRO_CATALOG_LOOKUP_FAST 0x8u
#define KESTRO_CATALOG_LOOKUP_FLAGS                                                                          \
    (KESTRO_CATALOG_LOOKUP_THOROUGH | KESTRO_CATALOG_LOOKUP_EXHAUSTIVE |                                     \
     KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE | KESTRO_CATALOG_LOOKUP_FAST)

typedef struct kestro_catalog_options {
    uint32_t max_results;          /* most matches returned; 0 = KESTRO_CATALOG_DEFAULT_MAX_RESULTS,
                                      at most KESTRO_CATALOG_MAX_RESULTS */
    double min_score;              /* threshold in (0, 1]; 0 = KESTRO_CATALOG_DEFAULT_MIN_SCORE */
    kestro_catalog_abort_fn abort; /* may be null */
    void* abort_data;
    uint32_t flags; /* KESTRO_CATALOG_LOOKUP_* flags, added to the catalog's own (see
                       kestro_catalog_set_lookup_flags); compares do not use them */
} kestro_catalog_options;

/* Outcome of one match or candidate. */
#define KESTRO_CATALOG_MATCHED 0u /* score and confidence at or above their bounds */
/* compare: the candidate exists but does not match; lookup with BEST_CANDIDATE: the closest miss */
#define KESTRO_CATALOG_NO_MATCH 1u
#define KESTRO_CATALOG_UNKNOWN 2u /* compare: no reference with that identifier */

typedef struct kestro_catalog_match {
    uint32_t outcome;       /* KESTRO_CATALOG_MATCHED, _NO_MATCH or _UNKNOWN */
    const char* identifier; /* the reference's (compare: the candidate as given) */
    const char* id_source;
    double score;        /* as in the head of this file; 0 for UNKNOWN */
    double confidence;   /* estimated probability in [0, 1] that the alignment is not chance, given
                            its evidence, the excerpt's chance evidence and the alignments
                            searched (docs/fingerprints.md); a match
                            stands at KESTRO_CATALOG_MIN_CONFIDENCE or more; 0 for UNKNOWN */
    int32_t offset;      /* reference frame that the excerpt's first frame aligns with;
                            negative when the excerpt starts before the reference */
    uint32_t overlap;    /* frames of excerpt and reference compared */
    uint32_t bit_errors; /* differing bits over the overlap */
    double speed;        /* reference frames per excerpt frame of the alignment: 1.0 for a straight
                            one, 1.02 for an excerpt played 2% fast (excerpt frame i aligns with
                            reference frame offset + i x speed); a lookup estimates it when that
                            scores clearly better, up to 3% either way; 1.0 for compares */
    const kestro_catalog_metadata* metadata; /* the reference's metadata, in the order given */
    uint32_t metadata_count;
} kestro_catalog_match;

/* Outcome of a lookup or compare as a whole (kestro_catalog_results.outcome). */
#define KESTRO_CATALOG_RESULTS_ANSWERED 0u /* every alignment found was decided by the rule */
/* The excerpt cannot be told from chance, whatever it is compared with: fewer frames than
 * KESTRO_CATALOG_MIN_OVERLAP, every frame the same (silence), fewer bit changes from frame to
 * frame than one per two frames, or so little change that not even an exact copy would
 * reach KESTRO_CATALOG_MIN_CONFIDENCE among the references searched. No match is reported
 * (a compare's candidates are NO_MATCH); reason says which, with the figures. */
#define KESTRO_CATALOG_RESULTS_LOW_INFORMATION 1u

/* Matches of a lookup (best first: score descending, then id source and identifier
 * ascending) or the candidates of a compare (in the order given). Every text and array is
 * owned by the result set and lives until kestro_catalog_results_free, independent of the
 * catalog (it may be closed first). */
typedef struct kestro_catalog_results {
    uint32_t count;
    const kestro_catalog_match* matches;
    uint32_t outcome;   /* KESTRO_CATALOG_RESULTS_ANSWERED or _LOW_INFORMATION */
    const char* reason; /* "" when answered; otherwise why, e.g. "the excerpt is constant:
                           its 59 frames are all equal" */
} kestro_catalog_results;

/* Looks up the excerpt among the references of id_source: every reference that holds a
 * stretch matching the excerpt with a score at or above the threshold and a confidence of at
 * least KESTRO_CATALOG_MIN_CONFIDENCE (alignments searched: every frame of the id source),
 * at most max_results of them, best first; one match per reference (its best alignment). No
 * match gives a result set with count 0, not a failure (see KESTRO_CATALOG_LOOKUP_BEST_CANDIDATE);
 * a low-information excerpt gives count 0 with outcome KESTRO_CATALOG_RESULTS_LOW_INFORMATION and
 * its reason. options may be null (defaults). Codes: E_ARGUMENT (null pointers, empty id_source,
 * max_results above the limit, min_score outside [0, 1], an unknown flag),
 * E_ABORTED, E_NO_MEMORY. On success *out_results is the caller's; on failure unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_lookup(kestro_catalog* catalog, const char* id_source,
                                                  const kestro_catalog_fingerprint* excerpt,
                                                  const kestro_catalog_options* options,
                                                  kestro_catalog_results** out_results,
                                                  kestro_catalog_error* error);

/* Compares the fingerprint with each named candidate of id_source: the best alignment of
 * the two over every offset with an overlap of at least KESTRO_CATALOG_MIN_OVERLAP frames
 * (the whole candidate is searched, not only the index's candidates). The result set has one
 * entry per identifier given, in order: MATCHED with score and offset, NO_MATCH with the
 * best score found (offset and overlap of that alignment; both 0 when no alignment has the
 * minimum overlap), or UNKNOWN. The rule is the lookup's with the alignments searched being
 * those of the named candidates only, so a compare accepts lower scores than a lookup of a
 * large catalog; a low-information fingerprint makes every known candidate NO_MATCH and sets
 * the results' outcome and reason as for a lookup. max_results in options is not used.
 * Codes: E_ARGUMENT (null pointers, identifier_count 0, a null or empty identifier, empty
 * id_source), E_ABORTED, E_NO_MEMORY. Ownership as for kestro_catalog_lookup. */
KESTRO_CATALOG_API uint32_t kestro_catalog_compare(kestro_catalog* catalog, const char* id_source,
                                                   const kestro_catalog_fingerprint* fingerprint,
                                                   const char* const* identifiers, uint32_t identifier_count,
                                                   const kestro_catalog_options* options,
                                                   kestro_catalog_results** out_results,
                                                   kestro_catalog_error* error);

/* Sets lookup flags (KESTRO_CATALOG_LOOKUP_*) that every later lookup on the catalog uses
 * besides those of its options, for a caller that hands the catalog to code that makes the
 * lookups (the reference manager's lookup service). 0 clears them. Lookups already running
 * keep the flags they started with. Codes: E_ARGUMENT (null catalog, an unknown flag). */
KESTRO_CATALOG_API uint32_t kestro_catalog_set_lookup_flags(kestro_catalog* catalog, uint32_t flags,
                                                            kestro_catalog_error* error);

/* What the decision rule makes of an excerpt among the references of id_source before any
 * match is looked for: whether it carries enough information to be matched, and the
 * figures a lookup decides by. */
typedef struct kestro_catalog_assessment {
    uint32_t outcome;                         /* KESTRO_CATALOG_RESULTS_ANSWERED or _LOW_INFORMATION */
    char reason[KESTRO_CATALOG_MESSAGE_SIZE]; /* "" when answered, as kestro_catalog_results.reason */
    double chance_centre; /* mean evidence (the score with the steadiest bits weighted more) of the
                             excerpt at random alignments of the references */
    double chance_spread; /* its standard deviation (0 when low information from the frames alone) */
    double alignments;    /* alignments a lookup searches */
    double least_score;   /* least evidence with KESTRO_CATALOG_MIN_CONFIDENCE (for bit errors spread
                             evenly over the bits, the least score); above 1 when none has it */
} kestro_catalog_assessment;

/* Assesses the excerpt as kestro_catalog_lookup would, without looking for matches: the same
 * outcome and reason as a lookup of the excerpt gives. Codes: E_ARGUMENT (null pointers,
 * empty id_source), E_NO_MEMORY. On failure *out is unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_assess(kestro_catalog* catalog, const char* id_source,
                                                  const kestro_catalog_fingerprint* excerpt,
                                                  kestro_catalog_assessment* out,
                                                  kestro_catalog_error* error);

/* Frees a result set. Null does nothing. */
KESTRO_CATALOG_API void kestro_catalog_results_free(kestro_catalog_results* results);

/* ---- Segments of a long recording ------------------------------------------------------- */

/* Frames and seconds. The fingerprints this catalog is made for are Chromaprint's: its
 * frames of 4096 samples at 11,025 Hz follow each other every 4096 / 3 (1365.33) samples,
 * 0.12383 s (about 8.08 frames a second), and one sub-fingerprint is computed from 20 such
 * frames in a row, 2.72 s of audio from its frame's start. The catalog counts in frames;
 * these two constants turn frames into seconds. */
#define KESTRO_CATALOG_FRAME_SECONDS (4096.0 / 3.0 / 11025.0)
#define KESTRO_CATALOG_FRAME_SPAN_SECONDS ((4096.0 + 19.0 * 4096.0 / 3.0) / 11025.0)

/* Window and hop of kestro_catalog_lookup_segments when the caller gives none (0), in frames: a
 * window of 120 frames (14.9 s) is the excerpt length the index is tuned for, a hop of half
 * a window (7.4 s) makes every frame part of two lookups. A window finds a reference that
 * fills about 40% of it, so a piece of a reference shorter than about 0.4 windows (more when
 * the hop is longer than 0.6 windows) can go unnoticed. */
#define KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW 120u
#define KESTRO_CATALOG_SEGMENT_DEFAULT_HOP 60u
/* Most frames the alignment of one segment may move between two windows that follow each
 * other (a recording played a little faster or slower than its reference): a move of more
 * starts a new segment. */
#define KESTRO_CATALOG_SEGMENT_MAX_DRIFT 3u

typedef struct kestro_catalog_segment_options {
    uint32_t window; /* frames per lookup; 0 = KESTRO_CATALOG_SEGMENT_DEFAULT_WINDOW, else at least
                        KESTRO_CATALOG_MIN_OVERLAP, at most KESTRO_CATALOG_MAX_FRAMES */
    uint32_t hop;    /* frames from one window's start to the next; 0 = the default (or the window
                        when that is smaller), else 1 .. window */
    kestro_catalog_options lookup; /* each window's lookup: threshold, abort callback, and
                                      max_results, the matches of a window weighed against
                                      each other (0 = the default) */
} kestro_catalog_segment_options;

/* One stretch of the recording, frames [start, end). A MATCHED segment names the reference
 * that plays there and where: reference frame reference_start plays at recording frame
 * start, and reference_end is one past the reference frame at recording frame end - 1 (the
 * two lengths differ by the drift met on the way). An unmatched stretch has outcome
 * KESTRO_CATALOG_NO_MATCH, null texts and zero in the reference fields.
 *
 * The seconds say where the segment lies in the audio. A sub-fingerprint stands for
 * KESTRO_CATALOG_FRAME_SPAN_SECONDS of audio from its frame's start, so frames near a
 * boundary hold some of both sides. For a boundary before frame b (FRAME_SECONDS h, span s):
 * the recording starts at 0 s and ends with its last frame's audio, (n - 1) h + s; a segment
 * that begins with its reference's first frame begins where that frame's audio does, b h,
 * and one that ends with its reference's last frame ends where that frame's audio ends,
 * (b - 1) h + s; where the evidence turns, a reference begins at b h + s / 4 and ends at
 * b h + 7 s / 16 (the frames that agree with a reference start about a quarter of a span
 * before its audio and stop about 7/16 of a span before its end; measured on generated
 * sound, docs/segments.md), and one reference gives way to another halfway between the
 * two. Neighbouring segments share each boundary, so the seconds follow each other without
 * gaps or overlaps as the frames do. The reference's seconds are the same boundaries on the
 * reference's audio (0 to the end of its last frame's audio). */
typedef struct kestro_catalog_segment {
    uint32_t outcome;                  /* KESTRO_CATALOG_MATCHED or KESTRO_CATALOG_NO_MATCH */
    uint32_t start;                    /* first recording frame */
    uint32_t end;                      /* one past the last recording frame */
    double start_seconds, end_seconds; /* the same in the recording's audio */
    const char* identifier;
    const char* id_source;
    double score;             /* 1 - bit error rate over the segment's frames at their alignment */
    uint32_t reference_start; /* reference frame aligned with start */
    uint32_t reference_end;   /* one past the reference frame aligned with end - 1 */
    double reference_start_seconds, reference_end_seconds; /* the same in the reference's audio */
    uint32_t reference_frames;                             /* the reference's length */
    uint32_t bit_errors;                                   /* differing bits over the segment */
    uint32_t windows;                        /* windows whose lookup found this reference here */
    const kestro_catalog_metadata* metadata; /* the reference's metadata, in the order given */
    uint32_t metadata_count;
} kestro_catalog_segment;

/* The segments of a recording in order: they follow each other without gaps or overlaps
 * from frame 0 to frame_count, matched and unmatched alternating or matched ones meeting
 * where one reference follows another. Texts and arrays are owned by the set and live until
 * kestro_catalog_segments_free, independent of the catalog. */
typedef struct kestro_catalog_segments {
    uint32_t count;
    const kestro_catalog_segment* segments;
    uint32_t frame_count; /* of the recording */
    uint32_t window;      /* window and hop used */
    uint32_t hop;
    uint32_t lookups; /* windows looked up */
} kestro_catalog_segments;

/* Matches a long recording against the references of id_source window by window and says
 * which reference plays from which frame to which. Windows of options->window frames start
 * every options->hop frames (the last one ends at the recording's end; a recording no longer
 * than a window is one lookup). Each window is looked up as kestro_catalog_lookup does;
 * windows that follow each other and found the same reference at an alignment that moved by
 * at most KESTRO_CATALOG_SEGMENT_MAX_DRIFT frames make one candidate segment, a window
 * keeping the reference of the window before while it scores within a little of the
 * window's best. The boundaries are then set frame by frame along the best path over the
 * frames: a frame gains on a candidate where it differs from the reference frame there in
 * fewer bits than halfway between the candidate's best window and unrelated audio (and than
 * the threshold allows), every change of candidate costs, so that a boundary falls where the
 * evidence turns and a few chance frames make no segment of their own. A matched segment has at least
 * KESTRO_CATALOG_MIN_OVERLAP frames. A recording with no frames gives no segments.
 * Codes: E_ARGUMENT (null pointers, empty id_source, a window or hop outside its range,
 * max_results or min_score as for a lookup), E_ABORTED, E_NO_MEMORY. The catalog may change
 * meanwhile: each window sees it before or after each committed change. On success
 * *out_segments is the caller's, freed with kestro_catalog_segments_free; on failure it is
 * unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_lookup_segments(kestro_catalog* catalog, const char* id_source,
                                                           const kestro_catalog_fingerprint* recording,
                                                           const kestro_catalog_segment_options* options,
                                                           kestro_catalog_segments** out_segments,
                                                           kestro_catalog_error* error);

/* Frees a segment set. Null does nothing. */
KESTRO_CATALOG_API void kestro_catalog_segments_free(kestro_catalog_segments* segments);

/* ---- Enumeration ------------------------------------------------------------------------ */

/* Called by kestro_catalog_enumerate once per reference. The reference and every text and
 * array it points to live until the call returns: copy what is kept. Returns 0 to go on and
 * anything else to stop the enumeration. */
typedef int (*kestro_catalog_visit_fn)(void* data, const kestro_catalog_reference* reference);

/* Calls visit with every reference of the catalog, all id sources, as the catalog's store
 * holds it: identifier, id source, frames, and metadata in the order given. Every reference
 * is visited once, read from the store (the file or the servers) one at a time: the
 * references are never held together. Order: a SQLite catalog gives its references in the
 * order they were last added (a replaced reference comes where it was added again), so that
 * adding them elsewhere in the order visited keeps that order; a memory catalog gives them
 * by id source and identifier; a sharded catalog gives them shard by shard. The enumeration
 * sees the catalog as of one committed state: changes of this catalog wait until it ends
 * (lookups do not), and visit must not call this catalog (it may call another one: a copy
 * adds what it visits to another catalog). Codes: E_ARGUMENT (null catalog or visit),
 * E_STATE (inside a transaction), E_ABORTED (visit returned non-zero: what it was given so
 * far stands), E_CORRUPT (a stored reference that cannot be a catalog's, or a damaged one
 * whose content and stored checksum differ: it is not visited, the message names it, and
 * once it is removed the enumeration passes), E_IO (the store cannot be read), E_NO_MEMORY.
 * The catalog is never changed. */
KESTRO_CATALOG_API uint32_t kestro_catalog_enumerate(kestro_catalog* catalog, kestro_catalog_visit_fn visit,
                                                     void* data, kestro_catalog_error* error);

/* ---- Statistics and integrity ----------------------------------------------------------- */

typedef struct kestro_catalog_source_stats {
    const char* id_source;
    uint64_t references;
    uint64_t frames;
} kestro_catalog_source_stats;

typedef struct kestro_catalog_stats {
    uint64_t references; /* all id sources */
    uint64_t frames;     /* sub-fingerprints of all references */
    uint64_t file_size;  /* bytes of the database file and its write-ahead log; 0 in memory */
    uint32_t schema_version;
    uint32_t source_count;
    const kestro_catalog_source_stats* sources; /* by id source, ascending */
    uint32_t saved_indexes; /* id sources whose index the open took from the file's saved index
                               instead of building it (0 in memory and for a version-1 file) */
    uint32_t checksums;     /* 1 when the references carry checksums that verify checks (a
                               catalog file from schema version 2 on), else 0 */
} kestro_catalog_stats;

/* The catalog's counts as of the last committed change. *out_stats is the caller's, freed
 * with kestro_catalog_stats_free. Codes: E_ARGUMENT, E_NO_MEMORY; on failure unchanged. */
KESTRO_CATALOG_API uint32_t kestro_catalog_stats_get(kestro_catalog* catalog,
                                                     kestro_catalog_stats** out_stats,
                                                     kestro_catalog_error* error);
KESTRO_CATALOG_API void kestro_catalog_stats_free(kestro_catalog_stats* stats);

/* Checks the catalog: the database's own integrity check, every stored reference read back
 * and checked against its stored checksum, and every intact one compared with the index.
 * Returns 0 when all is well, KESTRO_CATALOG_E_CORRUPT otherwise: with damaged references
 * the message counts them and names the first few, else it names the first problem found;
 * E_ARGUMENT, E_STATE (inside a transaction), E_IO, E_NO_MEMORY. Changes nothing. A catalog
 * of schema version 1 holds no checksums: its references are read back and compared only.
 *
 * A damaged reference (its frames, metadata or names no longer give its checksum) is never
 * returned by a lookup or a compare (a compare reports it as KESTRO_CATALOG_UNKNOWN) and can
 * be removed. Each reference is checked the first time a lookup considers it, not at open. */
KESTRO_CATALOG_API uint32_t kestro_catalog_verify(kestro_catalog* catalog, kestro_catalog_error* error);

/* Merges the postings that the batches of every process appended on the catalog's servers
 * into one row per key, dropping those of references removed or replaced since, so that
 * lookups read fewer rows and the postings take less room (docs/scale.md). Concurrent imports
 * and lookups go on meanwhile; what batches commit during a compaction waits for the next.
 * A catalog that is not on a server has nothing to compact: 0. kestro_catalog_close of a
 * catalog whose batches left runs of at least a quarter of the compacted postings compacts
 * by itself (unless another process compacts already), so that an import's close does. Returns 0, E_ARGUMENT,
 * E_STATE (read-only, or inside a transaction), E_IO (naming the server), E_NO_MEMORY. */
KESTRO_CATALOG_API uint32_t kestro_catalog_compact(kestro_catalog* catalog, kestro_catalog_error* error);

/* Called by kestro_catalog_verify_each for every damaged reference, in the file's order:
 * its id source and identifier (as stored, so themselves possibly damaged), valid during the
 * call only. */
typedef void (*kestro_catalog_damage_fn)(void* data, const char* id_source, const char* identifier);

/* kestro_catalog_verify, calling on_damaged (may be null) for every damaged reference before
 * it returns: all of them, where the message names a few. Codes as for kestro_catalog_verify. */
KESTRO_CATALOG_API uint32_t kestro_catalog_verify_each(kestro_catalog* catalog,
                                                       kestro_catalog_damage_fn on_damaged, void* data,
                                                       kestro_catalog_error* error);

/* ---- Opening under the caller's control ------------------------------------------------- */

/* How kestro_catalog_open_with opens. A zeroed record is a plain writable open. */
typedef struct kestro_catalog_open_options {
    uint32_t flags;                /* KESTRO_CATALOG_OPEN_* */
    kestro_catalog_abort_fn abort; /* may be null; polled while the file is opened, checked and
                                      loaded (also while it waits for another writer's lock) and
                                      never after the call returns */
    void* abort_data;
} kestro_catalog_open_options;

/* Opens the catalog file at path as kestro_catalog_open does, with the flags of options (null:
 * no flags). A non-zero return of the abort callback stops the open with
 * KESTRO_CATALOG_E_ABORTED, nothing left open. The callback is called from the calling
 * thread only and must not call the catalog. Codes and ownership as for kestro_catalog_open,
 * and E_ABORTED. */
KESTRO_CATALOG_API uint32_t kestro_catalog_open_with(const char* path,
                                                     const kestro_catalog_open_options* options,
                                                     kestro_catalog** out_catalog,
                                                     kestro_catalog_error* error);

/* ---- Catalog names ---------------------------------------------------------------------- */

/* What a catalog name given to kestro_catalog_open names, and how messages must show it.
 * A name is a PostgreSQL server's address when it starts with postgresql:// or postgres://,
 * or with a libpq connection keyword and '=' (service=NAME, host=/run/pg dbname=catalog);
 * every other name is a file path: an SQLite catalog file, or the description file of a
 * catalog spread over several servers (a text file that starts with kestro-catalog-shards and
 * whose name ends in .shards, see docs/scale.md; such a file under any other name is refused
 * with E_CORRUPT, so that a file received as a catalog never connects to servers). *out_server (may be null)
 * receives 1 when the catalog is on servers (an address or a description file) and 0 for a catalog file.
 * *out_shown (may be null) receives the name as every message of the catalog shows it: an address without its
 * password (a URI keeps its form, keyword=value pairs are listed as libpq reads them, an address libpq cannot
 * parse becomes a placeholder), a path unchanged; free it with kestro_catalog_text_free. Codes: E_ARGUMENT
 * (name null), E_NO_MEMORY; on failure nothing is written. */
KESTRO_CATALOG_API uint32_t kestro_catalog_name_describe(const char* name, uint8_t* out_server,
                                                         char** out_shown, kestro_catalog_error* error);

#ifdef __cplusplus
}
#endif

#endif /* KESTRO_CATALOG_H */
