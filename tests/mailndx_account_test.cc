// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx run as root over a station that another account owns (the user
// nobody), which plants links, swaps directories and holds what it can, before the run or
// while strace holds the run at a chosen call; a third account holds every lock it can
// take. Whatever they do, nothing outside the station changes, byte for byte and stamp for
// stamp, no index is built from a file that the station's account may not read, no mail
// is lost, and the run ends, with a clear message where it refuses. Root only: any other
// run skips.
#include "account_testing.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "test_util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace account_testing;
using dosfs::testing::set_mtime;

namespace {

const std::string mailndx = MAILNDX_PATH;
// The account that is neither root nor the station's: it has no entry in the user
// database, and needs none to open what the modes let it.
constexpr uid_t third_id = 65533;

const std::string message = "From a\r\nReceived: from b\r\n\tid AA12\r\n\r\nhello\r\n";
// What a build of message gives.
const std::string index_of_message = reference::records(message, false);

std::string building(const std::string& station, const std::string& name) {
    return "Building Control Files for: '" + station + "/spool/mail/" + name + "'\n";
}

// Each mark in text written as the path given.
std::string fill(std::string text, const std::string& mark, const std::string& path) {
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += path.size())
        text.replace(at, mark.size(), path);
    return text;
}

const std::string run_as_owner =
    "or run mailndx as that account (User= in a drop-in for qirn-mailndx@.service)\n";

// A station at path, all of it the user nobody's: a mailbox to index, an old empty one with
// its index, and an orphaned index.
void make_station(const std::string& station) {
    write_file(station + "/spool/mail/a.txt", message);
    write_file(station + "/spool/mail/e.txt", "");
    set_mtime(station + "/spool/mail/e.txt", 1000000000);
    write_file(station + "/spool/mail/control/e.ctl", "index of e");
    write_file(station + "/spool/mail/control/orphan.ctl", "index of no mailbox");
    give_away(station);
    // e's index put in place after its mailbox last changed, as a build's is.
    mailndx::testing::index_after_mail(station);
}

// A directory of root's that a run of mailndx would change if it were led there: old
// indexes it would take for orphans, an empty old mailbox it would delete, a control
// directory it would write in.
std::string make_roots_spool(const std::string& path) {
    make_roots_directory(path, {{"passwd.ctl", "root's index"},
                                {"x.ctl", "root's x"},
                                {"e.txt", ""},
                                {"r.txt", "From root\r\n"}});
    make_roots_directory(path + "/control", {{"e.ctl", "root's e"}});
    dosfs::testing::set_mtime(path, 1000000000);
    return path;
}

run_result sweep(const std::string& station, const std::vector<std::string>& names = {},
                 const dosfs::testing::run_options& opts = {}) {
    std::vector<std::string> argv = {mailndx, "-d" + station};
    argv.insert(argv.end(), names.begin(), names.end());
    dosfs::testing::run_options o = opts;
    if (o.time_limit == 0)
        o.time_limit = 120; // a run that hangs fails instead of stalling the tests
    return run_program(argv, "", o);
}

run_result sweep_as_nobody(const std::string& station) {
    dosfs::testing::run_options o;
    o.unprivileged = true;
    return sweep(station, {}, o);
}

// Whether the station's account (the user nobody) can run the program: a build tree under
// a directory that only root may enter keeps it out.
bool account_can_sweep(const machine& m) {
    return dosfs::testing::permissions_hold_in(m / "", MAILNDX_PATH);
}

