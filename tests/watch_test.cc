// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx --watch beside a station at work: run as root over a station of
// another account whose watched directory is moved away or removed (it ends with a
// failure, so that the service manager starts it again, and touches nothing outside the
// station); killed with SIGKILL at seeded moments during deliveries (every index is then
// the build of its mailbox as it was at some moment, and a watcher started again mends
// them all); and beside a sweep started as a timer starts one while a writer keeps the
// watcher busy (the sweep gets the lock and ends). What the watcher leaves is looked at
// once it has settled: its own sign on the notification socket, waited for with a bound.
#include "account_testing.h"
#include "reference.h"
#include "station_model.h"
#include "test_util.h"
#include "watch_testing.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace account_testing;
using dosfs::testing::set_mtime;
using watch_testing::monotonic_ns;

namespace {

const std::string mailndx = MAILNDX_PATH;

std::string message(int n) {
    return "From user@gb7qrn Mon Jan  4 12:00:00 2027\r\nReceived: from gb7qrm by gb7qrn\r\n"
           "\tid AA" +
           std::to_string(n) + "; Mon, 4 Jan\r\nSubject: message " + std::to_string(n) +
           "\r\n\r\nthe quick brown fox " + std::to_string(n * 7) + "\r\n";
}

// Appends bytes as a delivery agent does: open, one write, close.
bool deliver(const std::string& path, const std::string& bytes) {
    return station_model::write_with(path, bytes, O_APPEND | O_CREAT);
}

void start_watcher(watch_testing::watcher& w, const std::string& station,
                   const std::vector<std::string>& more = {}) {
    std::vector<std::string> argv = {mailndx, "--watch", "-d" + station};
    argv.insert(argv.end(), more.begin(), more.end());
    watch_testing::start(w, argv);
}

// What the control directory holds, but for the sweep's lock file and area record.
std::map<std::string, std::string> controls(const std::string& station) {
    std::map<std::string, std::string> out;
    for (const auto& [name, f] : station_model::list_files(station + "/spool/mail/control"))
        out[name] = f.regular ? f.bytes : "<not a regular file>";
    return out;
}

// Every mailbox of the station has its index, the reference build of the mailbox as it
// is, and nothing else is in the control directory.
void expect_every_index_fits(const std::string& station, const std::vector<std::string>& boxes) {
    std::map<std::string, std::string> want;
    for (const std::string& name : boxes)
        want[name.substr(0, name.size() - 3) + "ctl"] =
            reference::records(read_file(station + "/spool/mail/" + name), false);
    const auto seen = controls(station);
    for (const auto& [name, bytes] : seen) {
        if (!want.count(name)) {
            ADD_FAILURE() << "'" << name << "' is left in the control directory";
            continue;
        }
        EXPECT_TRUE(bytes == want.at(name))
            << "'" << name << "' is no build of its mailbox: " << bytes.size() << " bytes, where "
            << want.at(name).size() << " were wanted";
    }
    for (const auto& [name, bytes] : want)
        EXPECT_TRUE(seen.count(name)) << "'" << name << "' is not there";
}

// A watched directory moved away (and a link to a directory of root's put in its place),
// or removed, while the watcher runs as root over a station of the user nobody: the
// watcher ends with a failure status, so that the service manager starts it again and the
// start reaches the station again under the root rules; nothing outside the station has
// changed, nor anything in the station but its indexes.
struct move_case {
    const char* dir; // under the station
    const char* how; // "move", "link" (moved, then a link to root's in its place), "remove"
};

void watched_directory_goes(const std::vector<move_case>& cases) {
    for (const move_case& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + ": " + c.how);
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        const std::string st = m / "station";
        make_roots_directory(m / "roots", {{"passwd.ctl", "root's index"},
                                           {"x.ctl", "root's x"},
                                           {"e.txt", ""},
                                           {"r.txt", "From root\r\n"}});
        make_roots_directory(m / "roots/control", {{"e.ctl", "root's e"}});
        set_mtime(m / "roots", 1000000000);
        for (int i = 0; i < 5; ++i)
            write_file(st + "/spool/mail/box" + std::to_string(i) + ".txt", message(i));
        write_file(st + "/spool/mail/control/orphan.ctl", "index of no mailbox");
        give_away(st);
        const auto roots = stamped(m / "roots");

        watch_testing::watcher w;
        start_watcher(w, st);
        ASSERT_TRUE(watch_testing::wait_ready(w, std::chrono::seconds(20)))
            << "status " << w.status << ": " << watch_testing::err_text(w);
        const std::string dir = c.dir;
        const std::string parent = st + "/" + dir.substr(0, dir.rfind('/'));
        const std::string name = dir.substr(dir.rfind('/') + 1);
        if (std::string(c.how) == "remove") {
            // The watcher puts back the indexes removed under it, so that the directory
            // may not be empty yet when rm comes to it: the mailboxes go first, and rm
            // again until the directory is gone.
            EXPECT_EQ(as_nobody({"sh", "-c", "rm -f ../*.txt"}, parent + "/" + name).status, 0);
            for (int tries = 0; tries < 50 && std::filesystem::exists(parent + "/" + name); ++tries)
                as_nobody({"rm", "-rf", name}, parent);
            EXPECT_FALSE(std::filesystem::exists(parent + "/" + name));
        } else {
            EXPECT_EQ(as_nobody({"mv", name, name + ".real"}, parent).status, 0);
            if (std::string(c.how) == "link") {
                EXPECT_EQ(as_nobody({"ln", "-s", m / "roots", name}, parent).status, 0);
            }
        }
        // Mail for the station after the move, through the directory as it now is: where
        // a link leads to root's, the delivery goes to the moved directory instead.
        const std::string mail = st + "/spool/mail" + (dir == "spool/mail" ? ".real" : "");
        EXPECT_EQ(
            as_nobody({"sh", "-c", "printf 'From late\\r\\n\\r\\nlate\\r\\n' >> box0.txt"}, mail)
                .status,
            0);
        const bool ended = watch_testing::wait_for(w, std::chrono::seconds(20),
                                                   [&] { return watch_testing::has_exited(w); });
        const std::string err = watch_testing::err_text(w);
        ASSERT_TRUE(ended) << "the watcher still runs after " << c.dir << " went: " << err;
        EXPECT_GT(w.status, 0) << err;
        EXPECT_LT(w.status, 128) << "it was killed by a signal, not ended: " << err;
        EXPECT_NE(err, "") << "it says nothing of why it ended";
        EXPECT_EQ(stamped(m / "roots"), roots);
        // The mailboxes are as the station left them.
        for (int i = 1; i < 5 && std::string(c.how) != "remove"; ++i)
            EXPECT_EQ(read_file(mail + "/box" + std::to_string(i) + ".txt"), message(i));
    }
}

