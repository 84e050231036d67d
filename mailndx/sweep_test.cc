// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "sweep.h"
#include "test_util.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
using mailndx::testing::decode_records;
using mailndx::testing::lock_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

int sweep(const station& s, std::string& out) {
    std::ostringstream o;
    int status = run({"-d" + s.root}, o);
    out = o.str();
    return status;
}

// Who sweeps: the test's own user, in this process; or, when the test is root, the built
// program as root over a station that the user nobody owns, or as nobody itself, as the
// station's account would.
enum class sweeper { self, root_over_account, account };
constexpr sweeper every_sweeper[] = {sweeper::self, sweeper::root_over_account, sweeper::account};

const char* describe(sweeper w) {
    return w == sweeper::self                ? "the test's user"
           : w == sweeper::root_over_account ? "root over a station of the user nobody"
                                             : "the user nobody over its station";
}

// Sweeps the station as w, the station given to nobody first where w asks, its indexes as
// if put in place after. False when w cannot be had here.
bool sweep_as(sweeper w, const station& s, std::string& out, int& status) {
    if (w == sweeper::self) {
        status = sweep(s, out);
        return true;
    }
    if (::geteuid() != 0)
        return false;
    // Given away, the mailboxes have changed since their indexes were put in place.
    dosfs::testing::give_away(s.root);
    index_after_mail(s);
    if (w == sweeper::account && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
        std::cout << "skipped: " << describe(w) << ": nobody cannot run the program here\n";
        return false;
    }
    dosfs::testing::run_options opts;
    opts.unprivileged = w == sweeper::account;
    auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "", opts);
    EXPECT_EQ(r.err, "");
    out = r.out;
    status = r.status;
    return true;
}