struct stat stat_of(const std::string& path) {
    struct stat st = {};
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st;
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// Whatever the station's account has put on the way to its directories, or however their
// owners differ, root's mailndx writes nowhere and says why; a sweep and a named build
// alike. Each case also holds a directory of root's that today's root run would change.
TEST(MailndxAsRoot, RefusesWhatTheStationCouldHavePointedElsewhere) {
    struct plant_case {
        const char* what;
        std::function<void(const machine& m, const std::string& station)> plant;
        std::string why; // after "mailndx: "
    };
    const auto nobody = [](const std::vector<std::string>& argv, const std::string& cwd) {
        ASSERT_EQ(as_nobody(argv, cwd).status, 0);
    };
    const std::vector<plant_case> cases = {
        {"the control directory a link to root's",
         [&](const machine& m, const std::string& st) {
             nobody({"rm", "-r", "spool/mail/control"}, st);
             nobody({"ln", "-s", m / "roots", "spool/mail/control"}, st);
         },
         "won't reach 'ST/spool/mail/control': 'ST/spool/mail' belongs to uid 65534 (nobody), "
         "and its 'control' is a link to a directory of uid 0 (root); let the station's "
         "account own what it names, " +
             run_as_owner},
        {"the mail directory a link to root's",
         [&](const machine& m, const std::string& st) {
             nobody({"mv", "spool/mail", "spool/mail.real"}, st);
             nobody({"ln", "-s", m / "roots", "spool/mail"}, st);
         },
         "won't reach 'ST/spool/mail': 'ST/spool' belongs to uid 65534 (nobody), and its "
         "'mail' is a link to a directory of uid 0 (root); let the station's account own what "
         "it names, " +
             run_as_owner},
        {"the spool a link to root's sample station",
         [&](const machine& m, const std::string& st) {
             fs::create_directories(m / "sample/spool");
             make_roots_spool(m / "sample/spool/mail");
             nobody({"mv", "spool", "spool.real"}, st);
             nobody({"ln", "-s", m / "sample/spool", "spool"}, st);
         },
         "won't reach 'ST/spool/mail': 'ST' belongs to uid 65534 (nobody), and its 'spool' is "
         "a link to a directory of uid 0 (root); let the station's account own what it names, " +
             run_as_owner},
        {"the station's mail directory holding root's control directory",
         [](const machine&, const std::string& st) {
             ASSERT_EQ(::lchown((st + "/spool/mail/control").c_str(), 0, 0), 0);
         },
         "won't reach 'ST/spool/mail/control': 'ST/spool/mail' belongs to uid 65534 (nobody), "
         "and its 'control' is a directory of uid 0 (root); let the station's account own "
         "what it names, " +
             run_as_owner},
        {"root's mail directory holding the station's control directory",
         [](const machine&, const std::string& st) {
             for (const char* d : {"", "/spool", "/spool/mail"})
                 ASSERT_EQ(::lchown((st + d).c_str(), 0, 0), 0);
         },
         "won't write in 'ST/spool/mail/control': it belongs to uid 65534 (nobody), and "
         "'ST/spool/mail' to uid 0 (root); let the station's account own both, " +
             run_as_owner},
        {"root's mail directory that its group may write",
         [](const machine&, const std::string& st) {
             for (const char* d : {"", "/spool", "/spool/mail", "/spool/mail/control"})
                 ASSERT_EQ(::lchown((st + d).c_str(), 0, 0), 0);
             ASSERT_EQ(::chmod((st + "/spool/mail").c_str(), 0775), 0);
         },
         "won't write in 'ST/spool/mail': it belongs to root and can be written by its group; "
         "let the station's account own it, or run mailndx as the account that writes it "
         "(User= in a drop-in for qirn-mailndx@.service)\n"},
    };
    for (const auto& c : cases) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (named ? ", named" : ", sweep"));
            machine m;
            SKIP_UNLESS_ROOT_OVER(m);
            make_roots_spool(m / "roots");
            const std::string st = m / "station";
            make_station(st);
            c.plant(m, st);
            const auto machine_before = stamped(m.s.path);
            run_result r =
                sweep(st, named ? std::vector<std::string>{"a"} : std::vector<std::string>{});
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "mailndx: " + fill(c.why, "ST", st));
            EXPECT_EQ(stamped(m.s.path), machine_before);
        }
    }
}

