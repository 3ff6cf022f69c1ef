/*
 * kestro_manager_pool.h - the worker pool and the reporter under the catalog lookup service.
 *
 * Nothing here knows what a task does. A batch is `count` tasks run(context, i); the caller
 * of worker_pool::run works on its own batch while the pool's threads help, every thread
 * claiming task indices from the batch's atomic counter. A batch is shown to the pool's
 * threads in one of a few places (no lock), and run() rings the doorbell of one sleeping
 * thread at most: each thread that joins rings two more, up to the number chosen for the
 * batch, so the caller gets to its own tasks at once and the wake-ups spread as a tree. A
 * caller that knows a batch is coming (the service, when a lookup is made) says so with
 * prepare(), and the same tree of wake-ups runs while it fills the batch.
 *
 * How many threads to wake is learnt from the batches themselves: the pool keeps the
 * average time per task of the batches run with 0, 1, 3, 7, ... helpers up to all, gives
 * each batch the best of them and now and then tries a neighbour: more helpers every 100 ms,
 * backing off to 1.6 s while such tries fail (on a machine whose processors are busy with
 * other work a helper preempted inside a task makes the caller wait a time slice), fewer
 * every 20 ms. The threads of the best choice watch a short while for the next batch before
 * they sleep, yielding their processor as they watch, so that back-to-back batches find
 * them awake; on a busy machine the best choice becomes no helper, and then no thread
 * watches.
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// A report waiting to be sent. Its text is a literal (most are) or a copy of its own, so that
// the common reports cost no allocation.
struct pending_report {
    pending_report(uint32_t k, uint32_t s, uint32_t a, const char* literal_text)
        : kind(k), status(s), amount(a), literal(literal_text) {}
    pending_report(uint32_t k, uint32_t s, uint32_t a, std::string text)
        : kind(k), status(s), amount(a), owned(std::move(text)) {}
    const char* message() const { return literal ? literal : owned.c_str(); }

    uint32_t kind, status, amount;
    const char* literal = nullptr;
    std::string owned; // the text when it is not a literal
};

// An entry of the reporting queue: the reports of one task (which owns the node), or the
// first or last reports of a channel (its own nodes). Queuing never allocates; the reporter
// frees a node's reports once it has sent them, so that the caller of the execute does not.
struct report_node {
    report_channel* channel = nullptr;
    std::vector<pending_report> reports;
    bool last = false;
    report_node* next = nullptr;
};

// The reports of one execute: where they go, whether a callback has aborted, and its first
// and last nodes. A null callback receives nothing, so its tasks need make no reports.
struct report_channel {
    report_channel(kestro_lookup_status_fn c, void* d) : cb(c), data(d) {}
    report_channel(const report_channel&) = delete;
    report_channel& operator=(const report_channel&) = delete;

    bool aborted() const { return aborted_flag.load(std::memory_order_acquire); }
    bool wants_reports() const { return cb != nullptr; }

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
    uint32_t helpers = 0; // pool threads woken for it (those watching come too): set before it is shown
    // Seen by the caller of run() only:
    int option = -1;         // the pool's choice of helpers it was run with; -1: none made
    uint32_t trial_step = 0; // its place (from 1) in a try of more helpers; 0: not one
    int slot = -1;           // where the pool's threads find it; -1: the caller runs it alone
    size_t caller_ran = 0;   // tasks the caller ran
    int64_t started_ns = 0;  // steady clock when run() began
    int64_t caller_ns = 0;   // how long the caller took over its tasks
    int64_t ended_ns = 0;    // when the last task ended: set before the last report is queued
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
    uint32_t workers() const { return helper_count_ + 1; }

    // Runs the batch (count at least 1) on the calling thread, helped by the pool's threads;
    // returns when no task is left to start (some may still run on the pool's threads).
    void run(batch& b);
    // Says a batch is coming soon (a lookup is being filled): when helpers are worth waking
    // and sleep, the first is rung now and wakes the others of the best choice as a tree, so
    // that they watch when the batch comes instead of arriving tens of microseconds into it.
    // Nothing when they are not worth waking; cheap when they watch already.
    void prepare();
    // Withdraws a batch that run() was given and waits until no pool thread is inside it.
    // Call once its last report was handled: then every task has ended and the threads
    // left in it only step out, so the wait is as short as that step.
    void retire(batch& b);

    // Batches that may be shared with the pool's threads at once; a caller that finds every
    // place taken runs its batch alone.
    static constexpr int slot_count = 8;

  private:
    struct helper;
    // How many helpers to wake: options of 0, 1, 3, 7, ... helpers up to all, each with the
    // average time per task of the batches run with it; the batches go to the best option,
    // and the others are tried again now and then (see pick).
    struct choice {
        static constexpr uint32_t max_options = 10;
        struct option {
            uint32_t helpers = 0;
            std::atomic<int64_t> per_task_ns{0}; // 0: not tried yet
            std::atomic<int64_t> sampled_ns{0};  // when a batch last ran with it
        };
        explicit choice(uint32_t helpers);
        uint32_t pick(uint32_t& trial_step);
        void learn(uint32_t option, uint32_t trial_step, const batch& b);
        uint32_t best() const;

        option options[max_options];
        uint32_t count = 0;
        std::atomic<uint32_t> watchers{0};     // helpers of the best option: they watch between batches
        std::atomic<int64_t> last_up_ns{0};    // when more helpers than the best were last tried
        std::atomic<int64_t> up_interval_ns;   // how long after that they are tried again
        std::atomic<int64_t> last_down_ns{0};  // when fewer were
        std::atomic<uint32_t> trial_option{0}; // the option of the try of more helpers under way
        std::atomic<uint32_t> trial_left{0};   // batches the try still runs with it
    };
    // A place where a batch is shown to the pool's threads. `holders` counts the threads
    // inside whatever batch the place shows; a caller withdraws its batch by showing the
    // retiring mark and waits for holders to reach 0 before it frees the place.
    struct alignas(64) slot {
        std::atomic<batch*> shown{nullptr};
        std::atomic<uint32_t> holders{0};
        std::mutex mutex;                    // for stepped_out
        std::condition_variable stepped_out; // retire() waits here for holders to reach 0
    };

    void publish(batch& b);
    void ring(uint32_t index);
    void ring_followers(uint32_t index, uint32_t below);
    bool help_once(uint32_t index);
    void work(uint32_t index);
    void stop();

    reporter reports_;
    choice choice_;
    slot slots_[slot_count];
    std::atomic<uint64_t> generation_{0}; // grows at every batch shown and at stop
    std::atomic<bool> stopping_{false};
    std::unique_ptr<helper[]> helpers_;
    uint32_t helper_count_ = 0;
};

} // namespace kestro_manager

#endif // KESTRO_MANAGER_POOL_H