TEST(Sweep, RebuildsOnlyWhatIsOutOfDate) {
    station s;
    struct {
        const char* name;
        std::int64_t mail_ns; // mailbox stamp, nanoseconds after the control's
        bool has_control;
        bool rebuilt;
    } cases[] = {
        {"missing.txt", 0, false, true},
        {"same.txt", 0, true, false},
        {"onens.txt", 1, true, true},
        {"older.txt", -1, true, false},
        {"minute.txt", 60'000'000'000, true, true},
        // Two seconds apart: one DOS stamp step, still newer.
        {"step.txt", 1'999'999'999, true, true},
    };
    const std::int64_t base = 1600000000;
    for (const auto& c : cases) {
        write_file(s.mail(c.name), "From a\r\n");
        std::int64_t t = base * 1'000'000'000 + 500'000'000 + c.mail_ns;
        set_mtime(s.mail(c.name), t / 1'000'000'000, long(t % 1'000'000'000));
        std::string ctl = std::string(c.name).substr(0, std::strlen(c.name) - 3) + "ctl";
        if (c.has_control) {
            write_file(s.ctl(ctl), "old");
            set_mtime(s.ctl(ctl), base, 500'000'000);
        }
    }
    index_after_mail(s);
    std::string out, want;
    EXPECT_EQ(sweep(s, out), exit_ok);
    for (const char* n : {"minute.txt", "missing.txt", "onens.txt", "step.txt"})
        want += s.building(n);
    EXPECT_EQ(out, want);
    for (const auto& c : cases) {
        std::string ctl = std::string(c.name).substr(0, std::strlen(c.name) - 3) + "ctl";
        EXPECT_EQ(read_file(s.ctl(ctl)) == "old", !c.rebuilt) << c.name;
    }
    // Rebuilt indexes carry their mailbox's stamp, so a second sweep has nothing to do.
    EXPECT_EQ(sweep(s, out), exit_ok);
    EXPECT_EQ(out, "");
}

TEST(Sweep, EmptyMailboxesAndOrphansGo) {
    for (sweeper who : every_sweeper) {
        SCOPED_TRACE(describe(who));
        station s;
        write_file(s.mail("empty.txt"), "");
        set_mtime(s.mail("empty.txt"), 1000000000); // empty and left alone for years
        write_file(s.ctl("empty.ctl"), "old");
        write_file(s.mail("kept.txt"), "From a\r\n");
        write_file(s.ctl("orphan.ctl"), "old");
        write_file(s.ctl("notes.dat"), "x"); // not a control file: never touched
        fs::create_directory(s.ctl("dir.ctl"));
        write_file(s.ctl(".mailndx.1.dead.tmp"), "partial");
        std::string out;
        int status = -1;
        if (!sweep_as(who, s, out, status))
            continue;
        EXPECT_EQ(status, exit_ok);
        EXPECT_EQ(out, s.building("kept.txt"));
        EXPECT_FALSE(file_exists(s.mail("empty.txt")));
        EXPECT_FALSE(file_exists(s.ctl("empty.ctl")));
        EXPECT_FALSE(file_exists(s.ctl("orphan.ctl")));
        EXPECT_FALSE(file_exists(s.ctl(".mailndx.1.dead.tmp")));
        EXPECT_TRUE(file_exists(s.ctl("kept.ctl")));
        EXPECT_TRUE(file_exists(s.ctl("notes.dat")));
        EXPECT_TRUE(fs::is_directory(s.ctl("dir.ctl")));
    }
}

TEST(Sweep, EmptyMailboxGoesOnlyOnceLeftAloneForTenMinutes) {
    station s;
    const std::int64_t now = std::time(nullptr);
    struct {
        const char* name;
        std::int64_t stamp;
        bool deleted;
    } cases[] = {
        {"years.txt", 1000000000, true},  {"eleven.txt", now - 11 * 60, true},
        {"ten.txt", now - 10 * 60, true}, {"nine.txt", now - 9 * 60, false},
        {"now.txt", now, false},          {"future.txt", now + 3600, false},
    };
    for (const auto& c : cases) {
        write_file(s.mail(c.name), "");
        set_mtime(s.mail(c.name), c.stamp);
        std::string ctl = std::string(c.name).substr(0, std::strlen(c.name) - 3) + "ctl";
        write_file(s.ctl(ctl), "old");
        set_mtime(s.ctl(ctl), 900000000);
    }
    std::string out;
    EXPECT_EQ(sweep(s, out), exit_ok);
    // An empty mailbox left for a later sweep to delete is indexed as it is now: the old
    // index would point past its end.
    EXPECT_EQ(out, s.building("future.txt") + s.building("nine.txt") + s.building("now.txt"));
    const std::string empty_index(record_size, '\0');
    for (const auto& c : cases) {
        std::string ctl = std::string(c.name).substr(0, std::strlen(c.name) - 3) + "ctl";
        EXPECT_EQ(file_exists(s.mail(c.name)), !c.deleted) << c.name;
        // The index of a deleted mailbox goes in the same run.
        EXPECT_EQ(file_exists(s.ctl(ctl)), !c.deleted) << c.name;
        if (!c.deleted) {
            EXPECT_EQ(read_file(s.ctl(ctl)), empty_index) << c.name;
        }
    }
    // Nothing hidden is left in the mail directory.
    for (const auto& e : fs::directory_iterator(s.mail("")))
        EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST(Program, MailboxMadeAndThenWrittenKeepsItsFirstMessage) {
    // The station makes a mailbox, opening it for append, and writes its first message a
    // moment later; a sweep runs in between.
    station s;
    int fd = ::open(s.mail("new.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("new.txt"));
    const std::string message = "From a\r\nx\r\n";
    EXPECT_EQ(::write(fd, message.data(), message.size()), ssize_t(message.size()));
    ::close(fd);
    EXPECT_EQ(read_file(s.mail("new.txt")), message);
}

TEST(Sweep, MailboxesLeftAsideByAKilledSweepComeBack) {
    for (sweeper who : every_sweeper) {
        SCOPED_TRACE(describe(who));
        // A sweep killed while it deleted a mailbox leaves it under a hidden name, with any mail
        // that came in before the kill.
        station s;
        write_file(s.mail(".mailndx.back.txt.999999999.gone"), "From late\r\n");
        write_file(s.mail(".mailndx.taken.txt.999999999.gone"), "From late\r\n");
        write_file(s.mail("taken.txt"), "From new\r\n");
        set_mtime(s.mail("taken.txt"), 1000000000);
        write_file(s.ctl("taken.ctl"), "index of new");
        set_mtime(s.ctl("taken.ctl"), 1000000000);
        index_after_mail(s);
        std::string out;
        int status = -1;
        if (!sweep_as(who, s, out, status))
            continue;
        EXPECT_EQ(status, exit_failed);
        EXPECT_EQ(out, "Mail kept in '" + s.mail("taken.txt.recovered") +
                           "': a new mailbox took its name\n" + s.building("back.txt"));
        EXPECT_EQ(read_file(s.mail("back.txt")), "From late\r\n");
        EXPECT_EQ(decode_records(read_file(s.ctl("back.ctl"))).size(), 1u);
        EXPECT_EQ(read_file(s.mail("taken.txt")), "From new\r\n");
        EXPECT_EQ(read_file(s.ctl("taken.ctl")), "index of new");
        EXPECT_EQ(read_file(s.mail("taken.txt.recovered")), "From late\r\n");
        EXPECT_FALSE(file_exists(s.mail(".mailndx.back.txt.999999999.gone")));
        EXPECT_FALSE(file_exists(s.mail(".mailndx.taken.txt.999999999.gone")));
    }
}

TEST(Program, SecondSweepWaitsForTheFirstThenDoesWhatIsLeft) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    write_file(s.mail("b.txt"), "From b\r\n");
    set_mtime(s.mail("a.txt"), 1000000000);
    set_mtime(s.mail("b.txt"), 1000000000);
    // This test is the first sweep: it holds the station's lock and builds a.
    int first = ::open(s.ctl(lock_file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(first, LOCK_EX), 0);
    std::promise<dosfs::testing::run_result> done;
    auto second = done.get_future();
    std::thread t([&] { done.set_value(run_program({MAILNDX_PATH, "-d" + s.root}, "")); });
    // Named builds take no lock: they run while the sweep goes on.
    auto named = run_program({MAILNDX_PATH, "-d" + s.root, "a"}, "");
    EXPECT_EQ(named.out, s.building("a.txt"));
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the second sweep did not wait";
    ::close(first);
    auto r = second.get();
    t.join();
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("b.txt"));

    // Without a control directory nothing can be built, but empty mailboxes still go:
    // the lock is in the mail directory instead.
    station bare;
    fs::remove_all(bare.ctl(""));
    write_file(bare.mail("empty.txt"), "");
    set_mtime(bare.mail("empty.txt"), 1000000000);
    write_file(bare.mail(lock_file), "");
    first = ::open(bare.mail(lock_file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(first, LOCK_EX), 0);
    std::promise<dosfs::testing::run_result> done_bare;
    auto third = done_bare.get_future();
    std::thread t2([&] { done_bare.set_value(run_program({MAILNDX_PATH, "-d" + bare.root}, "")); });
    EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the sweep did not wait";
    EXPECT_TRUE(file_exists(bare.mail("empty.txt")));
    ::close(first);
    r = third.get();
    t2.join();
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_FALSE(file_exists(bare.mail("empty.txt")));
}

// The sweep's lock is a file in the control directory that only its owner may open, so
// that no other account can hold it. One that is not a regular file, or cannot be made,
// fails the sweep before it does anything: it never runs unlocked.
TEST(Program, SweepsLockIsAFileOnlyItsOwnerOpens) {
    struct lock_case {
        const char* what;
        std::function<void(const station&)> make; // makes the lock file's path what it is
        bool unprivileged;                        // run as nobody when the test is root
        std::string cause;                        // of the failure; empty: the sweep runs
    };
    const std::vector<lock_case> cases = {
        {"none yet", [](const station& s) { fs::remove(s.ctl(lock_file)); }, false, ""},
        {"one open to others", [](const station&) {}, false, ""},
        {"a link",
         [](const station& s) {
             fs::remove(s.ctl(lock_file));
             write_file(s.root + "/elsewhere", "");
             fs::create_symlink(s.root + "/elsewhere", s.ctl(lock_file));
         },
         false, "it is a symbolic link"},
        {"a directory",
         [](const station& s) {
             fs::remove(s.ctl(lock_file));
             fs::create_directory(s.ctl(lock_file));
         },
         false, std::strerror(EISDIR)},
        {"a FIFO",
         [](const station& s) {
             fs::remove(s.ctl(lock_file));
             ASSERT_EQ(::mkfifo(s.ctl(lock_file).c_str(), 0666), 0);
         },
         false, "it is no regular file"},
        {"none, in a control directory that cannot be written",
         [](const station& s) {
             fs::remove(s.ctl(lock_file));
             ::chmod(s.ctl("").c_str(), 0555);
         },
         true, std::strerror(EACCES)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        station s;
        ::chmod(s.root.c_str(), 0755);
        if (c.unprivileged && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
            std::cout << "skipped: " << c.what << ": permission bits cannot be made to hold\n";
            continue;
        }
        write_file(s.mail("a.txt"), "From a\r\n");
        ::chmod(s.mail("a.txt").c_str(), 0644);
        c.make(s);
        const auto before = dosfs::testing::snapshot(s.root);
        dosfs::testing::run_options opts;
        opts.unprivileged = c.unprivileged;
        auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "", opts);
        if (!c.cause.empty()) {
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "mailndx: can't lock the sweep: '" + s.ctl(lock_file) +
                                 "': " + c.cause + "\n");
            EXPECT_EQ(r.status, exit_failed);
            EXPECT_EQ(dosfs::testing::snapshot(s.root), before);
            continue;
        }
        EXPECT_EQ(r.out, s.building("a.txt"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, exit_ok);
        struct stat st;
        ASSERT_EQ(::lstat(s.ctl(lock_file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// A sweep reads the area list once, at its first build, and its builds share it; the next
// sweep reads it again, also in the same run.
TEST(Sweep, EachSweepReadsTheAreaListAgain) {
    station s;
    // An area's messages count as read: its index differs from a mailbox's.
    const std::string mail = "From a\r\nStatus: R\r\n";
    for (const char* n : {"x.txt", "y.txt", "z.txt"})
        write_file(s.mail(n), mail);
    write_file(s.root + "/spool/areas.sys", "y\r\n");
    std::ostringstream out;
    run_state run(out);
    run.root = s.root;
    sweep_spool(run);
    sync_control_dirs(run);
    ASSERT_FALSE(run.failed) << out.str();
    const std::string area = read_file(s.ctl("y.ctl")), mailbox = read_file(s.ctl("x.ctl"));
    ASSERT_NE(area, mailbox);
    EXPECT_EQ(read_file(s.ctl("z.ctl")), mailbox);

    write_file(s.root + "/spool/areas.sys", "Z\r\n");
    for (const char* n : {"x.txt", "y.txt", "z.txt"})
        set_mtime(s.mail(n), std::time(nullptr) + 100);
    sweep_spool(run);
    sync_control_dirs(run);
    ASSERT_FALSE(run.failed) << out.str();
    EXPECT_EQ(read_file(s.ctl("x.ctl")), mailbox);
    EXPECT_EQ(read_file(s.ctl("y.ctl")), mailbox);
    EXPECT_EQ(read_file(s.ctl("z.ctl")), area);
}

// A sweep waits for another's lock only so long (ten minutes, unless the caller says), then
// says so and fails, so that runs from cron do not pile up.
TEST(Sweep, WaitForAnotherSweepsLockEnds) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    int other = ::open(s.ctl(lock_file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    const auto before = dosfs::testing::snapshot(s.root);
    std::ostringstream out, err;
    run_state run(out, err);
    EXPECT_EQ(run.lock_wait, std::chrono::minutes(10));
    run.root = s.root;
    run.lock_wait = std::chrono::seconds(1);
    sweep_spool(run);
    ::close(other);
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "mailndx: another sweep holds '" + s.ctl(lock_file) + "': gave up after 1 second\n");
    EXPECT_EQ(dosfs::testing::snapshot(s.root), before);
}

// The control directory's own lock, which older releases take and wait for without end
// and which any account that can open the directory can hold, is taken too, but waited
// for only a few seconds: then the sweep goes on without it and says so.
TEST(Sweep, DirectoryLockHeldByAnotherIsWaitedForAWhile) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    int older = ::open(s.ctl("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(older, LOCK_SH), 0);
    std::ostringstream out, err;
    run_state run(out, err);
    EXPECT_EQ(run.dir_lock_wait, std::chrono::seconds(3));
    run.root = s.root;
    run.dir_lock_wait = std::chrono::milliseconds(100);
    sweep_spool(run);
    sync_control_dirs(run);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(out.str(), s.building("a.txt"));
    EXPECT_EQ(err.str(), "mailndx: warning: '" + s.mail("control") +
                             "' is locked by another process (an older mailndx, or any account "
                             "that can open it); sweeping without that lock\n");
    // Free, it is taken without a word.
    ::close(older);
    std::ostringstream out2, err2;
    run_state again(out2, err2);
    again.root = s.root;
    again.dir_lock_wait = std::chrono::milliseconds(100);
    sweep_spool(again);
    EXPECT_EQ(err2.str(), "");
}

TEST(Program, FoundNamesAreBareFileNames) {
    // Run where other/control exists: a name split at its backslash would be built there.
    station s;
    scratch_dir cwd;
    fs::create_directories(cwd / "other/control");
    write_file(cwd / "other/x.txt", "From elsewhere\r\n");
    write_file(s.mail("other\\x.txt"), "From a\r\n");
    auto r = run_program({MAILNDX_PATH, "-d" + s.root}, cwd.path);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("other\\x.txt"));
    EXPECT_EQ(decode_records(read_file(s.ctl("other\\x.ctl"))).size(), 1u);
    EXPECT_FALSE(file_exists(cwd / "other/control/x.ctl"));
    // Named, the name keeps the command line's rule: the backslash separates.
    r = run_program({MAILNDX_PATH, "other\\x.txt"}, cwd.path);
    EXPECT_EQ(r.out, "Building Control Files for: 'other/x.txt'\n");
    EXPECT_TRUE(file_exists(cwd / "other/control/x.ctl"));
}

// Everything under root with its type, size, bytes and stamps (modification and change
// times, which a rename, write, chmod or delete also moves): equal trees saw no change.
std::map<std::string, std::string> tree_with_stamps(const std::string& root) {
    std::map<std::string, std::string> seen;
    auto note = [&](const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return;
        std::ostringstream o;
        o << st.st_mode << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode))
            o << ' ' << read_file(path);
        seen[path.substr(root.size())] = o.str();
    };
    note(root);
    for (const auto& e : fs::recursive_directory_iterator(root))
        note(e.path().string());
    return seen;
}

// A sweep's builds make their temporary files without a lock of their own: while another
// sweep holds the sweep's lock, a dry run cannot tell them from a killed run's and calls
// none stale. Once the lock is free, the one left is.
TEST(Program, DryRunCallsNoTemporaryFileStaleWhileASweepRuns) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    write_file(s.ctl("a.ctl"), "index");
    index_after_mail(s);
    write_file(s.ctl(".mailndx.1.live.tmp"), "partial");
    int held = ::open(s.ctl(lock_file).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto r = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, "");
    ::close(held);
    r = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, "would delete stale temporary file '" + s.ctl(".mailndx.1.live.tmp") + "'\n");
    EXPECT_TRUE(file_exists(s.ctl(".mailndx.1.live.tmp")));
}

TEST(Program, DryRunSaysWhatTheSweepWouldDoAndChangesNothing) {
    station s;
    write_file(s.mail("stale.txt"), "From a\r\n");
    set_mtime(s.mail("stale.txt"), 1000000000);
    write_file(s.mail("UPTODATE.TXT"), "From a\r\n");
    set_mtime(s.mail("UPTODATE.TXT"), 1000000000);
    write_file(s.ctl("uptodate.ctl"), "index");
    set_mtime(s.ctl("uptodate.ctl"), 1000000000);
    write_file(s.mail("empty.txt"), "");
    set_mtime(s.mail("empty.txt"), 1000000000);
    write_file(s.ctl("empty.ctl"), "index");
    write_file(s.mail("fresh.txt"), ""); // empty, but just made
    write_file(s.ctl("orphan.ctl"), "index");
    write_file(s.ctl(".mailndx.1.dead.tmp"), "partial");
    write_file(s.mail(".mailndx.back.txt.999999999.gone"), "From late\r\n");
    index_after_mail(s);
    const auto before = tree_with_stamps(s.root);
    // Long enough for any change to show in a coarse stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto r = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "would put back mailbox '" + s.mail("back.txt") +
                         "'\n"
                         "would build '" +
                         s.mail("back.txt") +
                         "'\n"
                         "would delete empty mailbox '" +
                         s.mail("empty.txt") +
                         "'\n"
                         "would build '" +
                         s.mail("fresh.txt") +
                         "'\n"
                         "would build '" +
                         s.mail("stale.txt") +
                         "'\n"
                         "would delete stale temporary file '" +
                         s.ctl(".mailndx.1.dead.tmp") +
                         "'\n"
                         "would delete control file '" +
                         s.ctl("empty.ctl") +
                         "' (no mailbox)\n"
                         "would delete control file '" +
                         s.ctl("orphan.ctl") + "' (no mailbox)\n");
    EXPECT_EQ(tree_with_stamps(s.root), before);

    // Named mailboxes: the builds are listed, whatever their state.
    r = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root, "stale", "empty.txt"}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, "would build '" + s.mail("stale.txt") + "'\nwould build '" +
                         s.mail("empty.txt") + "'\n");
    r = run_program({MAILNDX_PATH, "--dry-run", "stale"}, s.root);
    EXPECT_EQ(r.out, "would build './spool/mail/stale.txt'\n");
    EXPECT_EQ(tree_with_stamps(s.root), before);

    // The sweep itself then does what was said.
    r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("back.txt") + s.building("fresh.txt") + s.building("stale.txt"));
    EXPECT_FALSE(file_exists(s.mail("empty.txt")));
    EXPECT_TRUE(file_exists(s.mail("fresh.txt")));
    for (const char* gone : {"empty.ctl", "orphan.ctl", ".mailndx.1.dead.tmp"})
        EXPECT_FALSE(file_exists(s.ctl(gone))) << gone;
    EXPECT_EQ(read_file(s.ctl("uptodate.ctl")), "index");
}

TEST(Sweep, NoMailFiles) {
    station s;
    write_file(s.ctl("a.ctl"), "x");
    write_file(s.ctl("B.CTL"), "x");
    std::string out;
    EXPECT_EQ(sweep(s, out), exit_ok);
    EXPECT_EQ(out, no_mail);
    EXPECT_FALSE(file_exists(s.ctl("a.ctl")));
    EXPECT_FALSE(file_exists(s.ctl("B.CTL")));

    scratch_dir bare; // no spool at all
    std::ostringstream o;
    EXPECT_EQ(run({"-d" + bare.path}, o), exit_failed);
    EXPECT_EQ(o.str(), no_mail);
}

TEST(Sweep, PairsNamesWhateverTheirCase) {
    station s;
    write_file(s.mail("GENERAL.TXT"), "From a\r\n");
    write_file(s.mail("ham.txt"), "From a\r\n");
    write_file(s.ctl("general.ctl"), "old");
    write_file(s.ctl("HAM.CTL"), "old");
    set_mtime(s.mail("GENERAL.TXT"), 1000);
    set_mtime(s.ctl("general.ctl"), 1000);
    set_mtime(s.mail("ham.txt"), 2000);
    set_mtime(s.ctl("HAM.CTL"), 1000);
    index_after_mail(s);
    std::string out;
    EXPECT_EQ(sweep(s, out), exit_ok);
    EXPECT_EQ(out, s.building("ham.txt"));
    EXPECT_EQ(read_file(s.ctl("general.ctl")), "old");
    EXPECT_FALSE(file_exists(s.ctl("GENERAL.ctl")));
    EXPECT_FALSE(file_exists(s.ctl("ham.ctl")));
    EXPECT_EQ(decode_records(read_file(s.ctl("HAM.CTL"))).size(), 1u);
}

TEST(Sweep, MixedCaseExtensionIsIndexedAsDosListsIt) {
    // The search finds x.Txt whatever its case; the index is x.ctl, as the sweep's own
    // pairing of names says, and a second sweep finds it up to date.
    station s;
    write_file(s.mail("x.Txt"), "From a\r\nStatus: R\r\n");
    set_mtime(s.mail("x.Txt"), 1000000000);
    std::string out;
    EXPECT_EQ(sweep(s, out), exit_ok);
    EXPECT_EQ(out, s.building("x.TXT"));
    EXPECT_EQ(decode_records(read_file(s.ctl("x.ctl"))),
              (std::vector<control_record>{{0, 17, 0, 2}}));
    EXPECT_FALSE(file_exists(s.ctl("x.Txt.ctl")));
    EXPECT_EQ(sweep(s, out), exit_ok);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(file_exists(s.ctl("x.ctl")));
}

TEST(Sweep, FailedBuildsGoOnAndSetTheStatus) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    write_file(s.mail("b.txt"), "From b\r\n");
    fs::create_directory(s.ctl("a.ctl")); // cannot be replaced
    std::string out;
    EXPECT_EQ(sweep(s, out), exit_failed);
    EXPECT_EQ(out, s.building("a.txt") + s.cant_write("a.ctl") + s.building("b.txt"));
    EXPECT_TRUE(file_exists(s.ctl("b.ctl")));
}

