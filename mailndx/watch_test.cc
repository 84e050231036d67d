// SPDX-License-Identifier: BSD-2-Clause
// The watcher: each kind of change a station makes is acted on, and once the watcher has
// given its settled sign every index is the reference build of its mailbox and a dry run
// would do nothing; its own writes build nothing again; an overflow brings a full sweep;
// an ending signal puts back a mailbox set aside and ends it with 0; a watched directory
// moved or removed ends it with a failure. The watcher runs in a thread of the test, or as
// the program itself where the service manager's messages are what is tested. Every wait
// is for the settled sign, bounded.
#include "cli.h"
#include "exit_status.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "run_state.h"
#include "service_notify.h"
#include "sweep_lock.h"
#include "test_util.h"
#include "watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace mailndx::testing {
namespace {

namespace fs = std::filesystem;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;

constexpr auto bound = std::chrono::seconds(30);

// What the hooks of the watcher tell the test, shared by the test's thread and the
// watcher's: the hooks are plain functions.
std::mutex seen_lock;
std::condition_variable seen_changed;
std::uint64_t last_settled = 0;
std::map<std::string, int> builds; // by mailbox name, every build begun
bool watcher_done = false;
pthread_t watcher_thread;
std::atomic<bool> drop_b = false;              // the reader drops every event of b.txt
std::atomic<bool> stop_at_first_build = false; // the first build sends the watcher SIGTERM

void on_settled(std::uint64_t ns) {
    const std::lock_guard<std::mutex> held(seen_lock);
    last_settled = ns;
    seen_changed.notify_all();
}

// What the next build of a.txt does while it runs, once: nothing, or a change by the
// station (during_build_root is the station's root).
enum class during { nothing, append, rename };
std::atomic<during> during_build = during::nothing;
std::string during_build_root;

void on_build(const std::string& mailbox) {
    {
        const std::lock_guard<std::mutex> held(seen_lock);
        ++builds[mailbox];
    }
    if (stop_at_first_build.exchange(false))
        ::pthread_kill(watcher_thread, SIGTERM);
    if (mailbox != "a.txt")
        return;
    const std::string mail = during_build_root + "/spool/mail/";
    switch (during_build.exchange(during::nothing)) {
    case during::nothing:
        break;
    case during::append: {
        const int fd = ::open((mail + "a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const std::string late = "From late@y\r\n\r\nlate\r\n";
        if (fd < 0 || ::write(fd, late.data(), late.size()) != ssize_t(late.size()))
            std::abort();
        ::close(fd);
        break;
    }
    case during::rename:
        if (::rename((mail + "a.txt").c_str(), (mail + "c.txt").c_str()) != 0)
            std::abort();
        break;
    }
}

bool drops(const std::string& name) {
    return drop_b.load() && dosfs::fold_name(name) == "B.TXT";
}

int builds_of(const std::string& mailbox) {
    const std::lock_guard<std::mutex> held(seen_lock);
    return builds[mailbox];
}

// Marked read: its index reads otherwise in an area (the area list names it) than out of one.
const std::string text_a = "From x@y\r\nStatus: R\r\n\r\nhi\r\n";
const std::string text_b = "From b@c\r\n\r\nbee\r\n";
const std::string more = "From z@y\r\n\r\nmore\r\n";

// An hour ago: stamps long settled, so that the first sweep's builds need no second look.
std::int64_t an_hour_ago() {
    return std::int64_t(::time(nullptr)) - 3600;
}

void append(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ASSERT_EQ(::close(fd), 0);
}

// A watcher on a station, in a thread of the test.
struct watching {
    station s;
    std::ostringstream out, err;
    run_state run{out, err};
    watch_settings settings;
    std::thread t;
    int status = -1;

    watching() {
        {
            const std::lock_guard<std::mutex> held(seen_lock);
            last_settled = 0;
            builds.clear();
            watcher_done = false;
        }
        run.root = s.root;
        run.verbose = true;
        run.before_sweep_build = on_build;
        run.watch_settled = on_settled;
        run.watch_drops_event = drops;
    }
    ~watching() {
        if (t.joinable())
            stop();
    }
    void start() {
        t = std::thread([this] {
            const int st = watch_spool(run, settings);
            const std::lock_guard<std::mutex> held(seen_lock);
            status = st;
            watcher_done = true;
            seen_changed.notify_all();
        });
        watcher_thread = t.native_handle();
    }
    // Waits for the watcher to have acted on every change made before. The sign for the
    // last change may have come already, between the change and this look at the clock,
    // and the watcher signs only after it has done something: so a file made and removed
    // in spool/, a name that means nothing to it, wakes it, and a sign later than that
    // nudge says it has done all before. The nudge is made again every few seconds.
    bool settle() {
        const auto give_up = std::chrono::steady_clock::now() + bound;
        const std::string nudge = s.root + "/spool/.settle-nudge";
        for (;;) {
            const int fd = ::open(nudge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd >= 0)
                ::close(fd);
            ::unlink(nudge.c_str());
            const std::uint64_t nudged = monotonic_ns();
            const auto until =
                std::min(give_up, std::chrono::steady_clock::now() + std::chrono::seconds(5));
            std::unique_lock<std::mutex> held(seen_lock);
            if (seen_changed.wait_until(held, until,
                                        [&] { return last_settled > nudged || watcher_done; }))
                return !watcher_done;
            if (std::chrono::steady_clock::now() >= give_up)
                return false;
        }
    }
    // Waits for the watcher to end by itself; its status, or -1 when it did not.
    int ended() {
        std::unique_lock<std::mutex> held(seen_lock);
        if (!seen_changed.wait_for(held, bound, [] { return watcher_done; }))
            return -1;
        held.unlock();
        t.join();
        return status;
    }
    int stop() {
        {
            const std::lock_guard<std::mutex> held(seen_lock);
            if (!watcher_done)
                ::pthread_kill(t.native_handle(), SIGTERM);
        }
        const int st = ended();
        if (st < 0) {
            // A watcher that does not end would use this object after it is gone.
            ADD_FAILURE() << "the watcher did not end on SIGTERM";
            std::abort();
        }
        return st;
    }
    std::string mail(const std::string& n) const { return s.mail(n); }
    std::string ctl(const std::string& n) const { return s.ctl(n); }
};

// What a dry run would do now: nothing, where every index fits.
std::string dry_run(const station& s) {
    std::ostringstream out, err;
    mailndx::run({"--dry-run", "-d" + s.root}, out, err);
    // A mail directory left with no mailbox is said so, and is no fault.
    std::string said = out.str();
    if (said == no_mail)
        said.clear();
    return said + err.str();
}

// Each mailbox's index is its reference build (area: the area list names it), and no
// control file is left without its mailbox. An index is found whatever the letter case of
// its name, as a build finds the one it replaces.
void expect_indexes_fit(const station& s, const std::map<std::string, std::string>& mailboxes,
                        const std::string& areas = "") {
    std::map<std::string, std::string> found; // by folded name
    for (const std::string& c : s.control_entries())
        found[dosfs::fold_name(c)] = c;
    for (const auto& [name, text] : mailboxes) {
        const std::string stem = name.substr(0, name.find('.'));
        const auto it = found.find(dosfs::fold_name(stem + ".ctl"));
        if (it == found.end()) {
            ADD_FAILURE() << "no index of " << name;
            continue;
        }
        EXPECT_EQ(read_file(s.ctl(it->second)),
                  reference::records(text, reference::lists_area(areas, stem)))
            << name;
        found.erase(it);
    }
    for (const auto& [folded, c] : found)
        ADD_FAILURE() << "left in the control directory: " << c;
    EXPECT_EQ(dry_run(s), "");
}

// One kind of change made while the watcher runs, on a station that holds a.txt (text_a)
// indexed, and what the mailboxes are after it.
struct change_case {
    const char* what;
    void (*change)(watching& w);
    std::map<std::string, std::string> after;
    const char* areas = "";
};

std::ostream& operator<<(std::ostream& os, const change_case& c) {
    return os << c.what;
}

const change_case change_cases[] = {
    {"appended and closed",
     [](watching& w) { append(w.mail("a.txt"), more); },
     {{"a.txt", text_a + more}}},
    {"created",
     [](watching& w) { write_file(w.mail("b.txt"), text_b); },
     {{"a.txt", text_a}, {"b.txt", text_b}}},
    {"linked in from elsewhere",
     [](watching& w) {
         write_file(w.s.root + "/b.txt", text_b);
         ASSERT_EQ(::link((w.s.root + "/b.txt").c_str(), w.mail("b.txt").c_str()), 0);
     },
     {{"a.txt", text_a}, {"b.txt", text_b}}},
    {"renamed in from elsewhere",
     [](watching& w) {
         write_file(w.s.root + "/b.txt", text_b);
         ASSERT_EQ(::rename((w.s.root + "/b.txt").c_str(), w.mail("b.txt").c_str()), 0);
     },
     {{"a.txt", text_a}, {"b.txt", text_b}}},
    {"renamed out of the directory",
     [](watching& w) {
         ASSERT_EQ(::rename(w.mail("a.txt").c_str(), (w.s.root + "/a.txt").c_str()), 0);
     },
     {}},
    {"removed", [](watching& w) { ASSERT_EQ(::unlink(w.mail("a.txt").c_str()), 0); }, {}},
    {"renamed to another letter case",
     [](watching& w) { ASSERT_EQ(::rename(w.mail("a.txt").c_str(), w.mail("A.TXT").c_str()), 0); },
     {{"A.TXT", text_a}}},
    {"restored with an older stamp",
     [](watching& w) { set_mtime(w.mail("a.txt"), an_hour_ago() - 7200); },
     {{"a.txt", text_a}}},
    {"emptied", [](watching& w) { write_file(w.mail("a.txt"), ""); }, {{"a.txt", ""}}},
    {"emptied and left alone ten minutes",
     [](watching& w) {
         write_file(w.mail("a.txt"), "");
         set_mtime(w.mail("a.txt"), an_hour_ago());
     },
     {}},
    {"its index removed by another process",
     [](watching& w) { ASSERT_EQ(::unlink(w.ctl("a.ctl").c_str()), 0); },
     {{"a.txt", text_a}}},
    {"its index replaced by another process",
     [](watching& w) {
         write_file(w.s.root + "/x.ctl", "not an index");
         ASSERT_EQ(::rename((w.s.root + "/x.ctl").c_str(), w.ctl("a.ctl").c_str()), 0);
     },
     {{"a.txt", text_a}}},
    {"another run's index put in place under another letter case",
     [](watching& w) {
         const std::string temp =
             w.ctl(".mailndx." + std::to_string(long(::getpid()) + 1) + ".1f.tmp");
         write_file(temp, read_file(w.ctl("a.ctl")));
         ASSERT_EQ(::rename(temp.c_str(), w.ctl("A.CTL").c_str()), 0);
     },
     {{"a.txt", text_a}}},
    {"its index written over by another process",
     [](watching& w) { write_file(w.ctl("a.ctl"), "not an index"); },
     {{"a.txt", text_a}}},
    {"the area list written",
     [](watching& w) { write_file(w.s.root + "/spool/AREAS.SYS", "a\r\n"); },
     {{"a.txt", text_a}},
     "a\r\n"},
};

class WatchChange : public ::testing::TestWithParam<change_case> {};

TEST_P(WatchChange, IsActedOnBeforeTheSettledSign) {
    const change_case& c = GetParam();
    watching w;
    // A write closed is built at once: the quiet that a write kept open waits for is made
    // longer than the test's bound, so that only the close can bring the build.
    w.settings.quiet = w.settings.most_unbuilt = std::chrono::minutes(2);
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    ASSERT_EQ(read_file(w.ctl("a.ctl")), reference::records(text_a, false));
    c.change(w);
    ASSERT_TRUE(w.settle()) << w.out.str() << w.err.str();
    expect_indexes_fit(w.s, c.after, c.areas);
    EXPECT_EQ(w.stop(), exit_ok) << w.err.str();
}

INSTANTIATE_TEST_SUITE_P(Kinds, WatchChange, ::testing::ValuesIn(change_cases));

// A mailbox written and kept open raises no close: it is built once it has been quiet a
// while, while its writer still holds it.
TEST(Watch, MailboxWrittenAndKeptOpenIsBuiltOnceQuiet) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    const int fd = ::open(w.mail("a.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, more.data(), more.size()), ssize_t(more.size()));
    ASSERT_TRUE(w.settle()) << w.err.str();
    EXPECT_EQ(read_file(w.ctl("a.ctl")), reference::records(text_a + more, false));
    EXPECT_EQ(dry_run(w.s), "");
    ::close(fd);
    EXPECT_EQ(w.stop(), exit_ok);
}

// A delivery to a quiet mailbox costs two builds: one at once, one when its stamp has
// settled; the watcher's own writes (its temporary files, its renames into the control
// directory, its lock) build nothing more, and a sweep after it has nothing to do.
TEST(Watch, DeliveryCostsTwoBuildsAndItsOwnWritesNone) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    ASSERT_EQ(builds_of("a.txt"), 1);
    append(w.mail("a.txt"), more);
    ASSERT_TRUE(w.settle()) << w.err.str();
    EXPECT_EQ(builds_of("a.txt"), 3) << w.out.str();
    EXPECT_EQ(read_file(w.ctl("a.ctl")), reference::records(text_a + more, false));
    // What the last builds wrote has been read too: nothing more was built for it.
    write_file(w.mail("b.txt"), text_b);
    set_mtime(w.mail("b.txt"), an_hour_ago());
    ASSERT_TRUE(w.settle()) << w.err.str();
    EXPECT_EQ(builds_of("a.txt"), 3) << w.out.str();
    EXPECT_EQ(builds_of("b.txt"), 1) << w.out.str();
    EXPECT_EQ(dry_run(w.s), "");
    EXPECT_EQ(w.stop(), exit_ok);
}

// A change that overtakes a build: the build's index is not taken for up to date, and the
// change's event brings one more build, after which the index fits.
TEST(Watch, ChangeDuringABuildBringsOneMore) {
    const std::pair<during, std::map<std::string, std::string>> cases[] = {
        {during::append, {{"a.txt", text_a + more + "From late@y\r\n\r\nlate\r\n"}}},
        {during::rename, {{"c.txt", text_a + more}}},
    };
    for (const auto& [what, after] : cases) {
        SCOPED_TRACE(what == during::append ? "appended" : "renamed");
        watching w;
        during_build_root = w.s.root;
        write_file(w.mail("a.txt"), text_a);
        set_mtime(w.mail("a.txt"), an_hour_ago());
        w.start();
        ASSERT_TRUE(w.settle()) << w.err.str();
        during_build = what;
        // A mailbox put in place with a settled stamp: its build needs no second look of
        // its own, and only the change during it can bring one. The change's own events
        // come before the settled sign.
        write_file(w.s.root + "/new.txt", text_a + more);
        set_mtime(w.s.root + "/new.txt", an_hour_ago());
        ASSERT_EQ(::rename((w.s.root + "/new.txt").c_str(), w.mail("a.txt").c_str()), 0);
        ASSERT_TRUE(w.settle()) << w.err.str();
        EXPECT_EQ(during_build.load(), during::nothing) << "no build of a.txt came";
        expect_indexes_fit(w.s, after);
        EXPECT_EQ(w.stop(), exit_ok);
    }
}

// An empty mailbox old enough to go that its writer holds locked stays; the watcher does
// not look at it again and again, but leaves it to the full sweeps and settles.
TEST(Watch, OldEmptyMailboxHeldByItsWriterIsLeftToTheFullSweeps) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    write_file(w.mail("b.txt"), "");
    const int fd = ::open(w.mail("b.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    set_mtime(w.mail("b.txt"), an_hour_ago());
    EXPECT_TRUE(w.settle()) << w.out.str() << w.err.str();
    EXPECT_TRUE(fs::exists(w.mail("b.txt")));
    EXPECT_LE(builds_of("b.txt"), 2);
    ::close(fd);
    EXPECT_EQ(w.stop(), exit_ok);
}

// Changes the kernel's queue lost (made here by the test's hook, which drops every event
// of b.txt) bring a full sweep, after which every index fits.
TEST(Watch, OverflowBringsAFullSweep) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    const std::string summaries_before = w.err.str();
    drop_b = true;
    write_file(w.mail("b.txt"), text_b);
    set_mtime(w.mail("b.txt"), an_hour_ago());
    ASSERT_TRUE(w.settle()) << w.err.str();
    drop_b = false;
    expect_indexes_fit(w.s, {{"a.txt", text_a}, {"b.txt", text_b}});
    // The full sweep said its summary, as the first did.
    EXPECT_GT(w.err.str().size(), summaries_before.size());
    EXPECT_EQ(w.stop(), exit_ok);
}

// An ending signal while the watcher waits for the lock that another sweep holds ends
// the wait and the watcher at once, with 0: the lock's wait (here longer than the test's
// bound) must not hold up the end a service manager asks for.
TEST(Watch, EndingSignalWhileWaitingForTheLockEndsItAtOnce) {
    watching w;
    w.run.lock_wait = std::chrono::seconds(45);
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    // Another sweep's hold of the lock: a lock of an open file of its own.
    const int held = ::open(w.ctl(".mailndx.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    append(w.mail("a.txt"), more);
    // The watcher waits at the head of the queue: it holds the turnstile, the lock file's
    // first byte, while it tries the lock.
    const auto give_up = std::chrono::steady_clock::now() + bound;
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() < give_up) {
        struct flock range = turnstile_range(F_WRLCK);
        ASSERT_EQ(::fcntl(held, F_OFD_GETLK, &range), 0);
        waiting = range.l_type != F_UNLCK;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(waiting) << w.err.str();
    {
        const std::lock_guard<std::mutex> lock(seen_lock);
        ::pthread_kill(w.t.native_handle(), SIGTERM);
    }
    EXPECT_EQ(w.ended(), exit_ok) << w.err.str();
    EXPECT_EQ(w.err.str().find("another sweep holds"), std::string::npos) << w.err.str();
    ::close(held);
}

// An ending signal that comes while an empty mailbox is set aside puts it back first, and
// the watcher ends with 0. The signal is sent by the build of a.txt, which the first sweep
// makes just before it sets b.txt aside.
TEST(Watch, EndingSignalWhileAMailboxIsAsidePutsItBack) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    write_file(w.mail("b.txt"), "");
    set_mtime(w.mail("a.txt"), an_hour_ago());
    set_mtime(w.mail("b.txt"), an_hour_ago());
    stop_at_first_build = true;
    w.start();
    EXPECT_EQ(w.ended(), exit_ok) << w.out.str() << w.err.str();
    stop_at_first_build = false;
    EXPECT_TRUE(fs::exists(w.mail("b.txt")));
    EXPECT_NE(w.out.str().find("put back mailbox '" + w.mail("b.txt") + "'"), std::string::npos)
        << w.out.str();
    EXPECT_EQ(read_file(w.ctl("a.ctl")), reference::records(text_a, false));
}

// A watched directory moved or removed ends the watcher with a failure: a new start
// reaches the station again.
TEST(Watch, WatchedDirectoryMovedOrRemovedEndsItWithAFailure) {
    const std::pair<const char*, void (*)(const station&)> cases[] = {
        {"mail directory moved",
         [](const station& s) {
             ASSERT_EQ(::rename((s.root + "/spool/mail").c_str(), (s.root + "/moved").c_str()), 0);
         }},
        {"spool moved",
         [](const station& s) {
             ASSERT_EQ(::rename((s.root + "/spool").c_str(), (s.root + "/moved").c_str()), 0);
         }},
        {"control directory moved",
         [](const station& s) {
             ASSERT_EQ(
                 ::rename((s.root + "/spool/mail/control").c_str(), (s.root + "/moved").c_str()),
                 0);
         }},
        // The watcher holds it open, so only the mail directory's watch tells its removal.
        {"control directory removed",
         [](const station& s) {
             ASSERT_EQ(::unlink((s.root + "/spool/mail/a.txt").c_str()), 0);
             // A batch for the mailbox removed may make the lock file again meanwhile.
             std::error_code ec;
             for (int tries = 0; tries < 100; ++tries)
                 if (fs::remove_all(s.root + "/spool/mail/control", ec) != std::uintmax_t(-1) &&
                     !fs::exists(s.root + "/spool/mail/control"))
                     return;
             FAIL() << "the control directory could not be removed: " << ec.message();
         }},
    };
    for (const auto& [what, change] : cases) {
        SCOPED_TRACE(what);
        watching w;
        write_file(w.mail("a.txt"), text_a);
        set_mtime(w.mail("a.txt"), an_hour_ago());
        w.start();
        ASSERT_TRUE(w.settle()) << w.err.str();
        change(w.s);
        EXPECT_EQ(w.ended(), exit_failed) << w.err.str();
        EXPECT_NE(w.err.str().find("ending, so that a new start reaches the station again"),
                  std::string::npos)
            << w.err.str();
    }
}

// A directory above the spool is not watched: the walk from the root before each periodic
// full sweep finds the station moved, and the watcher ends with a failure.
TEST(Watch, StationMovedAboveTheSpoolEndsItAtTheNextFullSweep) {
    watching w;
    w.settings.sweep_interval = std::chrono::seconds(1);
    write_file(w.mail("a.txt"), text_a);
    set_mtime(w.mail("a.txt"), an_hour_ago());
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    const std::string moved = w.s.root + "-moved";
    ASSERT_EQ(::rename(w.s.root.c_str(), moved.c_str()), 0);
    const int status = w.ended();
    ASSERT_EQ(::rename(moved.c_str(), w.s.root.c_str()), 0);
    EXPECT_EQ(status, exit_failed) << w.err.str();
    EXPECT_NE(w.err.str().find("'" + w.s.root + "/spool' is gone since the start"),
              std::string::npos)
        << w.err.str();
}

// What the watcher prints as the options ask: a line for each build only with --verbose
// (a journal is no place for two lines a delivery), the summary line of each full sweep on
// standard error unless --quiet.
TEST(Watch, PrintsBuildsOnlyWithVerboseAndSummariesUnlessQuiet) {
    struct printing {
        bool verbose, quiet;
        bool builds_said, summary_said;
    };
    for (const printing p : {printing{true, false, true, true}, printing{false, false, false, true},
                             printing{false, true, false, false}}) {
        SCOPED_TRACE(std::string(p.verbose ? "--verbose" : p.quiet ? "--quiet" : "neither"));
        watching w;
        w.run.verbose = p.verbose;
        w.run.quiet = p.quiet;
        write_file(w.mail("a.txt"), text_a);
        set_mtime(w.mail("a.txt"), an_hour_ago());
        w.start();
        ASSERT_TRUE(w.settle()) << w.err.str();
        append(w.mail("a.txt"), more);
        ASSERT_TRUE(w.settle()) << w.err.str();
        EXPECT_EQ(read_file(w.ctl("a.ctl")), reference::records(text_a + more, false));
        EXPECT_EQ(w.out.str().find("Building Control Files for: '" + w.mail("a.txt") + "'") !=
                      std::string::npos,
                  p.builds_said)
            << w.out.str();
        EXPECT_EQ(w.err.str().find("mailndx: 1 built, ") != std::string::npos, p.summary_said)
            << w.err.str();
        EXPECT_EQ(w.stop(), exit_ok);
    }
}

// With --verbose the watcher names at start the mailboxes whose changes may raise no event
// in the mail directory: a link, and a file with another name elsewhere.
TEST(Watch, VerboseNamesTheMailboxesItsWatchesMayMiss) {
    watching w;
    write_file(w.mail("a.txt"), text_a);
    write_file(w.s.root + "/elsewhere.txt", text_b);
    ASSERT_EQ(::link((w.s.root + "/elsewhere.txt").c_str(), w.mail("h.txt").c_str()), 0);
    ASSERT_EQ(::symlink("a.txt", w.mail("l.txt").c_str()), 0);
    w.start();
    ASSERT_TRUE(w.settle()) << w.err.str();
    EXPECT_EQ(w.stop(), exit_ok);
    const std::string out = w.out.str();
    EXPECT_NE(out.find("mailbox '" + w.mail("l.txt") + "' is a link"), std::string::npos) << out;
    EXPECT_NE(out.find("mailbox '" + w.mail("h.txt") + "' has more than one name"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("mailbox '" + w.mail("a.txt") + "' is"), std::string::npos) << out;
    EXPECT_EQ(out.find("mailbox '" + w.mail("a.txt") + "' has"), std::string::npos) << out;
}

// The command lines of the watcher that are usage errors, each with its cause.
TEST(Watch, UsageErrors) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--watch", "a.txt"},
         "mailndx: '--watch' takes no mailbox: it watches every mailbox of the station\n"},
        {{"--watch", "--dry-run"}, "mailndx: '--watch' and '--dry-run' do not go together\n"},
        {{"--check", "--watch"}, "mailndx: '--check' and '--watch' do not go together\n"},
        {{"--sweep-interval=10"}, "mailndx: '--sweep-interval' goes only with '--watch'\n"},
        {{"--watch", "--sweep-interval=0"},
         "mailndx: '--sweep-interval=0': the interval is a whole number of seconds, 1 or more: "
         "--sweep-interval=300\n"},
        {{"--watch", "--sweep-interval=ten"},
         "mailndx: '--sweep-interval=ten': the interval is a whole number of seconds, 1 or "
         "more: --sweep-interval=300\n"},
        {{"--watch", "--sweep-interval"},
         "mailndx: '--sweep-interval': the interval is a whole number of seconds, 1 or more: "
         "--sweep-interval=300\n"},
        {{"--watch", "--sweep-interval=-5"},
         "mailndx: '--sweep-interval=-5': the interval is a whole number of seconds, 1 or more: "
         "--sweep-interval=300\n"},
        {{"--watch", "--sweep-interval=5", "--sweep-interval=6"},
         "mailndx: '--sweep-interval' given twice\n"},
        {{"--watch", "--watch"}, "mailndx: '--watch' given twice\n"},
        {{"--quiet", "--watch", "--verbose"},
         "mailndx: '--quiet' and '--verbose' do not go together\n"},
        {{"-d.", "a.txt", "--watch"},
         "mailndx: '--watch' comes after the operands: options come first\n"},
    };
    for (const auto& [args, why] : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(mailndx::run(args, out, err), exit_usage) << args.front();
        EXPECT_EQ(err.str(), why);
        EXPECT_EQ(out.str(), usage_text);
    }
}

// A socket bound in a scratch directory or under an abstract name, as the service manager
// gives one, and what it received.
struct notify_socket {
    int fd = -1;
    std::string name;
    explicit notify_socket(const std::string& at) : name(at) {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, at.data(), at.size());
        if (at[0] == '@')
            addr.sun_path[0] = '\0';
        const socklen_t len =
            socklen_t(offsetof(sockaddr_un, sun_path) + at.size() + (at[0] == '@' ? 0 : 1));
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len), 0)
            << std::strerror(errno);
    }
    ~notify_socket() { ::close(fd); }
    // The next message, or "" when none came in time.
    std::string next() {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, int(std::chrono::milliseconds(bound).count())) != 1)
            return "";
        std::string buffer(4096, '\0');
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        return got < 0 ? "" : buffer.substr(0, std::size_t(got));
    }
};

