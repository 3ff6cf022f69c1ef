/*
 * kestro_manager_pool.cpp - the worker pool, the reporter and the failure policy of the
 * catalog lookup service (see kestro_manager_pool.h).
 *
 * Where the threads wait: pool threads sleep on the pool's condition variable between
 * batches, except that while the last batches showed helpers to pay, as many of them as are
 * worth waking first watch for the next batch for a short while (helper_watch): a thread
 * woken from sleep comes tens of microseconds late, a good part of a batch of short tasks,
 * while a thread that watches takes a processor from whatever else the machine runs; on a
 * busy machine batches stop showing helpers to pay, and then nothing watches. The reporter
 * and a caller waiting for its last report watch for a short while (idle_watch) first,
 * because reports follow each other some microseconds apart while an execute runs and each
 * costs a wake-up otherwise.
 */
#include "kestro_manager_pool.h"

#include <chrono>
#include <exception>
#include <new>
#include <system_error>

namespace kestro_manager {

namespace {

// How long the reporter, or a caller waiting for its last report, keeps watching before it
// sleeps: the tasks of an execute end some microseconds apart, and waking a sleeping thread
// costs tens of microseconds on a busy machine, several tasks' worth.
constexpr auto idle_watch = std::chrono::microseconds(50);

// One step of a busy wait: a processor hint where there is one, else a yield.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// How long a pool thread worth waking watches for the next batch before it sleeps: about the
// time between the batches of one caller that executes one lookup after another.
constexpr auto helper_watch = std::chrono::microseconds(100);

// Watches ready() for at most `span`; true when it held. The clock is read once every 64
// steps: a step is a few dozen cycles.
template <class F> bool watch_for(F ready, std::chrono::microseconds span = idle_watch) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (unsigned step = 1;; ++step) {
        if (ready()) return true;
        if (step % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
        relax();
    }
}

// With no helper worth waking, one is woken all the same at most this often, to see whether
// the machine has processors to spare again. A probe on a busy machine can cost its batch a
// time slice (some milliseconds) when the thread woken is preempted inside a task, so
// probes are rare enough for that to stay within a percent.
constexpr auto probe_interval = std::chrono::milliseconds(250);

// What batches have shown about the machine, shared by every pool of the process, so that a
// pool made anew (another size) starts from what the last one learnt: the helpers worth
// waking for a batch, and when one was last woken as a probe (steady clock, nanoseconds).
std::atomic<uint32_t> helpers_worth_waking{1};
std::atomic<int64_t> last_probe_ns{0};

thread_local bool reporting_thread = false;

// The steady clock in nanoseconds, as the probe time is kept.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Claims and runs tasks of the batch until none is left; returns how many it ran.
size_t run_tasks(batch& b) {
    for (size_t ran = 0;; ++ran) {
        size_t index = b.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= b.count) return ran;
        b.run(b.context, index);
        if (b.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            b.ended_ns = now_ns();
            b.reports->post_last(*b.channel); // the batch may go from here on
        }
    }
}

} // namespace

// ---- Failure policy --------------------------------------------------------------------------

caught_failure failure_of_current_exception() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return {KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "out of memory"};
    } catch (const std::system_error& e) {
        // Starting a thread fails so when the system has no thread or no memory for one.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return {KESTRO_MANAGER_E_LOOKUP_NO_MEMORY, "out of memory: no thread could be started"};
        return {KESTRO_MANAGER_E_LOOKUP_INTERNAL, e.what()};
    } catch (const std::exception& e) {
        return {KESTRO_MANAGER_E_LOOKUP_INTERNAL, e.what()};
    } catch (...) {
        return {KESTRO_MANAGER_E_LOOKUP_INTERNAL, "unknown exception"};
    }
}

// ---- Reporter --------------------------------------------------------------------------------

reporter::reporter() : thread_([this] { send_loop(); }) {}

reporter::~reporter() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

