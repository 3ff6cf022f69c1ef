/*
 * kestro_manager_memory.cpp - the accounted allocator and the memory services.
 *
 * Every block handed out by korb_memory_alloc carries a header (its size, a magic word,
 * the allocation serial and links into the list of live blocks) in front of the bytes the
 * caller sees. The allocator counts live blocks, live bytes and allocations, checks every
 * block given back against its set of live blocks (a bad or double free aborts with a
 * message rather than corrupting the C heap), fills fresh bytes with 0xCD and freed bytes
 * with 0xDD so that use of uninitialized or freed memory shows, and fails allocations on
 * demand for the tests. Everything is guarded by one mutex.
 */
#include "kestro_manager_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

// ---- Block header ----------------------------------------------------------------------

constexpr uint32_t block_magic_live = 0x4B424C4Bu;  // "KLBK"
constexpr uint32_t block_magic_freed = 0xDEADB10Cu; // written just before the block goes back
constexpr unsigned char fill_fresh = 0xCD;
constexpr unsigned char fill_freed = 0xDD;

struct alignas(16) block_header {
    block_header* prev;
    block_header* next;
    uint64_t serial;
    uint32_t size;
    uint32_t magic;
};
static_assert(sizeof(block_header) % 16 == 0, "the caller's bytes stay 16-aligned");

// ---- Allocator state ---------------------------------------------------------------------

struct heap_state {
    std::mutex mutex;
    std::unordered_set<const block_header*> live;  // blocks counted as live
    std::unordered_set<const block_header*> aside; // blocks set aside after a reported leak
    block_header* head = nullptr;                  // live list, oldest first (aside blocks too)
    block_header* tail = nullptr;
    uint64_t live_bytes = 0;
    uint64_t total_allocations = 0;
    uint64_t serial = 0;
    // Failure injection: calls since the control was armed, the failing call, and whether
    // every call after it fails too.
    uint64_t calls_since_arm = 0;
    uint64_t fail_at = 0;
    bool fail_all_after = false;
    uint64_t injected = 0;
};

heap_state& heap() {
    static heap_state* state = new heap_state; // never destroyed: blocks may be freed at exit
    return *state;
}

block_header* header_of(void* block) {
    return static_cast<block_header*>(block) - 1;
}
unsigned char* bytes_of(block_header* header) {
    return reinterpret_cast<unsigned char*>(header + 1);
}

// Counts one allocation call; true when the test control says it must fail.
bool injection_due(heap_state& h) {
    if (h.fail_at == 0) return false;
    ++h.calls_since_arm;
    if (h.calls_since_arm == h.fail_at || (h.fail_all_after && h.calls_since_arm > h.fail_at)) {
        ++h.injected;
        return true;
    }
    return false;
}

void link(heap_state& h, block_header* header) {
    header->prev = h.tail;
    header->next = nullptr;
    if (h.tail)
        h.tail->next = header;
    else
        h.head = header;
    h.tail = header;
}

void unlink(heap_state& h, block_header* header) {
    if (header->prev)
        header->prev->next = header->next;
    else
        h.head = header->next;
    if (header->next)
        header->next->prev = header->prev;
    else
        h.tail = header->prev;
}

[[noreturn]] void bad_block(const char* operation, const void* block, const char* why) {
    std::fprintf(stderr, "kestro_manager: %s(%p): %s\n", operation, block, why);
    std::fflush(stderr);
    std::abort();
}

// Checks that block is one of ours and still live; aborts otherwise. Returns its header and
// whether it was set aside.
block_header* checked_header(heap_state& h, const char* operation, void* block, bool* set_aside) {
    block_header* header = header_of(block);
    bool is_live = h.live.count(header) != 0;
    bool is_aside = !is_live && h.aside.count(header) != 0;
    if (!is_live && !is_aside) bad_block(operation, block, "not a live block (bad or double free)");
    if (header->magic != block_magic_live) bad_block(operation, block, "block header overwritten");
    *set_aside = is_aside;
    return header;
}

block_header* new_block(heap_state& h, uint32_t size) {
    if (static_cast<size_t>(size) > SIZE_MAX - sizeof(block_header)) return nullptr;
    auto* header = static_cast<block_header*>(std::malloc(sizeof(block_header) + size));
    if (!header) return nullptr;
    header->size = size;
    header->magic = block_magic_live;
    header->serial = ++h.serial;
    return header;
}

