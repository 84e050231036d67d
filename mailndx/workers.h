// SPDX-License-Identifier: BSD-2-Clause
// Work spread over the processor's cores: how many threads a run may use, and a loop whose
// steps run on several of them. Threads are an inner detail: what each step does, and in
// what order the results are used, is the caller's.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace mailndx {

// More threads than this gain nothing on a spool: the disk and the directories' locks are
// shared by all of them.
constexpr unsigned max_threads = 8;

// The cores this process may run on (taskset and cgroups count), at most max_threads.
unsigned usable_threads();

// Calls step(i) once for every i below count, on up to threads threads (the calling one
// among them), and returns when all are done. Steps must not depend on one another.
template <class Step> void for_each_index(std::size_t count, unsigned threads, Step&& step) {
    if (threads > count)
        threads = unsigned(count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i)
            step(i);
        return;
    }
    std::atomic<std::size_t> next = 0;
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
            step(i);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t)
        helpers.emplace_back(work);
    work();
    for (std::thread& h : helpers)
        h.join();
}

} // namespace mailndx
