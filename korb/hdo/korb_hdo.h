/*
 * korb_hdo.h - hierarchical data objects (error package 0x11): reference-counted trees of
 * named nodes carrying named values and attribute maps, read from XML and queried with
 * the kpath path language.
 *
 * A node holds child nodes under names, named values and a string map of attributes. A
 * node does not store its own name: it is the key under which its parent holds it. The
 * whole tree is reference counted as one unit: all nodes of a tree of two or more nodes
 * share one atomic tree counter, the sum of the references held on its nodes, so a
 * reference on any node keeps the whole tree alive, and the tree is destroyed from its
 * topmost node when that sum reaches 0. Values are reference-counted records of their
 * own and may be shared by several nodes (copies share them). Names of children and
 * values match without regard to ASCII letter case; several entries may share a name.
 * Every record comes from the manager's allocator. Texts handed out by get operations and
 * path queries are borrowed from the tree. The module is initialized and shut down
 * through its init counter; node creation and the XML reader refuse with 0x90110007 while
 * it is not initialized. Failures are written as failure records under the source name
 * of the unit that returns them (korb_hdo_node, korb_hdo_value, korb_hdo_copy,
 * korb_hdo_xml, korb_hdo_kpath, korb_hdo_api); statuses are not logged. Codes of the
 * containers (package 0x0D), of the XML parser (0x0C) and of locks (0x02) are passed on
 * unchanged; callers treat every status whose code number is 3 as "not found".
 */
#ifndef KORB_HDO_H
#define KORB_HDO_H

#include <stdint.h>

#include "containers/korb_hashtable.h"
#include "containers/korb_stringmap.h"
#include "core/korb_error.h"
#include "core/korb_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct korb_stream;

/* ---- Codes ------------------------------------------------------------------------------ */

#define KORB_HDO_INVALID_ARGUMENT                                                                            \
    KORB_FAILURE(KORB_PACKAGE_HDO, KORB_NUMBER_INVALID_ARGUMENT)                         /* 0x90110001 */
#define KORB_HDO_OUT_OF_MEMORY KORB_FAILURE(KORB_PACKAGE_HDO, KORB_NUMBER_OUT_OF_MEMORY) /* 0x90110002 */
/* A status: no parent, no table or map, no entry at an ordinal, no match of a path. */
#define KORB_HDO_NOT_FOUND KORB_STATUS(KORB_PACKAGE_HDO, KORB_NUMBER_NOT_FOUND) /* 0x10110003 */
/* A failure: unlink cannot find a node among its parent's visible children; an index
 * step of a path is 0 or not a number. */
#define KORB_HDO_NOT_FOUND_FAILURE KORB_FAILURE(KORB_PACKAGE_HDO, KORB_NUMBER_NOT_FOUND) /* 0x90110003 */
#define KORB_HDO_READONLY KORB_FAILURE(KORB_PACKAGE_HDO, 0x0005u)                        /* 0x90110005 */
#define KORB_HDO_NOT_INITIALIZED                                                                             \
    KORB_FAILURE(KORB_PACKAGE_HDO, KORB_NUMBER_NOT_INITIALIZED)     /* 0x90110007                            \
                                                                     */
#define KORB_HDO_BAD_HANDLE KORB_FAILURE(KORB_PACKAGE_HDO, 0x0321u) /* 0x90110321 */
/* A children-table entry whose size is not the node record's size, or a values-table
 * entry whose size is not the value record's size or which lacks the value magic. */
#define KORB_HDO_BAD_ENTRY KORB_FAILURE(KORB_PACKAGE_HDO, 0x0360u)    /* 0x90110360 */
#define KORB_HDO_INVALID_PATH KORB_FAILURE(KORB_PACKAGE_HDO, 0x0366u) /* 0x90110366 */
/* A status: a value of that name exists and KORB_HDO_FLAG_UNIQUE is in force. */
#define KORB_HDO_VALUE_EXISTS KORB_STATUS(KORB_PACKAGE_HDO, 0x0527u) /* 0x10110527 */