// Started as root over the station, mailndx works as its owner: what it makes is the
// station's, a mailbox that the station's account may not read is passed over, and a
// named mailbox in a directory of another owner is refused while the others are built.
TEST(MailndxAsRoot, WorksAsTheStationsOwner) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string st = m / "station";
    make_station(st);
    write_file(st + "/spool/mail/root.txt", "From root\r\nsecret\r\n");
    ::chmod((st + "/spool/mail/root.txt").c_str(), 0600);

    run_result r = sweep(st);
    EXPECT_EQ(r.out, building(st, "a.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string control = st + "/spool/mail/control";
    EXPECT_EQ(read_file(control + "/a.ctl"), index_of_message);
    EXPECT_EQ(stat_of(control + "/a.ctl").st_uid, nobody_id);
    EXPECT_EQ(stat_of(control + "/a.ctl").st_mode & 07777, new_file_mode());
    EXPECT_EQ(stat_of(control + "/.mailndx.lock").st_uid, nobody_id);
    EXPECT_EQ(stat_of(control + "/.mailndx.lock").st_mode & 07777, 0600u);
    for (const char* gone : {"/e.ctl", "/orphan.ctl", "/root.ctl", "/../e.txt"})
        EXPECT_FALSE(dosfs::testing::file_exists(control + gone)) << gone;

    r = sweep(st, {"root", "a"});
    EXPECT_EQ(r.out, "Can't open file '" + st + "/spool/mail/root.txt'\n" + building(st, "a.txt"));
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(dosfs::testing::file_exists(control + "/root.ctl"));

    // Named mailboxes in directories of two owners: the first named chooses who the run
    // works as, and the other's is refused.
    write_file(m / "other/b.txt", message);
    fs::create_directories(m / "other/control");
    const auto other = stamped(m / "other");
    r = sweep(st, {"a", m / "other/b"});
    EXPECT_EQ(r.out, building(st, "a.txt"));
    EXPECT_EQ(r.err, "mailndx: won't write in '" + m / "other" +
                         "': it belongs to uid 0 (root), and this run works as uid 65534 "
                         "(nobody), the owner of '" +
                         st + "/spool/mail'; run mailndx for it as its owner\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(stamped(m / "other"), other);

    const auto station = stamped(st);
    r = sweep(st, {m / "other/b", "a"});
    EXPECT_EQ(r.out, "Building Control Files for: '" + m / "other/b.txt" + "'\n");
    EXPECT_EQ(r.err, "mailndx: won't write in '" + st +
                         "/spool/mail': it belongs to uid 65534 (nobody), and this run works as "
                         "uid 0 (root), the owner of '" +
                         m / "other" + "'; run mailndx for it as its owner\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(stamped(st), station);
    EXPECT_EQ(read_file(m / "other/control/b.ctl"), index_of_message);
}

// A mailbox that is a link is read only where it leads to a file of the station's own:
// one to a file of root's, whether only root may read it or anyone may, builds no index
// and keeps the index it has (its name is there: it is no orphan).
TEST(MailndxAsRoot, MailboxLinkedToAFileOfAnotherOwnerIsNotRead) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    make_roots_directory(m / "roots", {{"shadow", "From root\r\nroot:$6$secret\r\n"},
                                       {"passwd", "From root\r\nroot:x:0:0\r\n"}});
    ::chmod((m / "roots/shadow").c_str(), 0600);
    const std::string st = m / "station";
    make_station(st);
    write_file(st + "/own/x.txt", message);
    give_away(st + "/own");
    const std::string control = st + "/spool/mail/control";
    for (const char* name : {"shadow", "passwd"}) {
        ASSERT_EQ(as_nobody({"ln", "-s", m / "roots" + "/" + name, std::string(name) + ".txt"},
                            st + "/spool/mail")
                      .status,
                  0);
        write_file(control + "/" + name + ".ctl", "old index");
        set_mtime(control + "/" + name + ".ctl", 900000000);
        give_away(control + "/" + name + ".ctl");
    }
    ASSERT_EQ(as_nobody({"ln", "-s", "../../own/x.txt", "own.txt"}, st + "/spool/mail").status, 0);
    const auto roots = stamped(m / "roots");

    run_result r = sweep(st);
    EXPECT_EQ(r.out, building(st, "a.txt") + building(st, "own.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(control + "/own.ctl"), index_of_message);
    for (const char* name : {"shadow", "passwd"})
        EXPECT_EQ(read_file(control + "/" + name + ".ctl"), "old index") << name;

    r = sweep(st, {"shadow", "passwd"});
    EXPECT_EQ(r.out, "Can't open file '" + st + "/spool/mail/shadow.txt'\nCan't open file '" + st +
                         "/spool/mail/passwd.txt'\n");
    EXPECT_EQ(r.status, 2);
    for (const char* name : {"shadow", "passwd"})
        EXPECT_EQ(read_file(control + "/" + name + ".ctl"), "old index") << name;
    EXPECT_EQ(stamped(m / "roots"), roots);
}

// The station's account swaps the control directory or the mail directory for a link to a
// directory of root's, or to one of its own outside the station, while strace holds the
// sweep at one of its steps: the lock, the first rename of a new index into place, the
// first deletion. The sweep goes on in the directories it opened; nothing outside the
// station changes.
TEST(MailndxAsRoot, DirectorySwappedForALinkDuringTheRunChangesNothingOutside) {
    struct swap_case {
        const char* dir; // under the station
        const char* target;
        const char* mark; // the call held: the first whose trace line holds it
    };
    const std::vector<swap_case> cases = {
        {"spool/mail/control", "roots", "flock("},
        {"spool/mail/control", "roots", "renameat("},
        {"spool/mail/control", "roots", "unlinkat("},
        {"spool/mail/control", "elsewhere", "renameat("},
        {"spool/mail", "roots", "flock("},
        {"spool/mail", "roots", "unlinkat("},
    };
    const auto make = [](const machine& m) {
        make_roots_spool(m / "roots");
        write_file(m / "elsewhere/passwd.ctl", "the account's own, outside the station");
        write_file(m / "elsewhere/e.txt", "");
        set_mtime(m / "elsewhere/e.txt", 1000000000);
        give_away(m / "elsewhere");
        make_station(m / "station");
    };
    int held = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " swapped for a link to " + c.target + " at " + c.mark);
        traced_call call;
        {
            machine m;
            SKIP_UNLESS_ROOT_OVER(m);
            make(m);
            call = first_call_with({mailndx, "-d" + m / "station"}, "", c.mark);
        }
        ASSERT_FALSE(call.kind.empty()) << "the sweep made no such call";
        for (int delay_us : {1000000, 3000000}) {
            machine m;
            make(m);
            const std::string st = m / "station";
            const auto roots = stamped(m / "roots");
            const auto elsewhere = stamped(m / "elsewhere");
            const std::string dir = c.dir;
            const std::string parent = st + "/" + dir.substr(0, dir.rfind('/'));
            const std::string name = dir.substr(dir.rfind('/') + 1);
            run_result r;
            const bool was_held = run_held(
                {mailndx, "-d" + st}, "", call, delay_us,
                [&] {
                    EXPECT_EQ(as_nobody({"mv", name, name + ".real"}, parent).status, 0);
                    EXPECT_EQ(as_nobody({"ln", "-s", m / c.target, name}, parent).status, 0);
                },
                r);
            if (!was_held)
                continue;
            ++held;
            SCOPED_TRACE(call.line);
            EXPECT_EQ(stamped(m / "roots"), roots);
            EXPECT_EQ(stamped(m / "elsewhere"), elsewhere);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, 0) << r.out;
            // The sweep did its work where it began it.
            const std::string real = st + "/" + dir + ".real";
            const std::string control =
                dir == "spool/mail" ? real + "/control" : st + "/spool/mail/control.real";
            EXPECT_EQ(read_file(control + "/a.ctl"), index_of_message);
            EXPECT_FALSE(dosfs::testing::file_exists(control + "/orphan.ctl"));
            break;
        }
    }
    if (held == 0)
        GTEST_SKIP() << "the run was never held long enough: the machine is too busy";
}

// A process of the third account that holds a shared lock on each path it can open, until
// it is ended; holds says which it could.
struct lock_holder {
    pid_t pid = -1;
    std::vector<bool> holds;
    explicit lock_holder(const std::vector<std::string>& paths) {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(third_id) != 0 || ::setuid(third_id) != 0)
                ::_exit(1);
            for (const std::string& p : paths) {
                int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                const char held = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 'y' : 'n';
                if (::write(ends[1], &held, 1) != 1)
                    ::_exit(1);
            }
            for (;;)
                ::pause();
        }
        ::close(ends[1]);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            char held = 'n';
            if (::read(ends[0], &held, 1) != 1)
                break;
            holds.push_back(held == 'y');
        }
        ::close(ends[0]);
    }
    ~lock_holder() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    lock_holder(const lock_holder&) = delete;
    lock_holder& operator=(const lock_holder&) = delete;
};

