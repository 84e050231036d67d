// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx beside a station at work: strace holds the sweep back on entry to one
// chosen system call, and while it waits there the test does what the station would do at
// that moment (append mail by name, make a mailbox). Whatever the moment, no mail is lost
// and no index of a mailbox that exists is deleted. Also what the sweep syncs.
#include "mailndx_testing.h"
#include "test_util.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::under_strace;
using dosfs::testing::write_file;
using mailndx::testing::station;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

// The command line of a sweep of the station.
std::vector<std::string> sweep_of(const station& s) {
    return {MAILNDX_PATH, "-d" + s.root};
}

// One system call of a run, as strace names it, and which call of that kind it is in its
// process, counting from 1.
struct call {
    std::string kind;
    int ordinal = 0;
    std::string line;
};

// Every system call a run of argv makes, in order, each descriptor shown with the path it
// was opened by (the run works relative to directory descriptors). On one core, as
// under_strace runs it, so that the calls are one thread's and the run held later makes
// the same ones.
std::vector<call> trace_calls(const std::vector<std::string>& argv) {
    scratch_dir dir;
    std::vector<std::string> cmd = {
        "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-o",
        dir / "trace"};
    const std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    run_program(cmd, "");
    std::vector<call> calls;
    std::map<std::string, int> seen; // by process and kind
    std::istringstream trace(read_file(dir / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::size_t blank = line.find(' ');
        std::size_t paren = line.find('(');
        if (blank == std::string::npos || paren == std::string::npos || paren < blank)
            continue;
        std::string pid = line.substr(0, blank);
        std::string kind = line.substr(blank, paren - blank);
        kind.erase(0, kind.find_first_not_of(' '));
        calls.push_back({kind, ++seen[pid + " " + kind], line});
    }
    return calls;
}

// The calls from the first that mentions mark to the last that does.
std::vector<call> calls_about(const std::vector<call>& calls, const std::string& mark) {
    std::size_t first = calls.size(), last = 0;
    for (std::size_t i = 0; i < calls.size(); ++i)
        if (calls[i].line.find(mark) != std::string::npos) {
            first = std::min(first, i);
            last = i;
        }
    if (first == calls.size())
        return {};
    return std::vector<call>(calls.begin() + long(first), calls.begin() + long(last) + 1);
}

// The calls that mention mark, and every call from the last open of mark to the last call
// that mentions it: each step of what is done to that file at the end, but not what is done
// to others between the first look at it and then.
std::vector<call> calls_on(const std::vector<call>& calls, const std::string& mark) {
    std::vector<call> about = calls_about(calls, mark);
    std::size_t last_open = 0;
    for (std::size_t i = 0; i < about.size(); ++i)
        if (about[i].kind == "openat" && about[i].line.find('"' + mark + '"') != std::string::npos)
            last_open = i;
    std::vector<call> picked;
    for (std::size_t i = 0; i < about.size(); ++i)
        if (i >= last_open || about[i].line.find(mark) != std::string::npos)
            picked.push_back(about[i]);
    return picked;
}

// A moment to hold a run at, and what the station does while it is held there.
struct moment {
    call at;
    std::function<void()> act;
};

// Runs argv with the given calls, all of one kind and in order, held back on entry for
// delay_us microseconds each, and runs each moment's act as soon as the run waits there.
// Returns the run's result; reached counts the moments seen. held, when given, is set to
// the process held before each act. On one core unless one_core is false (under_strace):
// then the run has its helper threads too, and the calls are counted for each thread.
// With at_exit, each call is held once it is done, on its way back, instead of before.
run_result run_held_at(const std::vector<std::string>& argv, const std::vector<moment>& moments,
                       int delay_us, int& reached, pid_t* held = nullptr, bool one_core = true,
                       bool at_exit = false) {
    scratch_dir dir;
    const std::string trace = dir / "trace";
    const std::string& kind = moments.front().at.kind;
    // Signals are left out of the trace: its lines are the calls of one kind alone.
    std::vector<std::string> cmd = under_strace(
        {"-e", "trace=" + kind, "-e", "signal=none", "-e",
         "inject=" + kind + (at_exit ? ":delay_exit=" : ":delay_enter=") +
             std::to_string(delay_us) + ":when=" + std::to_string(moments.front().at.ordinal) +
             ".." + std::to_string(moments.back().at.ordinal)},
        argv, one_core);
    // under_strace throws its trace away; this one is watched.
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
        if (cmd[i] == "-o")
            cmd[i + 1] = trace;
    run_result r;
    std::thread t([&] { r = run_program(cmd, ""); });
    // strace writes a call's name and arguments on entry and the rest on return: the held
    // call is the one whose line is begun and not ended.
    reached = 0;
    std::size_t next = 0;
    auto t0 = clock_type::now();
    while (next < moments.size() && clock_type::now() - t0 < std::chrono::seconds(20)) {
        const int ordinal = moments[next].at.ordinal;
        std::string text = file_exists(trace) ? read_file(trace) : "";
        long ended = std::count(text.begin(), text.end(), '\n');
        // Held on exit, the call's line is written whole, marked as delayed, before the
        // wait.
        const long held_after = at_exit ? ordinal : ordinal - 1;
        if (ended > held_after) {
            ++next; // passed it without being seen waiting: a busy machine
            continue;
        }
        const bool waiting = at_exit
                                 ? ended == ordinal && text.ends_with("(DELAYED)\n")
                                 : ended == ordinal - 1 && !text.empty() && text.back() != '\n' &&
                                       text.find('(', text.rfind('\n') + 1) != std::string::npos;
        if (waiting) {
            if (held) {
                const std::size_t line =
                    at_exit ? text.rfind('\n', text.size() - 2) + 1 : text.rfind('\n') + 1;
                *held = pid_t(std::stol(text.substr(line, text.find(' ', line) - line)));
            }
            moments[next++].act();
            ++reached;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t.join();
    return r;
}

run_result run_held_at(const std::vector<std::string>& argv, const call& at, int delay_us,
                       const std::function<void()>& during, bool& reached) {
    int seen = 0;
    run_result r = run_held_at(argv, {{at, during}}, delay_us, seen);
    reached = seen == 1;
    return r;
}

void append(const std::string& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ::close(fd);
}

// Every regular file of the mail directory, hidden ones too, by name.
std::map<std::string, std::string> mail_files(const station& s) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(s.mail("")))
        if (e.is_regular_file())
            files[e.path().filename().string()] = read_file(e.path().string());
    return files;
}

// How the station writes at the moment the sweep is held: all at once, or opening the
// mailbox then and writing only once the sweep is over.
enum class writer { appends_now, opens_now_writes_later };

TEST(SweepRaces, MailWrittenAtAnyMomentOfTheDeletionSurvives) {
    const std::string message = "From station\r\nSubject: late\r\n\r\nhello\r\n";
    auto prepare = [](const station& s) {
        write_file(s.mail("a.txt"), "From a\r\n");
        write_file(s.mail("x.txt"), "");
        set_mtime(s.mail("x.txt"), 1000000000); // empty and left alone for years
    };
    std::vector<call> path;
    {
        station s;
        prepare(s);
        path = calls_on(trace_calls(sweep_of(s)), "x.txt");
    }
    ASSERT_FALSE(path.empty()) << "the sweep never looked at x.txt";
    int reached = 0;
    for (writer w : {writer::appends_now, writer::opens_now_writes_later})
        for (const call& at : path) {
            SCOPED_TRACE(at.line);
            SCOPED_TRACE(w == writer::appends_now ? "appends now" : "opens now, writes later");
            station s;
            prepare(s);
            bool held = false;
            int fd = -1;
            run_result r = run_held_at(
                sweep_of(s), at, 150000,
                [&] {
                    if (w == writer::appends_now)
                        append(s.mail("x.txt"), message);
                    else
                        fd = ::open(s.mail("x.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                },
                held);
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, message.data(), message.size()), ssize_t(message.size()));
                ::close(fd);
            }
            reached += held;
            if (!held)
                continue;
            // The message is in the mailbox, or, when a new mailbox took its name while the
            // old one was aside, in a recovery file that the sweep names.
            std::map<std::string, std::string> files = mail_files(s);
            int copies = 0;
            for (const auto& [name, bytes] : files) {
                EXPECT_NE(name[0], '.') << "left hidden: " << name;
                copies += int(bytes.find(message) != std::string::npos);
            }
            EXPECT_EQ(copies, 1) << r.out;
            if (files.count("x.txt.recovered")) {
                EXPECT_NE(r.out.find("Mail kept in '" + s.mail("x.txt.recovered") + "'"),
                          std::string::npos)
                    << r.out;
                EXPECT_EQ(r.status, 2);
            } else {
                EXPECT_EQ(files["x.txt"], message);
                EXPECT_EQ(r.status, 0) << r.out;
            }
        }
    // Each moment is reached unless the machine is very busy; most must be.
    EXPECT_GE(reached, int(path.size())) << "too few moments reached: " << reached;
    std::cout << "held at " << reached << " of " << 2 * path.size() << " moments\n";
}

// Starts a station's delivery of bytes to path in a thread of its own, and returns once the
// delivery's open waits for the sweep to give up the lease it holds on the file (the
// kernel shows the lease as breaking), or after a while.
std::thread deliver_waiting_for_the_lease(const std::string& path, const std::string& bytes) {
    std::thread delivery([=] { append(path, bytes); });
    for (int i = 0; i < 150; ++i) {
        if (read_file("/proc/locks").find("BREAKING") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return delivery;
}

// A station whose x.txt is empty and has been left alone for years: the sweep deletes it.
void make_old_empty_x(const station& s) {
    write_file(s.mail("x.txt"), "");
    set_mtime(s.mail("x.txt"), 1000000000);
}

// The renames of x.txt in a sweep of make_old_empty_x's station, traced: the one that
// moves it aside, where all goes well.
std::vector<call> renames_setting_x_aside() {
    station s;
    make_old_empty_x(s);
    std::vector<call> renames;
    for (const call& c : calls_about(trace_calls(sweep_of(s)), "x.txt"))
        if (c.kind == "renameat2")
            renames.push_back(c);
    return renames;
}

TEST(SweepRaces, MailThatCannotGoBackIsKeptBesideTheNewMailbox) {
    // Mail comes for the mailbox just as the sweep moves it aside, and the station makes a
    // new mailbox of that name just before the sweep puts the old one back. The delivery
    // opened the old one as it was moved, and writes once the sweep has let it go.
    const auto prepare = make_old_empty_x;
    const std::vector<call> renames = renames_setting_x_aside();
    ASSERT_EQ(renames.size(), 1u) << "the sweep moved x.txt aside other than by one rename";
    call back = renames[0];
    ++back.ordinal; // the rename that puts it back
    for (int attempt = 0; attempt < 3; ++attempt) {
        station s;
        prepare(s);
        int reached = 0;
        std::thread early;
        run_result r = run_held_at(
            sweep_of(s),
            {{renames[0],
              [&] { early = deliver_waiting_for_the_lease(s.mail("x.txt"), "From early\r\n"); }},
             {back, [&] { append(s.mail("x.txt"), "From new\r\n"); }}},
            200000, reached);
        if (early.joinable())
            early.join();
        if (reached < 2)
            continue;
        EXPECT_EQ(r.out, "Mail kept in '" + s.mail("x.txt.recovered") +
                             "': a new mailbox took its name\n" + "Building Control Files for: '" +
                             s.mail("x.txt") + "'\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(mail_files(s),
                  (std::map<std::string, std::string>{{"x.txt", "From new\r\n"},
                                                      {"x.txt.recovered", "From early\r\n"}}));
        return;
    }
    GTEST_SKIP() << "the moments were never reached: the machine is too busy";
}

TEST(SweepRaces, MailboxMadeInAnotherCaseDuringTheSweepKeepsItsIndex) {
    // x.ctl belongs to no mailbox when the sweep lists the mail directory; X.TXT arrives
    // before the sweep turns to the orphans.
    auto prepare = [](const station& s) {
        write_file(s.mail("a.txt"), "From a\r\n");
        set_mtime(s.mail("a.txt"), 1000000000);
        write_file(s.ctl("a.ctl"), "index of a");
        set_mtime(s.ctl("a.ctl"), 1000000000);
        write_file(s.ctl("x.ctl"), "index of X");
        index_after_mail(s);
    };
    call listing;
    {
        station s;
        prepare(s);
        call opened;
        for (const call& c : trace_calls(sweep_of(s))) {
            if (c.kind == "openat" &&
                c.line.find("/spool/mail/control>, \".\"") != std::string::npos)
                opened = c;
            if (c.kind == "getdents64" && c.line.find("/spool/mail/control>") != std::string::npos)
                listing = opened; // the last: the cleanup's listing
        }
    }
    ASSERT_FALSE(listing.kind.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        station s;
        prepare(s);
        bool held = false;
        run_result r = run_held_at(
            sweep_of(s), listing, 200000, [&] { write_file(s.mail("X.TXT"), "From a\r\n"); }, held);
        if (!held)
            continue;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(s.ctl("x.ctl")), "index of X");
        return;
    }
    GTEST_SKIP() << "the moment was never reached: the machine is too busy";
}

TEST(SweepRaces, MailboxTheStationRemovesBeforeItsBuildIsPassedOver) {
    // The sweep listed x.txt and found it out of date; the station removes it just before
    // the build opens it.
    auto prepare = [](const station& s) {
        write_file(s.mail("a.txt"), "From a\r\n");
        write_file(s.mail("x.txt"), "From x\r\n");
        set_mtime(s.mail("x.txt"), 1100000000);
        write_file(s.ctl("x.ctl"), "old index of x");
        set_mtime(s.ctl("x.ctl"), 1000000000);
    };
    call open_of_x;
    {
        station s;
        prepare(s);
        for (const call& c : trace_calls(sweep_of(s)))
            if (c.kind == "openat" && c.line.find("/spool/mail>, \"x.txt\"") != std::string::npos)
                open_of_x = c; // the last: the build's
    }
    ASSERT_FALSE(open_of_x.kind.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        station s;
        prepare(s);
        bool held = false;
        run_result r = run_held_at(
            sweep_of(s), open_of_x, 200000, [&] { fs::remove(s.mail("x.txt")); }, held);
        if (!held)
            continue;
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, s.building("a.txt"));
        EXPECT_EQ(r.err, "");
        // Its control file goes as an orphan's, now or by the next sweep.
        EXPECT_EQ(run_program(sweep_of(s), "").status, 0);
        EXPECT_FALSE(file_exists(s.ctl("x.ctl")));
        return;
    }
    GTEST_SKIP() << "the moment was never reached: the machine is too busy";
}

// A sweep told to end while it has a mailbox aside (a service manager's timeout, a
// shutdown, an operator's Ctrl-C) puts it back first, then ends as the signal asks.
// The signal comes just before the rename that sets the mailbox aside, and just after it.
// On every core, so that the sweep has its helper threads: the kernel gives a signal sent
// to the process to any thread that does not hold it back, and a helper that did not
// would end the sweep with the mailbox aside. The rename is the sweep's own thread's, and
// no helper renames anything here, so the one traced on one core is the same call. A
// machine of one core has no helpers to try.
TEST(SweepRaces, SweepEndedWhileAMailboxIsAsidePutsItBackFirst) {
    const auto prepare = make_old_empty_x;
    const std::vector<call> renames = renames_setting_x_aside();
    ASSERT_EQ(renames.size(), 1u) << "the sweep moved x.txt aside other than by one rename";
    for (bool after : {false, true})
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            SCOPED_TRACE(::strsignal(sig));
            SCOPED_TRACE(after ? "after the rename" : "before the rename");
            bool reached_once = false;
            for (int attempt = 0; attempt < 3 && !reached_once; ++attempt) {
                station s;
                prepare(s);
                pid_t pid = -1;
                int reached = 0;
                run_result r =
                    run_held_at(sweep_of(s), {{renames[0], [&] { ::kill(pid, sig); }}}, 200000,
                                reached, &pid, /*one_core=*/false, /*at_exit=*/after);
                if (reached < 1)
                    continue;
                reached_once = true;
                EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
                EXPECT_EQ(mail_files(s), (std::map<std::string, std::string>{{"x.txt", ""}}));
            }
            if (!reached_once)
                GTEST_SKIP() << "the moment was never reached: the machine is too busy";
        }
}

