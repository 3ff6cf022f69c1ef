/*
 * kestro_tonvale_match_kdo.h - the provider behind the module's response data objects.
 *
 * A response joins the response objects of one or more lookups (its parts) into one data
 * object of context "kestro_ctx_matchinfo": its children under "kestro_ctx_matchinfo!" are
 * the children of every part, numbered one after another, and it carries the three range
 * values. The record below is handed to the manager's data-object service by kdo_create
 * with response_provider_table; from then on the service owns it and gives it back
 * through the table's release slot, which releases the parts.
 */
#ifndef KESTRO_TONVALE_MATCH_KDO_H
#define KESTRO_TONVALE_MATCH_KDO_H

#include <stdint.h>

#include "kestro_manager_contract.h"

namespace tvam {

constexpr const char* matchinfo_context = KESTRO_CTX_MATCHINFO;
constexpr const char* matchinfo_child_key = KESTRO_CTX_MATCHINFO_CHILDREN;
constexpr const char* range_start_key = KESTRO_VAL_RANGESTART;
constexpr const char* range_end_key = KESTRO_VAL_RANGEEND;
constexpr const char* range_count_key = KESTRO_VAL_RANGECOUNT;

// One allocation; the context name follows the fixed fields inside it. The three arrays of
// part_count entries are one second allocation, which match_ends points at. match_total and
// the match_counts entries may be rewritten by a recount while another thread reads
// them, so they are accessed atomically, as are the part index and its flag.
struct response_record {
    uint32_t part_count;
    uint32_t match_total;   // sum of match_counts; 0 until computed
    uint32_t* match_counts; // part_count entries (null when part_count is 0)
    void** parts;           // part_count owned data objects (null when part_count is 0)
    char* range_start;
    char* range_end;
    char* range_count;
    // The part index of child requests: entry j holds the children of parts 0 to j, so the
    // part of an ordinal is found by a binary search. Made from match_counts on the first
    // child request (or by a recount) once parts_indexed is 0; part_count entries.
    uint64_t* match_ends;
    uint32_t parts_indexed;
    char context_name[1]; // the record is allocated with room for the whole name
};

// Makes a record for the context `name` with `part_count` zeroed parts, counts and index.
// 0x90810001 for an empty name or a null out pointer; 0x90A20002 when memory runs out
// (nothing is left allocated). The record is freed by response_release (directly, or by
// the data-object service once the record was given to kdo_create).
uint32_t response_record_create(const char* name, uint32_t part_count, response_record** out_record);

// Releases every part held, the range texts, the arrays and the record; null does
// nothing. Returns 0. The table's release slot.
uint32_t response_release(void* record);

// The handler table given to kdo_create with every response record.
extern const kestro_kdo_handler_table response_provider_table;

} // namespace tvam

#endif /* KESTRO_TONVALE_MATCH_KDO_H */