TEST(Sweep, ControlFilesThatDoNotOpenAreOutOfDate) {
    // Each mailbox is older than a readable control file of a case variant of its name, so
    // only what stands in the exact name's place decides.
    station s;
    struct {
        const char* name;
        void (*place)(const station&, const std::string& ctl);
        bool rebuilt;
    } cases[] = {
        {"plain", [](const station& st, const std::string& c) { write_file(st.ctl(c), "old"); },
         false},
        {"dangling",
         [](const station& st, const std::string& c) { fs::create_symlink("gone", st.ctl(c)); },
         true},
        {"linked",
         [](const station& st, const std::string& c) {
             write_file(st.ctl("target.dat"), "old");
             fs::create_symlink("target.dat", st.ctl(c));
         },
         false},
        {"missing", [](const station&, const std::string&) {}, false},
    };
    std::string want;
    for (const auto& c : cases) {
        const std::string mail = std::string(c.name) + ".txt";
        write_file(s.mail(mail), "From a\r\n");
        set_mtime(s.mail(mail), 1000);
        c.place(s, std::string(c.name) + ".ctl");
        std::string upper = c.name;
        for (char& ch : upper)
            ch = char(ch - 'a' + 'A');
        write_file(s.ctl(upper + ".CTL"), "old");
        set_mtime(s.ctl(upper + ".CTL"), 2000);
        if (fs::is_regular_file(s.ctl(std::string(c.name) + ".ctl")))
            set_mtime(s.ctl(std::string(c.name) + ".ctl"), 2000);
        if (c.rebuilt)
            want += s.building(mail);
    }
    index_after_mail(s);
    std::string out;
    sweep(s, out);
    EXPECT_EQ(out, want);
}

