// SPDX-License-Identifier: BSD-2-Clause
// The sweep's lock beside a holder that takes it again at once, as a busy watcher does
// between its batches: a sweep started beside it gets its turn; beside older releases,
// which take only the lock file's flock and the directory's, each still excludes the
// other; and the wait still ends where it must.
#include "mailndx_testing.h"
#include "station.h"
#include "sweep.h"
#include "sweep_lock.h"
#include "test_util.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::write_file;
using mailndx::testing::lock_file;
using mailndx::testing::station;

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using steady = std::chrono::steady_clock;

// A thread that takes the sweep's lock through lock_sweep, holds it for hold, lets it go
// and takes it again at once, until it is stopped; it counts its holds. The loop of a
// watcher that locks for each batch of builds, as its batches do: the lock file kept open
// from one to the next, the older releases' lock not tried.
struct busy_holder {
    std::atomic<bool> stop{false};
    std::atomic<unsigned> holds{0};
    std::atomic<bool> failed{false};
    std::thread thread;

    busy_holder(const std::string& root, milliseconds hold) {
        thread = std::thread([this, root, hold] {
            std::ostringstream out, err;
            run_state run(out, err);
            run.root = root;
            const std::string mail = root + "/spool/mail";
            if (!reach_mail_dirs(run, mail)) {
                failed = true;
                return;
            }
            kept_lock_file kept;
            while (!stop) {
                sweep_lock lock;
                if (!lock_sweep(run, mail, lock, false, &kept)) {
                    failed = true;
                    return;
                }
                ++holds;
                std::this_thread::sleep_for(hold);
            }
        });
    }
    // Waits, for a few seconds at most, until the holder has taken the lock n times more.
    bool holds_again(unsigned n) {
        const unsigned until = holds + n;
        const auto give_up = steady::now() + seconds(20);
        while (holds < until && !failed && steady::now() < give_up)
            std::this_thread::sleep_for(milliseconds(5));
        return holds >= until;
    }
    ~busy_holder() {
        stop = true;
        thread.join();
    }
    busy_holder(const busy_holder&) = delete;
    busy_holder& operator=(const busy_holder&) = delete;
};

// Takes the sweep's lock of s through lock_sweep, waiting at most wait; what the run said
// goes to err.
bool take(const station& s, milliseconds wait, sweep_lock& lock, std::string& err,
          kept_lock_file* kept = nullptr) {
    std::ostringstream out, e;
    run_state run(out, e);
    run.root = s.root;
    run.lock_wait = wait;
    const std::string mail = s.root + "/spool/mail";
    const bool taken = reach_mail_dirs(run, mail) && lock_sweep(run, mail, lock, true, kept);
    err = e.str();
    return taken;
}

std::string gave_up(const station& s, const std::string& after) {
    return "mailndx: another sweep holds '" + s.ctl(lock_file) + "': gave up after " + after + "\n";
}

// True when an older release, which takes the flock of the lock file alone and then that
// of the directory, could take the one at path now. Tried, never kept.
bool older_could_lock(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// A sweep started beside a loop that holds the lock 10 ms at a time and takes it again at
// once gets it within the loop's next few holds. Polled alone, the free moments between
// two holds were too short to hit, and such a sweep still waited after 20 s.
TEST(SweepLock, SweepBesideABusyHolderGetsItsTurn) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    busy_holder holder(s.root, milliseconds(10));
    ASSERT_TRUE(holder.holds_again(20)) << "the holder never got going";
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    run.lock_wait = seconds(5);
    sweep_spool(run);
    EXPECT_FALSE(run.failed) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), s.building("a.txt"));
    // And the holder goes on after it.
    EXPECT_TRUE(holder.holds_again(5));
    EXPECT_FALSE(holder.failed);
}

// Two waiters beside the same loop: each gets the lock in its turn, and the loop goes on.
TEST(SweepLock, TwoWaitersBesideABusyHolderBothGetIt) {
    station s;
    busy_holder holder(s.root, milliseconds(10));
    ASSERT_TRUE(holder.holds_again(20)) << "the holder never got going";
    std::atomic<int> taken{0};
    std::string errs[2];
    auto waiter = [&](int i) {
        sweep_lock lock;
        if (take(s, seconds(10), lock, errs[i])) {
            ++taken;
            std::this_thread::sleep_for(milliseconds(10));
        }
    };
    std::thread first(waiter, 0), second(waiter, 1);
    first.join();
    second.join();
    EXPECT_EQ(taken, 2) << errs[0] << errs[1];
    EXPECT_TRUE(holder.holds_again(5));
    EXPECT_FALSE(holder.failed);
}