// A sweep killed (kill -9) as it puts back a mailbox it set aside, a delivery's open having
// waited for its lease: the delivery then has the hidden file open, empty, and the station
// makes a new mailbox of the name. The hidden file holds no mail, so the next sweep fails
// nothing; but the delivery may write yet, so it is kept while the delivery has it open.
// Mail written to it then is kept beside the new mailbox; if none comes, it goes as an
// empty mailbox goes.
TEST(SweepRaces, EmptyMailboxAKilledSweepLeftAsideWaitsForItsWriter) {
    const auto prepare = make_old_empty_x;
    const std::vector<call> renames = renames_setting_x_aside();
    ASSERT_EQ(renames.size(), 1u) << "the sweep moved x.txt aside other than by one rename";
    call back = renames[0];
    ++back.ordinal; // the rename that would put it back
    for (bool writes : {true, false}) {
        SCOPED_TRACE(writes ? "the delivery writes later" : "the delivery closes it unwritten");
        bool reached_once = false;
        for (int attempt = 0; attempt < 3 && !reached_once; ++attempt) {
            station s;
            prepare(s);
            pid_t pid = -1;
            int reached = 0, delivery_fd = -1;
            std::thread delivery;
            run_held_at(
                sweep_of(s),
                {{renames[0],
                  [&] {
                      delivery = std::thread([&] {
                          delivery_fd = ::open(s.mail("x.txt").c_str(), O_WRONLY | O_APPEND);
                      });
                      for (int i = 0; i < 150; ++i) {
                          if (read_file("/proc/locks").find("BREAKING") != std::string::npos)
                              break;
                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      }
                  }},
                 {back, [&] { ::kill(pid, SIGKILL); }}},
                200000, reached, &pid);
            if (delivery.joinable())
                delivery.join();
            if (reached < 2 || delivery_fd < 0) {
                if (delivery_fd >= 0)
                    ::close(delivery_fd);
                continue;
            }
            reached_once = true;
            std::string hidden;
            for (const auto& [name, bytes] : mail_files(s))
                if (name.starts_with(".mailndx.x.txt."))
                    hidden = s.mail(name);
            ASSERT_FALSE(hidden.empty()) << "the killed sweep left nothing aside";
            write_file(s.mail("x.txt"), "From new\r\n");
            set_mtime(s.mail("x.txt"), 1000000000); // so its first build settles it
            run_result r = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out, "kept empty mailbox '" + hidden + "' aside (held by a writer)\n" +
                                 s.building("x.txt"));
            EXPECT_TRUE(file_exists(hidden));
            if (writes) {
                EXPECT_EQ(::write(delivery_fd, "From early\r\n", 12), 12);
            }
            ::close(delivery_fd);
            r = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "");
            if (writes) {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "Mail kept in '" + s.mail("x.txt.recovered") +
                                     "': a new mailbox took its name\n");
                EXPECT_EQ(mail_files(s),
                          (std::map<std::string, std::string>{
                              {"x.txt", "From new\r\n"}, {"x.txt.recovered", "From early\r\n"}}));
            } else {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.out, "deleted empty mailbox '" + hidden + "'\n");
                EXPECT_EQ(mail_files(s),
                          (std::map<std::string, std::string>{{"x.txt", "From new\r\n"}}));
            }
        }
        if (!reached_once)
            GTEST_SKIP() << "the moments were never reached: the machine is too busy";
    }
}