#define KORB_HDO_NODE_MAGIC 0xA12BCDEFu
#define KORB_HDO_VALUE_MAGIC 0xABC12DEFu

/* ---- Flags given when children and values are attached ---------------------------------- */

/* Left out of total counts, of ordinal enumeration and of copies; reachable by name. */
#define KORB_HDO_FLAG_HIDDEN 0x10u
/* Adding under a name first takes away that name's first child, or replaces that name's
 * first value (for values also when set on the node). */
#define KORB_HDO_FLAG_REPLACE 0x20u
/* On a node: the node refuses values with 0x90110005; children are not affected. */
#define KORB_HDO_FLAG_READONLY 0x40u
/* Values, on the node or in the call: a value is refused with 0x10110527 when its name
 * exists. Children are not affected. */
#define KORB_HDO_FLAG_UNIQUE 0x80u

/* ---- Records ------------------------------------------------------------------------------
 * Declared so that their layout can be pinned and read by tests; written only by the
 * functions below. */

/* The recursive lock of a node, held inside the node record. It works as the core
 * library's recursive lock (a contention count of holds plus waiters, the owner and the
 * recursion depth; an uncontended acquire and release are one locked instruction each),
 * but its semaphore is made only when a thread first has to wait for it: a tree read and
 * used on one thread never creates a kernel object. */
typedef struct korb_hdo_lock {
    int32_t contention; /* holds plus waiters, changed only atomically */
    uint32_t owner;     /* thread id of the holder, 0 when free */
    uint32_t depth;     /* recursion depth of the holder */
    void* semaphore;    /* initial count 0, maximum 1; null until the first wait */
} korb_hdo_lock;

/* A node keeps up to this many values in its own record, in the order a values table would
 * enumerate them; the values table is made when one more arrives, and takes them over.
 * Most elements of a document carry one or two texts, so they never make a table. */
#define KORB_HDO_FEW_VALUES 4u

/* A node's first child is kept in its record, with its name when the name is shorter than
 * this; the children table is made for a second child or a longer name, and takes it over. */
#define KORB_HDO_SHORT_KEY 23u

struct korb_hdo_value;
struct korb_hdo_chunk; /* a block of the allocator that records of a read tree share */

typedef struct korb_hdo_node {
    uint32_t magic;               /* KORB_HDO_NODE_MAGIC; compared only by the API entries */
    korb_hdo_lock lock;           /* guards refcount, parent, tree_counter and children */
    int32_t refcount;             /* references held on this node */
    int32_t* tree_counter;        /* shared by the tree; null while the node was always lone */
    korb_stringmap* attributes;   /* or null; the node holds the only reference */
    korb_hashtable* values;       /* created when few_values is full and one more value comes */
    korb_hashtable* children;     /* created when only_child cannot hold the children */
    uint32_t flags;               /* given when the node was attached under its parent */
    int32_t hidden_value_count;   /* values carrying KORB_HDO_FLAG_HIDDEN */
    int32_t hidden_child_count;   /* children carrying KORB_HDO_FLAG_HIDDEN */
    struct korb_hdo_node* parent; /* the node whose children hold this one */
    int32_t counter_cell;         /* the tree counter while this node is the topmost of a tree */
    uint32_t few_value_count;     /* values held in few_values (only while values is null) */
    struct korb_hdo_value* few_values[KORB_HDO_FEW_VALUES]; /* the first values, in flat order */
    struct korb_hdo_node* only_child;        /* the one child while children is null, or null */
    uint8_t had_children;                    /* a child was ever added (the children list exists) */
    char only_child_key[KORB_HDO_SHORT_KEY]; /* only_child's key */
    struct korb_hdo_chunk* chunk;            /* the chunk the record was carved from, or null */
    struct korb_hdo_chunk* attributes_chunk; /* the chunk attributes was carved from, or null */
} korb_hdo_node;

