// SPDX-License-Identifier: BSD-2-Clause
#include "workers.h"

#include "test_util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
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

// The threads of this process.
unsigned long own_threads() {
    std::ifstream status("/proc/self/status");
    std::string key;
    unsigned long threads = 0;
    while (status >> key)
        if (key == "Threads:" && status >> threads)
            break;
    return threads;
}

// Runs test in a child process whose user may have at most as many tasks as the child
// has threads (a sanitizer's runtime may have one of its own), and extra more: the
// threads the test starts meet the limit as under a task limit of systemd or a cgroup.
// Root is exempt from the limit, so a root test's child becomes the user uid first; with
// extra tasks allowed, that is one no other process has, so that the child's are the
// user's only tasks. Returns the child's exit status: test's result, or 100 + the step
// that failed in setting it up.
int with_task_limit(unsigned long extra, uid_t uid, int (*test)()) {
    pid_t pid = ::fork();
    if (pid < 0)
        return 100;
    if (pid == 0) {
        if (::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(101);
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = own_threads() + extra;
        if (lim.rlim_cur == extra || ::setrlimit(RLIMIT_NPROC, &lim) != 0)
            ::_exit(102);
        int result = 103;
        try {
            result = test();
        } catch (...) {
            result = 104; // the pool let an exception out: no thread could be started
        }
        ::_exit(result);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 105;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A pool of 8 threads asked for where at most `allowed` more tasks can start: 0 when it
// holds the helpers that started, at least `least` of them and no more than allowed, and
// runs every step of a loop once, on no more threads than it holds; else what is wrong.
// A sanitizer's runtime may start a thread of its own beside the first helper, taking
// one of the tasks allowed.
template <unsigned least, unsigned allowed> int pool_under_limit() {
    worker_pool pool;
    start_pool(pool, 8);
    if (pool.size != pool.helpers.size() + 1 || pool.helpers.size() < least ||
        pool.helpers.size() > allowed)
        return 1;
    std::vector<std::atomic<int>> runs(1000);
    std::mutex lock;
    std::set<std::thread::id> threads;
    for_each_index(pool, runs.size(), [&](std::size_t i) {
        ++runs[i];
        std::lock_guard<std::mutex> held(lock);
        threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs)
        if (r.load() != 1)
            return 2;
    return threads.size() <= pool.size ? 0 : 3;
}

// A thread the system will not start is done without: the pool holds those that started,
// down to the caller's alone, and its loops run all their steps on them.
TEST(WorkerPool, ThreadsThatCannotBeStartedAreDoneWithout) {
    EXPECT_EQ(with_task_limit(0, dosfs::testing::nobody_id, pool_under_limit<0, 0>), 0)
        << "the caller's thread alone";
    if (::geteuid() != 0)
        GTEST_SKIP() << "a limit that lets some threads start needs a user of its own (root)";
    // A user id of no account, this test's own, so that only the child counts against it.
    const uid_t own_uid = 64000 + uid_t(::getpid() % 1000);
    const int partial = with_task_limit(2, own_uid, pool_under_limit<1, 2>);
    if (partial == 101)
        GTEST_SKIP() << "the user id " << own_uid << " cannot be had here";
    EXPECT_EQ(partial, 0) << "one or two helpers of seven";
}

// A step that throws on a helper's thread ends the loop; the exception leaves on the
// caller's thread, and the pool runs the next loop whole. The caller's own step waits
// until a helper has thrown, so the throw is a helper's.
TEST(WorkerPool, ExceptionOfAHelperLeavesOnTheCallersThread) {
    worker_pool pool;
    start_pool(pool, 4);
    ASSERT_GT(pool.helpers.size(), 0u);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable thrown_cv;
    bool thrown = false;
    std::atomic<int> steps = 0;
    try {
        for_each_index(pool, 100, [&](std::size_t) {
            ++steps;
            std::unique_lock<std::mutex> held(lock);
            if (std::this_thread::get_id() == caller) {
                // Slowly, so that the helper that threw has long since stopped the loop
                // before the caller could take every step.
                if (!thrown_cv.wait_for(held, std::chrono::seconds(30), [&] { return thrown; }))
                    return;
                held.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            thrown = true;
            thrown_cv.notify_all();
            throw std::runtime_error("a helper's step");
        });
        ADD_FAILURE() << "no exception left the loop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a helper's step");
    }
    // No step begins after the throw: each thread took at most one step after its first.
    EXPECT_LT(steps.load(), 100);
    std::vector<std::atomic<int>> runs(500);
    for_each_index(pool, runs.size(), [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "step " << i;
}

// A step that throws on the caller's thread: the exception leaves only once the helpers'
// steps under way have ended, for they may use what it unwinds. Each helper's step holds
// on until the exception is caught, or a while longer; when it is caught, every step that
// began has ended.
TEST(WorkerPool, ExceptionOfTheCallerWaitsForTheHelpersSteps) {
    worker_pool pool;
    start_pool(pool, 4);
    ASSERT_GT(pool.helpers.size(), 0u);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable changed;
    int begun = 0, ended = 0;
    bool caught = false;
    int ended_when_caught = -1;
    try {
        for_each_index(pool, 1000, [&](std::size_t) {
            std::unique_lock<std::mutex> held(lock);
            if (std::this_thread::get_id() == caller) {
                changed.wait_for(held, std::chrono::seconds(30), [&] { return begun > 0; });
                throw std::runtime_error("the caller's step");
            }
            ++begun;
            changed.notify_all();
            // Long enough for an exception that does not wait to be caught first.
            changed.wait_for(held, std::chrono::milliseconds(250), [&] { return caught; });
            ++ended;
        });
        ADD_FAILURE() << "no exception left the loop";
    } catch (const std::runtime_error& e) {
        std::lock_guard<std::mutex> held(lock);
        ended_when_caught = ended;
        caught = true;
        changed.notify_all();
        EXPECT_STREQ(e.what(), "the caller's step");
    }
    std::lock_guard<std::mutex> held(lock);
    EXPECT_GT(begun, 0);
    EXPECT_EQ(ended_when_caught, begun);
}

// When several steps throw, the exception that leaves is the first caught, the caller's
// step's or a helper's alike: here a helper's, thrown before the caller's step throws.
TEST(WorkerPool, FirstExceptionOfALoopLeavesWhicheverThreadThrewIt) {
    worker_pool pool;
    start_pool(pool, 4);
    ASSERT_GT(pool.helpers.size(), 0u);
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex lock;
    std::condition_variable thrown_cv;
    bool thrown = false;
    try {
        for_each_index(pool, 1000, [&](std::size_t) {
            std::unique_lock<std::mutex> held(lock);
            if (std::this_thread::get_id() == caller) {
                thrown_cv.wait_for(held, std::chrono::seconds(30), [&] { return thrown; });
                // Long after the helper's exception was caught.
                held.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                throw std::runtime_error("the caller's step, second");
            }
            if (thrown)
                return;
            thrown = true;
            thrown_cv.notify_all();
            throw std::runtime_error("a helper's step, first");
        });
        ADD_FAILURE() << "no exception left the loop";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "a helper's step, first");
    }
}

// What a task throws on a helper's thread leaves help_until on the caller's thread, at
// once, though the task never did what done() waits for; without helpers it leaves submit.
// Either way the pool goes on: the next tasks run.
TEST(WorkerPool, ExceptionOfATaskLeavesOnTheCallersThread) {
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        worker_pool pool;
        start_pool(pool, threads);
        std::atomic<bool> never = false, begun = false;
        try {
            submit(pool, [&] {
                begun = true;
                throw std::runtime_error("a task");
            });
            // Begun on a helper, not on this thread in help_until.
            while (!begun.load())
                std::this_thread::yield();
            help_until(pool, [&] { return never.load(); });
            ADD_FAILURE() << "no exception left";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "a task");
        }
        std::atomic<int> ran = 0;
        for (int i = 0; i < 10; ++i)
            submit(pool, [&] { ++ran; });
        help_until(pool, [&] { return ran.load() == 10; });
        EXPECT_EQ(ran.load(), 10);
    }
}

// Tasks taken out of the queue never run; those under way go on to their end.
TEST(WorkerPool, TasksDroppedFromTheQueueNeverRun) {
    worker_pool pool;
    start_pool(pool, 3);
    ASSERT_GT(pool.helpers.size(), 0u);
    std::mutex lock;
    std::condition_variable changed;
    unsigned started = 0, ended = 0;
    bool go = false;
    const unsigned blockers = unsigned(pool.helpers.size());
    for (unsigned t = 0; t < blockers; ++t)
        submit(pool, [&] {
            std::unique_lock<std::mutex> held(lock);
            ++started;
            changed.notify_all();
            changed.wait(held, [&] { return go; });
            ++ended;
        });
    {
        // Every helper holds one: the tasks queued next wait.
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return started == blockers; });
    }
    std::atomic<int> ran = 0;
    for (int i = 0; i < 20; ++i)
        submit(pool, [&] { ++ran; });
    EXPECT_EQ(drop_queued(pool), 20u);
    EXPECT_EQ(drop_queued(pool), 0u);
    {
        std::lock_guard<std::mutex> held(lock);
        go = true;
    }
    changed.notify_all();
    help_until(pool, [&] {
        std::lock_guard<std::mutex> held(lock);
        return ended == blockers;
    });
    // A loop after it has every helper back, and the dropped tasks still have not run.
    std::vector<std::atomic<int>> runs(200);
    for_each_index(pool, runs.size(), [&](std::size_t i) { ++runs[i]; });
    for (std::size_t i = 0; i < runs.size(); ++i)
        ASSERT_EQ(runs[i].load(), 1) << "step " << i;
    EXPECT_EQ(ran.load(), 0);
}

// A callable whose copies throw std::bad_alloc once copies_left is spent, as a thread's
// state does where there is no memory for it.
std::atomic<int> copies_left = 0;
struct copied_until_no_memory {
    std::atomic<int>* runs;
    explicit copied_until_no_memory(std::atomic<int>* r) : runs(r) {}
    copied_until_no_memory(const copied_until_no_memory& o) : runs(o.runs) {
        if (copies_left-- <= 0)
            throw std::bad_alloc();
    }
    void operator()() const { ++*runs; }
};

// Whatever starting a thread throws, std::bad_alloc as well as std::system_error, ends the
// starting: the threads that started are kept, to be joined, and nothing leaves.
TEST(WorkerPool, ThreadsThatFindNoMemoryAreDoneWithout) {
    std::atomic<int> runs = 0;
    copies_left = 1;
    const std::function<void()> body = copied_until_no_memory(&runs);
    for (int allowed : {0, 2}) {
        SCOPED_TRACE(allowed);
        runs = 0;
        copies_left = allowed; // each thread started takes one copy of body
        std::vector<std::thread> threads;
        std::size_t started = 5;
        try {
            started = start_threads(threads, 5, body);
        } catch (...) {
            ADD_FAILURE() << "an exception left start_threads";
        }
        EXPECT_EQ(started, std::size_t(allowed));
        EXPECT_EQ(threads.size(), std::size_t(allowed));
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(runs.load(), allowed);
    }
}

// A loop does not wait for a helper busy with a task: the task here waits for the loop to
// end, which a loop that waited for every helper never would.
TEST(WorkerPool, LoopDoesNotWaitForAHelpersTask) {
    worker_pool pool;
    start_pool(pool, 3);
    std::mutex lock;
    std::condition_variable changed;
    bool loop_over = false, task_over = false;
    submit(pool, [&] {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return loop_over; });
        task_over = true;
    });
    for (int round = 0; round < 3; ++round) {
        std::vector<std::atomic<int>> runs(500);
        for_each_index(pool, runs.size(), [&](std::size_t i) { ++runs[i]; });
        for (std::size_t i = 0; i < runs.size(); ++i)
            ASSERT_EQ(runs[i].load(), 1) << "step " << i;
    }
    {
        std::lock_guard<std::mutex> held(lock);
        loop_over = true;
    }
    changed.notify_all();
    help_until(pool, [&] {
        std::lock_guard<std::mutex> held(lock);
        return task_over;
    });
    EXPECT_TRUE(task_over);
}