// A third account holds a lock on everything in the station that it can open: the
// directories, the mailboxes, a temporary file an older release left open to all. The
// sweep's own lock file and its temporary files only the station's account can open. The
// sweep, as root and as the station's account, does its work, says that it went on
// without the directory's lock, and leaves what is held.
TEST(MailndxAsRoot, ThirdAccountThatHoldsEveryLockItCanStallsNoSweep) {
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "root" : "the station's account");
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        if (!as_root && !account_can_sweep(m))
            GTEST_SKIP() << "swept as root only: the user nobody cannot run the program here";
        const std::string st = m / "station";
        const std::string mail = st + "/spool/mail", control = mail + "/control";
        write_file(control + "/.mailndx.lock", "");
        ::chmod((control + "/.mailndx.lock").c_str(), 0600);
        write_file(control + "/.mailndx.1.old.tmp", "left by an older release");
        make_station(st);
        const std::vector<std::string> paths = {control,
                                                mail,
                                                mail + "/a.txt",
                                                mail + "/e.txt",
                                                control + "/.mailndx.1.old.tmp",
                                                control + "/.mailndx.lock"};
        lock_holder third(paths);
        ASSERT_EQ(third.holds, (std::vector<bool>{true, true, true, true, true, false}));

        run_result r = as_root ? sweep(st) : sweep_as_nobody(st);
        EXPECT_EQ(r.out, building(st, "a.txt"));
        EXPECT_EQ(r.err, "mailndx: warning: '" + control +
                             "' is locked by another process (an older mailndx, or any account "
                             "that can open it); sweeping without that lock\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(control + "/a.ctl"), index_of_message);
        // Held by another: in use, for all the sweep can tell.
        EXPECT_TRUE(dosfs::testing::file_exists(mail + "/e.txt"));
        EXPECT_TRUE(dosfs::testing::file_exists(control + "/.mailndx.1.old.tmp"));
        EXPECT_FALSE(dosfs::testing::file_exists(control + "/orphan.ctl"));
    }
}