/* Kinds of value data. */
#define KORB_HDO_VALUE_NONE 0
#define KORB_HDO_VALUE_TEXT 1     /* an owned zero-terminated text; size = length + 1 */
#define KORB_HDO_VALUE_BYTES 3    /* owned bytes */
#define KORB_HDO_VALUE_EXTERNAL 4 /* the caller's bytes, given back through release_callback */

/* Gives external value data back: the data pointer and its size. */
typedef void (*korb_hdo_value_release_fn)(void* data, uint32_t size);

typedef struct korb_hdo_value {
    uint32_t magic;                             /* KORB_HDO_VALUE_MAGIC */
    int32_t refcount;                           /* 1 at creation; each attachment holds one; atomic */
    korb_stringmap* attributes;                 /* or null; deleted with the record */
    int32_t type;                               /* KORB_HDO_VALUE_* */
    const char* name;                           /* copied into the record's block after the fields */
    uint32_t size;                              /* bytes of data (a text's terminator included) */
    void* data;                                 /* or null; a text made by add text follows the name */
    uint32_t flags;                             /* written by the attach that added the value */
    korb_hdo_value_release_fn release_callback; /* external data only; may be null */
    struct korb_hdo_chunk* chunk;               /* the chunk the record was carved from, or null */
    struct korb_hdo_chunk* attributes_chunk;    /* the chunk attributes was carved from, or null */
} korb_hdo_value;

/* ---- Module ------------------------------------------------------------------------------ */

/* Counted initialize: runtime, korb_string, korb_thread, korb_datatypes, korb_xml. 0, or
 * 10 on failure (the failing code is logged with source korb_hdo). */
uint32_t korb_hdo_initialize(void);
/* Counted shutdown: releases runtime, korb_string, korb_thread, korb_datatypes and
 * korb_xml, in that order. 0, or 7 when not initialized. */
uint32_t korb_hdo_shutdown(void);
/* The init count, read without the lock: non-zero while initialized. */
uint32_t korb_hdo_is_initialized(void);

/* ---- Data-object API: the entries the match module uses ------------------------------------ */

/* Reads a zero-terminated XML text into a new tree (korb_hdo_xml_read without stream, hook
 * or user data). 0x90110007 while the module is not initialized; 0x90110001 for a null
 * text or out_node; otherwise the reader's result. On success the caller owns one
 * reference on *out_node (give it back with korb_hdo_api_release) and, when
 * out_root_name is given, the document element's name (free with korb_string_free). On
 * failure nothing is written and nothing stays allocated. */
uint32_t korb_hdo_api_create_from_xml(const char* text, korb_hdo_node** out_node, char** out_root_name);

/* Evaluates a kpath path from a node (korb_hdo_kpath_query under the node's lock) and
 * writes the text of match number ordinal + 1. 0x90110001 for a null node, path or out;
 * 0x90110321 when the node does not carry the node magic (the path is not evaluated);
 * otherwise the query's result (0x10110003 and other statuses with code number 3 when
 * nothing matches). The text is written only on success and is borrowed from the tree:
 * copy it before the tree is released. */
uint32_t korb_hdo_api_value_get(korb_hdo_node* node, const char* path, korb_hdo_node* variables,
                                uint32_t ordinal, const char** out_text);

/* Gives back a reference taken by korb_hdo_api_create_from_xml (korb_hdo_node_release).
 * Null gives 0; a pointer without the node magic gives 0x90110321. */
uint32_t korb_hdo_api_release(korb_hdo_node* node);

