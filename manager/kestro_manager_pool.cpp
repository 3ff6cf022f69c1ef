/*
 * kestro_manager_pool.cpp - the worker pool, the reporter and the failure policy of the
 * catalog lookup service (see kestro_manager_pool.h).
 *
 * Where the threads wait: pool threads sleep on a doorbell of their own between batches
 * (a condition variable), except that the threads of the pool's best choice first watch
 * for the next batch for a short while (helper_watch): a thread woken from sleep comes tens
 * of microseconds late, a good part of a batch of short tasks, while a thread that watches
 * takes a processor from whatever else the machine runs; on a busy machine the best choice
 * is no helper, and then nothing watches. The reporter and a caller waiting for its last
 * report watch for a short while (idle_watch) first, because reports follow each other
 * some microseconds apart while an execute runs and each costs a wake-up otherwise.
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

// How long a pool thread of the best choice watches for the next batch before it sleeps:
// about the time between the batches of one caller that executes one lookup after another.
// A thread woken from sleep comes some 20 to 100 microseconds late on a virtual machine,
// most of a batch of short tasks; one that watches comes at once. While it watches it
// yields its processor every few microseconds, so that another thread there (the caller on
// a machine with fewer free processors than threads) runs.
constexpr auto helper_watch = std::chrono::microseconds(200);

// Watches ready() for at most `span`; true when it held. The clock is read once every 64
// steps: a step is a few dozen cycles. A polite watch yields the processor at those steps.
template <class F> bool watch_for(F ready, std::chrono::microseconds span = idle_watch, bool polite = false) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (unsigned step = 1;; ++step) {
        if (ready()) return true;
        if (step % 64 == 0) {
            if (std::chrono::steady_clock::now() >= until) return false;
            if (polite) std::this_thread::yield();
        }
        relax();
    }
}

// How often a choice of more helpers than the best is tried again: at first every
// explore_up_interval, twice as long after each try that did not beat the best, up to
// explore_up_longest. On a busy machine a helper preempted inside a task makes its batch
// wait a time slice (some milliseconds), so tries upward that keep failing grow rare enough
// for that to stay within a percent. A try downward costs at most the time the best choice
// saves on one batch (half a batch with two workers), so it comes often enough to follow the
// load, but not so often that the tries cost percents.
constexpr auto explore_up_interval = std::chrono::milliseconds(100);
constexpr auto explore_up_longest = std::chrono::milliseconds(1600);
constexpr auto explore_down_interval = std::chrono::milliseconds(20);

// An option's average older than this says little about the machine now: a try replaces it.
constexpr auto stale_after = std::chrono::milliseconds(10);

// Batches that a try of more helpers runs with them.
constexpr uint32_t trial_batches = 4;

thread_local bool reporting_thread = false;

// The steady clock in nanoseconds.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// True, for one caller, when `interval_ns` has passed since `last` (steady clock,
// nanoseconds); then `last` is now.
bool due(std::atomic<int64_t>& last, int64_t interval_ns) {
    const int64_t now = now_ns();
    int64_t then = last.load(std::memory_order_relaxed);
    return now - then >= interval_ns && last.compare_exchange_strong(then, now, std::memory_order_relaxed);
}

int64_t ns(std::chrono::milliseconds span) {
    return std::chrono::nanoseconds(span).count();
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
        kestro_lookup_status_report r{p.kind, p.status, p.amount, p.message()};
        uint8_t abort = 0;
        ch.cb(ch.data, &r, &abort);
        if (abort != 0) ch.aborted_flag.store(true, std::memory_order_release);
    }
    std::vector<pending_report>().swap(node.reports); // freed here, not by the execute's caller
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

// A pool thread and the doorbell it sleeps on, on a line of its own so that ringing one
// disturbs no other. The count of rings is written under the mutex and read without it; a
// ring notifies only a thread that sleeps. (A mutex and a condition variable rather than
// std::atomic::wait: where the system has no futex, the standard library of GCC 12 parks
// the waiters of many words on one condition variable and checks the word outside its
// lock, so a wake-up can be lost.)
struct alignas(64) worker_pool::helper {
    std::mutex mutex;
    std::condition_variable bell;
    std::atomic<uint32_t> rings{0};
    bool sleeping = false; // under the mutex
    std::thread thread;
};

namespace {

// What a place shows while its batch is withdrawn: threads that find it pass by.
batch* retiring_mark() {
    static char mark;
    return reinterpret_cast<batch*>(&mark);
}

} // namespace

// ---- Choosing how many helpers to wake ---------------------------------------------------------

worker_pool::choice::choice(uint32_t helpers) : up_interval_ns(ns(explore_up_interval)) {
    for (uint32_t wake = 0;; wake = wake * 2 + 1) {
        if (wake >= helpers) wake = helpers;
        options[count++].helpers = wake;
        if (wake == helpers || count == max_options) break;
    }
    options[count - 1].helpers = helpers;
}

uint32_t worker_pool::choice::best() const {
    uint32_t best = 0;
    for (uint32_t k = 1; k < count; ++k) {
        const int64_t t = options[k].per_task_ns.load(std::memory_order_relaxed);
        if (t != 0 && t < options[best].per_task_ns.load(std::memory_order_relaxed)) best = k;
    }
    return best;
}

// The option for the next batch: each untried one first, most helpers first (a pool that
// runs one large batch, as a command-line run does, uses every thread), then the best, with
// its neighbours tried now and then so that a change of load is seen.
uint32_t worker_pool::choice::pick(uint32_t& trial_step) {
    trial_step = 0;
    for (uint32_t k = count; k-- > 0;)
        if (options[k].per_task_ns.load(std::memory_order_relaxed) == 0) return k;
    for (uint32_t left = trial_left.load(std::memory_order_relaxed); left != 0;)
        if (trial_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
            trial_step = trial_batches - left + 1;
            return trial_option.load(std::memory_order_relaxed);
        }
    const uint32_t k = best();
    if (k + 1 < count && due(last_up_ns, up_interval_ns.load(std::memory_order_relaxed))) {
        trial_option.store(k + 1, std::memory_order_relaxed);
        trial_left.store(trial_batches - 1, std::memory_order_relaxed);
        trial_step = 1;
        return k + 1;
    }
    if (k > 0 && due(last_down_ns, ns(explore_down_interval))) return k - 1;
    return k;
}

// Folds a batch's time per task into its option's average, a quarter at a time. A sample is
// taken as at most twice the average and at least half of it: one batch that waited for a
// preempted thread (ten times the usual) would otherwise bar its option for long, while a
// run of them still moves the average in a few batches. A stale average is replaced, and
// during a try of more helpers the option counts with its best batch of the try: one batch
// is too few to judge on a busy machine. Tries back off while they fail: when the try ends
// without its option best, or when the best falls back to fewer helpers.
void worker_pool::choice::learn(uint32_t k, uint32_t trial_step, const batch& b) {
    const uint32_t was_best = best();
    const int64_t now = now_ns();
    int64_t sample = (b.ended_ns - b.started_ns) / static_cast<int64_t>(b.count);
    option& o = options[k];
    const int64_t old = o.per_task_ns.load(std::memory_order_relaxed);
    int64_t next = sample;
    if (trial_step > 1) {
        next = sample < old ? sample : old;
    } else if (old != 0 && now - o.sampled_ns.load(std::memory_order_relaxed) < ns(stale_after)) {
        sample = sample > 2 * old ? 2 * old : sample < old / 2 ? old / 2 : sample;
        next = old + (sample - old) / 4;
    }
    o.per_task_ns.store(next > 0 ? next : 1, std::memory_order_relaxed);
    o.sampled_ns.store(now, std::memory_order_relaxed);
    const uint32_t now_best = best();
    const int64_t interval = up_interval_ns.load(std::memory_order_relaxed);
    const int64_t longer = interval * 2 < ns(explore_up_longest) ? interval * 2 : ns(explore_up_longest);
    if (trial_step == trial_batches)
        up_interval_ns.store(now_best == k ? ns(explore_up_interval) : longer, std::memory_order_relaxed);
    else if (trial_step == 0 && now_best < was_best)
        up_interval_ns.store(longer, std::memory_order_relaxed);
    watchers.store(options[now_best].helpers, std::memory_order_relaxed);
}

// ---- Worker pool -----------------------------------------------------------------------------

worker_pool::worker_pool(uint32_t workers) : choice_(workers > 1 ? workers - 1 : 0) {
    const uint32_t count = workers > 1 ? workers - 1 : 0;
    if (count == 0) return;
    helpers_ = std::make_unique<helper[]>(count);
    try {
        for (; helper_count_ < count; ++helper_count_) {
            const uint32_t index = helper_count_;
            helpers_[index].thread = std::thread([this, index] { work(index); });
        }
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
    b.started_ns = now_ns();
    if (helper_count_ != 0 && b.count > 1) {
        b.option = choice_.pick(b.trial_step);
        publish(b);
    }
    b.caller_ran = run_tasks(b);
    b.caller_ns = now_ns() - b.started_ns;
}

// Shows the batch in a free place and wakes the first helper, which wakes two more, each of
// which wakes two more, up to the batch's number: the caller makes one wake-up at most and
// gets to its own tasks at once. Nothing is shown when the option wakes no helper.
void worker_pool::publish(batch& b) {
    const uint32_t wake = choice_.options[b.option].helpers;
    b.helpers = wake < b.count - 1 ? wake : static_cast<uint32_t>(b.count - 1);
    if (b.helpers == 0) return;
    for (int k = 0; k < slot_count && b.slot < 0; ++k) {
        batch* free = nullptr;
        if (slots_[k].shown.compare_exchange_strong(free, &b, std::memory_order_acq_rel)) b.slot = k;
    }
    if (b.slot < 0) return; // every place taken: the caller runs it alone
    generation_.fetch_add(1, std::memory_order_seq_cst);
    ring(0);
}

void worker_pool::prepare() {
    if (helper_count_ != 0 && choice_.watchers.load(std::memory_order_relaxed) != 0) ring(0);
}

// Wakes a helper if it sleeps; a helper about to sleep sees the rings changed and stays
// awake.
void worker_pool::ring(uint32_t index) {
    helper& h = helpers_[index];
    bool wake;
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        h.rings.fetch_add(1, std::memory_order_release);
        wake = h.sleeping;
    }
    if (wake) h.bell.notify_one();
}

// Rings the two followers of a helper in the tree of doorbells that are below `below`.
void worker_pool::ring_followers(uint32_t index, uint32_t below) {
    for (uint32_t follower = 2 * index + 1; follower <= 2 * index + 2; ++follower)
        if (follower < below) ring(follower);
}

void worker_pool::retire(batch& b) {
    if (b.option >= 0) choice_.learn(static_cast<uint32_t>(b.option), b.trial_step, b);
    if (b.slot < 0) return;
    slot& s = slots_[b.slot];
    s.shown.store(retiring_mark(), std::memory_order_seq_cst);
    watch_for([&s] { return s.holders.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stepped_out.wait(lock, [&s] { return s.holders.load(std::memory_order_acquire) == 0; });
    s.shown.store(nullptr, std::memory_order_release);
}

// Joins the first shown batch with tasks left, wakes the helper's two followers for it and
// runs its tasks; false when no batch had tasks left. A thread holds a place before it
// touches the batch there and checks that the place still shows it, so that a batch being
// withdrawn is either seen withdrawn or waited for.
bool worker_pool::help_once(uint32_t index) {
    for (slot& s : slots_) {
        batch* b = s.shown.load(std::memory_order_acquire);
        if (!b || b == retiring_mark()) continue;
        s.holders.fetch_add(1, std::memory_order_seq_cst);
        const bool held = s.shown.load(std::memory_order_seq_cst) == b;
        const bool open = held && b->next.load(std::memory_order_relaxed) < b->count;
        if (open) {
            ring_followers(index, b->helpers);
            run_tasks(*b);
        }
        if (s.holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> guard(s.mutex); // a retire between its check and its wait
            s.stepped_out.notify_all();
        }
        if (open) return true;
    }
    return false;
}

// A pool thread: helps with what is shown; with nothing, watches a short while for the next
// batch when helpers are worth waking and it is one of them, then sleeps on its doorbell.
void worker_pool::work(uint32_t index) {
    helper& self = helpers_[index];
    for (;;) {
        const uint64_t seen = generation_.load(std::memory_order_seq_cst);
        const uint32_t rung = self.rings.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire)) return;
        if (help_once(index)) continue;
        auto changed = [&] { return generation_.load(std::memory_order_acquire) != seen; };
        if (index < choice_.watchers.load(std::memory_order_relaxed) &&
            watch_for(changed, helper_watch, true))
            continue;
        // A batch shown since `seen` was read rang after `rung` was read, or it is found at
        // the next turn: the wait returns at once when the rings have changed.
        if (!changed()) {
            {
                std::unique_lock<std::mutex> lock(self.mutex);
                self.sleeping = true;
                self.bell.wait(lock, [&] { return self.rings.load(std::memory_order_relaxed) != rung; });
                self.sleeping = false;
            }
            // Rung with no batch shown yet: prepare() woke it ahead of one; it wakes its
            // followers among the watchers in turn, and all of them watch for the batch.
            if (!changed()) ring_followers(index, choice_.watchers.load(std::memory_order_relaxed));
        }
    }
}

void worker_pool::stop() {
    stopping_.store(true, std::memory_order_release);
    generation_.fetch_add(1, std::memory_order_seq_cst);
    for (uint32_t i = 0; i < helper_count_; ++i)
        ring(i);
    for (uint32_t i = 0; i < helper_count_; ++i)
        if (helpers_[i].thread.joinable()) helpers_[i].thread.join();
}

} // namespace kestro_manager
