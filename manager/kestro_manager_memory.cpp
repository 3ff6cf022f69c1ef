/*
 * kestro_manager_memory.cpp - the accounted allocator and the memory services.
 *
 * The allocator has two modes, and every block records in its header which one made it, so
 * that a block is freed correctly whatever the mode is at that time and the mode may change
 * while blocks are live.
 *
 * Fast mode (the default, for applications, tools and benchmarks): a block is the C heap's
 * block behind a 16-byte header holding its size and a magic word; live blocks, live bytes
 * and allocations are counted by each thread in a record of its own (see "Fast-mode
 * counts"), enough for a leak report at exit. No lock, no locked instruction, no fill
 * pattern, no set of live blocks. A free checks the magic word only, so a
 * double free is usually caught but a wild pointer may not be.
 *
 * Debugging mode (switched on by the shared test main): the header also links the block
 * into the list of live blocks and carries its allocation serial; every block given back is
 * checked against the set of live blocks (a bad or double free aborts with a message rather
 * than corrupting the C heap), fresh bytes are filled with 0xCD and freed bytes with 0xDD so
 * that use of uninitialized or freed memory shows, and a realloc always moves. One mutex
 * guards that state.
 *
 * Failure injection works in both modes: arming it sends every allocation down the guarded
 * path until it is disarmed, so the fast path pays one relaxed load for it.
 */
#include "kestro_manager_internal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#if defined(__SANITIZE_ADDRESS__)
#define KESTRO_MANAGER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRO_MANAGER_ASAN 1
#endif
#endif
#ifdef KESTRO_MANAGER_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// ---- Block headers -----------------------------------------------------------------------

constexpr uint32_t block_magic_debug = 0x4B424C4Bu; // "KLBK": a live debugging-mode block
constexpr uint32_t block_magic_fast = 0x4B464C4Bu;  // "KLFK": a live fast-mode block
constexpr uint32_t block_magic_freed = 0xDEADB10Cu; // written just before a block goes back
constexpr unsigned char fill_fresh = 0xCD;
constexpr unsigned char fill_freed = 0xDD;

// The last eight bytes before the caller's bytes are the same in both headers: size, then
// the magic word that says which mode made the block.
struct block_tail {
    uint32_t size;
    uint32_t magic;
};

struct alignas(16) fast_header {
    uint64_t unused;
    block_tail tail;
};

struct alignas(16) debug_header {
    alignas(8) debug_header* prev; // 8-byte slots: the same layout on 32-bit targets
    alignas(8) debug_header* next;
    uint64_t serial;
    block_tail tail;
};
static_assert(sizeof(fast_header) == 16 && sizeof(debug_header) % 16 == 0,
              "the caller's bytes stay 16-aligned");
static_assert(offsetof(fast_header, tail) + sizeof(block_tail) == sizeof(fast_header) &&
                  offsetof(debug_header, tail) + sizeof(block_tail) == sizeof(debug_header),
              "both headers end with the common tail");

block_tail* tail_of(void* block) {
    return static_cast<block_tail*>(block) - 1;
}
fast_header* fast_header_of(void* block) {
    return static_cast<fast_header*>(block) - 1;
}
debug_header* debug_header_of(void* block) {
    return static_cast<debug_header*>(block) - 1;
}
template <class Header> unsigned char* bytes_of(Header* header) {
    return reinterpret_cast<unsigned char*>(header + 1);
}

// ---- Allocator state ---------------------------------------------------------------------

// The allocator's switches.
struct heap_counters {
    std::atomic<uint64_t> debug_allocations{0}; // allocations made in debugging mode
    // True while the mode is debugging or an injected failure is armed: allocations then
    // take the guarded path.
    std::atomic<bool> guarded{false};
    std::atomic<uint32_t> mode{KESTRO_MANAGER_HEAP_FAST};
};

heap_counters counters; // constant-initialized: usable before and after every constructor

// ---- Fast-mode counts ------------------------------------------------------------------------

