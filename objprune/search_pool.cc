// SPDX-License-Identifier: BSD-2-Clause
#include "search_pool.h"

#include <sched.h>

namespace objprune {
namespace {

enum : unsigned char { step_free, step_taken, step_done };

void helper(search_pool& pool, unsigned number) {
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        if (pool.stopping)
            return;
        const std::size_t i = pool.next;
        if (pool.backwards || i >= pool.count || i >= pool.released + pool.window) {
            ++pool.idle;
            pool.work.wait(held);
            --pool.idle;
            continue;
        }
        pool.next = i + 1;
        pool.state[i % pool.window] = step_taken;
        held.unlock();
        pool.step(i, number);
        held.lock();
        pool.state[i % pool.window] = step_done;
        if (pool.waited_for == i)
            pool.ready.notify_one();
    }
}

// Runs on the caller's thread the steps from first up to end, last first, that it has
// taken: state says so, and they are marked done after.
void run_taken(search_pool& pool, std::unique_lock<std::mutex>& held, std::size_t first,
               std::size_t end, const std::function<void(std::size_t)>& run_here) {
    for (std::size_t i = first; i < end; ++i)
        pool.state[i % pool.window] = step_taken;
    pool.next = end;
    held.unlock();
    for (std::size_t i = end; i-- > first;)
        run_here(i);
    held.lock();
    for (std::size_t i = first; i < end; ++i)
        pool.state[i % pool.window] = step_done;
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

search_pool::~search_pool() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    work.notify_all();
    for (std::thread& t : helpers)
        t.join();
}

void start_pool(search_pool& pool, unsigned threads) {
    if (pool.window < 1)
        pool.window = 1;
    pool.state.assign(pool.window, step_free);
    pool.waited_for = pool.count;
    const std::size_t wanted = pool.count < 2 || threads < 2 ? 0 : threads - 1;
    try {
        pool.helpers.reserve(wanted);
        for (unsigned t = 0; t < wanted; ++t)
            pool.helpers.emplace_back(helper, std::ref(pool), t);
    } catch (...) {
        // std::system_error where the system refuses a thread, std::bad_alloc where there
        // is no memory for one: the steps go to the helpers that started, or the caller.
    }
}

void take(search_pool& pool, std::size_t i, const std::function<void(std::size_t)>& run_here) {
    std::unique_lock<std::mutex> held(pool.lock);
    if (pool.backwards) {
        const std::size_t end =
            pool.count < pool.released + pool.window ? pool.count : pool.released + pool.window;
        if (pool.next < end)
            run_taken(pool, held, pool.next, end, run_here);
    } else if (pool.next == i) {
        // No helper has come this far: waiting for one would leave this thread idle.
        run_taken(pool, held, i, i + 1, run_here);
    }
    while (pool.state[i % pool.window] != step_done) {
        pool.waited_for = i;
        pool.ready.wait(held);
    }
    pool.waited_for = pool.count;
}

void release(search_pool& pool, std::size_t i) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.state[i % pool.window] = step_free;
        pool.released = i + 1;
        wake = pool.idle > 0;
    }
    if (wake)
        pool.work.notify_one();
}

} // namespace objprune
