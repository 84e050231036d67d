// SPDX-License-Identifier: BSD-2-Clause
// The programs short of memory. Each runs under RLIMIT_DATA limits from the least with
// which the system can start it up to more than a clean run needs, so that in some run
// each allocation along the way (the heap, a read buffer, a thread's stack) is the one
// that fails. Whatever fails, the program ends with its message and failure status, or
// comes out as a clean run does: never by a signal, never by an exception that escaped.
// A mailndx run leaves nothing that the next sweep does not put right. The sanitizers'
// runtimes map memory of their own that such a limit refuses, so these tests belong to
// the plain build.
#include "mailndx_testing.h"
#include "reference.h"
#include "test_util.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <unistd.h>

using dosfs::testing::read_file;
using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

// Limits a little apart where the loader and the program's first allocations meet them
// (step KiB apart up to 1 MiB).
std::vector<long long> fine_limits(long long step = 16) {
    std::vector<long long> l;
    for (long long kib = step; kib < 1024; kib += step)
        l.push_back(kib << 10);
    for (long long kib = 1024; kib <= 2048; kib += 128)
        l.push_back(kib << 10);
    return l;
}

// Limits half a thread's stack apart, up to more than eight threads need.
std::vector<long long> coarse_limits() {
    std::vector<long long> l;
    for (long long mib = 4; mib <= 80; mib += 4)
        l.push_back(mib << 20);
    return l;
}