// Files their owner may not read. Run as root, which reads every file, the built mailndx
// runs as the user nobody, who owns the files as the test's user does otherwise.
TEST(Sweep, UnreadableFilesAsOnDos) {
    station s;
    for (const std::string& dir : {s.root, s.mail(""), s.ctl("")})
        ::chmod(dir.c_str(), 0777);
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    const auto owned = [](const std::string& path, mode_t mode) {
        const uid_t nobody = dosfs::testing::nobody_id;
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(path.c_str(), nobody, nobody), 0);
        }
        ::chmod(path.c_str(), mode);
    };
    write_file(s.mail("locked.txt"), "From a\r\n"); // out of date, but does not open
    owned(s.mail("locked.txt"), 0);
    write_file(s.mail("empty.txt"), ""); // empty and old, but does not open: stays
    owned(s.mail("empty.txt"), 0);
    set_mtime(s.mail("empty.txt"), 1000);
    write_file(s.mail("ctl.txt"), "From a\r\n"); // its control file does not open
    owned(s.mail("ctl.txt"), 0644);
    set_mtime(s.mail("ctl.txt"), 1000);
    write_file(s.ctl("ctl.ctl"), "old");
    owned(s.ctl("ctl.ctl"), 0);
    set_mtime(s.ctl("ctl.ctl"), 2000);
    dosfs::testing::run_options opts;
    opts.unprivileged = true;
    dosfs::testing::run_result r = mailndx_run(s, {}, opts);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("ctl.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(file_exists(s.mail("empty.txt")));
    EXPECT_FALSE(file_exists(s.ctl("locked.ctl")));
    ::chmod(s.ctl("ctl.ctl").c_str(), 0644);
    EXPECT_EQ(read_file(s.ctl("ctl.ctl")), reference::records("From a\r\n", false));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(s.mail("")))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"control", "ctl.txt", "empty.txt", "locked.txt"}));
}

