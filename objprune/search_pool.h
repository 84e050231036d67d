// SPDX-License-Identifier: BSD-2-Clause
// Steps done ahead on helper threads and taken in order: objprune searches its sources
// several at once and still prints, deletes and reports them one by one in the order
// of its arguments. The pool only hands out step numbers and says when one is done; what
// a step does, where its result is kept and what is done with it are the caller's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace objprune {

// More threads than this gain nothing on a run that is mostly the kernel's name lookups
// and page-cache copies, and a build machine has other work for its cores.
constexpr unsigned max_threads = 8;

// The cores this process may run on (taskset and cgroups count), at most max_threads.
unsigned usable_threads();

// Steps 0 to count - 1, each run once, by a helper or by the caller. A helper takes the
// next step not yet taken, but never one that lies window steps or more past the first
// step the caller has not yet released, so that the results kept and the descriptors
// they hold stay bounded however many steps there are. step(i, helper) is called on
// helper number helper (0 to helpers.size() - 1) and must not throw.
struct search_pool {
    std::function<void(std::size_t, unsigned)> step;
    std::size_t count = 0;
    std::size_t window = 1;
    // For the tests: the caller searches every step of the window not yet taken itself,
    // last first, before it takes a step's result, so that each result is as old as the
    // window allows and the steps come in the worst order. Helpers take nothing then.
    bool backwards = false;

    std::mutex lock;
    std::condition_variable work;  // a helper waits for a step it may take, or stopping
    std::condition_variable ready; // the caller waits for the step it is to take
    // Of step i at i % window: free, taken or done. Read without the lock by the caller,
    // which looks a while before it sleeps: a step takes microseconds, and a sleep and a
    // wake-up each cost as much.
    std::unique_ptr<std::atomic<unsigned char>[]> state;
    std::size_t next = 0;                    // the first step not yet taken
    std::size_t released = 0;                // the steps before it are the caller's no more
    std::atomic<std::size_t> waited_for = 0; // the step the caller sleeps on, or count
    unsigned idle = 0;                       // helpers asleep on work
    bool stopping = false;
    std::vector<std::thread> helpers;

    search_pool() = default;
    search_pool(const search_pool&) = delete;
    search_pool& operator=(const search_pool&) = delete;
    // Stops the helpers and waits for the steps they are in, so that nothing a step uses
    // is unwound under it.
    ~search_pool();
};

// Starts threads - 1 helpers (none for one step or fewer) after step, count and window
// are set. A thread the system will not start (a task limit, no memory for its stack) is
// done without, and so are the rest: with no helper the caller runs every step itself.
void start_pool(search_pool& pool, unsigned threads);

// Returns once step i has run, i being the first step not yet released. Meanwhile the
// caller runs, by run_here(k) on its own thread, step i if no helper has taken it and the
// steps after it that no helper has taken yet, rather than wait idle; what run_here throws
// leaves here (the pool stays usable for its destructor).
void take(search_pool& pool, std::size_t i, const std::function<void(std::size_t)>& run_here);

// The caller is done with step i, the result of which it has taken: a helper may take the
// step window places further on.
void release(search_pool& pool, std::size_t i);

} // namespace objprune