TEST(ServiceNotify, SendsOneDatagramToThePathOrAbstractName) {
    dosfs::testing::scratch_dir dir;
    const std::string abstract = "@mailndx-test-" + std::to_string(::getpid());
    for (const std::string& at : {dir.path + "/notify", abstract}) {
        SCOPED_TRACE(at);
        notify_socket sock(at);
        ASSERT_EQ(::setenv("NOTIFY_SOCKET", at.c_str(), 1), 0);
        EXPECT_TRUE(notify_service("READY=1\nSTATUS=x"));
        EXPECT_EQ(sock.next(), "READY=1\nSTATUS=x");
    }
    ASSERT_EQ(::unsetenv("NOTIFY_SOCKET"), 0);
    EXPECT_FALSE(notify_service("READY=1"));
}

// The program started as the service manager starts it, told to send its messages to
// the socket at notify; its standard output thrown away, its standard error to err_path.
pid_t start_program(const std::string& root, const std::string& notify,
                    const std::string& err_path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (null < 0 || err < 0 || ::dup2(null, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execl(MAILNDX_PATH, MAILNDX_PATH, "--watch", ("-d" + root).c_str(), nullptr);
        ::_exit(127);
    }
    return pid;
}

// Waits for the watcher to have acted on every change made before; false when no sign
// came in time. A sign for the last change may have come before this call: a file made and
// removed in spool/ wakes the watcher, and a sign later than that nudge says it has done
// all before (see watching::settle).
bool settled_after_nudge(notify_socket& sock, const std::string& root) {
    const std::string nudge = root + "/spool/.settle-nudge";
    const int fd = ::open(nudge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    ::unlink(nudge.c_str());
    const std::uint64_t nudged = monotonic_ns();
    for (;;) {
        const std::string m = sock.next();
        if (m.empty())
            return false;
        const auto at = m.find("X_MAILNDX_SETTLED=");
        if (at != std::string::npos &&
            std::stoull(m.substr(at + std::string("X_MAILNDX_SETTLED=").size())) > nudged)
            return true;
    }
}

int end_program(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program as the service manager runs it: ready after its first sweep, then a settled
// sign later than each change, and 0 on SIGTERM.
TEST(Watch, ProgramTellsTheServiceManagerReadyAndSettled) {
    station s;
    write_file(s.mail("a.txt"), text_a);
    notify_socket sock(s.root + "/notify");
    const pid_t pid = start_program(s.root, s.root + "/notify", s.root + "/err");
    ASSERT_GT(pid, 0);
    const std::string first = sock.next();
    EXPECT_TRUE(first.starts_with("READY=1\n")) << first;
    append(s.mail("a.txt"), more);
    EXPECT_TRUE(settled_after_nudge(sock, s.root));
    EXPECT_EQ(read_file(s.ctl("a.ctl")), reference::records(text_a + more, false));
    EXPECT_EQ(end_program(pid), exit_ok) << read_file(s.root + "/err");
}

// Started as root over a station of another account's, under a spool that only root may
// read: the watches are added before the run gives up root (the account could add none on
// the spool), and the indexes it builds are the account's.
TEST(Watch, AsRootWatchesAddedBeforeTheSwitchToTheOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    dosfs::testing::scratch_dir machine;
    ::chmod(machine.path.c_str(), 0755);
    if (!dosfs::testing::permissions_hold_in(machine.path, "/bin/sh"))
        GTEST_SKIP() << "needs a scratch directory whose permissions hold for the user nobody";
    station s(machine.path + "/station");
    ::chmod(s.root.c_str(), 0755);
    write_file(s.mail("a.txt"), text_a);
    dosfs::testing::give_away(s.root + "/spool/mail");
    ASSERT_EQ(::chmod((s.root + "/spool").c_str(), 0711), 0);
    // The socket is the service manager's: anyone may send to it.
    notify_socket sock(machine.path + "/notify");
    ASSERT_EQ(::chmod((machine.path + "/notify").c_str(), 0777), 0);
    const pid_t pid = start_program(s.root, machine.path + "/notify", machine.path + "/err");
    ASSERT_GT(pid, 0);
    const std::string first = sock.next();
    EXPECT_TRUE(first.starts_with("READY=1\n")) << first << read_file(machine.path + "/err");
    append(s.mail("a.txt"), more);
    EXPECT_TRUE(settled_after_nudge(sock, s.root));
    EXPECT_EQ(read_file(s.ctl("a.ctl")), reference::records(text_a + more, false));
    struct stat st;
    ASSERT_EQ(::stat(s.ctl("a.ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, dosfs::testing::nobody_id);
    EXPECT_EQ(end_program(pid), exit_ok);
    const std::string err = read_file(machine.path + "/err");
    EXPECT_EQ(err.find("can't watch"), std::string::npos) << err;
}

} // namespace
} // namespace mailndx::testing