TEST(CommandLine, Options) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // the cause of a usage error, after "mailndx: "
    } cases[] = {
        {{"-d"}, exit_usage, usage_text, "'-d' needs its directory: -ddirname"},
        {{"-x"}, exit_usage, usage_text, "unknown option '-x'"},
        {{"/d"}, exit_usage, usage_text, "'/d' needs its directory: /ddirname"},
        {{"-"}, exit_usage, usage_text, "unknown option '-'"},
        {{"-x", "a"}, exit_usage, usage_text, "unknown option '-x'"},
        {{"/nonexistent/general.txt"},
         exit_usage,
         usage_text,
         "unknown option '/nonexistent/general.txt'"},
        {{"-d", "nowhere"},
         exit_usage,
         usage_text,
         "'-d' takes its directory without a blank: -dnowhere"},
        {{"-D", "nowhere", "a"},
         exit_usage,
         usage_text,
         "'-D' takes its directory without a blank: -Dnowhere"},
        {{"-d", "--verbose"}, exit_usage, usage_text, "'-d' needs its directory: -ddirname"},
        {{"-d", "-x", "a"}, exit_usage, usage_text, "'-d' needs its directory: -ddirname"},
        {{"-dnowhere"}, exit_failed, no_mail, ""},
        {{"/dnowhere"}, exit_failed, no_mail, ""},
        {{"-Dnowhere"}, exit_failed, no_mail, ""},
        {{"-dnowhere", "a"},
         exit_failed,
         "Can't create control file 'nowhere/spool/mail/control/a.ctl'\n",
         ""},
        // --dry-run comes first; what follows it is the DOS command line.
        {{"--dry-run", "-x"}, exit_usage, usage_text, "unknown option '-x'"},
        {{"--dry-run", "-d"}, exit_usage, usage_text, "'-d' needs its directory: -ddirname"},
        {{"--dry-run", "--dry-run"}, exit_usage, usage_text, "'--dry-run' given twice"},
        {{"--dry-run", "-dnowhere"}, exit_failed, no_mail, ""},
        // The dry run fails as the build would.
        {{"--dry-run", "-dnowhere", "a"},
         exit_failed,
         "Can't create control file 'nowhere/spool/mail/control/a.ctl'\n",
         ""},
        // Put after the DOS command line, it is no mailbox's name but the usage error.
        {{"-dnowhere", "--dry-run"},
         exit_usage,
         usage_text,
         "'--dry-run' comes after the operands: options come first"},
        {{"-dnowhere", "--", "--dry-run"},
         exit_failed,
         "Can't create control file 'nowhere/spool/mail/control/--.ctl'\n"
         "Can't create control file 'nowhere/spool/mail/control/--dry-run.ctl'\n",
         ""},
    };
    for (const auto& c : cases) {
        std::ostringstream o, e;
        EXPECT_EQ(run(c.args, o, e), c.status) << c.args[0];
        EXPECT_EQ(o.str(), c.out) << c.args[0];
        if (c.status == exit_usage) {
            EXPECT_EQ(e.str(), "mailndx: " + c.err + "\n") << c.args[0];
        }
    }
}