// The fsync calls of a run and the renames, in order: "F dir" and "R".
std::vector<std::string> syncs_and_renames(const std::vector<std::string>& argv,
                                           const std::string& cwd) {
    scratch_dir dir;
    std::vector<std::string> cmd = {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0",
                                    "strace",       "-f",
                                    "-qq",          "-y",
                                    "-e",           "trace=fsync,rename,renameat,renameat2",
                                    "-o",           dir / "trace"};
    // On one core the calls are one thread's, each on a line of its own.
    const std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    run_program(cmd, cwd);
    std::vector<std::string> seen;
    std::istringstream trace(read_file(dir / "trace"));
    for (std::string line; std::getline(trace, line);) {
        if (line.find(" fsync(") != std::string::npos) {
            std::size_t open = line.find('<'), close = line.find('>');
            seen.push_back("F " + line.substr(open + 1, close - open - 1));
        } else if (line.find(" rename") != std::string::npos &&
                   line.find(".mailndx.areas") == std::string::npos) {
            // The sweep's record of the area list is not synced: only the indexes' renames
            // count.
            seen.push_back("R");
        }
    }
    return seen;
}

TEST(SweepRaces, ControlDirectoriesAreSyncedOnceAfterTheRenames) {
    station s;
    for (const char* n : {"a.txt", "b.txt", "c.txt"})
        write_file(s.mail(n), "From a\r\n");
    write_file(s.ctl("orphan.ctl"), "old");
    // On a real disk the directory's path is the one strace shows.
    const std::string control = fs::canonical(s.ctl("")).string();
    EXPECT_EQ(syncs_and_renames(sweep_of(s), ""),
              (std::vector<std::string>{"R", "R", "R", "F " + control}));

    // Named builds in two directories: each synced once, after all the builds.
    fs::create_directories(s.root + "/side/control");
    write_file(s.root + "/side/x.txt", "From a\r\n");
    const std::string side = fs::canonical(s.root + "/side/control").string();
    EXPECT_EQ(syncs_and_renames({MAILNDX_PATH, "a", "side/x.txt", "b"}, s.root),
              (std::vector<std::string>{"R", "R", "R", "F " + control, "F " + side}));
    // Nothing built, nothing synced.
    EXPECT_EQ(syncs_and_renames({MAILNDX_PATH, "-d" + s.root, "missing"}, ""),
              std::vector<std::string>{});

    // A sync that fails is reported; the new index is in place all the same.
    write_file(s.mail("a.txt"), "From a\r\nFrom b\r\n");
    run_result r = run_program(
        under_strace({"-e", "inject=fsync:error=EIO"}, {MAILNDX_PATH, "-d" + s.root, "a"}), "");
    EXPECT_EQ(r.out, "Building Control Files for: '" + s.mail("a.txt") +
                         "'\n"
                         "Can't sync directory '" +
                         s.root + "/spool/mail/control'\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(fs::file_size(s.ctl("a.ctl")), 28u);
}

} // namespace