// Every task queued runs once; one that no helper is free for runs on the thread that
// waits for it: here every helper holds a task that waits for the last one.
TEST(WorkerPool, TaskNoHelperIsFreeForRunsOnTheWaitingThread) {
    for (unsigned threads : {1u, 2u, 4u}) {
        SCOPED_TRACE(threads);
        worker_pool pool;
        start_pool(pool, threads);
        std::mutex lock;
        std::condition_variable changed;
        std::atomic<bool> last_done = false;
        std::atomic<int> ended = 0;
        unsigned started = 0;
        const unsigned blockers = unsigned(pool.helpers.size());
        for (unsigned t = 0; t < blockers; ++t)
            submit(pool, [&] {
                std::unique_lock<std::mutex> held(lock);
                ++started;
                changed.notify_all();
                changed.wait(held, [&] { return last_done.load(); });
                ++ended;
            });
        {
            // Each helper holds one: none is free for the next task.
            std::unique_lock<std::mutex> held(lock);
            changed.wait(held, [&] { return started == blockers; });
        }
        std::thread::id ran_on;
        submit(pool, [&] {
            ran_on = std::this_thread::get_id();
            std::lock_guard<std::mutex> held(lock);
            last_done = true;
            changed.notify_all();
        });
        help_until(pool, [&] { return last_done.load(); });
        EXPECT_EQ(ran_on, std::this_thread::get_id());
        std::vector<std::atomic<int>> runs(100);
        for (std::size_t i = 0; i < runs.size(); ++i)
            submit(pool, [&runs, i] { ++runs[i]; });
        help_until(pool, [&] {
            for (const std::atomic<int>& r : runs)
                if (r.load() == 0)
                    return false;
            return ended.load() == int(blockers);
        });
        for (std::size_t i = 0; i < runs.size(); ++i)
            ASSERT_EQ(runs[i].load(), 1) << "task " << i;
    }
}

} // namespace
} // namespace mailndx