TEST(WatcherAsRoot, WatchedDirectoryMovedEndsItWithAFailure) {
    watched_directory_goes({{"spool/mail/control", "move"},
                            {"spool/mail/control", "link"},
                            {"spool/mail", "move"},
                            {"spool/mail", "link"}});
}

// The control directory removed (its mailboxes first, so that the watcher has no index to
// put back): the watcher holds the directory open, so the kernel tells the removal to the
// watch of the directory itself only once the last descriptor is closed, and to the mail
// directory's watch as a directory removed from it, which ends the watcher. Missed, the
// watcher would try its lock in the directory that is gone again and again ("can't lock
// the sweep: ... No such file or directory") instead of ending.
TEST(WatcherAsRoot, WatchedControlDirectoryRemovedEndsItWithAFailure) {
    watched_directory_goes({{"spool/mail/control", "remove"}});
}

// Reference builds of the mailbox as it was at each moment: after each delivery, and any
// moment within a write (a build that read the file while a write was under way).
bool build_of_some_moment(const std::string& index, const std::string& bytes,
                          const std::vector<std::size_t>& sizes) {
    for (std::size_t at : sizes)
        if (index == reference::records(std::string_view(bytes).substr(0, at), false))
            return true;
    for (std::size_t i = 0; i + 1 < sizes.size(); ++i)
        for (std::size_t at = sizes[i] + 1; at < sizes[i + 1]; ++at)
            if (index == reference::records(std::string_view(bytes).substr(0, at), false))
                return true;
    return false;
}