/* ---- Nodes --------------------------------------------------------------------------------
 * Addref, release, parent get, child add, child get, child remove and detach take the
 * node's lock (child add: the parent's, then the child's; attaching and detaching a
 * subtree also lock every node of it, top-down, while the counts move). Child count,
 * child at and attribute get take no lock: trees that several threads change must be
 * serialized by their users; references may be taken and given back on any thread. A
 * lock that cannot be taken (its semaphore cannot be made when a thread first has to wait,
 * or the wait fails) is reported with the lock's code and nothing changes. */

/* A new lone node: refcount 1, no parent, no counter, no tables, flags 0. 0x90110007
 * while the module is not initialized; 0x90110001 for a null out; 0x90110002 when the
 * record cannot be allocated. The node's lock lives in the record and makes its semaphore
 * only when a thread first has to wait for it. */
uint32_t korb_hdo_node_create(korb_hdo_node** out_node);

/* Takes one more reference on a node (and on its tree). Null gives 0. */
uint32_t korb_hdo_node_addref(korb_hdo_node* node);

/* Gives back one reference. When none is left on any node of its tree, the whole tree is
 * destroyed from its topmost node: attribute maps, values (their references), children
 * and the counter. Null gives 0. */
uint32_t korb_hdo_node_release(korb_hdo_node* node);

/* The node's parent (borrowed) through the optional out. 0x10110003 for a root;
 * 0x90110001 for a null node. */
uint32_t korb_hdo_node_parent_get(korb_hdo_node* node, korb_hdo_node** out_parent);

/* Attaches a child under a name with flags, which the child keeps as its flags (and
 * which then govern values attached to it). With KORB_HDO_FLAG_REPLACE the name's first
 * child is taken away first (destroyed unless referenced elsewhere). A child that already
 * has a parent is not moved: a deep copy of it is attached instead, and the node stays
 * where it is. The caller's reference on the child is not consumed: the child's
 * references then count towards the parent's tree. 0x90110001 for a null parent, name or
 * child, a node added under itself, or a tree's topmost node added under one of its own
 * descendants; codes of the copy, the children table and the locks otherwise. A tree's
 * counter lives in the record of its topmost node. On failure the parent is left as it was
 * (except that a child taken away by KORB_HDO_FLAG_REPLACE stays away). */
uint32_t korb_hdo_node_child_add(korb_hdo_node* parent, const char* name, korb_hdo_node* child,
                                 uint32_t flags);

/* The index-th child (from 0) under a name, hidden ones included, borrowed. 0x90110001
 * for a null node, name or out; 0x10110003 when the node has no children table;
 * 0x100D0003 when there is no such child; 0x90110360 for a damaged entry. */
uint32_t korb_hdo_node_child_get(korb_hdo_node* node, const char* name, uint32_t index,
                                 korb_hdo_node** out_child);

/* Sets *out_count to the number of visible children (null or empty name) or of children
 * under a name (hidden ones included); 0 without children table. 0x90110001 for a null
 * node or out (the count is untouched). */
uint32_t korb_hdo_node_child_count(korb_hdo_node* node, const char* name, uint32_t* out_count);

/* The visible child at an ordinal (from 0) in flat order (names in the order each was
 * first added, within a name in the order added), with its name (the table's key); both
 * outputs optional and borrowed. 0x10110003 without children table or past the end;
 * 0x90110360 for a damaged entry; 0x90110001 for a null node. */
uint32_t korb_hdo_node_child_at(korb_hdo_node* node, uint32_t ordinal, const char** out_name,
                                korb_hdo_node** out_child);

/* Takes the index-th child under a name out of the node. The child's subtree becomes a
 * tree of its own whose counter holds the references on its nodes. With out_child the
 * caller receives one reference on it; without, that reference is given back, which
 * destroys the subtree unless a reference is held on one of its nodes. When no reference
 * is left on the node's own tree afterwards, that tree is destroyed. 0x90110001 for a null
 * node or name; 0x10110003 without children table; 0x100D0003 when there is no such
 * child; 0x90110360 for a damaged entry. */