TEST(CommandLine, HelpAndVersionOnlyAsTheSoleArgument) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err; // the cause of a usage error, after "mailndx: "
    } cases[] = {
        {{"--help"}, exit_ok, help_text, ""},
        {{"--version"}, exit_ok, version_text, ""},
        // Anything else that begins with '-' is still the usage error.
        {{"--help", "general"}, exit_usage, usage_text, "'--help' takes no other argument"},
        {{"--version", "general"}, exit_usage, usage_text, "'--version' takes no other argument"},
        {{"general", "--help"},
         exit_usage,
         usage_text,
         "'--help' comes after the operands: options come first"},
        {{"--helpx"}, exit_usage, usage_text, "unknown option '--helpx'"},
        {{"--HELP"}, exit_usage, usage_text, "unknown option '--HELP'"},
        {{"-help"}, exit_usage, usage_text, "unknown option '-help'"},
        // What follows -- is the DOS command line.
        {{"--", "-x"}, exit_usage, usage_text, "unknown option '-x'"},
        {{"--", "--help"}, exit_usage, usage_text, "unknown option '--help'"},
    };
    for (const auto& c : cases) {
        std::ostringstream o, e;
        EXPECT_EQ(run(c.args, o, e), c.status) << c.args[0];
        EXPECT_EQ(o.str(), c.out) << c.args[0];
        EXPECT_EQ(e.str(), c.err.empty() ? "" : "mailndx: " + c.err + "\n") << c.args[0];
    }
    EXPECT_TRUE(std::string(help_text).starts_with(usage_text));
    EXPECT_EQ(version_text, "mailndx " + std::string(QIRN_VERSION) + "\n");
}

TEST(CommandLine, NamedMailboxesAreBuiltUnconditionally) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    write_file(s.mail("b.txt"), "");
    write_file(s.ctl("a.ctl"), "old");
    set_mtime(s.mail("a.txt"), 1000);
    set_mtime(s.ctl("a.ctl"), 5000);
    write_file(s.ctl("orphan.ctl"), "old");
    std::ostringstream o;
    EXPECT_EQ(run({"-d" + s.root, "a", "b.txt"}, o), exit_ok);
    EXPECT_EQ(o.str(), s.building("a.txt") + s.building("b.txt"));
    EXPECT_EQ(decode_records(read_file(s.ctl("a.ctl"))).size(), 1u);
    EXPECT_TRUE(file_exists(s.mail("b.txt"))) << "an empty named mailbox is not deleted";
    EXPECT_EQ(read_file(s.ctl("b.ctl")), std::string(14, '\0'));
    EXPECT_TRUE(file_exists(s.ctl("orphan.ctl"))) << "named builds do no cleanup";
}

