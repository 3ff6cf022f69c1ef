/*
 * kestro_manager_pool.cpp - the worker pool, the reporter and the failure policy of the
 * catalog lookup service (see kestro_manager_pool.h).
 *
 * Where the threads wait: pool threads sleep on the pool's condition variable between
 * batches and never watch for work, because a thread that watches takes a processor from
 * whatever else the machine runs, the caller of execute included; the reporter and a caller
 * waiting for its last report watch for a short while (idle_watch) first, because reports
 * follow each other some microseconds apart while an execute runs and each costs a wake-up
 * otherwise.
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

// Watches ready() for at most idle_watch; true when it held. The clock is read once every
// 64 steps: a step is a few dozen cycles.
template <class F> bool watch_for(F ready) {
    const auto until = std::chrono::steady_clock::now() + idle_watch;
    for (unsigned step = 1;; ++step) {
        if (ready()) return true;
        if (step % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
        relax();
    }
}

thread_local bool reporting_thread = false;

// Claims and runs tasks of the batch until none is left.
void run_tasks(batch& b) {
    for (;;) {
        size_t index = b.next.fetch_add(1, std::memory_order_relaxed);
        if (index >= b.count) return;
        b.run(b.context, index);
        if (b.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
            b.reports->post_last(*b.channel); // the batch may go from here on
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
    if (!threads_.empty() && b.count > 1) {
        uint32_t wake = 0;
        bool all = false;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            b.link = batches_;
            batches_ = &b;
            ++generation_;
            // As many helpers as the batch has tasks beside the caller's first; one call
            // wakes them all when that is every sleeper.
            const size_t useful = b.count - 1;
            wake = useful < sleepers_ ? static_cast<uint32_t>(useful) : sleepers_;
            all = wake == sleepers_;
        }
        if (all && wake != 0)
            wake_.notify_all();
        else
            for (uint32_t i = 0; i < wake; ++i)
                wake_.notify_one();
    }
    run_tasks(b);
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
}

// A batch with tasks left, held (holders + 1), or null when stopping.
batch* worker_pool::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_) return nullptr;
        for (batch* b = batches_; b; b = b->link)
            if (b->next.load(std::memory_order_relaxed) < b->count) {
                ++b->holders;
                return b;
            }
        const uint64_t seen = generation_;
        ++sleepers_;
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        --sleepers_;
    }
}

void worker_pool::work() {
    while (batch* b = take()) {
        run_tasks(*b);
        std::lock_guard<std::mutex> guard(mutex_);
        if (--b->holders == 0 && b->retiring) stepped_out_.notify_all();
    }
}

void worker_pool::stop() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
        ++generation_;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

} // namespace kestro_manager
