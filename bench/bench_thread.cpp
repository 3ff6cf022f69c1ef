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

// ---- Two threads handing the lock back and forth: each iteration is one hold of the
// lock by the benchmark thread while a partner thread keeps taking it too. ----

template <class Lock, class Unlock> void hand_off(benchmark::State& state, Lock lock, Unlock unlock) {
    std::atomic<bool> stop{false};
    std::thread partner([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            lock();
            unlock();
        }
    });
    for (auto _ : state) {
        lock();
        unlock();
    }
    stop = true;
    partner.join();
}

void hand_off_ours(benchmark::State& state) {
    thread_module module;
    korb_thread_lock* lock = nullptr;
    korb_thread_lock_create(&lock);
    hand_off(
        state, [&] { korb_thread_lock_acquire(lock); }, [&] { korb_thread_lock_release(lock); });
    korb_thread_lock_destroy(lock);
}
BENCHMARK(hand_off_ours)->Name("lock_two_threads/ours")->UseRealTime();

void hand_off_std(benchmark::State& state) {
    std::recursive_mutex mutex;
    hand_off(
        state, [&] { mutex.lock(); }, [&] { mutex.unlock(); });
}
BENCHMARK(hand_off_std)->Name("lock_two_threads/std_recursive_mutex")->UseRealTime();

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
BENCHMARK(hand_off_pthread)->Name("lock_two_threads/pthread_recursive")->UseRealTime();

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
