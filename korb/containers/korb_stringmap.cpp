/*
 * korb_stringmap.cpp - string maps over the hash table.
 *
 * A map and its table are one allocation: the table is set up in place behind the map's
 * handle, and the block lends the table room for its first bucket array and one entry of
 * a short key and value, so that a map of one such entry (an element's attribute, most
 * often) is that one allocation from creation to deletion. Values go into the table with their terminator,
 * copied or by reference; find checks that what the table hands back is still a zero-terminated string of the
 * stored size before giving it out.
 */
#include "containers/korb_stringmap.h"

#include <cstddef>
#include <cstring>

#include "containers/korb_datatypes.h"
#include "core/korb_log.h"
#include "core/korb_memory.h"
#include "text/korb_string.h"

namespace {

constexpr const char* log_source = "korb_stringmap";

// Fails the build if a field is put before the magic, so the handle checks below read the first
// four bytes of the block they are given.
static_assert(offsetof(korb_stringmap, magic) == 0, "the magic leads the handle");

// Bytes of an entry in the block's room: the entry record with up to this much for its
// key and value copies (an attribute such as id="1234" takes 8).
constexpr uint32_t room_text = 32;

// A map and its table are one allocation: the table's handle follows the map's, then the
// room the table is lent.
struct map_block {
    korb_stringmap map;
    korb_hashtable table;
    alignas(void*) unsigned char room[KORB_HASHTABLE_ROOM_SIZE(sizeof(korb_hashtable_entry) + room_text)];
};
static_assert(offsetof(map_block, map) == 0, "the block starts with the map");
static_assert(sizeof(map_block) <= KORB_STRINGMAP_IN_PLACE_SIZE, "an in-place map fits its storage");

// Lends the table of a map in a prepared block the block's room.
void lend_room(korb_stringmap* map) {
    map_block* block = reinterpret_cast<map_block*>(map);
    korb_hashtable_lend_room(&block->table, block->room, sizeof block->room);
}

// Zeroes the map and its table in a block and points the map at its table.
korb_stringmap* block_prepare(void* storage) {
    map_block* block = static_cast<map_block*>(storage);
    std::memset(storage, 0, offsetof(map_block, room));
    block->map.table = &block->table;
    return &block->map;
}

// A block with map and table zeroed and the table's storage pointed at; the room is
// lent by the caller once the table is set up (it needs no zeroing: the table clears
// what it uses).
korb_stringmap* block_create() {
    void* block = korb_memory_alloc(sizeof(map_block));
    return block ? block_prepare(block) : nullptr;
}

// Sets up a prepared block's map and table; on failure the table holds nothing.
uint32_t map_init(korb_stringmap* map, uint32_t flags) {
    uint32_t code = korb_hashtable_init_in_place(map->table, flags, nullptr);
    if (code) return code;
    lend_room(map);
    map->magic = KORB_STRINGMAP_MAGIC;
    map->flags = flags;
    return 0;
}

// Deletes a map's table and clears its magic; the block stays.
uint32_t map_finish(korb_stringmap* map) {
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_STRINGMAP_BAD_HANDLE;
    uint32_t code = korb_hashtable_finish_in_place(map->table);
    if (code) return code;
    map->magic = 0;
    return 0;
}

} // namespace

uint32_t korb_stringmap_create(korb_stringmap** out_map, uint32_t flags) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_STRINGMAP_NOT_INITIALIZED);
    if (!out_map) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    korb_block<korb_stringmap> map(block_create());
    if (!map) return KORB_FAIL(KORB_STRINGMAP_OUT_OF_MEMORY);
    if (uint32_t code = map_init(map.get(), flags)) return KORB_FAIL(code);
    *out_map = map.release();
    return 0;
}

uint32_t korb_stringmap_init_in_place(void* storage, uint32_t flags, korb_stringmap** out_map) {
    if (!korb_datatypes_is_initialized()) return KORB_FAIL(KORB_STRINGMAP_NOT_INITIALIZED);
    if (!storage || !out_map) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    korb_stringmap* map = block_prepare(storage);
    if (uint32_t code = map_init(map, flags)) return KORB_FAIL(code);
    *out_map = map;
    return 0;
}

uint32_t korb_stringmap_finish_in_place(korb_stringmap* map) {
    if (!map) return 0;
    return KORB_FAIL(map_finish(map));
}

uint32_t korb_stringmap_delete(korb_stringmap* map) {
    if (!map) return 0;
    if (uint32_t code = map_finish(map)) return KORB_FAIL(code);
    korb_memory_free(map);
    return 0;
}

uint32_t korb_stringmap_copy(korb_stringmap* map, korb_stringmap** out_copy) {
    if (!map || !out_copy) return KORB_FAIL(KORB_STRINGMAP_INVALID_ARGUMENT);
    if (map->magic != KORB_STRINGMAP_MAGIC) return KORB_FAIL(KORB_STRINGMAP_BAD_HANDLE);
    korb_block<korb_stringmap> copy(block_create());
    if (!copy) return KORB_FAIL(KORB_STRINGMAP_OUT_OF_MEMORY);
    lend_room(copy.get());
    uint32_t code = korb_hashtable_copy_in_place(map->table, copy->table);
    if (code) return KORB_FAIL(code);
    copy->magic = KORB_STRINGMAP_MAGIC;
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
