/*
 * catalog_reader_lock.h - a readers-writer lock for readers that run at once on many cores
 * and a writer that comes rarely: the catalog's lookups against the changes applied to its
 * indexes.
 *
 * A shared mutex keeps its readers in one word, so every reader that enters or leaves writes
 * the same cache line and readers on different cores slow each other down even when no writer
 * is near. Here each reader counts itself in a slot on a line of its own, chosen by its thread
 * (threads are spread over the slots in turn), so readers on different cores write nothing in
 * common. A writer marks the lock as taken and then waits for every slot to empty; a reader
 * that finds the mark leaves its slot again and waits for the writer to finish. Readers and
 * writer each write their own word first and read the other's after it (sequentially
 * consistent), so at least one of the two sees the other. Waits sleep (atomic wait), they do
 * not spin: a writer may hold the lock while an index is built.
 *
 * Writers are served first once marked and are serialized among themselves. A thread that
 * holds the lock shared must not take it shared again while a writer may be waiting.
 */
#ifndef KESTRO_CATALOG_READER_LOCK_H
#define KESTRO_CATALOG_READER_LOCK_H

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace kestro::catalog {

class ReaderLock {
  public:
    void lock_shared() {
        std::atomic<uint32_t>& readers = own_slot();
        for (;;) {
            readers.fetch_add(1, std::memory_order_seq_cst);
            if (!writing_.load(std::memory_order_seq_cst)) return;
            leave(readers);
            writing_.wait(true, std::memory_order_acquire);
        }
    }
    void unlock_shared() { leave(own_slot()); }

    void lock() {
        writers_.lock();
        writing_.store(true, std::memory_order_seq_cst);
        for (Slot& s : slots_)
            for (uint32_t n; (n = s.readers.load(std::memory_order_seq_cst)) != 0;)
                s.readers.wait(n, std::memory_order_acquire);
    }
    void unlock() {
        writing_.store(false, std::memory_order_release);
        writing_.notify_all();
        writers_.unlock();
    }

  private:
    // Two lines to a slot: the adjacent-line prefetch of many x86 cores pairs 64-byte lines.
    static constexpr size_t line = 128;
    // More slots than the cores of most machines, so that threads rarely share one.
    static constexpr size_t slot_count = 64;
    struct alignas(line) Slot {
        std::atomic<uint32_t> readers{0};
    };

    std::atomic<uint32_t>& own_slot() {
        static std::atomic<uint32_t> next{0};
        thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed) % slot_count;
        return slots_[mine].readers;
    }
    // The last reader out of a slot wakes a writer waiting for it.
    void leave(std::atomic<uint32_t>& readers) {
        if (readers.fetch_sub(1, std::memory_order_seq_cst) == 1 && writing_.load(std::memory_order_seq_cst))
            readers.notify_all();
    }

    std::array<Slot, slot_count> slots_;
    alignas(line) std::atomic<bool> writing_{false};
    std::mutex writers_;
};

} // namespace kestro::catalog

#endif