// Many control files whose mailboxes are gone, beside many mailboxes: the mail directory
// is listed afresh before the first orphan goes, and that listing serves the rest while
// the directory stays as it was.
TEST(SweepRaces, ManyOrphansBesideManyMailboxesListTheMailDirectoryOnceMore) {
    station s;
    for (int i = 0; i < 300; ++i) {
        write_file(s.mail("m" + std::to_string(i) + ".txt"), "From a\r\n");
        write_file(s.ctl("m" + std::to_string(i) + ".ctl"), "an index newer than its mailbox");
        write_file(s.ctl("gone" + std::to_string(i) + ".ctl"), "index of a mailbox gone");
        set_mtime(s.mail("m" + std::to_string(i) + ".txt"), 1000000000);
    }
    set_mtime(s.root + "/spool/mail", 1000000000);
    int listings = 0;
    for (const call& c : trace_calls(sweep_of(s)))
        if (c.kind == "getdents64" && c.line.find("/spool/mail>") != std::string::npos &&
            c.line.ends_with(" = 0"))
            ++listings; // the end of one listing
    // The sweep's listing, and one fresh listing.
    EXPECT_EQ(listings, 2);
    for (int i = 0; i < 300; ++i)
        EXPECT_FALSE(fs::exists(s.ctl("gone" + std::to_string(i) + ".ctl")));
}

