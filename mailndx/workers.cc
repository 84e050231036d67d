// SPDX-License-Identifier: BSD-2-Clause
#include "workers.h"

#include <sched.h>

namespace mailndx {
namespace {

// Takes steps of the loop at hand until none is left. The steps are handed out by an
// atomic count, not under the lock: a sweep's steps are a few system calls each, and
// threads queueing for a lock a step would take longer than the steps. A step that throws
// ends the loop for every thread: the count is moved past the last step, and the
// exception is kept for the loop's caller unless one was caught before it.
void take_steps(worker_pool& pool, const std::function<void(std::size_t)>& step,
                std::size_t count) {
    try {
        for (std::size_t i; (i = pool.next.fetch_add(1, std::memory_order_relaxed)) < count;)
            step(i);
    } catch (...) {
        pool.next.store(count, std::memory_order_relaxed);
        std::lock_guard<std::mutex> held(pool.lock);
        if (!pool.failure)
            pool.failure = std::current_exception();
    }
}

// Runs one task with the pool's lock released, and tells the caller of help_until. What
// the task throws is kept for help_until: on a helper's thread it would end the program.
void run_task(worker_pool& pool, std::unique_lock<std::mutex>& held) {
    std::function<void()> task = std::move(pool.tasks.front());
    pool.tasks.pop_front();
    held.unlock();
    std::exception_ptr thrown;
    try {
        task();
    } catch (...) {
        thrown = std::current_exception();
    }
    task = nullptr; // what it holds goes before the waiter is told
    held.lock();
    if (thrown && !pool.task_failure)
        pool.task_failure = thrown;
    pool.task_ended.notify_all();
}

void helper(worker_pool& pool) {
    std::unique_lock<std::mutex> held(pool.lock);
    unsigned long seen = 0;
    for (;;) {
        pool.wake.wait(held, [&] {
            return pool.stopping || (pool.looping && pool.round != seen) || !pool.tasks.empty();
        });
        if (pool.stopping)
            return;
        if (!pool.looping || pool.round == seen) {
            run_task(pool, held);
            continue;
        }
        // The loop's steps come first: its caller waits for them.
        seen = pool.round;
        ++pool.busy;
        const std::function<void(std::size_t)>& step = *pool.step;
        const std::size_t count = pool.count;
        held.unlock();
        take_steps(pool, step, count);
        held.lock();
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

std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count,
                          const std::function<void()>& body) noexcept {
    const std::size_t before = threads.size();
    try {
        threads.reserve(before + count);
        for (std::size_t t = 0; t < count; ++t)
            threads.emplace_back(body);
    } catch (...) {
        // std::system_error where the system refuses a thread, std::bad_alloc where there
        // is no memory for one: either way, the work goes to the threads that started.
    }
    return threads.size() - before;
}

void start_pool(worker_pool& pool, unsigned threads) {
    const unsigned wanted = threads < 1 ? 1 : threads;
    start_threads(pool.helpers, wanted - 1, [&pool] { helper(pool); });
    pool.size = unsigned(pool.helpers.size()) + 1;
}

void for_each_index(worker_pool& pool, std::size_t count,
                    const std::function<void(std::size_t)>& step) {
    if (pool.helpers.empty() || count <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            step(i);
        return;
    }
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.step = &step;
        pool.count = count;
        pool.next.store(0, std::memory_order_relaxed);
        pool.looping = true;
        ++pool.round;
    }
    pool.wake.notify_all();
    take_steps(pool, step, count);
    // No step is left to take: no helper joins the loop after this, and every helper that
    // joined it leaves before the next begins, so none runs a step of this one with the
    // next one's count; the lock makes their steps' results ours. Nor does an exception
    // leave before they are out: their steps may use what it unwinds. Helpers busy with a
    // task never joined, and are not waited for.
    std::unique_lock<std::mutex> held(pool.lock);
    pool.looping = false;
    pool.done.wait(held, [&] { return pool.busy == 0; });
    pool.step = nullptr;
    std::exception_ptr thrown = pool.failure;
    pool.failure = nullptr;
    held.unlock();
    if (thrown)
        std::rethrow_exception(thrown);
}

void submit(worker_pool& pool, std::function<void()> task) {
    if (pool.helpers.empty()) {
        task();
        return;
    }
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.tasks.push_back(std::move(task));
    }
    pool.wake.notify_one();
}

void help_until(worker_pool& pool, const std::function<bool()>& done) {
    std::unique_lock<std::mutex> held(pool.lock);
    // A task that threw may never have done what done() waits for.
    while (!pool.task_failure && !done()) {
        if (!pool.tasks.empty())
            run_task(pool, held);
        else
            pool.task_ended.wait(held);
    }
    if (pool.task_failure) {
        std::exception_ptr thrown = std::move(pool.task_failure);
        pool.task_failure = nullptr;
        held.unlock();
        std::rethrow_exception(thrown);
    }
}

std::size_t drop_queued(worker_pool& pool) {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        dropped.swap(pool.tasks);
    }
    // What the tasks hold goes outside the lock.
    return dropped.size();
}

} // namespace mailndx
