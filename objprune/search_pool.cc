// SPDX-License-Identifier: BSD-2-Clause
#include "search_pool.h"

#include <sched.h>

namespace objprune {
namespace {

enum : unsigned char { step_free, step_taken, step_done };

// How often the caller looks at the step it waits for before it sleeps.
constexpr int looks_before_sleep = 2000;

std::atomic<unsigned char>& state_of(search_pool& pool, std::size_t i) {
    return pool.state[i % pool.window];
}

bool may_take(const search_pool& pool) {
    return pool.next < pool.count && pool.next < pool.released + pool.window;
}

// The step is done: the caller, if it sleeps on it, is woken. The caller sets waited_for
// before it looks at the state a last time, and this looks at waited_for after the state
// is set, so that one of the two sees the other.
void mark_done(search_pool& pool, std::size_t i) {
    state_of(pool, i).store(step_done);
    if (pool.waited_for.load() == i) {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.ready.notify_one();
    }
}

void helper(search_pool& pool, unsigned number) {
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        if (pool.stopping)
            return;
        if (pool.backwards || !may_take(pool)) {
            ++pool.idle;
            pool.work.wait(held);
            --pool.idle;
            continue;
        }
        const std::size_t i = pool.next++;
        state_of(pool, i).store(step_taken);
        held.unlock();
        pool.step(i, number);
        mark_done(pool, i);
        held.lock();
    }
}

// Runs on the caller's thread the steps from first up to end, last first, after taking
// them (the lock held, and given up meanwhile).
void run_taken(search_pool& pool, std::unique_lock<std::mutex>& held, std::size_t first,
               std::size_t end, const std::function<void(std::size_t)>& run_here) {
    for (std::size_t i = first; i < end; ++i)
        state_of(pool, i).store(step_taken);
    pool.next = end;
    held.unlock();
    for (std::size_t i = end; i-- > first;) {
        run_here(i);
        state_of(pool, i).store(step_done);
    }
    held.lock();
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
    pool.state = std::make_unique<std::atomic<unsigned char>[]>(pool.window);
    for (std::size_t i = 0; i < pool.window; ++i)
        pool.state[i].store(step_free);
    pool.waited_for.store(pool.count);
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
    if (pool.helpers.empty() && !pool.backwards) {
        // One thread: each step in its turn, as if there were no pool.
        run_here(i);
        return;
    }
    std::unique_lock<std::mutex> held(pool.lock);
    if (pool.backwards) {
        const std::size_t end =
            pool.count < pool.released + pool.window ? pool.count : pool.released + pool.window;
        if (pool.next < end)
            run_taken(pool, held, pool.next, end, run_here);
    }
    // Step i, or while a helper is in it the steps after it that no helper has taken: the
    // caller works rather than waits.
    while (state_of(pool, i).load() != step_done && may_take(pool) && !pool.backwards)
        run_taken(pool, held, pool.next, pool.next + 1, run_here);
    held.unlock();
    for (int look = 0; look < looks_before_sleep; ++look) {
        if (state_of(pool, i).load() == step_done)
            return;
        std::this_thread::yield();
    }
    held.lock();
    pool.waited_for.store(i);
    while (state_of(pool, i).load() != step_done)
        pool.ready.wait(held);
    pool.waited_for.store(pool.count);
}

void release(search_pool& pool, std::size_t i) {
    if (pool.helpers.empty() && !pool.backwards)
        return;
    state_of(pool, i).store(step_free);
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.released = i + 1;
        // Helpers that found the window full are woken once half of it is free again, all
        // together: woken for every step released, each would take one step and sleep
        // again, and the run would go at the pace of the wake-ups.
        const std::size_t end = pool.released + pool.window;
        const std::size_t free = (end < pool.count ? end : pool.count) - pool.next;
        wake = pool.idle > 0 && pool.next < pool.count && 2 * free >= pool.window;
    }
    if (wake)
        pool.work.notify_all();
}

} // namespace objprune