// An empty old mailbox of another account than the station's, held open by a writer that
// writes to it later: the lease that would tell the sweep is the file's owner's alone, so
// the mailbox is in use for all the sweep can tell. It stays where it is, untouched, and
// the mail written later is in it; as root and as the station's account.
TEST(MailndxAsRoot, EmptyMailboxOfAnotherOwnerHeldByAWriterIsKept) {
    for (bool as_root : {true, false}) {
        SCOPED_TRACE(as_root ? "root" : "the station's account");
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        if (!as_root && !account_can_sweep(m))
            GTEST_SKIP() << "swept as root only: the user nobody cannot run the program here";
        const std::string st = m / "station";
        make_station(st);
        const std::string box = st + "/spool/mail/e.txt";
        ASSERT_EQ(::lchown(box.c_str(), third_id, third_id), 0);
        ASSERT_EQ(::chmod(box.c_str(), 0666), 0);
        set_mtime(box, 1000000000);
        int writer = ::open(box.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        const struct stat before = stat_of(box);

        run_result r = as_root ? sweep(st) : sweep_as_nobody(st);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ASSERT_TRUE(dosfs::testing::file_exists(box));
        const struct stat after = stat_of(box);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_TRUE(after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "the mailbox was moved";
        EXPECT_EQ(::write(writer, message.data(), message.size()), ssize_t(message.size()));
        ::close(writer);
        EXPECT_EQ(read_file(box), message);
    }
}

// The unit's capabilities: those the switch to the station's account needs, and the one
// that lets root reach a station under a home directory that only its owner may search.
// Without the last the station is not found.
TEST(MailndxAsRoot, StationUnderAPrivateHomeIsSweptWithTheUnitsCapabilities) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string home = m / "home", st = home + "/station";
    make_station(st);
    give_away(home);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    const auto with_caps = [&](const std::string& caps, const std::string& program) {
        return run_program({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all," + caps,
                            "--", program, "-d" + st},
                           "");
    };
    if (with_caps("+setuid", "/bin/true").status != 0)
        GTEST_SKIP() << "setpriv cannot limit the capabilities here";
    const auto station = stamped(st);
    run_result r = with_caps("+setuid,+setgid", mailndx);
    EXPECT_EQ(r.out, "Couldn't find any mail files...\n"
                     "This command (without the -d option) must be executed from your\n"
                     "QIRN root directory\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(stamped(st), station);

    r = with_caps("+setuid,+setgid,+dac_read_search", mailndx);
    EXPECT_EQ(r.out, building(st, "a.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(st + "/spool/mail/control/a.ctl"), index_of_message);
    EXPECT_EQ(stat_of(st + "/spool/mail/control/a.ctl").st_uid, nobody_id);
    EXPECT_FALSE(dosfs::testing::file_exists(st + "/spool/mail/e.txt"));
}

} // namespace