uint32_t korb_hdo_node_child_remove(korb_hdo_node* node, const char* name, uint32_t index,
                                    korb_hdo_node** out_child);

/* The internal step of removal: makes a node that was already taken out of its parent's
 * children table a root with a counter of its own, moving its subtree's references there
 * from the old tree (the counter is the node's own cell: nothing is allocated). A node
 * without parent is left as it is (0). 0x90110001 for null; the lock's code when a lock of
 * the subtree cannot be taken (nothing changes). */
uint32_t korb_hdo_node_detach(korb_hdo_node* node);

/* Takes a node out of its own parent (child remove without out): its subtree becomes a tree
 * of its own, destroyed unless a reference is held on one of its nodes. A root gives 0 and
 * nothing changes. 0x90110003 when the node is not among its parent's visible children (a
 * hidden child cannot be unlinked). */
uint32_t korb_hdo_node_unlink(korb_hdo_node* node);

/* The node's attribute of a name (borrowed). 0x90110001 for a null node, name or out;
 * 0x10110003 without attributes map; 0x100D0003 when the map lacks the name. */
uint32_t korb_hdo_node_attribute_get(korb_hdo_node* node, const char* name, const char** out_text);

/* ---- Values -------------------------------------------------------------------------------
 * A node's values are stored by reference under their own names, first in the node's own
 * record and, past KORB_HDO_FEW_VALUES of them, in a hash table made then; several values
 * may share a name, and enumeration lists names in the order each was first added and,
 * within a name, values in the order added. Values are never detached one
 * by one: they leave a node when replaced under KORB_HDO_FLAG_REPLACE or when the node is
 * destroyed. Only the refcount is shared between threads (changed atomically); the value
 * operations on nodes take no lock. */

/* A new unattached value of kind KORB_HDO_VALUE_NONE with refcount 1 and a copy of the name
 * in its own block (null gives the empty name). 0x90110001 for a null out; 0x90110002. */
uint32_t korb_hdo_value_create(const char* name, korb_hdo_value** out_value);

/* Creates a text value holding a copy of text (a null text: size 0, no data; the empty
 * text: size 1) and attaches it with flags. The optional out is borrowed (the node holds
 * the reference). 0x90110001 for a null node; 0x90110002; any non-zero code of the attach
 * (0x90110005, the status 0x10110527, ...): the value is then released and nothing stays
 * attached. */
uint32_t korb_hdo_value_add_text(korb_hdo_node* node, const char* name, const char* text, uint32_t flags,
                                 korb_hdo_value** out_value);

/* Inserts a value under its own name; on success the node's table holds the reference the
 * caller gave. Flags are combined with the node's: UNIQUE refuses an existing name with
 * the status 0x10110527 (the caller keeps its reference); else REPLACE puts the value in
 * place of the name's first value (released), adding when the name has none. A value
 * added (not replacing) takes the call's flags as its flags; HIDDEN ones are counted in
 * hidden_value_count. 0x90110001 for a null node or value; 0x90110005 for a READONLY
 * node; table codes otherwise. */
uint32_t korb_hdo_value_attach(korb_hdo_node* node, korb_hdo_value* value, uint32_t flags);

/* References of a value; release frees data, attributes and record at 0. Null gives 0. */
uint32_t korb_hdo_value_addref(korb_hdo_value* value);
uint32_t korb_hdo_value_release(korb_hdo_value* value);

/* Drops the value's data as its kind requires (text and bytes freed, external data given
 * to release_callback when set) and makes it KORB_HDO_VALUE_NONE. 0x90110001 for null. */
uint32_t korb_hdo_value_clear(korb_hdo_value* value);

/* Sets *out_count to the number of visible values (null or empty name) or of values under
 * a name (hidden ones included); 0 for a null node or a node without values.
 * 0x90110001 for a null out. */
uint32_t korb_hdo_value_count(korb_hdo_node* node, const char* name, uint32_t* out_count);