// An up-to-date mailbox is looked at by its stamps alone: the sweep opens no mailbox, also
// when the mailboxes are the station's and the sweep runs as root, who cannot tell from
// the stamps alone that it may read them.
TEST(SweepRaces, UpToDateSweepOpensNoMailbox) {
    station s;
    for (int i = 0; i < 5; ++i) {
        const std::string n = "m" + std::to_string(i);
        write_file(s.mail(n + ".txt"), "From a\r\n");
        set_mtime(s.mail(n + ".txt"), 1000000000);
        write_file(s.ctl(n + ".ctl"), "an index newer than its mailbox");
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(s.mail(n + ".txt").c_str(), dosfs::testing::nobody_id, -1), 0);
        }
    }
    int opened = 0;
    for (const call& c : trace_calls(sweep_of(s)))
        if ((c.kind == "openat" || c.kind == "open") && c.line.find(".txt\"") != std::string::npos)
            ++opened;
    EXPECT_EQ(opened, 0);
}

namespace {

// The read status of the first record of a control file: 2 read, 0 not.
int first_status(const std::string& control) {
    const std::string bytes = read_file(control);
    return bytes.size() < 14 ? -1 : static_cast<unsigned char>(bytes[12]);
}

const std::string read_message = "From a\r\nStatus: R\r\n\r\nread\r\n";

// The rename that puts the control file name in place, in a traced run of argv.
call install_of(const std::vector<std::string>& argv, const std::string& name) {
    call found;
    for (const call& c : trace_calls(argv))
        if (c.kind.starts_with("rename") && c.line.find('"' + name + '"') != std::string::npos &&
            found.kind.empty())
            found = c;
    return found;
}

} // namespace

