// SPDX-License-Identifier: BSD-2-Clause
#include "workers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace mailndx {
namespace {

// Every step of every loop runs once, whatever the number of threads and steps, and a loop
// ends only when all its steps have: the sweep reads each step's result right after.
TEST(WorkerPool, EachStepOnceAndAllDoneOnReturn) {
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        worker_pool pool;
        start_pool(pool, threads);
        for (std::size_t count : {0u, 1u, 2u, 7u, 1000u}) {
            std::vector<std::atomic<int>> runs(count);
            std::atomic<std::size_t> steps = 0;
            for_each_index(pool, count, [&](std::size_t i) {
                if (i % 97 == 0)
                    std::this_thread::yield();
                ++runs[i];
                ++steps;
            });
            EXPECT_EQ(steps.load(), count);
            for (std::size_t i = 0; i < count; ++i)
                ASSERT_EQ(runs[i].load(), 1) << "step " << i << " of " << count;
        }
    }
}

// The steps of a loop share out among the pool's threads, the caller's among them: the
// first step waits for the second to begin, which only another thread can do.
TEST(WorkerPool, StepsRunOnSeveralThreads) {
    worker_pool pool;
    start_pool(pool, 4);
    std::mutex lock;
    std::condition_variable begun;
    std::set<std::thread::id> seen;
    int entered = 0;
    for_each_index(pool, 2, [&](std::size_t) {
        std::unique_lock<std::mutex> held(lock);
        seen.insert(std::this_thread::get_id());
        ++entered;
        begun.notify_all();
        begun.wait_for(held, std::chrono::seconds(30), [&] { return entered == 2; });
    });
    EXPECT_EQ(entered, 2);
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
} // namespace mailndx
