/*
 * pool_mt_test.cpp - the worker pool and the reporter on their own, with tasks that only
 * count: every task runs once whatever the pool's size, the reports of an execute arrive in
 * order from the reporting thread one at a time, several callers share one pool, an abort
 * drops only its own execute's reports, and pool threads sleep between batches. Run under
 * ThreadSanitizer as well.
 */
#include "kestro_manager_pool.h"
#include "kestro_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using kestro_manager::batch;
using kestro_manager::report_channel;
using kestro_manager::report_node;
using kestro_manager::reporter;
using kestro_manager::worker_pool;

constexpr uint32_t first_status = 1, task_status = 10, last_status = 12;

// What one channel's callback saw.
struct recorder {
    std::mutex mutex;
    std::vector<kestro_lookup_status_report> seen; // messages not kept
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, off_reporter{false};
    uint32_t abort_at = 0; // sets the abort flag at this report (from 1); 0: never

    static void callback(void* data, const kestro_lookup_status_report* r, uint8_t* abort) {
        auto* self = static_cast<recorder*>(data);
        if (self->inside.fetch_add(1) != 0) self->overlapped = true;
        if (!reporter::on_reporter_thread()) self->off_reporter = true;
        size_t count;
        {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->seen.push_back(*r);
            count = self->seen.size();
        }
        if (count == self->abort_at) *abort = 1;
        self->inside.fetch_sub(1);
    }
};

// One execute of `tasks` tasks: each counts its run and queues one report with its index.
struct execute {
    execute(recorder& rec, size_t tasks) : channel(recorder::callback, &rec), nodes(tasks), ran(tasks) {
        channel.first.reports = {{1, first_status, 0, "first"}};
        channel.last.reports = {{20, last_status, static_cast<uint32_t>(tasks), "last"}};
        for (size_t i = 0; i < tasks; ++i)
            nodes[i] = {&channel, {{20, task_status, static_cast<uint32_t>(i), "task"}}, false, nullptr};
    }

    // As the service does: first reports, the batch, the wait for the last report, retire.
    void run_on(worker_pool& pool) {
        reports = &pool.reports();
        reports->post(channel.first);
        batch b{task, this, nodes.size(), *reports, channel};
        pool.run(b);
        reports->wait_ended(channel);
        pool.retire(b);
    }

    static void task(void* self, size_t i) {
        auto* e = static_cast<execute*>(self);
        e->ran[i].fetch_add(1, std::memory_order_relaxed);
        e->reports->post(e->nodes[i]);
    }

    report_channel channel;
    std::vector<report_node> nodes;
    std::vector<std::atomic<uint32_t>> ran;
    reporter* reports = nullptr;
};

// Every task ran once and the reports came first, one per task, last.
void expect_complete(const execute& e, const recorder& rec) {
    const size_t tasks = e.nodes.size();
    for (size_t i = 0; i < tasks; ++i)
        EXPECT_EQ(e.ran[i].load(), 1u) << "task " << i;
    ASSERT_EQ(rec.seen.size(), tasks + 2);
    EXPECT_EQ(rec.seen.front().status, first_status);
    EXPECT_EQ(rec.seen.back().status, last_status);
    std::vector<uint32_t> reported(tasks, 0);
    for (size_t k = 1; k + 1 < rec.seen.size(); ++k) {
        ASSERT_EQ(rec.seen[k].status, task_status);
        ASSERT_LT(rec.seen[k].amount, tasks);
        ++reported[rec.seen[k].amount];
    }
    EXPECT_EQ(reported, std::vector<uint32_t>(tasks, 1));
    EXPECT_FALSE(rec.overlapped.load());
    EXPECT_FALSE(rec.off_reporter.load());
}

struct size_case {
    uint32_t workers;
    size_t tasks;
};

class PoolSizes : public ::testing::TestWithParam<size_case> {};

