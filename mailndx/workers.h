// SPDX-License-Identifier: BSD-2-Clause
// Work spread over the processor's cores: how many threads a run may use, and a pool of
// them that runs the steps of one loop at a time. Threads are an inner detail: what each
// step does, and in what order its results are used, is the caller's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mailndx {

// More threads gain little: a sweep's disk and directory locks are shared by all of them,
// copying a large mailbox out of the page cache is bound by memory, and a station has
// other work for its cores.
constexpr unsigned max_threads = 8;

// The cores this process may run on (taskset and cgroups count), at most max_threads.
unsigned usable_threads();

// Threads kept for a whole run: starting and ending threads for every few dozen files
// costs more than the files' own work, in the kernel's bookkeeping of their memory. They
// take the steps of one loop at a time (for_each_index) and, between loops, tasks queued
// one by one (submit), which a loop does not wait for.
struct worker_pool {
    unsigned size = 1; // threads that take steps: the helpers that started, and the caller's
    std::vector<std::thread> helpers;
    std::mutex lock;
    std::condition_variable wake, done;
    const std::function<void(std::size_t)>* step = nullptr;
    std::size_t count = 0;                   // steps of the loop at hand
    std::atomic<std::size_t> next = 0;       // the next step not yet taken
    unsigned busy = 0;                       // helpers still inside the loop at hand
    unsigned long round = 0;                 // loops begun, so that a helper takes each once
    bool looping = false;                    // a loop has steps left that a helper may take
    std::deque<std::function<void()>> tasks; // queued, not yet begun
    std::condition_variable task_ended;
    bool stopping = false;
    std::exception_ptr failure;      // the first exception a step threw in the loop at hand
    std::exception_ptr task_failure; // the first exception a task threw, not yet rethrown

    worker_pool() = default;
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    ~worker_pool();
};

// Starts up to count threads running body and adds them to threads, as far as they can be
// had: a thread the system will not start (a task limit, such as RLIMIT_NPROC, a cgroup's
// pids.max or systemd's TasksMax=, or no memory for its stack or its state) is done
// without, and so are the rest. Whatever starting one throws ends the starting and goes no
// further: the threads that started are in threads, joinable, for the caller to join.
// Returns how many started.
std::size_t start_threads(std::vector<std::thread>& threads, std::size_t count,
                          const std::function<void()>& body) noexcept;

// Starts threads - 1 helpers, as far as they can be had (start_threads), and the steps go
// to the threads that did start, down to the caller's alone. With one thread, every step
// runs on the caller's.
void start_pool(worker_pool& pool, unsigned threads);

// Calls step(i) once for every i below count, on the pool's threads and the caller's, and
// returns when all are done. Steps must not depend on one another. A step that throws, on
// any thread, ends the loop: no step begins after it, the steps under way are finished,
// and then the exception leaves on the caller's thread (when several threw, the first
// caught, the caller's own or a helper's alike: the one that ended the loop). The pool
// can run the next loop. Helpers that are inside a task when the loop begins are not
// waited for: the loop's steps go to the others, and to the caller.
void for_each_index(worker_pool& pool, std::size_t count,
                    const std::function<void(std::size_t)>& step);

// Queues task to run on a helper as soon as one is free of its task and of the loop at
// hand; without helpers it runs at once, on the caller's thread, and what it throws leaves
// submit. Tasks begin in the order queued. An exception that leaves a task run on the
// pool is kept, and the next help_until rethrows it on the caller's thread (the first,
// when several threw; the others are lost). A task that must tell which of its kind
// failed catches its own.
void submit(worker_pool& pool, std::function<void()> task);

// Returns once done() is true, asked under the pool's lock when called and after each
// task ends. Meanwhile the caller's thread runs tasks still queued, so that it is never
// idle while one waits, and otherwise sleeps until a helper's task ends. done() must turn
// true once the tasks it waits for have ended, and must not use the pool. An exception a
// task threw (submit) leaves here as soon as it is seen, done() or not.
void help_until(worker_pool& pool, const std::function<bool()>& done);

// Takes the tasks not yet begun out of the queue: they never run. Those under way go on.
// Returns how many were taken out. For a caller that gives up on its work: the tasks it
// queued may hold what it is about to unwind.
std::size_t drop_queued(worker_pool& pool);

} // namespace mailndx