TEST(SweepRaces, NamedBuildPutInPlaceAfterTheListChangedIsOutOfDate) {
    // The named build reads a list that names no area; the station names gen an area
    // before the build's index goes in place. The index holds the old reading, and is
    // stamped older than its mailbox, so that the next sweep builds it again.
    auto prepare = [](const station& s) {
        write_file(s.mail("gen.txt"), read_message);
        set_mtime(s.mail("gen.txt"), 1000000000);
        write_file(s.root + "/spool/areas.sys", "news\r\n");
    };
    call install;
    {
        station s;
        prepare(s);
        install = install_of({MAILNDX_PATH, "-d" + s.root, "gen"}, "gen.ctl");
    }
    ASSERT_FALSE(install.kind.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        station s;
        prepare(s);
        bool held = false;
        run_result r = run_held_at(
            {MAILNDX_PATH, "-d" + s.root, "gen"}, install, 200000,
            [&] { write_file(s.root + "/spool/areas.sys", "news\r\ngen\r\n"); }, held);
        if (!held)
            continue;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(first_status(s.ctl("gen.ctl")), 2);
        struct stat mail, control;
        ASSERT_EQ(::stat(s.mail("gen.txt").c_str(), &mail), 0);
        ASSERT_EQ(::stat(s.ctl("gen.ctl").c_str(), &control), 0);
        EXPECT_TRUE(control.st_mtim.tv_sec < mail.st_mtim.tv_sec ||
                    (control.st_mtim.tv_sec == mail.st_mtim.tv_sec &&
                     control.st_mtim.tv_nsec < mail.st_mtim.tv_nsec))
            << "the index is not stamped older than its mailbox";
        r = run_program(sweep_of(s), "");
        EXPECT_EQ(r.out, s.building("gen.txt"));
        EXPECT_EQ(first_status(s.ctl("gen.ctl")), 0);
        return;
    }
    GTEST_SKIP() << "the moment was never reached: the machine is too busy";
}