// SIGKILL at seeded moments while a writer delivers to a few mailboxes: every control file
// left is the build of its mailbox as it was at some moment (the old index or a new one,
// never a part of one), and a watcher started again leaves, once settled, every index the
// build of its mailbox and nothing else in the control directory (a temporary file of the
// killed one's is gone).
TEST(WatcherKilled, AtAnyMomentLeavesOldOrNewIndexesAndARestartMendsThem) {
    const std::string chosen = station_model::seeded_choices(26, 64);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        dosfs::testing::scratch_dir dir;
        const std::string st = dir.path;
        const std::string mail = st + "/spool/mail";
        std::vector<std::string> boxes;
        std::map<std::string, std::vector<std::size_t>> sizes; // after each delivery
        for (int i = 0; i < 8; ++i) {
            boxes.push_back("b" + std::to_string(i) + ".txt");
            write_file(mail + "/" + boxes.back(), message(i));
            sizes[boxes.back()] = {0, message(i).size()};
        }
        std::filesystem::create_directories(mail + "/control");
        watch_testing::watcher w;
        start_watcher(w, st);
        ASSERT_TRUE(watch_testing::wait_ready(w, std::chrono::seconds(20)))
            << watch_testing::err_text(w);

        // The moment of the kill: 0 to 255 deliveries in, each its own close.
        const unsigned kill_at = static_cast<unsigned char>(chosen[std::size_t(round)]);
        const unsigned total = 256 + 16;
        for (unsigned n = 0; n < total; ++n) {
            const std::string& name = boxes[(n * 5 + unsigned(round)) % boxes.size()];
            const std::string bytes = message(int(100 + n));
            ASSERT_TRUE(deliver(mail + "/" + name, bytes));
            sizes[name].push_back(sizes[name].back() + bytes.size());
            if (n == kill_at)
                ::kill(w.pid, SIGKILL);
        }
        ASSERT_TRUE(watch_testing::wait_for(w, std::chrono::seconds(20),
                                            [&] { return watch_testing::has_exited(w); }));
        EXPECT_EQ(w.status, 128 + SIGKILL) << watch_testing::err_text(w);

        for (const auto& [name, bytes] : controls(st)) {
            if (!name.ends_with(".ctl") || name.starts_with("."))
                continue; // a temporary file of the killed watcher's
            const std::string box = name.substr(0, name.size() - 3) + "txt";
            ASSERT_TRUE(sizes.count(box)) << "'" << name << "' is of no mailbox";
            EXPECT_TRUE(build_of_some_moment(bytes, read_file(mail + "/" + box), sizes.at(box)))
                << "'" << name << "' (" << bytes.size() << " bytes) is the build of '" << box
                << "' at no moment";
        }

        watch_testing::watcher again;
        const std::int64_t restarted = monotonic_ns();
        start_watcher(again, st);
        ASSERT_TRUE(watch_testing::wait_ready(again, std::chrono::seconds(20)))
            << watch_testing::err_text(again);
        ASSERT_TRUE(watch_testing::settle(again, restarted, st + "/spool"))
            << watch_testing::err_text(again);
        expect_every_index_fits(st, boxes);
        EXPECT_EQ(watch_testing::stop(again), 0) << watch_testing::err_text(again);
    }
}

// A sweep started beside the watcher, as the timer starts one, while a writer delivers as
// fast as it can to many mailboxes and so keeps the watcher at its batches, one after
// another: the sweep gets the lock between two of them and ends, where a lock polled
// without a turn would wait as long as the writer goes on. The watcher then catches up.
TEST(WatcherBesideATimer, SweepStartedBesideABusyWatcherGetsTheLockAndEnds) {
    dosfs::testing::scratch_dir dir;
    const std::string st = dir.path;
    const std::string mail = st + "/spool/mail";
    std::vector<std::string> boxes;
    for (int i = 0; i < 200; ++i) {
        boxes.push_back("m" + std::to_string(i) + ".txt");
        write_file(mail + "/" + boxes.back(), message(i));
    }
    std::filesystem::create_directories(mail + "/control");
    watch_testing::watcher w;
    start_watcher(w, st);
    ASSERT_TRUE(watch_testing::wait_ready(w, std::chrono::seconds(30)))
        << watch_testing::err_text(w);

    // The writer stops at most deliveries of a short message (some 30 MB), which it takes
    // it many seconds to make; the sweep must end before.
    const long most = 2000000;
    const std::string short_message = "From a\r\n\r\nhi\r\n";
    std::atomic<bool> stop{false};
    std::atomic<long> delivered{0};
    std::thread writer([&] {
        for (std::size_t n = 0; !stop && delivered < most; ++n) {
            if (!deliver(mail + "/" + boxes[n % boxes.size()], short_message))
                break;
            ++delivered;
        }
    });
    // The watcher at work before the sweep starts.
    while (delivered < 2000 && !watch_testing::has_exited(w))
        std::this_thread::yield();
    dosfs::testing::run_options o;
    o.time_limit = 60; // a sweep that never gets the lock is ended here, and fails
    const auto began = std::chrono::steady_clock::now();
    const run_result r = run_program({mailndx, "-d" + st}, "", o);
    const long by_then = delivered;
    std::cout << "the sweep ended after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()
              << " s, " << by_then << " deliveries in\n";
    stop = true;
    writer.join();
    EXPECT_EQ(r.status, 0) << "after " << by_then << " deliveries: " << r.err;
    EXPECT_LT(by_then, most) << "the sweep ended only once the writer had stopped";
    EXPECT_EQ(r.err.find("another sweep holds"), std::string::npos) << r.err;
    ASSERT_FALSE(watch_testing::has_exited(w)) << watch_testing::err_text(w);
    const std::int64_t last = monotonic_ns();
    ASSERT_TRUE(watch_testing::settle(w, last, st + "/spool")) << watch_testing::err_text(w);
    expect_every_index_fits(st, boxes);
    EXPECT_EQ(watch_testing::stop(w), 0) << watch_testing::err_text(w);
}

} // namespace
