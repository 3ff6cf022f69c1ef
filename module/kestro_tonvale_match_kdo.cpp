/*
 * kestro_tonvale_match_kdo.cpp - the provider of the module's response data objects.
 *
 * The data-object service calls these handlers with the response record given to
 * kdo_create. Ordinal k of the response is ordinal k - b of the first part whose children
 * reach k, b being the children of the parts before it; that part is found by a binary
 * search over the running totals of the per-part counts, made once per response, so that
 * reading every child costs O(children x log parts). The per-part counts are taken when
 * the response is built and taken again on a child count while the total is still 0.
 * Values are the three range texts. Keys and context names are compared byte for byte.
 * Failures are logged under this unit's name; codes of the data-object service pass
 * through unchanged.
 */
#include "kestro_tonvale_match_kdo.h"

#include <cstddef>

#include "core/korb_memory.h"
#include "kestro_tonvale_match_internal.h"
#include "text/korb_string.h"

namespace tvam {

namespace {

constexpr const char* log_source = "kestro_tonvale_match_kdo";

constexpr uint32_t provider_invalid_argument = KESTRO_TVAM_PROVIDER_INVALID_ARGUMENT;
constexpr uint32_t provider_unrecognized = KESTRO_TVAM_PROVIDER_UNRECOGNIZED;
constexpr uint32_t provider_not_found = KESTRO_TVAM_PROVIDER_NOT_FOUND;
constexpr uint32_t unrecognized = KESTRO_TVAM_UNRECOGNIZED;
static_assert(provider_invalid_argument ==
              KORB_FAILURE(KORB_PACKAGE_KDO_PROVIDER, KORB_NUMBER_INVALID_ARGUMENT));
static_assert(provider_not_found == KORB_STATUS(KORB_PACKAGE_KDO_PROVIDER, KORB_NUMBER_NOT_FOUND));

// ---- Helpers -------------------------------------------------------------------------------

std::atomic_ref<uint32_t> total_of(response_record* r) {
    return std::atomic_ref<uint32_t>(r->match_total);
}
std::atomic_ref<uint32_t> count_of(response_record* r, uint32_t part) {
    return std::atomic_ref<uint32_t>(r->match_counts[part]);
}

bool same(const char* a, const char* b) {
    return korb_string_equal(a, b, 0);
}

// Child requests are answered only for the match key of a match-info record.
bool is_match_request(const response_record* r, const char* key) {
    return same(key, matchinfo_child_key) && same(r->context_name, matchinfo_context);
}

// The slot of the range text a value key names, or null for any other key.
char* const* range_slot(const response_record* r, const char* key) {
    if (same(key, range_start_key)) return &r->range_start;
    if (same(key, range_end_key)) return &r->range_end;
    if (same(key, range_count_key)) return &r->range_count;
    return nullptr;
}

std::atomic_ref<uint64_t> end_of(response_record* r, uint32_t part) {
    return std::atomic_ref<uint64_t>(r->match_ends[part]);
}
std::atomic_ref<uint32_t> indexed(response_record* r) {
    return std::atomic_ref<uint32_t>(r->parts_indexed);
}

// Makes the part index from the per-part counts. Two threads indexing at once store the
// same values.
void index_parts(response_record* r) {
    uint64_t end = 0;
    for (uint32_t j = 0; j < r->part_count; ++j) {
        end += count_of(r, j).load(std::memory_order_relaxed);
        end_of(r, j).store(end, std::memory_order_relaxed);
    }
    indexed(r).store(1, std::memory_order_release);
}

// The first part whose running total reaches ordinal (the part of the walk in order, which
// skips parts without children), or part_count when none does; *before receives the
// children of the parts before it. Ordinal 0 is reached by every total: it goes to the
// first part without the index, so that the index is made only while the total is not 0,
// when no recount can change the counts under it.
uint32_t part_of(response_record* r, uint32_t ordinal, uint64_t* before) {
    *before = 0;
    if (ordinal == 0) return 0;
    if (indexed(r).load(std::memory_order_acquire) == 0) index_parts(r);
    uint32_t low = 0;
    uint32_t high = r->part_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        if (end_of(r, middle).load(std::memory_order_relaxed) < ordinal)
            low = middle + 1;
        else
            high = middle;
    }
    if (low != 0) *before = end_of(r, low - 1).load(std::memory_order_relaxed);
    return low;
}

// Counts the children of every part again; a part whose count fails is skipped. Two
// threads recounting at once store the same values, so the total is stored, not added.
void recount(response_record* r) {
    uint32_t total = 0;
    for (uint32_t j = 0; j < r->part_count; ++j) {
        uint32_t children = 0;
        if (kdo()->kdo_child_count(r->parts[j], matchinfo_child_key, &children) != 0) continue;
        count_of(r, j).store(children, std::memory_order_relaxed);
        total += children;
    }
    index_parts(r);
    total_of(r).store(total, std::memory_order_release);
}

// Gives one part back to the data-object service. After a shutdown of the module its
// interface record is gone; the named release function reaches the same service.
void release_part(void* part) {
    if (!part) return;
    if (kdo())
        kdo()->kdo_release(part);
    else
        kestro_manager_kdo_release(part);
}

// ---- Handlers ------------------------------------------------------------------------------

void response_nothing() {}

uint32_t response_context_get(void* record, const char** out_context) {
    if (!record || !out_context) return KORB_FAIL(provider_invalid_argument);
    *out_context = static_cast<response_record*>(record)->context_name;
    return 0;
}

uint32_t response_child_count(void* record, const char* key, uint32_t* out_count) {
    auto* r = static_cast<response_record*>(record);
    if (!r || !out_count) return KORB_FAIL(provider_invalid_argument);
    if (!is_match_request(r, key)) return KORB_FAIL(unrecognized);
    if (total_of(r).load(std::memory_order_acquire) == 0) {
        if (!kdo()) return KORB_FAIL(not_initialized);
        recount(r);
    }
    *out_count = total_of(r).load(std::memory_order_acquire);
    return 0;
}

uint32_t response_child_get(void* record, const char* key, uint32_t ordinal, void*, void** out_child,
                            uint32_t* out_second) {
    auto* r = static_cast<response_record*>(record);
    if (!r || !out_child) return KORB_FAIL(provider_invalid_argument);
    if (!is_match_request(r, key)) return KORB_FAIL(unrecognized);
    if (ordinal > total_of(r).load(std::memory_order_acquire)) return not_found;
    if (!kdo()) return KORB_FAIL(not_initialized);
    uint64_t before = 0;
    uint32_t j = part_of(r, ordinal, &before);
    if (j == r->part_count) return not_found;
    void* child = nullptr;
    uint32_t code =
        kdo()->kdo_child_get(r->parts[j], key, ordinal - static_cast<uint32_t>(before), 0, &child);
    if (code != 0) return KORB_FAIL(code);
    *out_child = child;
    if (out_second) *out_second = 0;
    return 0;
}

uint32_t response_value_count(void* record, const char* key, uint32_t* out_count) {
    auto* r = static_cast<response_record*>(record);
    if (!r || !out_count) return KORB_FAIL(provider_invalid_argument);
    *out_count = 0;
    if (!range_slot(r, key)) return KORB_FAIL(unrecognized);
    *out_count = (r->range_start || r->range_end || r->range_count) ? 1 : 0;
    return 0;
}

uint32_t response_value_get(void* record, const char* key, uint32_t ordinal, const char** out_text) {
    auto* r = static_cast<response_record*>(record);
    if (!r || !out_text) return KORB_FAIL(provider_invalid_argument);
    char* const* slot = range_slot(r, key);
    if (!slot) return KORB_FAIL(provider_unrecognized);
    if (!*slot || ordinal != 1) return provider_not_found;
    *out_text = *slot;
    return 0;
}

uint32_t response_forward(void* record, void* argument) {
    auto* r = static_cast<response_record*>(record);
    if (!r) return KORB_FAIL(provider_invalid_argument);
    if (!kdo()) return KORB_FAIL(not_initialized);
    for (uint32_t j = 0; j < r->part_count; ++j) {
        uint32_t code = kdo()->kdo_child_apply(r->parts[j], argument);
        if (code != 0) return KORB_FAIL(code);
    }
    return 0;
}

} // namespace