TEST(SweepRaces, ListEditedDuringASweepIsMendedByTheSweepAfter) {
    // The sweep reads the list at its first build and builds the rest with what it read;
    // the station names every mailbox an area while the first build waits to go in place.
    auto prepare = [](const station& s) {
        for (const char* n : {"a.txt", "b.txt", "c.txt"}) {
            write_file(s.mail(n), read_message);
            set_mtime(s.mail(n), 1000000000);
        }
    };
    call install;
    {
        station s;
        prepare(s);
        install = install_of(sweep_of(s), "a.ctl");
    }
    ASSERT_FALSE(install.kind.empty());
    for (int attempt = 0; attempt < 3; ++attempt) {
        station s;
        prepare(s);
        bool held = false;
        run_result r = run_held_at(
            sweep_of(s), install, 200000,
            [&] { write_file(s.root + "/spool/areas.sys", "a\r\nb\r\nc\r\n"); }, held);
        if (!held)
            continue;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        r = run_program(sweep_of(s), "");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        for (const char* n : {"a.ctl", "b.ctl", "c.ctl"})
            EXPECT_EQ(first_status(s.ctl(n)), 0) << n;
        // Mended for good.
        EXPECT_EQ(run_program(sweep_of(s), "").out, "");
        return;
    }
    GTEST_SKIP() << "the moment was never reached: the machine is too busy";
}