/* The visible value at an ordinal (from 0) in flat order, borrowed; out optional.
 * 0x90110001 for a null node; 0x10110003 without values or past the end; 0x90110360 for
 * a damaged entry. */
uint32_t korb_hdo_value_at(korb_hdo_node* node, uint32_t ordinal, korb_hdo_value** out_value);

/* The index-th value under a name, or for a null or empty name the value at flat position
 * index (hidden ones included); borrowed. 0x90110001 for a null node or out; 0x10110003
 * without values; 0x100D0003 (name) or 0x100D0361 (position) when absent; 0x90110360 for
 * a damaged entry. */
uint32_t korb_hdo_value_get(korb_hdo_node* node, const char* name, uint32_t index,
                            korb_hdo_value** out_value);

/* The value's attribute of a name (borrowed). 0x90110001 for a null value, name or out;
 * 0x10110003 without attributes map; 0x100D0003 when the map lacks the name. */
uint32_t korb_hdo_value_attribute_get(korb_hdo_value* value, const char* name, const char** out_text);

/* ---- Copy -----------------------------------------------------------------------------------
 * A copy is a new tree of new node records sharing the source's visible values (one more
 * reference each, in the source's flat order); hidden values and children are left out.
 * A deep copy also copies the attributes map and, recursively, the visible children under
 * their names with flags 0. The copy is a root with flags 0; holding or releasing it never
 * affects the source. */

/* A new node holding a copy of source; the caller owns one reference. 0x90110001 for a
 * null source or out; the first failing step's code otherwise, with the partial copy
 * released (either a complete copy or none). */
uint32_t korb_hdo_node_copy(korb_hdo_node* source, korb_hdo_node** out_copy, uint8_t deep);

/* Copies source's content into target, a node just made by korb_hdo_node_create that no
 * other thread can reach. Stops at the first failure, leaving what was copied so far.
 * 0x90110001 for a null source or target. */
uint32_t korb_hdo_node_copy_into(korb_hdo_node* source, korb_hdo_node* target, uint8_t deep);

/* ---- XML reader ------------------------------------------------------------------------------
 * The document element becomes the root node (its attributes the root's); an element whose
 * first content is a child element, or which has no content, becomes a child node of the
 * enclosing element's node; an element holding text becomes a text value of the enclosing
 * element's node, named after the element, with the element's attributes. Texts and
 * attribute values are decoded (entities and character references); a text whose trailing
 * spaces follow a line feed or carriage return is cut at that character. Nesting is
 * bounded by the parser (KORB_XML_MAX_DEPTH); the reader itself keeps no stack. The
 * reader carves its nodes and values from shared blocks of the allocator (chunks of up to
 * 32 KB), each freed with the last record in it; every record keeps its own lifetime and
 * reference count. */

/* Called at each element start other than the document element's (node null), and at the
 * end of each element that became a node or is the document element (with that node).
 * *in_out_name points to the reader's copy of the element name; the hook may leave it,
 * point it to another zero-terminated text (rename), or set it to null (at a start: skip
 * the element's attributes and text; at an end: take the node out of the tree). */
typedef void (*korb_hdo_xml_element_hook)(void* user, const char* element_name, korb_hdo_node* node,
                                          const char** in_out_name);

/* Reads an XML document from a stream when one is given, otherwise from a zero-terminated
 * text. 0x90110007 while the module is not initialized; 0x90110001 for a null out_root or
 * when both stream and text are null; parser codes (package 0x0C) for malformed input or
 * an empty text; codes of nodes, values and maps when building fails (0x90110002 when a
 * buffer or the root name cannot be had). On success the caller owns one reference on
 * *out_root and, when out_root_name is given, the document element's name (free with
 * korb_string_free). On failure the partial tree is released and nothing is written. */
uint32_t korb_hdo_xml_read(struct korb_stream* stream, const char* text, korb_hdo_xml_element_hook hook,
                           void* user, korb_hdo_node** out_root, char** out_root_name);

