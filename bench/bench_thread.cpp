// Locks and init counting against the standard library's and pthreads' equivalents.
// Names: <comparison>/<impl>; bench/run pairs "ours" with each peer.
//
// The C library takes cheaper paths in its mutexes while a process has never had a second
// thread; every real user of these locks has threads, so the program starts (and joins)
// one before any benchmark runs and every implementation is measured on the threaded path.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/korb_atomic.h"
#include "core/korb_thread.h"

namespace {

[[maybe_unused]] const bool process_has_started_a_thread = [] {
    std::thread([] {}).join();
    return true;
}();

struct thread_module {
    thread_module() { korb_thread_initialize(); }
    ~thread_module() { korb_thread_shutdown(); }
};

// ---- Uncontended acquire + release ----

void lock_uncontended_ours(benchmark::State& state) {
    thread_module module;
    korb_thread_lock* lock = nullptr;
    korb_thread_lock_create(&lock);
    for (auto _ : state) {
        korb_thread_lock_acquire(lock);
        korb_thread_lock_release(lock);
    }
    korb_thread_lock_destroy(lock);
}
BENCHMARK(lock_uncontended_ours)->Name("lock_uncontended/ours");

void lock_uncontended_std(benchmark::State& state) {
    std::recursive_mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        mutex.unlock();
    }
}
BENCHMARK(lock_uncontended_std)->Name("lock_uncontended/std_recursive_mutex");

void lock_uncontended_pthread(benchmark::State& state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    for (auto _ : state) {
        pthread_mutex_lock(&mutex);
        pthread_mutex_unlock(&mutex);
    }
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}
BENCHMARK(lock_uncontended_pthread)->Name("lock_uncontended/pthread_recursive");

// ---- Two threads sharing the lock in a fixed pattern. Each iteration is one round: the
// benchmark thread and a partner each take the lock round_holds times, adding to a shared
// counter under it and then doing work of their own for the argument's number of steps
// (0: back-to-back holds; 32: about 12 ns), and the round ends when both have finished.
// Both threads do the same work in every round, so the time measures the lock's throughput
// under contention, not which thread it favoured: against a free-running partner the
// benchmark thread's share of the holds, and with it the time, varied from run to run. ----

constexpr uint32_t round_holds = 4096;

// Work outside the lock: a short dependent chain the compiler cannot drop.
inline void own_work(uint32_t steps) {
    uint32_t x = steps;
    for (uint32_t i = 0; i < steps; ++i) {
        x = x * 2654435761u + i;
        benchmark::DoNotOptimize(x);
    }
}

template <class Lock, class Unlock> void hand_off(benchmark::State& state, Lock lock, Unlock unlock) {
    const uint32_t work = static_cast<uint32_t>(state.range(0));
    uint64_t counter = 0;
    auto holds = [&] {
        for (uint32_t i = 0; i < round_holds; ++i) {
            lock();
            ++counter;
            unlock();
            own_work(work);
        }
    };
    std::atomic<uint32_t> started{0}, finished{0};
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        for (uint32_t seen = 0;;) {
            uint32_t round;
            while ((round = started.load(std::memory_order_acquire)) == seen)
                if (stop.load(std::memory_order_relaxed)) return;
            seen = round;
            holds();
            finished.store(round, std::memory_order_release);
        }
    });
    uint32_t round = 0;
    for (auto _ : state) {
        started.store(++round, std::memory_order_release);
        holds();
        while (finished.load(std::memory_order_acquire) != round) {
        }
    }
    stop = true;
    partner.join();
    if (counter != uint64_t{2} * round_holds * round) state.SkipWithError("the lock let two holders in");
    state.SetItemsProcessed(state.iterations() * 2 * round_holds);
}

void hand_off_ours(benchmark::State& state) {
    thread_module module;
    korb_thread_lock* lock = nullptr;
    korb_thread_lock_create(&lock);
    hand_off(
        state, [&] { korb_thread_lock_acquire(lock); }, [&] { korb_thread_lock_release(lock); });
    korb_thread_lock_destroy(lock);
}
BENCHMARK(hand_off_ours)->Name("lock_two_threads/ours")->Arg(0)->Arg(32)->UseRealTime();

void hand_off_std(benchmark::State& state) {
    std::recursive_mutex mutex;
    hand_off(
        state, [&] { mutex.lock(); }, [&] { mutex.unlock(); });
}
BENCHMARK(hand_off_std)->Name("lock_two_threads/std_recursive_mutex")->Arg(0)->Arg(32)->UseRealTime();

void hand_off_pthread(benchmark::State& state) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_t mutex;
    pthread_mutex_init(&mutex, &attr);
    hand_off(
        state, [&] { pthread_mutex_lock(&mutex); }, [&] { pthread_mutex_unlock(&mutex); });
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&attr);
}
BENCHMARK(hand_off_pthread)->Name("lock_two_threads/pthread_recursive")->Arg(0)->Arg(32)->UseRealTime();

// ---- Counted initialize + shutdown of an initialized module (the path every later
// user takes): our spin-lock counter against a std::mutex-guarded count. ----

uint32_t no_op(void*) {
    return 0;
}

void init_counting_ours(benchmark::State& state) {
    korb_init_counter counter = {0, 0};
    korb_init_counted_initialize(&counter, no_op, nullptr);
    for (auto _ : state) {
        korb_init_counted_initialize(&counter, no_op, nullptr);
        korb_init_counted_shutdown(&counter, no_op, nullptr);
    }
    benchmark::DoNotOptimize(counter.count);
}
BENCHMARK(init_counting_ours)->Name("init_counting/ours");

void init_counting_std(benchmark::State& state) {
    std::mutex mutex;
    uint32_t count = 1;
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (count > 0) ++count;
        }
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (count > 1) --count;
        }
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(init_counting_std)->Name("init_counting/std_mutex");

} // namespace