bool reporter::on_reporter_thread() {
    return reporting_thread;
}

void reporter::post(report_node& node) {
    if (!node.channel->cb || node.reports.empty()) return;
    push(node);
}

void reporter::post_last(report_channel& ch) {
    if (ch.cb)
        push(ch.last);
    else
        mark_ended(ch);
}

void reporter::wait_ended(report_channel& ch) {
    watch_for([&ch] { return ch.ended.load(std::memory_order_acquire); });
    std::unique_lock<std::mutex> lock(mutex_);
    ch.ended_cv.wait(lock, [&ch] { return ch.ended.load(std::memory_order_relaxed); });
}

void reporter::push(report_node& node) {
    node.next = nullptr;
    bool wake;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (tail_)
            tail_->next = &node;
        else
            head_ = &node;
        tail_ = &node;
        queued_.store(true, std::memory_order_release);
        wake = sleeping_;
    }
    if (wake) wake_.notify_one();
}

// Under the lock: the channel lives until its execute has seen `ended` and the lock.
void reporter::mark_ended(report_channel& ch) {
    std::lock_guard<std::mutex> guard(mutex_);
    ch.ended.store(true, std::memory_order_release);
    ch.ended_cv.notify_all();
}

void reporter::deliver(report_node& node) {
    report_channel& ch = *node.channel;
    for (const pending_report& p : node.reports) {
        if (ch.aborted()) break;
        kestro_lookup_status_report r{p.kind, p.status, p.amount, p.message.c_str()};
        uint8_t abort = 0;
        ch.cb(ch.data, &r, &abort);
        if (abort != 0) ch.aborted_flag.store(true, std::memory_order_release);
    }
    if (node.last) mark_ended(ch);
}

void reporter::send_loop() {
    reporting_thread = true;
    for (;;) {
        report_node* list = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!head_ && !stopping_) {
                lock.unlock();
                watch_for([this] { return queued_.load(std::memory_order_acquire); });
                lock.lock();
            }
            sleeping_ = true;
            wake_.wait(lock, [this] { return stopping_ || head_; });
            sleeping_ = false;
            if (!head_) return; // stopping with nothing queued
            list = head_;
            head_ = tail_ = nullptr;
            queued_.store(false, std::memory_order_relaxed);
        }
        while (list) {
            report_node* node = list;
            list = node->next; // read first: a handled last node may be gone
            deliver(*node);
        }
    }
}

// ---- Worker pool -----------------------------------------------------------------------------

worker_pool::worker_pool(uint32_t workers) {
    try {
        threads_.reserve(workers > 1 ? workers - 1 : 0);
        for (uint32_t i = 1; i < workers; ++i)
            threads_.emplace_back([this] { work(); });
    } catch (...) {
        stop();
        throw;
    }
}

worker_pool::~worker_pool() {
    stop();
}

void worker_pool::run(batch& b) {
    b.remaining.store(b.count, std::memory_order_relaxed);
    const bool shared = !threads_.empty() && b.count > 1;
    if (shared) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            b.link = batches_;
            batches_ = &b;
            published_.store(++generation_, std::memory_order_release);
            b.woken = wake_count(b);
            b.unwoken = b.woken > 1 ? b.woken - 1 : 0;
        }
        // One wake-up here; the thread it wakes wakes the others, so that the caller gets to
        // its own tasks at once.
        if (b.woken != 0) wake_.notify_one();
        b.started_ns = now_ns();
    }
    b.caller_ran = run_tasks(b);
    if (shared) b.caller_ns = now_ns() - b.started_ns;
}

void worker_pool::retire(batch& b) {
    if (threads_.empty() || b.count <= 1) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (batch** at = &batches_; *at; at = &(*at)->link)
        if (*at == &b) {
            *at = b.link;
            break;
        }
    b.retiring = true;
    stepped_out_.wait(lock, [&b] { return b.holders == 0; });
    learn(b);
}