// ---- Records -------------------------------------------------------------------------------

uint32_t response_record_create(const char* name, uint32_t part_count, response_record** out_record) {
    if (korb_string_is_empty(name) || !out_record) return KORB_FAIL(provider_invalid_argument);
    constexpr uint32_t fixed = static_cast<uint32_t>(offsetof(response_record, context_name));
    uint32_t name_size = korb_string_size(name);
    constexpr uint64_t per_part = sizeof(uint64_t) + sizeof(void*) + sizeof(uint32_t);
    if (name_size > UINT32_MAX - fixed || part_count > UINT32_MAX / per_part) return KORB_FAIL(out_of_memory);
    korb_block<response_record> r(static_cast<response_record*>(korb_memory_alloc_zeroed(fixed + name_size)));
    if (!r) return KORB_FAIL(out_of_memory);
    korb_memory_copy(r->context_name, name, name_size);
    if (part_count != 0) {
        // The index, the parts and the counts share one block, in that order (the widest
        // entries first, so each array is aligned).
        auto* ends =
            static_cast<uint64_t*>(korb_memory_alloc_zeroed(static_cast<uint32_t>(per_part * part_count)));
        if (!ends) return KORB_FAIL(out_of_memory);
        r->match_ends = ends;
        r->parts = reinterpret_cast<void**>(ends + part_count);
        r->match_counts = reinterpret_cast<uint32_t*>(r->parts + part_count);
        r->part_count = part_count;
    }
    *out_record = r.release();
    return 0;
}

uint32_t response_release(void* record) {
    auto* r = static_cast<response_record*>(record);
    if (!r) return 0;
    for (uint32_t j = 0; j < r->part_count; ++j)
        release_part(r->parts[j]);
    korb_string_free(r->range_start);
    korb_string_free(r->range_end);
    korb_string_free(r->range_count);
    korb_memory_free(r->match_ends); // the block of the three arrays
    korb_memory_free(r);
    return 0;
}

const kestro_kdo_handler_table response_provider_table = {.slot0 = response_nothing,
                                                          .get_context = response_context_get,
                                                          .child_count = response_child_count,
                                                          .child_get = response_child_get,
                                                          .value_count = response_value_count,
                                                          .value_get = response_value_get,
                                                          .slot6 = nullptr,
                                                          .slot7 = nullptr,
                                                          .child_apply = response_forward,
                                                          .slot9 = nullptr,
                                                          .release = response_release};

} // namespace tvam
