/*
 * korb_hdo_arena.cpp - records carved from shared chunks.
 *
 * The XML reader makes a node for most elements and a value for every text, each a record
 * of its own; taking each from the manager's allocator costs more than building it. The
 * reader carves them from chunks instead: an arena takes one chunk at a time from the
 * allocator, sized from the document and doubled for each further chunk, and hands out
 * zeroed blocks from it. A record remembers its chunk. A chunk counts the records carved
 * from it that are still alive, plus one while the arena still carves from it; giving a
 * record back is one atomic decrement, and the decrement that reaches 0 frees the chunk.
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
// A small document fits in its first chunk; later chunks double up to the largest. Chunks
// stay small enough that a C library allocator keeps them for reuse when they are freed,
// where larger blocks are given back to the system at the end of every tree and faulted
// in again for the next: a large tree takes a few dozen chunks, which costs far less.
constexpr uint32_t smallest_chunk = 1024;
constexpr uint32_t largest_chunk = 32 * 1024;

uint32_t round_up(uint32_t size) {
    return (size + block_alignment - 1) & ~(block_alignment - 1);
}

// Gives back one hold on a chunk; the last frees it.
void chunk_drop(korb_hdo_chunk* chunk) {
    if (std::atomic_ref<int32_t>(chunk->live).fetch_sub(1, std::memory_order_acq_rel) == 1)
        korb_memory_free(chunk);
}

// Replaces the arena's chunk by a new one with room for size bytes after its header.
uint32_t next_chunk(korb_hdo_arena* arena, uint32_t size) {
    uint32_t bytes = arena->next_size;
    while (bytes - header_size < size)
        bytes *= 2;
    korb_hdo_chunk* chunk = static_cast<korb_hdo_chunk*>(korb_memory_alloc(bytes));
    if (!chunk) return KORB_HDO_OUT_OF_MEMORY;
    chunk->live = 1;
    chunk->size = bytes;
    if (arena->chunk) chunk_drop(arena->chunk);
    arena->chunk = chunk;
    arena->used = header_size;
    if (bytes < largest_chunk) arena->next_size = bytes * 2;
    return 0;
}

} // namespace

void korb_hdo_arena_start(korb_hdo_arena* arena, uint32_t expected_size) {
    arena->chunk = nullptr;
    arena->used = 0;
    // The records of a document take about two to six times its text.
    uint64_t first = static_cast<uint64_t>(expected_size) * 2 + 512;
    if (first > largest_chunk) first = largest_chunk;
    uint32_t size = smallest_chunk;
    while (size < first)
        size *= 2;
    arena->next_size = size;
}

uint32_t korb_hdo_arena_carve(korb_hdo_arena* arena, uint32_t size, void** out_block,
                              korb_hdo_chunk** out_chunk) {
    // A block larger than half the next chunk is an allocation of its own: it would leave
    // most of a chunk unused or make the chunks grow for one text.
    if (size > arena->next_size / 2) {
        void* block = korb_memory_alloc_zeroed(size);
        if (!block) return KORB_HDO_OUT_OF_MEMORY;
        *out_block = block;
        *out_chunk = nullptr;
        return 0;
    }
    uint32_t rounded = round_up(size);
    if (!arena->chunk || arena->chunk->size - arena->used < rounded) {
        if (uint32_t code = next_chunk(arena, rounded)) return code;
    }
    char* block = reinterpret_cast<char*>(arena->chunk) + arena->used;
    arena->used += rounded;
    // Records are small and made by the thousand: a plain fill in place of a call through
    // the manager's memory service.
    std::memset(block, 0, rounded);
    std::atomic_ref<int32_t>(arena->chunk->live).fetch_add(1, std::memory_order_relaxed);
    *out_block = block;
    *out_chunk = arena->chunk;
    return 0;
}

void korb_hdo_arena_finish(korb_hdo_arena* arena) {
    if (arena->chunk) chunk_drop(arena->chunk);
    arena->chunk = nullptr;
}

void korb_hdo_block_free(void* block, korb_hdo_chunk* chunk) {
    if (chunk)
        chunk_drop(chunk);
    else
        korb_memory_free(block);
}