// An older release takes the lock file's flock and the directory's, nothing else: while a
// sweep of this release holds the lock, it can take neither; while it holds the flock,
// this release gives up as it waits for any other sweep.
TEST(SweepLock, OlderReleasesStillExcludeAndAreExcluded) {
    station s;
    const std::string path = s.ctl(lock_file);
    {
        sweep_lock lock;
        std::string err;
        ASSERT_TRUE(take(s, milliseconds(0), lock, err)) << err;
        EXPECT_FALSE(older_could_lock(path, O_RDWR));
        EXPECT_FALSE(older_could_lock(s.ctl(""), O_RDONLY | O_DIRECTORY));
    }
    EXPECT_TRUE(older_could_lock(path, O_RDWR));
    EXPECT_TRUE(older_could_lock(s.ctl(""), O_RDONLY | O_DIRECTORY));

    const int older = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(older, 0);
    ASSERT_EQ(::flock(older, LOCK_EX), 0);
    sweep_lock lock;
    std::string err;
    EXPECT_FALSE(take(s, seconds(1), lock, err));
    EXPECT_EQ(err, gave_up(s, "1 second"));
    ::close(older);
}

// A waiter that holds the turnstile and never goes on, as one stopped by Ctrl-Z while it
// waits, holds up no one once the lock is free: a sweep behind it takes the lock after a
// couple of seconds.
TEST(SweepLock, StoppedWaiterHoldsUpNoOneWhileTheLockIsFree) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    const int stopped = ::open(s.ctl(lock_file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(stopped, 0);
    struct flock first_byte = turnstile_range(F_WRLCK);
    ASSERT_EQ(::fcntl(stopped, F_OFD_SETLK, &first_byte), 0);
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    run.lock_wait = seconds(10);
    sweep_spool(run);
    ::close(stopped);
    EXPECT_FALSE(run.failed) << err.str();
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(out.str(), s.building("a.txt"));
}

// The wait ends after its limit, with its message, also for a waiter that got through the
// turnstile and waited at the lock itself; and such a waiter lets the turnstile go when it
// gives up, so that the next taker, trying once (a wait of 0), gets the lock at once
// when it is free.
TEST(SweepLock, WaitLimitStillGivesUpAndLetsOthersBy) {
    station s;
    auto holder = std::make_unique<sweep_lock>();
    std::string err;
    ASSERT_TRUE(take(s, milliseconds(0), *holder, err)) << err;

    sweep_lock once;
    const auto start = steady::now();
    EXPECT_FALSE(take(s, milliseconds(0), once, err));
    EXPECT_EQ(err, gave_up(s, "0 seconds"));
    EXPECT_LT(steady::now() - start, seconds(5));

    sweep_lock waited;
    EXPECT_FALSE(take(s, seconds(1), waited, err));
    EXPECT_EQ(err, gave_up(s, "1 second"));

    // The one that gave up still has the lock file open; the holder lets go.
    holder.reset();
    sweep_lock next;
    EXPECT_TRUE(take(s, milliseconds(0), next, err)) << err;
}

// A lock file kept open from one sweep to the next is let go at each sweep's end, and
// taken again the next time while its name still leads to it; once the name leads to
// another file (removed and made again, or replaced), that one is locked: a lock on the old
// file would keep out no sweep that opens the name.
TEST(SweepLock, KeptLockFileIsLetGoAtEachEndAndOpenedAnewWhenReplaced) {
    station s;
    const std::string path = s.ctl(lock_file);
    kept_lock_file kept;
    std::string err;
    int first_fd = -1;
    for (int round = 0; round < 2; ++round) {
        sweep_lock lock;
        ASSERT_TRUE(take(s, milliseconds(0), lock, err, &kept)) << err;
        EXPECT_FALSE(older_could_lock(path, O_RDWR)) << round;
        if (round == 0)
            first_fd = kept.fd;
        EXPECT_EQ(kept.fd, first_fd) << "opened again though the name still leads to it";
    }
    EXPECT_GE(kept.fd, 0);
    EXPECT_TRUE(older_could_lock(path, O_RDWR)) << "the kept file is still locked";

    const struct {
        const char* what;
        void (*change)(const std::string& path);
    } changes[] = {
        {"removed and made again",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             write_file(p, "");
         }},
        {"replaced by a rename",
         [](const std::string& p) {
             write_file(p + ".new", "");
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change(path);
        sweep_lock lock;
        ASSERT_TRUE(take(s, milliseconds(0), lock, err, &kept)) << err;
        EXPECT_FALSE(older_could_lock(path, O_RDWR)) << "the file of that name is not locked";
        // Another taker of the file now named waits as it must.
        sweep_lock other;
        EXPECT_FALSE(take(s, milliseconds(0), other, err));
    }
}

} // namespace
