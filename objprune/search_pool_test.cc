// SPDX-License-Identifier: BSD-2-Clause
#include "search_pool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace objprune;

namespace {

struct shape {
    unsigned threads;
    std::size_t window, count;
};

} // namespace

// Every step runs once, on a helper or on the caller, never one that lies a window or more
// past the first step not yet released, and each is done when take returns.
TEST(SearchPool, EachStepRunsOnceWithinTheWindow) {
    const std::vector<shape> shapes = {{1, 1, 0},    {1, 4, 10},    {2, 1, 300},
                                       {8, 3, 2000}, {8, 64, 5000}, {4, 1000, 50}};
    for (const shape& sh : shapes) {
        SCOPED_TRACE(std::to_string(sh.threads) + " threads, window " + std::to_string(sh.window) +
                     ", " + std::to_string(sh.count) + " steps");
        std::unique_ptr<std::atomic<int>[]> runs(new std::atomic<int>[sh.count + 1]);
        for (std::size_t i = 0; i <= sh.count; ++i)
            runs[i] = 0;
        std::atomic<std::size_t> released = 0; // set before the pool's, so never behind it
        std::atomic<int> outside = 0;
        const auto run_step = [&](std::size_t i) {
            if (i >= released.load() + sh.window)
                ++outside;
            ++runs[i];
        };
        search_pool pool;
        pool.step = [&](std::size_t i, unsigned) { run_step(i); };
        pool.count = sh.count;
        pool.window = sh.window;
        start_pool(pool, sh.threads);
        EXPECT_LE(pool.helpers.size(), sh.threads - 1);
        for (std::size_t i = 0; i < sh.count; ++i) {
            take(pool, i, run_step);
            EXPECT_EQ(runs[i].load(), 1) << i;
            released = i + 1;
            release(pool, i);
        }
        int total = 0;
        for (std::size_t i = 0; i <= sh.count; ++i)
            total += runs[i].load();
        EXPECT_EQ(total, int(sh.count));
        EXPECT_EQ(outside.load(), 0);
    }
}

// For the tests of objprune: each window is run on the caller, last first, and no helper
// takes a step.
TEST(SearchPool, BackwardsRunsEachWindowLastFirstOnTheCaller) {
    search_pool pool;
    std::atomic<int> on_helpers = 0;
    pool.step = [&](std::size_t, unsigned) { ++on_helpers; };
    pool.count = 12;
    pool.window = 5;
    pool.backwards = true;
    start_pool(pool, 4);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < pool.count; ++i) {
        take(pool, i, [&](std::size_t k) { order.push_back(k); });
        release(pool, i);
    }
    EXPECT_EQ(order, (std::vector<std::size_t>{4, 3, 2, 1, 0, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(on_helpers.load(), 0);
}

// What the caller's own step throws leaves take; the helpers still in their steps are
// waited for when the pool goes.
TEST(SearchPool, WhatTheCallersStepThrowsLeavesTake) {
    std::atomic<int> on_helpers = 0;
    {
        search_pool pool;
        pool.step = [&](std::size_t, unsigned) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++on_helpers;
        };
        pool.count = 1000;
        pool.window = 16;
        start_pool(pool, 4);
        const auto throwing = [](std::size_t) { throw std::runtime_error("step failed"); };
        EXPECT_THROW(
            {
                for (std::size_t i = 0; i < pool.count; ++i) {
                    take(pool, i, throwing);
                    release(pool, i);
                }
            },
            std::runtime_error);
    }
    EXPECT_LE(on_helpers.load(), 1000);
}