// Each thread counts the fast-mode blocks it makes and frees in a record of its own, with
// plain (relaxed) loads and stores, so the fast path has no locked instruction; a read adds
// up the records. Records are never freed: a thread that ends gives its record, counts and
// all, to the next thread that starts, so the sums stay right whichever thread frees a block.
// A thread without a record of its own (all taken, or its own given back at its exit)
// counts in the shared record with atomic additions.
struct thread_counts {
    std::atomic<int64_t> blocks{0}; // made minus freed through this record
    std::atomic<int64_t> bytes{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<bool> taken{false};
};

constexpr size_t count_records = 256;
thread_counts records[count_records];   // constant-initialized
std::atomic<size_t> records_touched{0}; // records taken at least once: the ones a read adds up
thread_counts shared_record;

thread_local thread_counts* thread_record = nullptr;
thread_local bool thread_record_given_back = false;

// Gives the thread's record back when the thread ends.
struct record_return {
    bool armed = false;
    ~record_return() {
        if (thread_record) thread_record->taken.store(false, std::memory_order_release);
        thread_record = nullptr;
        thread_record_given_back = true;
    }
};
thread_local record_return thread_record_return;

// Takes a free record for the calling thread; null when it must count in the shared one.
thread_counts* take_record() {
    if (thread_record_given_back) return nullptr;
    for (size_t i = 0; i < count_records; ++i) {
        bool free = false;
        if (records[i].taken.load(std::memory_order_relaxed) ||
            !records[i].taken.compare_exchange_strong(free, true, std::memory_order_acquire))
            continue;
        size_t touched = records_touched.load(std::memory_order_relaxed);
        while (touched < i + 1 && !records_touched.compare_exchange_weak(touched, i + 1)) {
        }
        thread_record_return.armed = true; // registers the return at thread exit
        thread_record = &records[i];
        return thread_record;
    }
    return nullptr;
}

// Adds to the calling thread's counts.
void count_fast(int64_t blocks, int64_t bytes, uint64_t allocations) {
    thread_counts* own = thread_record ? thread_record : take_record();
    if (!own) {
        shared_record.blocks.fetch_add(blocks, std::memory_order_relaxed);
        shared_record.bytes.fetch_add(bytes, std::memory_order_relaxed);
        shared_record.allocations.fetch_add(allocations, std::memory_order_relaxed);
        return;
    }
    // Only this thread writes its record.
    own->blocks.store(own->blocks.load(std::memory_order_relaxed) + blocks, std::memory_order_relaxed);
    own->bytes.store(own->bytes.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
    own->allocations.store(own->allocations.load(std::memory_order_relaxed) + allocations,
                           std::memory_order_relaxed);
}

// Every thread's fast-mode counts, added up.
struct fast_totals {
    int64_t blocks = 0;
    int64_t bytes = 0;
    uint64_t allocations = 0;
};

fast_totals fast_counts() {
    fast_totals t;
    auto add = [&t](const thread_counts& c) {
        t.blocks += c.blocks.load(std::memory_order_relaxed);
        t.bytes += c.bytes.load(std::memory_order_relaxed);
        t.allocations += c.allocations.load(std::memory_order_relaxed);
    };
    const size_t touched = records_touched.load(std::memory_order_acquire);
    for (size_t i = 0; i < touched; ++i)
        add(records[i]);
    add(shared_record);
    return t;
}

// The debugging mode's state, under one mutex.
struct heap_state {
    std::mutex mutex;
    std::unordered_set<const debug_header*> live;  // debugging blocks counted as live
    std::unordered_set<const debug_header*> aside; // blocks set aside after a reported leak
    debug_header* head = nullptr;                  // live list, oldest first (aside blocks too)
    debug_header* tail = nullptr;
    uint64_t live_bytes = 0;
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

void update_guarded(const heap_state& h) {
    bool guarded =
        h.fail_at != 0 || counters.mode.load(std::memory_order_relaxed) == KESTRO_MANAGER_HEAP_DEBUG;
    counters.guarded.store(guarded, std::memory_order_relaxed);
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

void link(heap_state& h, debug_header* header) {
    header->prev = h.tail;
    header->next = nullptr;
    if (h.tail)
        h.tail->next = header;
    else
        h.head = header;
    h.tail = header;
}

void unlink(heap_state& h, debug_header* header) {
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

// True when the address sanitizer knows the header in front of block as freed or foreign.
bool freed_to_sanitizer(void* block) {
#ifdef KESTRO_MANAGER_ASAN
    return __asan_region_is_poisoned(tail_of(block), sizeof(block_tail)) != nullptr;
#else
    (void)block;
    return false;
#endif
}

// ---- Fast-mode blocks ----------------------------------------------------------------------

void* fast_alloc(uint32_t size) {
    if (static_cast<size_t>(size) > SIZE_MAX - sizeof(fast_header)) return nullptr;
    auto* header = static_cast<fast_header*>(std::malloc(sizeof(fast_header) + size));
    if (!header) return nullptr;
    header->tail = {size, block_magic_fast};
    count_fast(1, size, 1);
    return bytes_of(header);
}

// Marks a block's magic word freed just before the block goes back to the C heap. The
// store is volatile: the compiler would otherwise drop a store into memory that is freed
// at once, and a second free of the block would still find the live magic word.
void mark_freed(block_tail* tail) {
    *static_cast<volatile uint32_t*>(&tail->magic) = block_magic_freed;
}

void fast_free(fast_header* header) {
    count_fast(-1, -static_cast<int64_t>(header->tail.size), 0);
    mark_freed(&header->tail);
    std::free(header);
}

// Grows or shrinks a fast block in place where the C heap can; null leaves it intact.
void* fast_realloc(fast_header* header, uint32_t size) {
    if (static_cast<size_t>(size) > SIZE_MAX - sizeof(fast_header)) return nullptr;
    uint32_t old_size = header->tail.size;
    auto* moved = static_cast<fast_header*>(std::realloc(header, sizeof(fast_header) + size));
    if (!moved) return nullptr;
    moved->tail.size = size;
    count_fast(0, static_cast<int64_t>(size) - old_size, 1);
    return bytes_of(moved);
}

// ---- Debugging-mode blocks (under the mutex) ------------------------------------------------

debug_header* debug_new(heap_state& h, uint32_t size) {
    if (static_cast<size_t>(size) > SIZE_MAX - sizeof(debug_header)) return nullptr;
    auto* header = static_cast<debug_header*>(std::malloc(sizeof(debug_header) + size));
    if (!header) return nullptr;
    header->tail = {size, block_magic_debug};
    header->serial =
        counters.debug_allocations.fetch_add(1, std::memory_order_relaxed) + 1 + fast_counts().allocations;
    h.live.insert(header);
    link(h, header);
    h.live_bytes += size;
    return header;
}

enum class block_kind { fast, debug, debug_aside };

// Which kind of live block this is; aborts when it is none. Debugging blocks are found by
// the live set before any header is read; a block that is not there is read as a fast block
// only while fast blocks are live and the address sanitizer (when present) does not know
// its header as freed, so that a double free of a debugging block is reported as such
// without reading freed memory.
block_kind locked_kind(heap_state& h, const char* operation, void* block) {
    const debug_header* header = debug_header_of(block);
    if (h.live.count(header) || h.aside.count(header)) {
        if (header->tail.magic != block_magic_debug) bad_block(operation, block, "block header overwritten");
        return h.live.count(header) ? block_kind::debug : block_kind::debug_aside;
    }
    bool may_be_fast = fast_counts().blocks != 0 && !freed_to_sanitizer(block);
    if (may_be_fast && tail_of(block)->magic == block_magic_fast) return block_kind::fast;
    bad_block(operation, block, "not a live block (bad or double free)");
}

void debug_retire(heap_state& h, debug_header* header, bool set_aside) {
    unlink(h, header);
    if (set_aside) {
        h.aside.erase(header);
    } else {
        h.live.erase(header);
        h.live_bytes -= header->tail.size;
    }
    std::memset(bytes_of(header), fill_freed, header->tail.size);
    mark_freed(&header->tail);
    std::free(header);
}

// Allocation on the guarded path: injection first, then a block of the current mode.
void* guarded_alloc(uint32_t size) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    if (injection_due(h)) return nullptr;
    if (counters.mode.load(std::memory_order_relaxed) == KESTRO_MANAGER_HEAP_FAST) return fast_alloc(size);
    debug_header* header = debug_new(h, size);
    if (!header) return nullptr;
    std::memset(bytes_of(header), fill_fresh, size);
    return bytes_of(header);
}

} // namespace

// ---- Allocator -----------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void* korb_memory_alloc(uint32_t size) {
    if (!counters.guarded.load(std::memory_order_relaxed)) return fast_alloc(size);
    return guarded_alloc(size);
}

extern "C" KESTRO_MANAGER_API void* korb_memory_realloc(void* block, uint32_t size) {
    if (!block) return korb_memory_alloc(size);
    if (!counters.guarded.load(std::memory_order_relaxed) && tail_of(block)->magic == block_magic_fast)
        return fast_realloc(fast_header_of(block), size);

    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    block_kind kind = locked_kind(h, "korb_memory_realloc", block);
    if (injection_due(h)) return nullptr;
    if (counters.mode.load(std::memory_order_relaxed) == KESTRO_MANAGER_HEAP_FAST) {
        if (kind == block_kind::fast) return fast_realloc(fast_header_of(block), size);
        debug_header* old_header = debug_header_of(block);
        void* moved = fast_alloc(size);
        if (!moved) return nullptr;
        std::memcpy(moved, block, old_header->tail.size < size ? old_header->tail.size : size);
        debug_retire(h, old_header, kind == block_kind::debug_aside);
        return moved;
    }
    // Debugging mode always moves: a caller that keeps using the old address meets freed memory.
    debug_header* header = debug_new(h, size);
    if (!header) return nullptr;
    uint32_t old_size = tail_of(block)->size;
    uint32_t kept = old_size < size ? old_size : size;
    std::memcpy(bytes_of(header), block, kept);
    std::memset(bytes_of(header) + kept, fill_fresh, size - kept);
    if (kind == block_kind::fast)
        fast_free(fast_header_of(block));
    else
        debug_retire(h, debug_header_of(block), kind == block_kind::debug_aside);
    return bytes_of(header);
}

extern "C" KESTRO_MANAGER_API void korb_memory_free(void* block) {
    if (!block) return;
    if (!counters.guarded.load(std::memory_order_relaxed) && tail_of(block)->magic == block_magic_fast) {
        fast_free(fast_header_of(block));
        return;
    }
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    block_kind kind = locked_kind(h, "korb_memory_free", block);
    if (kind == block_kind::fast)
        fast_free(fast_header_of(block));
    else
        debug_retire(h, debug_header_of(block), kind == block_kind::debug_aside);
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

// ---- Mode -----------------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_heap_mode_set(uint32_t mode) {
    if (mode != KESTRO_MANAGER_HEAP_FAST && mode != KESTRO_MANAGER_HEAP_DEBUG) return counters.mode.load();
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    uint32_t previous = counters.mode.exchange(mode);
    update_guarded(h);
    return previous;
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_heap_mode_get(void) {
    return counters.mode.load();
}

// ---- Test controls ---------------------------------------------------------------------------

extern "C" KESTRO_MANAGER_API void kestro_manager_test_heap_stats(kestro_manager_heap_stats* out) {
    if (!out) return;
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    const fast_totals fast = fast_counts();
    out->live_blocks = h.live.size() + static_cast<uint64_t>(fast.blocks);
    out->live_bytes = h.live_bytes + static_cast<uint64_t>(fast.bytes);
    out->total_allocations = counters.debug_allocations.load(std::memory_order_relaxed) + fast.allocations;
    out->injected_failures = h.injected;
}

extern "C" KESTRO_MANAGER_API void kestro_manager_test_fail_allocation(uint32_t n, uint8_t fail_all_after) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    h.fail_at = n;
    h.fail_all_after = n != 0 && fail_all_after != 0;
    h.calls_since_arm = 0;
    h.injected = 0;
    update_guarded(h);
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
    for (debug_header* header = h.head; header; header = header->next) {
        if (h.live.count(header)) visit(data, bytes_of(header), header->tail.size, header->serial);
    }
}

extern "C" KESTRO_MANAGER_API uint32_t kestro_manager_test_heap_set_aside(void) {
    heap_state& h = heap();
    std::lock_guard<std::mutex> guard(h.mutex);
    auto moved = static_cast<uint32_t>(h.live.size());
    for (const debug_header* header : h.live)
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