std::vector<long long> operator+(std::vector<long long> a, const std::vector<long long>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A program on the files make puts in a scratch directory, and what may come of a run
// under a limit that does not stop it early: judge adds its complaints to failures.
struct program_case {
    std::string name;   // the program's name, as its messages begin
    int failure_status; // its status when it runs out of memory
    std::function<void(const std::string& root)> make;
    std::function<std::vector<std::string>(const std::string& root)> argv;
    std::function<void(const run_result& r, const std::string& root,
                       std::vector<std::string>& failures)>
        judge;
    std::vector<long long> limits = fine_limits();
};

// The runs of one case, from the least limit up. Below the first run that prints
// anything the system could not start the program at all. Then the loader may fail, and
// where the runtime itself could not be set up it cannot raise an exception either; once
// the program has run (out of memory, or through) neither may happen again.
void run_under_limits(const program_case& c, bool may_never_run_out = false) {
    bool printed = false, ran = false;
    int out_of_memory = 0, runs = 0;
    const std::string oom = c.name + ": out of memory\n";
    for (long long limit : c.limits) {
        scratch_dir dir;
        c.make(dir.path);
        run_options opts;
        opts.data_limit = limit;
        opts.time_limit = 60;
        run_result r = run_program(c.argv(dir.path), dir.path, opts);
        ++runs;
        std::vector<std::string> failures;
        if (!printed && r.status >= 128 && r.out.empty() && r.err.empty())
            continue;
        printed = true;
        if (r.status == 127 && (has(r.err, "error while loading shared libraries") ||
                                has(r.err, "cannot allocate TLS"))) {
            if (ran)
                failures.push_back("the loader failed above a limit the program ran with");
        } else if (r.status == 134 && has(r.err, "terminate called without an active exception")) {
            if (ran)
                failures.push_back(
                    "no room to raise an exception above a limit the program ran with");
        } else if (r.err.ends_with(oom)) {
            ran = true;
            ++out_of_memory;
            if (r.status != c.failure_status)
                failures.push_back("out of memory with status " + std::to_string(r.status));
            c.judge(r, dir.path, failures);
        } else {
            ran = true;
            if (r.status >= 128)
                failures.push_back("ended by a signal");
            else
                c.judge(r, dir.path, failures);
        }
        for (const auto& f : failures)
            ADD_FAILURE() << c.name << " with " << limit << " bytes of data: " << f << "\nstatus "
                          << r.status << "\nout: " << r.out << "\nerr: " << r.err;
    }
    std::cout << c.name << ": " << runs << " runs, " << out_of_memory << " out of memory\n";
    if (!may_never_run_out) {
        EXPECT_GT(out_of_memory, 0) << c.name << ": no run reached an allocation of its own";
    }
    EXPECT_TRUE(ran) << c.name << ": no limit was enough";
}

// --- mailndx ---

const std::string mailndx_path = MAILNDX_PATH;

std::string mail_dir(const std::string& root) {
    return root + "/spool/mail/";
}

// A station with something of every kind for the sweep: a stale index, a missing one, an
// up-to-date one, an area, an empty mailbox, an orphan and a killed run's temporary file.
void make_spool(const std::string& root) {
    const std::string mail = mail_dir(root), ctl = mail + "control/";
    fs::create_directories(ctl);
    write_file(root + "/spool/areas.sys", "b\tan area\r\n");
    write_file(mail + "a.txt", "From x\r\nReceived: y\r\nAA12\r\n\r\nhello\r\nFrom z\r\n");
    write_file(ctl + "a.ctl", std::string(14, '\x07'));
    write_file(mail + "b.txt", "From x\r\nStatus: R\r\n\r\nread\r\n");
    write_file(mail + "gen.txt", "From x\r\n");
    write_file(ctl + "gen.ctl", reference::records("From x\r\n", false));
    write_file(mail + "e.txt", "");
    write_file(ctl + "orphan.ctl", "index of no mailbox");
    write_file(ctl + ".mailndx.1.dead.tmp", "left by a killed run");
    set_mtime(ctl + "a.ctl", 1000000000);
    set_mtime(mail + "a.txt", 1100000000);
    set_mtime(mail + "gen.txt", 1000000000);
    set_mtime(ctl + "gen.ctl", 1000000000);
    set_mtime(mail + "e.txt", 1000000000);
    mailndx::testing::index_after_mail(root);
}

// A mailbox over the size from which a named build scans it on several threads.
const std::string& large_mailbox() {
    static const std::string m = [] {
        std::string s;
        for (int i = 0; s.size() <= (9u << 20); ++i)
            s += "From a\r\nReceived: x\r\nid AA" + std::to_string(i) + "\r\n\r\nbody\r\n";
        return s;
    }();
    return m;
}

void make_large(const std::string& root) {
    const std::string mail = mail_dir(root);
    fs::create_directories(mail + "control");
    write_file(mail + "large.txt", large_mailbox());
    write_file(mail + "control/large.ctl", "old index of large");
    set_mtime(mail + "control/large.ctl", 1000000000);
    set_mtime(mail + "large.txt", 1100000000);
}

std::string relative(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

// What a clean run of argv prints (its root written ROOT) and leaves, and what a sweep
// after it leaves.
struct clean_outcome {
    std::string out;
    tree after, after_sweep;
};

clean_outcome clean_run(const std::function<void(const std::string&)>& make,
                        const std::function<std::vector<std::string>(const std::string&)>& argv) {
    scratch_dir dir;
    make(dir.path);
    clean_outcome c;
    c.out = relative(run_program(argv(dir.path), dir.path).out, dir.path);
    c.after = snapshot(dir.path);
    run_program({mailndx_path, "-d" + dir.path}, "");
    c.after_sweep = snapshot(dir.path);
    return c;
}

// A run that went through is a clean run's; one that did not said what failed and kept
// every mailbox. Either way the next sweep leaves what it leaves after a clean run: no
// temporary file, every index up to date.
program_case mailndx_case(const std::function<void(const std::string&)>& make,
                          const std::vector<std::string>& names,
                          const std::vector<long long>& limits) {
    auto argv = [names](const std::string& root) {
        std::vector<std::string> a = {mailndx_path, "-d" + root};
        a.insert(a.end(), names.begin(), names.end());
        return a;
    };
    const clean_outcome clean = clean_run(make, argv);
    tree before;
    {
        scratch_dir fresh;
        make(fresh.path);
        before = snapshot(fresh.path);
    }
    program_case c{"mailndx", 2, make, argv, nullptr, limits};
    c.judge = [=](const run_result& r, const std::string& root,
                  std::vector<std::string>& failures) {
        const tree after = snapshot(root);
        if (r.status == 0) {
            if (relative(r.out, root) != clean.out)
                failures.push_back("exit status 0 with other messages than a clean run's");
            if (after != clean.after)
                failures.push_back("exit status 0, and not what a clean run leaves");
        } else {
            if (r.status != 2 ||
                !(has(r.out, "Can't ") || has(r.err, "mailndx: ") || has(r.err, "Can't ")))
                failures.push_back("a failure without a message");
            for (const auto& [path, bytes] : before)
                if (path.ends_with(".txt") && path != "spool/mail/e.txt" &&
                    !(after.count(path) && after.at(path) == bytes))
                    failures.push_back(path + " was changed");
        }
        run_program({mailndx_path, "-d" + root}, "");
        if (snapshot(root) != clean.after_sweep)
            failures.push_back("the next sweep did not leave what it leaves after a clean run");
    };
    return c;
}

TEST(MemoryLimits, MailndxSweep) {
    run_under_limits(mailndx_case(make_spool, {}, fine_limits() + coarse_limits()));
}

TEST(MemoryLimits, MailndxNamedBuilds) {
    run_under_limits(mailndx_case(make_spool, {"a", "b", "gen.txt"}, fine_limits()));
}

TEST(MemoryLimits, MailndxThreadedNamedBuild) {
    // The threads' stacks are in the coarse limits; on one core there are none, and the
    // scan's own allocations are in the fine ones.
    run_under_limits(mailndx_case(make_large, {"large"}, fine_limits(64) + coarse_limits()));
}

// --- objprune, relnote, ctldump ---

TEST(MemoryLimits, Objprune) {
    const std::string clean_out = "a.c: deleted a.obj ...\nc.c: deleted c.obj ...\n";
    run_under_limits(
        {"objprune", 3,
         [](const std::string& root) {
             write_file(root + "/a.c", "#include \"config.h\"\r\n");
             write_file(root + "/b.c", "int b;\r\n");
             write_file(root + "/c.c", "config.h\r\n");
             write_file(root + "/a.obj", "object a");
             write_file(root + "/b.obj", "object b");
         },
         [](const std::string&) {
             return std::vector<std::string>{OBJPRUNE_PATH, "config.h", "a.c", "b.c", "c.c"};
         },
         [&](const run_result& r, const std::string& root, std::vector<std::string>& failures) {
             const tree after = snapshot(root);
             if (!after.count("a.c") || !after.count("b.c") || !after.count("c.c") ||
                 !after.count("b.obj"))
                 failures.push_back("a source or an object not to delete went");
             if (r.status == 0 && (r.out != clean_out || !r.err.empty() || after.count("a.obj")))
                 failures.push_back("exit status 0, and not as a clean run");
             if (r.status != 0 && !has(r.err, "objprune: ") && !has(r.out, "objprune: "))
                 failures.push_back("a failure without a message");
         }});
}

// relnote's own allocations are too small to meet a limit that leaves room for the
// runtime; a root too long to open makes large ones, of its paths.
TEST(MemoryLimits, Relnote) {
    const std::string page = read_file(std::string(RELNOTE_TESTDATA) + "/version.hlp");
    const std::string old_page = "the page of an older release\r\n";
    const std::string long_root = "/" + std::string(120000, 'r');
    for (bool long_one : {false, true}) {
        SCOPED_TRACE(long_one ? "a root too long to open" : "a root");
        run_under_limits(
            {"relnote", ENOMEM,
             [&](const std::string& root) {
                 write_file(root + "/spool/help/version.hlp", old_page);
             },
             [&](const std::string& root) {
                 return std::vector<std::string>{RELNOTE_PATH, long_one ? long_root : root};
             },
             [&](const run_result& r, const std::string& root, std::vector<std::string>& failures) {
                 const std::string now = read_file(root + "/spool/help/version.hlp");
                 if (now != page && now != old_page)
                     failures.push_back("neither the old page nor the new one");
                 if (snapshot(root).size() != 3)
                     failures.push_back("a temporary page was left");
                 if (r.status == 0 && now != page)
                     failures.push_back("exit status 0 without the whole page");
                 if (r.status != 0 && !has(r.err, "relnote: "))
                     failures.push_back("a failure without a message");
                 if (long_one && r.status == 0)
                     failures.push_back("exit status 0 for a root too long to open");
             }},
            !long_one);
    }
}

TEST(MemoryLimits, Ctldump) {
    const std::string mail = "From a\r\nhello\r\nFrom b\r\n";
    run_under_limits(
        {"ctldump", 3,
         [&](const std::string& root) {
             write_file(root + "/x.txt", mail);
             write_file(root + "/x.ctl", reference::records(mail, false));
         },
         [](const std::string&) {
             return std::vector<std::string>{CTLDUMP_PATH, "x.ctl", "x.txt"};
         },
         [&](const run_result& r, const std::string&, std::vector<std::string>& failures) {
             if (r.status == 0 && (!has(r.out, "index fits 'x.txt'") || !r.err.empty()))
                 failures.push_back("exit status 0, and not as a clean run");
             if (r.status != 0 && !has(r.err, "ctldump: "))
                 failures.push_back("a failure without a message");
         }});
}

// --- inputs too large for the memory there is ---

// An area list of more names than 64 MiB holds (each name costs its letters, a line end and
// its place in the table; a name given twice is held once): the run reads it before its
// first build, and cannot. The run says so and stops; the old indexes stay and no
// temporary file is left, and a sweep with the memory it needs builds them.
TEST(MemoryLimits, AreaListLargerThanMemoryStopsTheRun) {
    std::string areas;
    for (int i = 0; i < 3000000; ++i)
        areas += "a" + std::to_string(i) + "\r\n";
    for (bool sweep : {true, false}) {
        SCOPED_TRACE(sweep ? "sweep" : "named builds");
        scratch_dir dir;
        const std::string mail = mail_dir(dir.path);
        write_file(dir.path + "/spool/areas.sys", areas);
        std::vector<std::string> argv = {mailndx_path, "-d" + dir.path};
        for (int i = 0; i < 40; ++i) {
            const std::string name = "m" + std::to_string(i);
            write_file(mail + name + ".txt", "From a\r\n");
            write_file(mail + "control/" + name + ".ctl", "old index of " + name);
            set_mtime(mail + "control/" + name + ".ctl", 1000000000);
            set_mtime(mail + name + ".txt", 1100000000);
            if (!sweep)
                argv.push_back(name);
        }
        // The sweep's lock file, which sweeps keep: a station swept before has it.
        write_file(mail + "control/.mailndx.lock", "");
        ::chmod((mail + "control/.mailndx.lock").c_str(), 0600);
        const tree before = snapshot(dir.path);
        run_options opts;
        opts.data_limit = 64ll << 20;
        run_result r = run_program(argv, "", opts);
        EXPECT_EQ(r.err, "mailndx: out of memory\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(snapshot(dir.path) == before) << "the run changed the station";

        r = run_program({mailndx_path, "-d" + dir.path}, "");
        EXPECT_EQ(r.status, 0);
        for (int i = 0; i < 40; ++i) {
            const std::string name = "m" + std::to_string(i);
            EXPECT_EQ(read_file(mail + "control/" + name + ".ctl"),
                      reference::records("From a\r\n", false))
                << name;
        }
    }
}

// A control file larger than the memory there is, read whole to be shown: ctldump says
// so, with its failure status, and prints nothing of a table it cannot make.
TEST(MemoryLimits, ControlFileLargerThanMemoryIsReported) {
    scratch_dir dir;
    const std::string ctl = dir / "x.ctl";
    write_file(ctl, "");
    fs::resize_file(ctl, 14ull * 10000000); // sparse: no disk space taken
    run_options opts;
    opts.data_limit = 64ll << 20;
    run_result r = run_program({CTLDUMP_PATH, ctl}, "", opts);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ctldump: out of memory\n");
    EXPECT_EQ(r.status, 3);
}

} // namespace