void retire_block(block_header* header) {
    std::memset(bytes_of(header), fill_freed, header->size);
    header->magic = block_magic_freed;
    std::free(header);
}

} // namespace

// ---- Allocator -----------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void* korb_memory_alloc(uint32_t size) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    if (injection_due(h)) return nullptr;
    block_header* header = new_block(h, size);
    if (!header) return nullptr;
    std::memset(bytes_of(header), fill_fresh, size);
    h.live.insert(header);
    link(h, header);
    h.live_bytes += size;
    ++h.total_allocations;
    return bytes_of(header);
}

extern "C" KESTRO_MANAGER_API void* korb_memory_realloc(void* block, uint32_t size) {
    if (!block) return korb_memory_alloc(size);
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    bool set_aside = false;
    block_header* old_header = checked_header(h, "korb_memory_realloc", block, &set_aside);
    if (injection_due(h)) return nullptr;
    // Always move: a caller that keeps using the old address meets freed memory.
    block_header* header = new_block(h, size);
    if (!header) return nullptr;
    uint32_t kept = old_header->size < size ? old_header->size : size;
    std::memcpy(bytes_of(header), bytes_of(old_header), kept);
    std::memset(bytes_of(header) + kept, fill_fresh, size - kept);
    unlink(h, old_header);
    if (set_aside) {
        h.aside.erase(old_header);
    } else {
        h.live.erase(old_header);
        h.live_bytes -= old_header->size;
    }
    retire_block(old_header);
    h.live.insert(header);
    link(h, header);
    h.live_bytes += size;
    ++h.total_allocations;
    return bytes_of(header);
}

extern "C" KESTRO_MANAGER_API void korb_memory_free(void* block) {
    if (!block) return;
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    bool set_aside = false;
    block_header* header = checked_header(h, "korb_memory_free", block, &set_aside);
    unlink(h, header);
    if (set_aside) {
        h.aside.erase(header);
    } else {
        h.live.erase(header);
        h.live_bytes -= header->size;
    }
    retire_block(header);
}

// ---- Memory services -----------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void korb_memory_copy(void* to, const void* from, uint32_t count) {
    if (count) std::memcpy(to, from, count);
}

extern "C" KESTRO_MANAGER_API void korb_memory_move(void* to, const void* from, uint32_t count) {
    if (count) std::memmove(to, from, count);
}

extern "C" KESTRO_MANAGER_API void korb_memory_set(void* to, uint32_t byte, uint32_t count) {
    if (count) std::memset(to, static_cast<int>(byte & 0xFFu), count);
}

extern "C" KESTRO_MANAGER_API int32_t korb_memory_compare(const void* a, const void* b, uint32_t count) {
    if (!count) return 0;
    int r = std::memcmp(a, b, count);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// ---- Test controls ---------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void kestro_manager_test_heap_stats(kestro_manager_heap_stats* out) {
    if (!out) return;
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    out->live_blocks = h.live.size();
    out->live_bytes = h.live_bytes;
    out->total_allocations = h.total_allocations;
    out->injected_failures = h.injected;
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_allocation(uint32_t n, uint8_t fail_all_after) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.fail_at = n;
    h.fail_all_after = n != 0 && fail_all_after != 0;
    h.calls_since_arm = 0;
    h.injected = 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_injected_failures(void) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    return static_cast<uint32_t>(h.injected);
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_live_blocks_visit(kestro_manager_block_visit_fn visit,
                                                                         void* data) {
    if (!visit) return;
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    for (block_header* header = h.head; header; header = header->next) {
        if (h.live.count(header)) visit(data, bytes_of(header), header->size, header->serial);
    }
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_heap_set_aside(void) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    auto moved = static_cast<uint32_t>(h.live.size());
    for (const block_header* header : h.live)
        h.aside.insert(header);
    h.live.clear();
    h.live_bytes = 0;
    return moved;
}

// ---- Resources -------------------------------------------------------------------------------

namespace {
std::atomic<uint32_t> resource_releases{0};
}

extern "C" KESTRO_MANAGER_API uint32_t korb_resource_release(void*) {
    resource_releases.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_resource_release_count(void) {
    return resource_releases.load(std::memory_order_relaxed);
}

void kestro_manager::memory_reset_controls() {
    kestro_manager_test_fail_allocation(0, 0);
    resource_releases.store(0, std::memory_order_relaxed);
}