TEST(Program, SweepsTheCurrentDirectory) {
    station s;
    write_file(s.mail("GENERAL.TXT"), "From a\r\nStatus: R\r\n");
    write_file(s.ctl("gone.ctl"), "x");
    auto r = run_program({MAILNDX_PATH}, s.root);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, "Building Control Files for: './spool/mail/GENERAL.TXT'\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(s.ctl("GENERAL.ctl")), std::string("\0\0\0\0\x11\0\0\0\0\0\0\0\x02\0", 14));
    EXPECT_FALSE(file_exists(s.ctl("gone.ctl")));

    r = run_program({MAILNDX_PATH, "-x"}, s.root);
    EXPECT_EQ(r.status, exit_usage);
    EXPECT_EQ(r.out, usage_text);

    r = run_program({MAILNDX_PATH, "missing"}, s.root);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.out, "Can't open file './spool/mail/missing.txt'\n");
    EXPECT_FALSE(file_exists(s.ctl("missing.ctl")));
}

TEST(Program, HelpAndVersionPrintAndTouchNothing) {
    station s;
    write_file(s.mail("empty.txt"), "");
    write_file(s.ctl("gone.ctl"), "x");
    for (const char* arg : {"--help", "--version"}) {
        auto r = run_program({MAILNDX_PATH, arg}, s.root);
        EXPECT_EQ(r.status, exit_ok) << arg;
        EXPECT_EQ(r.out, std::string(arg) == "--help" ? help_text : version_text);
        EXPECT_EQ(r.err, "");
    }
    // No sweep ran: the empty mailbox and the orphaned control file are still there.
    EXPECT_TRUE(file_exists(s.mail("empty.txt")));
    EXPECT_TRUE(file_exists(s.ctl("gone.ctl")));
}

} // namespace
} // namespace mailndx::testing

