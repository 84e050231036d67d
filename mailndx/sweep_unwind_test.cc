// SPDX-License-Identifier: BSD-2-Clause
// A sweep that an exception ends: a build that throws, through the run's hook before each
// of the sweep's builds. The exception leaves the sweep on its caller's thread, the
// builds still queued never run, and those under way are waited for and put nothing in
// place.
#include "mailndx_testing.h"
#include "sweep.h"
#include "test_util.h"
#include "workers.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using dosfs::testing::write_file;

namespace mailndx::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// The control files (*.ctl) in the station's control directory.
std::vector<std::string> control_files(const station& s) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(s.ctl("")))
        if (e.path().extension() == ".ctl")
            found.push_back(e.path().filename().string());
    return found;
}

// Sweeps the station on this thread, or on a thread of its own confined to one core (no
// helpers: every build runs on the sweep's thread). What the sweep threw, or "" when
// nothing left it.
std::string sweep_caught(const station& s, void (*hook)(const std::string&), bool one_core) {
    std::string caught = "nothing";
    auto sweep = [&] {
        if (one_core) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(sched_getcpu(), &one);
            if (::sched_setaffinity(0, sizeof one, &one) != 0) {
                caught = "no affinity";
                return;
            }
        }
        std::ostringstream out, err;
        run_state run(out, err);
        run.root = s.root;
        run.before_sweep_build = hook;
        try {
            sweep_spool(run);
            caught = "";
        } catch (const std::runtime_error& e) {
            caught = e.what();
        } catch (...) {
            caught = "something else";
        }
    };
    std::thread(sweep).join();
    return caught;
}

void throw_for_b(const std::string& mailbox) {
    if (mailbox == "b.txt")
        throw std::runtime_error("b's build");
}

// The exception of a build that a helper ran leaves the sweep, on one core as on many:
// the sweep does not go on as if it had been reported. No temporary file stays.
TEST(SweepUnwind, ExceptionOfABuildLeavesTheSweep) {
    for (bool one_core : {true, false}) {
        SCOPED_TRACE(one_core ? "one core" : "every core");
        station s;
        for (const char* n : {"a.txt", "b.txt", "c.txt"})
            write_file(s.mail(n), "From a\r\n");
        EXPECT_EQ(sweep_caught(s, throw_for_b, one_core), "b's build");
        EXPECT_TRUE(s.temps().empty());
        // The same station swept again without the fault is swept whole.
        EXPECT_EQ(sweep_caught(s, nullptr, one_core), "");
        EXPECT_EQ(control_files(s).size(), 3u);
    }
}

// The builds of the sweep below, as the hook sees them.
constexpr int mailboxes = 200;
struct held_builds {
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id sweeper;
    std::vector<std::string> begun;
    bool thrown = false;
    clock_type::time_point last_begun;
} held;

// How long no build must have begun before a held one goes on: time enough for the sweep
// to see the exception and give up, however busy the machine.
constexpr auto quiet = std::chrono::milliseconds(500);

// The first mailbox's build throws at once. A build on a helper waits until it has, and
// then until no build has begun for a while, so that every helper holds a build when the
// sweep gives up. On the sweep's own thread (which runs queued builds while it waits for
// the first) a build waits for the first to throw, then throws too, putting nothing in
// place.
void throw_first_hold_others(const std::string& mailbox) {
    std::unique_lock<std::mutex> held_lock(held.lock);
    held.begun.push_back(mailbox);
    held.last_begun = clock_type::now();
    const auto give_up = clock_type::now() + std::chrono::seconds(20);
    if (mailbox == "m000.txt" || std::this_thread::get_id() == held.sweeper) {
        if (mailbox != "m000.txt")
            held.changed.wait_until(held_lock, give_up, [] { return held.thrown; });
        held.thrown = true;
        held.changed.notify_all();
        throw std::runtime_error("the first build");
    }
    while (clock_type::now() < give_up &&
           !(held.thrown && clock_type::now() - held.last_begun >= quiet))
        held.changed.wait_for(held_lock, std::chrono::milliseconds(10));
}

// A sweep that an exception ends runs none of the builds still queued: here, when the
// first build throws, every helper holds one, and the other builds wait in the queue. The
// builds that were under way are waited for and put no index in place, nor leave a
// temporary file: none of them would be reported.
TEST(SweepUnwind, GivingUpRunsNoQueuedBuildAndPutsNoneInPlace) {
    if (usable_threads() < 2)
        GTEST_SKIP() << "one usable core: the sweep has no helpers, and so no queue";
    station s;
    for (int i = 0; i < mailboxes; ++i) {
        const std::string n = std::to_string(1000 + i).substr(1); // 000, 001, ...
        write_file(s.mail("m" + n + ".txt"), "From a\r\n");
    }
    held.sweeper = std::this_thread::get_id();
    held.begun.clear();
    held.thrown = false;
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    run.before_sweep_build = throw_first_hold_others;
    std::string caught;
    try {
        sweep_spool(run);
    } catch (const std::runtime_error& e) {
        caught = e.what();
    }
    EXPECT_EQ(caught, "the first build");
    std::lock_guard<std::mutex> held_lock(held.lock);
    // The first, one a helper (of at most 2 * max_threads threads) holds, and one on the
    // sweep's thread: far fewer than all.
    EXPECT_LE(held.begun.size(), std::size_t(2 * max_threads + 2))
        << held.begun.size() << " of " << mailboxes << " builds begun";
    EXPECT_TRUE(control_files(s).empty()) << control_files(s).size() << " indexes put in place";
    EXPECT_TRUE(s.temps().empty());
    EXPECT_TRUE(out.str().empty()) << out.str().substr(0, 300);
}

} // namespace
} // namespace mailndx::testing