// The sleepers to wake for a new batch: no more than it has tasks beside the caller's first,
// and no more than the last batches (of any pool) showed to be worth it. Under the lock.
uint32_t worker_pool::wake_count(const batch& b) {
    uint32_t target = helpers_worth_waking.load(std::memory_order_relaxed);
    if (target == 0 && sleepers_ != 0) {
        const int64_t now = now_ns();
        const int64_t interval = std::chrono::nanoseconds(probe_interval).count();
        int64_t last = last_probe_ns.load(std::memory_order_relaxed);
        if (now - last >= interval && last_probe_ns.compare_exchange_strong(last, now)) target = 1;
    }
    const size_t useful = b.count - 1;
    if (useful < target) target = static_cast<uint32_t>(useful);
    target = target > watchers_ ? target - watchers_ : 0; // those watching come by themselves
    return target < sleepers_ ? target : sleepers_;
}

// Judges a batch that pool threads helped with against the caller's own pace (its time per
// task, times the batch's tasks, is the time it would have taken alone). One more helper is
// worth waking after a batch whose threads spent at most twice that time together (each
// thread that took part, the caller included, counts the batch's time): they shared the work
// well. None after one that did not, or that no woken helper came to in time (until a
// probe, at most every probe_interval), because helpers that came late gained nothing and one
// preempted inside a task (a busy machine) made the caller wait for it, some milliseconds:
// slow to grow and quick to stop. Under the lock.
void worker_pool::learn(const batch& b) {
    if (b.woken == 0 && b.joined == 0) return;
    const uint32_t most = static_cast<uint32_t>(threads_.size());
    uint32_t target = helpers_worth_waking.load(std::memory_order_relaxed);
    if (target > most) target = most;
    const double elapsed = static_cast<double>(b.ended_ns - b.started_ns);
    const double alone = b.caller_ran == 0 ? 0.0
                                           : static_cast<double>(b.caller_ns) * static_cast<double>(b.count) /
                                                 static_cast<double>(b.caller_ran);
    if (b.joined != 0 && elapsed * (b.joined + 1) <= 2.0 * alone) {
        target = target < most ? target + 1 : most;
    } else {
        target = 0;
        last_probe_ns.store(now_ns(), std::memory_order_relaxed);
    }
    helpers_worth_waking.store(target, std::memory_order_relaxed);
}

// A batch with tasks left, held (holders + 1), or null when stopping. The first thread to
// take a batch wakes the other threads run() meant to wake for it.
batch* worker_pool::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) return nullptr;
        for (batch* b = batches_; b; b = b->link)
            if (b->next.load(std::memory_order_relaxed) < b->count) {
                ++b->holders;
                ++b->joined;
                const uint32_t wake = b->unwoken < sleepers_ ? b->unwoken : sleepers_;
                const bool all = wake == sleepers_;
                b->unwoken = 0;
                lock.unlock();
                if (all && wake != 0)
                    wake_.notify_all();
                else
                    for (uint32_t i = 0; i < wake; ++i)
                        wake_.notify_one();
                return b;
            }
        const uint64_t seen = generation_;
        // A watch follows a batch or a new generation, so the watches stay bounded.
        if (watchers_ < helpers_worth_waking.load(std::memory_order_relaxed)) {
            ++watchers_;
            lock.unlock();
            watch_for([&] { return published_.load(std::memory_order_acquire) != seen; }, helper_watch);
            lock.lock();
            --watchers_;
            if (generation_ != seen) continue;
        }
        ++sleepers_;
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        --sleepers_;
    }
}

void worker_pool::work() {
    while (batch* b = take()) {
        const size_t ran = run_tasks(*b);
        std::lock_guard<std::mutex> guard(mutex_);
        b->helped += ran;
        if (--b->holders == 0 && b->retiring) stepped_out_.notify_all();
    }
}

void worker_pool::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        published_.store(++generation_, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace kestro_manager