/* ---- Path queries (kpath) -------------------------------------------------------------------
 * A path is a sequence of steps separated by slashes: NAME (children first, then values),
 * $NAME (values), @NAME (attribute), %NAME (text value of the variables node), [L=R]
 * (predicate), (N) (index, from 1, after a name or value step), !EXPR (negation), 'text' or
 * "text" (quoted literal), a number (numeric literal); predicates joined by | or & form a
 * boolean step. A leading slash restarts at the query's start node. Names match without
 * ASCII case. Evaluation never changes the tree. */

/* Sub-evaluations (one per step and per sub-path) one query may nest. Evaluation recurses
 * once per level on the machine stack, so a path of more nested steps than this is refused
 * with 0x90110366 instead of exhausting the stack; real paths have a handful. */
#define KORB_HDO_KPATH_MAX_DEPTH 256u

/* The state of one evaluation, zeroed before use. */
typedef struct korb_hdo_kpath_state {
    korb_hdo_node* root;          /* the query's start node: where a leading slash leads */
    korb_hdo_node* variables;     /* node whose text values % steps read, or null */
    uint32_t wanted;              /* which match is asked for, from 1 */
    uint32_t match_count;         /* matches recorded so far */
    uint8_t found;                /* a last name or value step ran, or an attribute or variable recorded */
    const char* result_text;      /* text of the latest match that had one */
    char* owned_text;             /* a literal's text, freed when the state's evaluation ends */
    int32_t index;                /* the number made by the latest index step */
    korb_hdo_node* result_node;   /* node of the latest match */
    korb_hdo_value* result_value; /* value of the latest match */
    uint32_t depth;               /* nested evaluations, bounded by KORB_HDO_KPATH_MAX_DEPTH */
} korb_hdo_kpath_state;

/* Evaluates path from node and writes the text of match number ordinal + 1 (matches
 * counted in evaluation order), borrowed from the tree. Takes the node's lock for the
 * whole evaluation. 0x90110001 for a null node, path or out; 0x10110003 when there is no
 * such match, when the match has no text but is a node, or when the result would be a
 * literal of the path itself (which the tree does not hold); the lookup statuses 0x100D0003
 * and 0x100D0361 for missing entries; 0x90110366 for an invalid path; 0x90110003 for an
 * index of 0 or not a number; 0x90110002. When the match is a value without text, 0 is
 * returned with *out_text null. *out_text is written only when 0 is returned. */
uint32_t korb_hdo_kpath_query(korb_hdo_node* node, const char* path, korb_hdo_node* variables,
                              uint32_t ordinal, const char** out_text);

/* Evaluates a path from a context, exactly one of node and value, into a state (see
 * korb_hdo_kpath_state). 0x90110366 for both or neither context, an empty path or a null
 * state; the codes of korb_hdo_kpath_query otherwise. */
uint32_t korb_hdo_kpath_eval(korb_hdo_node* node, korb_hdo_value* value, const char* path,
                             korb_hdo_kpath_state* state);

/* Splits off the first step of a path (leading slashes skipped). The step is copied into
 * buffer when its length + 1 is below buffer_size, otherwise into a new block that the
 * caller frees with korb_memory_free (0x90110002 when it cannot be had); an empty step
 * writes null. *out_rest points into path after the step, one closing bracket or
 * parenthesis found there and any slashes; *out_boolean tells a boolean step (| or & at
 * depth 0, or bracketed predicates joined by them). All outputs optional. 0x90110366 for
 * a null path, or when a predicate joined by | or & is not followed by an opening
 * bracket. */
uint32_t korb_hdo_kpath_next_step(const char* path, char* buffer, uint32_t buffer_size, char** out_step,
                                  const char** out_rest, uint8_t* out_boolean);

#ifdef __cplusplus
}
#endif

#endif /* KORB_HDO_H */
