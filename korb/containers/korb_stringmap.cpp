/*
 * korb_stringmap.cpp - string maps over the hash table.
 *
 * Values go into the table with their terminator, copied or by reference; find checks
 * that what the table hands back is still a zero-terminated string of the stored size
 * before giving it out.
 */
#include "containers/korb_stringmap.h"

#include <cstddef>

#include "containers/korb_datatypes.h"
#include "core/korb_log.h"
#include "core/korb_memory.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_stringmap";

// Fails the build if a field is put before the magic, so the handle checks below read the first
// four bytes of the block they are given.
static_assert(offsetof(korb_stringmap, magic) == 0, "the magic leads the handle");

} // namespace

uint32_t korb_stringmap_create(korb_stringmap** out_map, uint32_t flags) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_STRINGMAP_NOT_INITIALIZED);
    if (!out_map) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    // The block holds the handle until release() passes it to the caller, so an early return
    // leaves *out_map unwritten.
    korb_block<korb_stringmap> map(korb_alloc_record<korb_stringmap>());
    if (!map) return KORB_FAIL(KORB_STRINGMAP_OUT_OF_MEMORY);
    // The flags go to the table unmasked, the map's own 0x1000 bit included.
    uint32_t code = korb_hashtable_create(&map->table, flags, nullptr);
    if (code) return KORB_FAIL(code);
    map->magic = KORB_STRINGMAP_MAGIC;
    map->flags = flags;
    *out_map = map.release();
    return 0;
}

uint32_t korb_stringmap_delete(korb_stringmap* map) {
    if (!map) return 0;
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_FAIL(KORB_STRINGMAP_BAD_HANDLE);
    // The table goes first, while the magic is still set: if this fails, the handle still passes
    // the magic check and delete can be called again.
    uint32_t code = korb_hashtable_delete(map->table);
    if (code) return KORB_FAIL(code);
    map->magic = 0;
    korb_memory_free(map);
    return 0;
}

uint32_t korb_stringmap_copy(korb_stringmap* map, korb_stringmap** out_copy) {
    if (!map || !out_copy) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_FAIL(KORB_STRINGMAP_BAD_HANDLE);
    korb_block<korb_stringmap> copy(korb_alloc_record<korb_stringmap>());
    if (!copy) return KORB_FAIL(KORB_STRINGMAP_OUT_OF_MEMORY);
    uint32_t code = korb_hashtable_copy(map->table, &copy->table);
    if (code) return KORB_FAIL(code);
    copy->magic = KORB_STRINGMAP_MAGIC;
    // korb_stringmap_value_add reads the flags to choose between copying and referencing, so the
    // copy needs them to treat later values as the source map does.
    copy->flags = map->flags;
    *out_copy = copy.release();
    return 0;
}

uint32_t korb_stringmap_value_add(korb_stringmap* map, const char* key, const char* value) {
    if (!map) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_FAIL(KORB_STRINGMAP_BAD_HANDLE);
    uint8_t copy = (map->flags & KORB_STRINGMAP_FLAG_VALUE_REFERENCE) ? 0 : 1;
    // The key is not checked here; a bad one is reported by the table's code.
    return KORB_FAIL(korb_hashtable_value_add(map->table, key, value, korb_string_size(value), copy));
}

uint32_t korb_stringmap_value_find(korb_stringmap* map, const char* key, uint32_t index,
                                   const char** out_value) {
    if (!map) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_FAIL(KORB_STRINGMAP_BAD_HANDLE);
    void* data = nullptr;
    uint32_t size = 0;
    uint32_t code = korb_hashtable_value_find(map->table, key, index, &data, &size);
    if (code) return KORB_FAIL(code);
    const char* text = static_cast<const char*>(data);
    // "abc" has size 4 and passes when text[3] is 0; null passes only with size 0. Testing size ==
    // 0 first keeps size - 1 from wrapping to 0xFFFFFFFF. Only the last byte is examined, so an
    // earlier zero is not noticed.
    if (text ? size == 0 || text[size - 1] != 0 : size != 0) return KORB_FAIL(KORB_STRINGMAP_NOT_A_STRING);
    // Without an output the call still tells whether the key has a valid value at this index.
    if (out_value) *out_value = text;
    return 0;
}
