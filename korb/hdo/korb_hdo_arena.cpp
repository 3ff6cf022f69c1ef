/*
 * korb_hdo_arena.cpp - records carved from shared chunks.
 *
 * The XML reader makes a node for most elements and a value for every text, each a record
 * of its own; taking each from the manager's allocator costs more than building it. The
 * reader carves them from chunks instead: an arena takes one chunk at a time from the
 * allocator, sized from the document and doubled for each further chunk, and hands out
 * zeroed blocks from it. A record remembers its chunk. A chunk counts the records carved
 * from it that are still alive, plus a hold while the arena still carves from it; giving
 * a record back is one atomic decrement, and the decrement that reaches 0 frees the chunk.
 * So records keep their own lifetimes (a value shared by a copy outlives the tree it was
 * read into, a removed subtree lives on its own) while a tree costs a handful of
 * allocations.
 */
#include <atomic>
#include <cstring>

#include "core/korb_memory.h"
#include "hdo/korb_hdo_internal.h"

namespace {

// Blocks are carved at this alignment (that of every record field).
constexpr uint32_t block_alignment = 16;
// The chunk header's share of a chunk, rounded up to the alignment.
constexpr uint32_t header_size = (sizeof(korb_hdo_chunk) + block_alignment - 1) & ~(block_alignment - 1);
// A fingerprint header fits in the first chunk; later chunks double up to the largest,
// so that a large document needs few of them without its size being known. Chunks
// stay small enough that a C library allocator keeps them for reuse when they are freed,
// where larger blocks are given back to the system at the end of every tree and faulted
// in again for the next: a large tree takes a few dozen chunks, which costs far less.
constexpr uint32_t first_chunk = 2048;
constexpr uint32_t largest_chunk = 32 * 1024;

uint32_t round_up(uint32_t size) {
    return (size + block_alignment - 1) & ~(block_alignment - 1);
}

// While an arena carves from a chunk, the chunk's count holds this much more than its live
// records: the arena counts its carving itself and settles once, when it leaves the chunk,
// so that a block costs no atomic operation to carve. Records given back meanwhile cannot
// bring the count to 0 (an arena never carves this many blocks from one chunk).
constexpr int32_t carving_hold = 1 << 30;

// Takes count from a chunk's live count; the operation that reaches 0 frees the chunk.
// When the count is exactly what is given back, every record left in the chunk is the
// caller's and nobody else can change the count: the chunk goes without a locked
// operation.
void chunk_drop(korb_hdo_chunk* chunk, int32_t count) {
    std::atomic_ref<int32_t> live(chunk->live);
    if (live.load(std::memory_order_acquire) == count ||
        live.fetch_sub(count, std::memory_order_acq_rel) == count)
        korb_memory_free(chunk);
}

// The arena leaves its chunk: the hold becomes the number of blocks it carved there.
void chunk_leave(korb_hdo_arena* arena) {
    if (arena->chunk) chunk_drop(arena->chunk, carving_hold - static_cast<int32_t>(arena->carved));
    arena->chunk = nullptr;
    arena->carved = 0;
}

// Replaces the arena's chunk by a new one with room for size bytes after its header.
uint32_t next_chunk(korb_hdo_arena* arena, uint32_t size) {
    uint32_t bytes = arena->next_size;
    while (bytes - header_size < size)
        bytes *= 2;
    korb_hdo_chunk* chunk = static_cast<korb_hdo_chunk*>(korb_memory_alloc(bytes));
    if (!chunk) return KORB_HDO_OUT_OF_MEMORY;
    chunk->live = carving_hold;
    chunk->size = bytes;
    chunk_leave(arena);
    arena->chunk = chunk;
    arena->used = header_size;
    if (bytes < largest_chunk) arena->next_size = bytes * 2;
    return 0;
}

} // namespace

void korb_hdo_arena_start(korb_hdo_arena* arena) {
    arena->chunk = nullptr;
    arena->used = 0;
    arena->carved = 0;
    arena->next_size = first_chunk;
}

uint32_t korb_hdo_arena_take(korb_hdo_arena* arena, uint32_t size, void** out_block,
                             korb_hdo_chunk** out_chunk) {
    // A block larger than half the next chunk is an allocation of its own: it would leave
    // most of a chunk unused or make the chunks grow for one text.
    if (size > arena->next_size / 2) {
        void* block = korb_memory_alloc(size);
        if (!block) return KORB_HDO_OUT_OF_MEMORY;
        *out_block = block;
        *out_chunk = nullptr;
        return 0;
    }
    uint32_t rounded = round_up(size);
    if (!arena->chunk || arena->chunk->size - arena->used < rounded) {
        if (uint32_t code = next_chunk(arena, rounded)) return code;
    }
    *out_block = reinterpret_cast<char*>(arena->chunk) + arena->used;
    arena->used += rounded;
    ++arena->carved;
    *out_chunk = arena->chunk;
    return 0;
}

uint32_t korb_hdo_arena_carve(korb_hdo_arena* arena, uint32_t size, void** out_block,
                              korb_hdo_chunk** out_chunk) {
    uint32_t code = korb_hdo_arena_take(arena, size, out_block, out_chunk);
    // Records are small and made by the thousand: a plain fill in place of a call through
    // the manager's memory service.
    if (code == 0) std::memset(*out_block, 0, size);
    return code;
}

void korb_hdo_arena_finish(korb_hdo_arena* arena) {
    chunk_leave(arena);
}

void korb_hdo_block_free(void* block, korb_hdo_chunk* chunk) {
    if (chunk)
        chunk_drop(chunk, 1);
    else
        korb_memory_free(block);
}

void korb_hdo_drops_add(korb_hdo_drops* drops, void* block, korb_hdo_chunk* chunk) {
    if (!chunk) {
        korb_memory_free(block);
        return;
    }
    if (chunk != drops->chunk) {
        korb_hdo_drops_flush(drops);
        drops->chunk = chunk;
    }
    ++drops->count;
}

uint32_t korb_hdo_attributes_carve(korb_hdo_arena* arena, korb_stringmap** out_map,
                                   korb_hdo_chunk** out_chunk) {
    void* block = nullptr;
    korb_hdo_chunk* chunk = nullptr;
    // The map sets up what it uses of its storage: no fill needed.
    if (uint32_t code = korb_hdo_arena_take(arena, KORB_STRINGMAP_IN_PLACE_SIZE, &block, &chunk)) return code;
    if (uint32_t code = korb_stringmap_init_in_place(block, 0, out_map)) {
        korb_hdo_block_free(block, chunk);
        return code;
    }
    *out_chunk = chunk;
    return 0;
}

uint32_t korb_hdo_attributes_drop(korb_stringmap* map, korb_hdo_chunk* chunk, korb_hdo_drops* drops) {
    if (!map) return 0;
    // A carved block of its own holds the map at its start, as a map made by create does.
    if (!chunk) return korb_stringmap_delete(map);
    if (uint32_t code = korb_stringmap_finish_in_place(map)) return code;
    if (drops)
        korb_hdo_drops_add(drops, map, chunk);
    else
        korb_hdo_block_free(map, chunk);
    return 0;
}

void korb_hdo_drops_flush(korb_hdo_drops* drops) {
    if (drops->chunk) chunk_drop(drops->chunk, drops->count);
    drops->chunk = nullptr;
    drops->count = 0;
}
