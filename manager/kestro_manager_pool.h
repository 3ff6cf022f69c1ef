/*
 * kestro_manager_pool.h - the worker pool and the reporter under the catalog lookup service.
 *
 * Nothing here knows what a task does. A batch is `count` tasks run(context, i); the caller
 * of worker_pool::run works on its own batch while the pool's threads help, every thread
 * claiming task indices from the batch's atomic counter. Threads that help sleep until a
 * batch arrives and watch for work only briefly and only while batches show that helpers
 * pay, so a busy machine loses no processor time to the pool. run() wakes as many threads as
 * the batch can use and as the last batches showed to be worth it, with one wake-up: the
 * thread woken wakes the others. On a machine whose processors are all busy with other work,
 * threads woken either come after the caller has done the work or take the caller's own
 * processor from it, and the caller waits for them; so after each batch the pool compares
 * the batch's time with the caller's own pace: one more thread is worth waking after a batch
 * whose threads shared the work well (together at most twice the caller's time alone), none
 * (until a probe, at most every 250 ms) after one that did not. While helpers are worth
 * waking, that many threads watch a short while for the next batch before they sleep, so
 * that back-to-back batches find them awake.
 *
 * The reporter is one thread that sends status reports to a callback, in the order they
 * were queued, one at a time. A report channel is one execute's stream: its first and last
 * reports are made before anything runs, so that ending an execute never needs memory, and
 * the thread that ends the batch's last task queues the last one. The caller waits once,
 * for that one to be handled.
 *
 * failure_of_current_exception is the one mapping from a caught exception to a code and a
 * text, used by every catch of the service.
 */
#ifndef KESTRO_MANAGER_POOL_H
#define KESTRO_MANAGER_POOL_H

#include "kestro_manager.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestro_manager {

// ---- Failure policy --------------------------------------------------------------------------

// What a caught exception means to the application: out of memory (std::bad_alloc, or no
// thread to be had) as KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, anything else as
// KESTRO_MANAGER_E_LOOKUP_INTERNAL with the exception's own text. Call only inside a catch
// block; `text` points into the exception or to a literal and is valid while it is handled.
struct caught_failure {
    uint32_t code;
    const char* text;
};
caught_failure failure_of_current_exception() noexcept;

// ---- Reporter --------------------------------------------------------------------------------

struct report_channel;

struct pending_report {
    uint32_t kind, status, amount;
    std::string message;
};

// An entry of the reporting queue: the reports of one task (which owns the node), or the
// first or last reports of a channel (its own nodes). Queuing never allocates.
struct report_node {
    report_channel* channel = nullptr;
    std::vector<pending_report> reports;
    bool last = false;
    report_node* next = nullptr;
};

// The reports of one execute: where they go, whether a callback has aborted, and its first
// and last nodes. A null callback receives nothing.
struct report_channel {
    report_channel(kestro_lookup_status_fn c, void* d) : cb(c), data(d) {}
    report_channel(const report_channel&) = delete;
    report_channel& operator=(const report_channel&) = delete;

    bool aborted() const { return aborted_flag.load(std::memory_order_acquire); }

    kestro_lookup_status_fn cb;
    void* data;
    std::atomic<bool> aborted_flag{false};
    report_node first{this, {}, false, nullptr};
    report_node last{this, {}, true, nullptr};
    std::atomic<bool> ended{false}; // the last node was handled; set under the reporter's lock
    std::condition_variable ended_cv;
};

// The reporting thread. It takes everything queued at once and sends it outside its lock, so
// a burst of reports costs one wake at most; a poster wakes it only when it sleeps. Once a
// callback has set the abort flag, the reports of its channel not yet sent are dropped.
// Construction throws (std::system_error) when no thread can be started.
class reporter {
  public:
    reporter();
    ~reporter();
    reporter(const reporter&) = delete;
    reporter& operator=(const reporter&) = delete;

    // True on the thread of any reporter: an execute started there (from a report's
    // callback) must not wait for a reporter, which may be the one running that callback.
    static bool on_reporter_thread();