TEST_P(PoolSizes, RunsEveryTaskOnceAndReportsInOrder) {
    worker_pool pool(GetParam().workers);
    EXPECT_EQ(pool.workers(), GetParam().workers);
    for (int round = 0; round < 20; ++round) { // pool threads asleep and just awake
        recorder rec;
        execute e(rec, GetParam().tasks);
        e.run_on(pool);
        expect_complete(e, rec);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolSizes,
                         ::testing::Values(size_case{1, 1}, size_case{1, 7}, size_case{2, 1}, size_case{2, 2},
                                           size_case{4, 3}, size_case{4, 100}, size_case{16, 5},
                                           size_case{16, 200}));

struct sharing_case {
    uint32_t workers;
    int callers;
};

class PoolSharing : public ::testing::TestWithParam<sharing_case> {};

// More callers than the pool has places for batches (worker_pool::slot_count) run some
// batches alone; every batch still runs each task once.
TEST_P(PoolSharing, CallersOnSeveralThreadsShareOnePool) {
    worker_pool pool(GetParam().workers);
    constexpr int rounds = 50;
    std::atomic<int> incomplete{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < GetParam().callers; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                recorder rec;
                execute e(rec, 3 + static_cast<size_t>((t + round) % 11));
                e.run_on(pool); // the batch and the execute go right after: retire must be exact
                for (const auto& r : e.ran)
                    if (r.load() != 1) ++incomplete;
                if (rec.seen.size() != e.nodes.size() + 2 || rec.overlapped) ++incomplete;
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(incomplete.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Pool, PoolSharing,
                         ::testing::Values(sharing_case{4, 4}, sharing_case{3, worker_pool::slot_count + 4}));

TEST(Pool, AnAbortDropsTheRestOfItsOwnExecuteOnly) {
    worker_pool pool(3);
    recorder aborting;
    aborting.abort_at = 3;
    execute stopped(aborting, 30);
    stopped.run_on(pool); // returns: the last node is handled even when its reports are dropped
    EXPECT_TRUE(stopped.channel.aborted());
    EXPECT_EQ(aborting.seen.size(), 3u);
    for (const auto& r : stopped.ran)
        EXPECT_EQ(r.load(), 1u); // these tasks do not look at the flag

    recorder next;
    execute e(next, 30);
    e.run_on(pool);
    EXPECT_FALSE(e.channel.aborted());
    expect_complete(e, next);
}

TEST(Pool, AChannelWithoutCallbackEndsWithoutReports) {
    worker_pool pool(2);
    recorder unused;
    execute e(unused, 4);
    e.channel.cb = nullptr;
    e.run_on(pool);
    for (const auto& r : e.ran)
        EXPECT_EQ(r.load(), 1u);
    EXPECT_TRUE(e.channel.ended.load());
}

// Processor time the whole process has used, in milliseconds. std::clock is that on POSIX
// systems but the wall clock in the Windows C runtime, so Windows asks the kernel.
double process_cpu_ms() {
#ifdef _WIN32
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
#else
    return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
#endif
}

TEST(Pool, ThreadsSleepBetweenBatches) {
    // A pool whose threads watched for work would burn about a processor each while idle.
    worker_pool pool(8);
    recorder rec;
    execute e(rec, 64);
    e.run_on(pool);
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double busy_ms = process_cpu_ms() - before;
    EXPECT_LT(busy_ms, 50.0); // seven watching threads would take some 700 ms
}

// prepare() wakes the helpers ahead of a batch: the batch runs each task once, and the
// threads go back to sleep when no batch follows.
TEST(Pool, APreparedPoolRunsItsBatchAndSleepsAgain) {
    worker_pool pool(8);
    for (int round = 0; round < 5; ++round) { // the first rounds teach it that helpers pay
        recorder rec;
        execute e(rec, 64);
        pool.prepare();
        e.run_on(pool);
        expect_complete(e, rec);
    }
    pool.prepare(); // no batch comes
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double before = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(process_cpu_ms() - before, 50.0);
}

} // namespace
