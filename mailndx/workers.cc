// SPDX-License-Identifier: BSD-2-Clause
#include "workers.h"

#include <sched.h>

namespace mailndx {
namespace {

// Takes steps of the loop at hand until none is left.
void take_steps(worker_pool& pool, std::unique_lock<std::mutex>& held) {
    while (pool.next < pool.count) {
        std::size_t i = pool.next++;
        held.unlock();
        (*pool.step)(i);
        held.lock();
    }
}

void helper(worker_pool& pool) {
    std::unique_lock<std::mutex> held(pool.lock);
    unsigned long seen = 0;
    for (;;) {
        pool.wake.wait(held, [&] { return pool.stopping || pool.round != seen; });
        if (pool.stopping)
            return;
        seen = pool.round;
        take_steps(pool, held);
        if (--pool.busy == 0)
            pool.done.notify_all();
    }
}

} // namespace

unsigned usable_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cores < 1)
        cores = 1;
    return unsigned(cores) < max_threads ? unsigned(cores) : max_threads;
}

worker_pool::~worker_pool() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    wake.notify_all();
    for (std::thread& t : helpers)
        t.join();
}

void start_pool(worker_pool& pool, unsigned threads) {
    pool.size = threads < 1 ? 1 : threads;
    for (unsigned t = 1; t < pool.size; ++t)
        pool.helpers.emplace_back(helper, std::ref(pool));
}

void for_each_index(worker_pool& pool, std::size_t count,
                    const std::function<void(std::size_t)>& step) {
    if (pool.helpers.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            step(i);
        return;
    }
    std::unique_lock<std::mutex> held(pool.lock);
    pool.step = &step;
    pool.count = count;
    pool.next = 0;
    pool.busy = unsigned(pool.helpers.size());
    ++pool.round;
    pool.wake.notify_all();
    take_steps(pool, held);
    // Every helper leaves the loop before the next begins, so none runs a step of this
    // one with the next one's count.
    pool.done.wait(held, [&] { return pool.busy == 0; });
    pool.step = nullptr;
}

} // namespace mailndx