    // Queues a node (a channel's first or a task's); nothing when it has no reports or its
    // channel no callback. The node must live until its channel's last node was handled.
    void post(report_node& node);
    // Queues the channel's last node. After this the caller touches neither the channel nor
    // what it lives in: its execute may return as soon as the node is handled.
    void post_last(report_channel& ch);
    // Waits until the channel's last node was handled. Ends under the reporter's lock, so the
    // reporter is done with the channel when this returns.
    void wait_ended(report_channel& ch);

  private:
    void push(report_node& node);
    void deliver(report_node& node);
    void mark_ended(report_channel& ch);
    void send_loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    report_node* head_ = nullptr;
    report_node* tail_ = nullptr;
    std::atomic<bool> queued_{false}; // head_ is set: read without the lock while watching
    bool sleeping_ = false;           // the thread waits on wake_
    bool stopping_ = false;
    std::thread thread_;
};

// ---- Worker pool -----------------------------------------------------------------------------

// The tasks of one execute: run(context, i) for i in [0, count), each exactly once; a task
// never throws. The thread that ends the last task posts the channel's last report.
struct batch {
    batch(void (*r)(void*, size_t), void* c, size_t n, reporter& rep, report_channel& ch)
        : run(r), context(c), count(n), reports(&rep), channel(&ch) {}
    batch(const batch&) = delete;
    batch& operator=(const batch&) = delete;

    void (*run)(void* context, size_t index);
    void* context;
    size_t count;
    reporter* reports;
    report_channel* channel;
    std::atomic<size_t> next{0};
    std::atomic<size_t> remaining{0};
    size_t caller_ran = 0;  // tasks the caller of run() ran, seen by that caller only
    int64_t started_ns = 0; // steady clock when run() began, seen by that caller only
    int64_t caller_ns = 0;  // how long the caller took over its tasks, likewise
    int64_t ended_ns = 0;   // when the last task ended: set before the last report is queued
    // Under the pool's lock:
    uint32_t holders = 0;  // pool threads inside the batch
    uint32_t woken = 0;    // pool threads run() meant to wake for it
    uint32_t unwoken = 0;  // of those, the ones the first thread to take it wakes
    uint32_t joined = 0;   // pool threads that took it, woken or watching
    size_t helped = 0;     // tasks the pool's threads ran
    bool retiring = false; // its caller waits for holders to reach 0
    batch* link = nullptr;
};

// Threads that help the callers of run() with their batches, and the reporter that sends
// what the tasks report. A caller runs its own batch too, so a pool of `workers` has
// workers - 1 threads of its own (none for 1: the caller runs every task, in order).
// Construction throws (std::system_error, std::bad_alloc) when the threads cannot be made;
// the threads made so far are stopped first.
class worker_pool {
  public:
    explicit worker_pool(uint32_t workers);
    ~worker_pool();
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;

    reporter& reports() { return reports_; }
    uint32_t workers() const { return static_cast<uint32_t>(threads_.size()) + 1; }

    // Runs the batch (count at least 1) on the calling thread, helped by the pool's threads;
    // returns when no task is left to start (some may still run on the pool's threads).
    void run(batch& b);
    // Unlinks a batch that run() was given and sleeps until no pool thread is inside it.
    // Call once its last report was handled: then every task has ended and the threads
    // left in it only step out, so the wait is as short as that step.
    void retire(batch& b);

  private:
    uint32_t wake_count(const batch& b);
    void learn(const batch& b);
    batch* take();
    void work();
    void stop();

    reporter reports_;
    std::mutex mutex_;
    std::condition_variable wake_;        // helpers wait here for a batch
    std::condition_variable stepped_out_; // retire() waits here for a batch's holders
    batch* batches_ = nullptr;            // batches with tasks that helpers may take, newest first
    uint64_t generation_ = 0;             // grows at every batch and at stop
    std::atomic<uint64_t> published_{0};  // generation_, for threads watching without the lock
    uint32_t sleepers_ = 0;               // helpers waiting on wake_
    uint32_t watchers_ = 0;               // helpers watching published_ for the next batch
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestro_manager

#endif // KESTRO_MANAGER_POOL_H