namespace mailndx::testing {
namespace {

TEST(FinishOutput, OutputThatCannotBeWrittenFailsTheRun) {
    struct {
        bool writable;
        int status, want;
        const char* err;
    } cases[] = {
        {true, exit_ok, exit_ok, ""},
        {true, exit_failed, exit_failed, ""},
        {false, exit_ok, exit_failed, "Can't write to standard output\n"},
        {false, exit_usage, exit_usage, "Can't write to standard output\n"},
        {false, exit_failed, exit_failed, "Can't write to standard output\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        out << "Building Control Files for: 'x'\n";
        if (!c.writable)
            out.setstate(std::ios::badbit);
        EXPECT_EQ(finish_output(out, err, c.status), c.want);
        EXPECT_EQ(err.str(), c.err);
    }
}

} // namespace
} // namespace mailndx::testing

namespace mailndx::testing {
namespace {

// A ramfs of the test's own, unmounted however the test ends. ramfs grants no lease
// (F_SETLEASE gives EINVAL), as NFS and many FUSE file systems.
struct ramfs_dir {
    scratch_dir dir;
    bool mounted = false;
    ramfs_dir() { mounted = ::mount("ramfs", dir.path.c_str(), "ramfs", 0, "mode=0755") == 0; }
    ~ramfs_dir() {
        if (mounted && ::umount2(dir.path.c_str(), 0) != 0)
            ::umount2(dir.path.c_str(), MNT_DETACH);
    }
    ramfs_dir(const ramfs_dir&) = delete;
    ramfs_dir& operator=(const ramfs_dir&) = delete;
};

// The lines of a dry run as the real run says them.
std::string as_run(std::string dry) {
    for (std::size_t at; (at = dry.find("would build '")) != std::string::npos;)
        dry.replace(at, 13, "Building Control Files for: '");
    return dry;
}

} // namespace

// A writer that opened an old empty mailbox and writes a moment later cannot be seen
// where the file system grants no lease: the mailbox stays, indexed as an empty one, and
// the message goes into it, not into a deleted file.
TEST(Sweep, EmptyMailboxStaysWhereTheFileSystemGrantsNoLease) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a ramfs needs root";
    ramfs_dir ram;
    if (!ram.mounted)
        GTEST_SKIP() << "cannot mount a ramfs here";
    station s(ram.dir.path + "/nl");
    write_file(s.mail("x.txt"), "");
    set_mtime(s.mail("x.txt"), std::time(nullptr) - 11 * 60);
    const std::string passed =
        "passed over mailbox '" + s.mail("x.txt") + "' (no leases on this file system)\n";
    // Open, a pause in which the sweeps run, then the write.
    int writer = ::open(s.mail("x.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    auto dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    auto real = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
    EXPECT_EQ(real.status, exit_ok);
    EXPECT_EQ(real.out, passed + s.building("x.txt"));
    EXPECT_EQ(dry.status, real.status);
    EXPECT_EQ(as_run(dry.out), real.out) << "the dry run said " << dry.out;
    EXPECT_EQ(read_file(s.ctl("x.ctl")), reference::records("", false));
    const std::string message = "From k\r\n\r\nnew\r\n";
    EXPECT_EQ(::write(writer, message.data(), message.size()), ssize_t(message.size()));
    struct stat st;
    ASSERT_EQ(::fstat(writer, &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the message went into a deleted file";
    ::close(writer);
    EXPECT_EQ(read_file(s.mail("x.txt")), message);
    // With no writer at all it stays too: nothing can tell that none is there.
    write_file(s.mail("y.txt"), "");
    set_mtime(s.mail("y.txt"), std::time(nullptr) - 11 * 60);
    auto again = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
    EXPECT_EQ(again.out, s.building("x.txt") + "passed over mailbox '" + s.mail("y.txt") +
                             "' (no leases on this file system)\n" + s.building("y.txt"));
    EXPECT_TRUE(file_exists(s.mail("y.txt")));
}

// A dry run over a mailbox that a killed sweep left aside says what the run does: put it
// back, then build it (the put-back gives it a new change time), and no false "Couldn't
// find any mail files".
TEST(Program, DryRunTellsTheBuildOfAMailboxItWouldPutBack) {
    station s;
    const std::string hidden = s.mail(".mailndx.x.txt.999999999.gone");
    write_file(hidden, "From a\r\n\r\nold\r\nFrom late\r\n\r\nnew\r\n");
    set_mtime(hidden, 1000000000);
    write_file(s.ctl("x.ctl"), reference::records("From a\r\n\r\nold\r\n", false));
    set_mtime(s.ctl("x.ctl"), 1000000000);
    auto dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(dry.status, exit_ok);
    EXPECT_EQ(dry.out, "would put back mailbox '" + s.mail("x.txt") + "'\nwould build '" +
                           s.mail("x.txt") + "'\n");
    EXPECT_TRUE(file_exists(hidden));
    auto real = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
    EXPECT_EQ(real.status, exit_ok);
    EXPECT_EQ(real.out, "put back mailbox '" + s.mail("x.txt") + "'\n" + s.building("x.txt"));
    EXPECT_EQ(decode_records(read_file(s.ctl("x.ctl"))).size(), 2u);

    // Where the station has made a new mailbox of its name, the run keeps the mail beside
    // it and fails: the dry run says that, with the run's status.
    station taken;
    write_file(taken.mail(".mailndx.x.txt.999999999.gone"), "From late\r\n");
    write_file(taken.mail("x.txt"), "From new\r\n");
    write_file(taken.ctl("x.ctl"), reference::records("From new\r\n", false));
    set_mtime(taken.mail("x.txt"), 1000000000);
    const std::string kept =
        "Mail kept in '" + taken.mail("x.txt.recovered") + "': a new mailbox took its name\n";
    dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + taken.root}, "");
    EXPECT_EQ(dry.status, exit_failed);
    EXPECT_EQ(dry.out, kept);
    real = run_program({MAILNDX_PATH, "-d" + taken.root}, "");
    EXPECT_EQ(real.status, exit_failed);
    EXPECT_EQ(real.out, kept);
}

// A mailbox a killed sweep left aside empty, whose name the station gave a new mailbox,
// holds no mail: it goes as an empty mailbox goes, with no failure, once no writer has it
// open and it has been left alone for ten minutes; until then it is kept under its hidden
// name. Mail that a writer puts in it meanwhile is kept beside the new mailbox.
TEST(Sweep, EmptyMailboxLeftAsideBesideANewOneGoesAsAnEmptyOneGoes) {
    for (const char* way : {"left alone", "held open by a writer", "changed just now"}) {
        SCOPED_TRACE(way);
        station s;
        const std::string name = ".mailndx.x.txt.999999999.gone";
        write_file(s.mail(name), "");
        set_mtime(s.mail(name),
                  std::string(way) == "changed just now" ? std::time(nullptr) : 1000000000);
        write_file(s.mail("x.txt"), "From new\r\n\r\nhi\r\n");
        write_file(s.ctl("x.ctl"), reference::records("From new\r\n\r\nhi\r\n", false));
        set_mtime(s.mail("x.txt"), 1000000000);
        int writer = std::string(way) == "held open by a writer"
                         ? ::open(s.mail(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                         : -1;
        auto dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
        auto r = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
        EXPECT_EQ(r.status, exit_ok) << r.out;
        EXPECT_FALSE(file_exists(s.mail("x.txt.recovered")));
        EXPECT_EQ(read_file(s.mail("x.txt")), "From new\r\n\r\nhi\r\n");
        if (std::string(way) == "left alone") {
            EXPECT_EQ(r.out, "deleted empty mailbox '" + s.mail(name) + "'\n");
            EXPECT_EQ(dry.out, "would delete empty mailbox '" + s.mail(name) + "'\n");
            EXPECT_FALSE(file_exists(s.mail(name)));
            continue;
        }
        EXPECT_EQ(dry.out, "");
        EXPECT_TRUE(file_exists(s.mail(name)));
        if (writer < 0) {
            EXPECT_EQ(r.out, "kept empty mailbox '" + s.mail(name) +
                                 "' aside (changed in the last 10 minutes)\n");
            continue;
        }
        EXPECT_EQ(r.out, "kept empty mailbox '" + s.mail(name) + "' aside (held by a writer)\n");
        EXPECT_EQ(::write(writer, "From late\r\n", 11), 11);
        ::close(writer);
        auto next = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(next.status, exit_failed);
        EXPECT_EQ(next.out, "Mail kept in '" + s.mail("x.txt.recovered") +
                                "': a new mailbox took its name\n");
        EXPECT_EQ(read_file(s.mail("x.txt.recovered")), "From late\r\n");
    }
}

// The process id in a hidden name tells nothing once its sweep is dead: another process
// may have it now, for as long as it runs. A sweep that holds the locks of every sweep
// puts the mailbox back whoever has that id.
TEST(Sweep, MailboxAsideUnderAProcessIdInUseComesBack) {
    station s;
    // This test's own process is running, and is no sweep.
    const std::string hidden = s.mail(".mailndx.x.txt." + std::to_string(::getpid()) + ".gone");
    write_file(hidden, "From late\r\n\r\nhi\r\n");
    auto dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(dry.out, "would put back mailbox '" + s.mail("x.txt") + "'\nwould build '" +
                           s.mail("x.txt") + "'\n");
    auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("x.txt"));
    EXPECT_FALSE(file_exists(hidden));
    EXPECT_EQ(read_file(s.mail("x.txt")), "From late\r\n\r\nhi\r\n");
}

} // namespace mailndx::testing
