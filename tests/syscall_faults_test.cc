// SPDX-License-Identifier: BSD-2-Clause
// Every failing system call: each program runs on a small station under strace, which
// makes the Nth call of one kind (write, fdatasync, close, rename, open, read, unlink)
// fail with EIO, for every N up to the number of such calls a clean run makes. Whatever
// fails, the run either comes out as a clean run would, passes over what its rules let it
// pass over in silence, or says what failed and exits non-zero; mailboxes and sources are
// never touched, a control file is the old one or a complete new one, and the next clean
// sweep leaves no temporary file behind. relnote is also killed at each call in turn: its
// page is the old one or the new one, and its next run cleans up after it.
#include "mailndx_testing.h"
#include "reference.h"
#include "test_util.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::snapshot;
using dosfs::testing::under_strace;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace {

using tree = std::map<std::string, std::string>;

// The call kinds of the programs' file work, as this platform names them.
const std::vector<std::string> kinds = {"write",    "fdatasync", "close",   "rename",
                                        "renameat", "renameat2", "open",    "openat",
                                        "read",     "unlink",    "unlinkat"};

// How many calls of each kind a run of argv in cwd makes.
std::map<std::string, int> count_calls(const std::vector<std::string>& argv,
                                       const std::string& cwd) {
    scratch_dir dir;
    std::string list;
    for (const auto& k : kinds)
        list += (list.empty() ? "" : ",") + k;
    std::vector<std::string> cmd = {"strace",      "-f", "-qq",          "-o",
                                    dir / "trace", "-e", "trace=" + list};
    const std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    cmd.insert(cmd.begin(), {"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0"});
    run_program(cmd, cwd);
    std::map<std::string, int> counts;
    std::istringstream trace(read_file(dir / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::size_t name = line.find(' ');
        std::size_t paren = line.find('(');
        if (name == std::string::npos || paren == std::string::npos || paren < name)
            continue;
        std::string kind = line.substr(name + 1, paren - name - 1);
        while (!kind.empty() && kind[0] == ' ')
            kind.erase(0, 1);
        ++counts[kind];
    }
    return counts;
}

// text with every occurrence of root written ROOT, so runs in different places compare.
std::string relative(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

bool has_any(const std::string& text, const std::vector<std::string>& marks) {
    for (const auto& m : marks)
        if (text.find(m) != std::string::npos)
            return true;
    return false;
}

// The loader's own failure, when the call it needed was the one that failed.
const std::string loader_failure = "error while loading shared libraries";

// A program on a station, and what may come of one failed call.
struct scenario {
    std::string name;
    std::function<void(const std::string& root)> make;
    std::function<std::vector<std::string>(const std::string& root)> argv;
    // Judges one run with a failed call of kind, against a clean run of the same
    // station. Adds its complaints to failures.
    std::function<void(const std::string& kind, const run_result& r, const std::string& root,
                       std::vector<std::string>& failures)>
        judge;
    // What strace makes of the chosen call: a failure, or a kill of the program there.
    std::string fault = "error=EIO";
};

void run_scenario(const scenario& sc) {
    std::map<std::string, int> counts;
    {
        scratch_dir dir;
        sc.make(dir.path);
        counts = count_calls(sc.argv(dir.path), dir.path);
    }
    int runs = 0;
    std::ostringstream summary;
    for (const auto& [kind, count] : counts) {
        summary << ' ' << kind << ' ' << count;
        for (int n = 1; n <= count; ++n) {
            scratch_dir dir;
            sc.make(dir.path);
            run_result r = run_program(under_strace({"-e", "inject=" + kind + ":" + sc.fault +
                                                               ":when=" + std::to_string(n)},
                                                    sc.argv(dir.path)),
                                       dir.path);
            std::vector<std::string> failures;
            sc.judge(kind, r, dir.path, failures);
            for (const auto& f : failures)
                ADD_FAILURE() << sc.name << ": " << kind << " call " << n << " of " << count
                              << " met " << sc.fault << ": " << f << "\nstatus " << r.status
                              << "\nout: " << r.out << "\nerr: " << r.err;
            ++runs;
        }
    }
    std::cout << sc.name << ": " << runs << " runs, each with " << sc.fault << " at one call of"
              << summary.str() << "\n";
    EXPECT_GT(counts["write"], 0) << sc.name;
    EXPECT_GE(runs, 10) << sc.name; // the count itself worked
}

// --- mailndx ---

const std::string mailndx_path = MAILNDX_PATH;

// A station with something of every kind for the sweep: a stale index, a missing one, an
// up-to-date one paired across letter case, an area whose messages say Status: R, an
// empty mailbox, an orphan and a temporary file of a killed run.
void make_spool(const std::string& root) {
    auto mail = [&](const std::string& n) { return root + "/spool/mail/" + n; };
    auto ctl = [&](const std::string& n) { return root + "/spool/mail/control/" + n; };
    fs::create_directories(ctl(""));
    write_file(root + "/spool/areas.sys", "b\tan area\r\n");
    write_file(mail("a.txt"), "From x\r\nReceived: y\r\nAA12\r\n\r\nhello\r\nFrom z\r\n");
    write_file(ctl("a.ctl"), std::string(14, '\x07'));
    write_file(mail("b.txt"), "From x\r\nStatus: R\r\n\r\nread\r\n");
    write_file(mail("GEN.TXT"), "From x\r\n");
    write_file(ctl("gen.ctl"), reference::records("From x\r\n", false));
    write_file(mail("e.txt"), "");
    write_file(ctl("e.ctl"), reference::records("", false));
    write_file(ctl("orphan.ctl"), "index of no mailbox");
    write_file(ctl(".mailndx.1.dead.tmp"), "left by a killed run");
    set_mtime(ctl("a.ctl"), 1000000000);
    set_mtime(mail("a.txt"), 1100000000);
    set_mtime(mail("GEN.TXT"), 1000000000);
    set_mtime(ctl("gen.ctl"), 1000000000);
    mailndx::testing::index_after_mail(root);
}

bool is_temp(const std::string& path) {
    return path.ends_with(".tmp");
}
bool is_control(const std::string& path) {
    return path.starts_with("spool/mail/control/") && !is_temp(path);
}

// What clean runs leave: with the area list, and as if it could not be read.
struct clean_outcomes {
    tree with_list, without_list;
    std::string out;
};

clean_outcomes clean_runs(const std::vector<std::string>& args, bool sweep_after) {
    clean_outcomes c;
    for (bool list : {true, false}) {
        scratch_dir dir;
        make_spool(dir.path);
        if (!list)
            fs::remove(dir / "spool/areas.sys");
        std::vector<std::string> argv = {mailndx_path, "-d" + dir.path};
        argv.insert(argv.end(), args.begin(), args.end());
        run_result r = run_program(argv, "");
        if (list)
            c.out = relative(r.out, dir.path);
        if (sweep_after)
            run_program({mailndx_path, "-d" + dir.path}, "");
        tree t = snapshot(dir.path);
        if (!list)
            t.erase("spool/areas.sys");
        (list ? c.with_list : c.without_list) = t;
    }
    return c;
}

void judge_mailndx(const std::vector<std::string>& args, const std::string& kind,
                   const run_result& r, const std::string& root,
                   std::vector<std::string>& failures) {
    static const std::map<std::vector<std::string>, clean_outcomes> cache = [] {
        std::map<std::vector<std::string>, clean_outcomes> m;
        for (auto a : {std::vector<std::string>{}, std::vector<std::string>{"a", "b", "GEN.TXT"}}) {
            m[a] = clean_runs(a, false);
            std::vector<std::string> final_key = a;
            final_key.push_back("then a sweep");
            m[final_key] = clean_runs(a, true);
        }
        return m;
    }();
    const clean_outcomes& clean = cache.at(args);
    std::vector<std::string> final_key = args;
    final_key.push_back("then a sweep");
    const clean_outcomes& final = cache.at(final_key);

    scratch_dir fresh;
    make_spool(fresh.path);
    const tree before = snapshot(fresh.path);
    const tree after = snapshot(root);
    const bool sweep = args.empty();

    // Mailboxes, the area list and anything else but control and temporary files: as they
    // were, but for the empty mailbox a sweep deletes.
    for (const auto& [path, what] : before)
        if (!is_control(path) && !is_temp(path) && !(after.count(path) && after.at(path) == what) &&
            !(sweep && path == "spool/mail/e.txt" && !after.count(path)))
            failures.push_back(path + " was changed");
    for (const auto& [path, what] : after) {
        if (is_temp(path) || before.count(path))
            continue;
        if (!is_control(path))
            failures.push_back(path + " was made");
    }
    // Each control file: the old one, or the complete new one of a clean run, with or
    // without the area list. Only a sweep deletes, and only what a clean sweep deletes.
    std::set<std::string> controls;
    for (const tree* t : {&before, &after, &clean.with_list})
        for (const auto& [path, what] : *t)
            if (is_control(path))
                controls.insert(path);
    for (const auto& path : controls) {
        bool here = after.count(path);
        std::string now = here ? after.at(path) : "gone";
        auto same = [&](const tree& t) { return t.count(path) ? t.at(path) == now : !here; };
        if (!same(before) && !same(clean.with_list) && !same(clean.without_list))
            failures.push_back(
                path + " is neither the old control file nor a new one: " + now.substr(0, 40));
    }

    const std::string both = r.out + r.err;
    const std::vector<std::string> failure_marks = {"Can't ", "Couldn't find any mail files",
                                                    "mailndx: can't ", loader_failure};
    if (r.status != 0 && !has_any(both, failure_marks))
        failures.push_back("a failure without a message");
    if (r.status == 0 && has_any(both, failure_marks))
        failures.push_back("a message of failure with exit status 0");
    // Every write is index or report; a failed sync or rename loses the new index. None
    // of them may pass in silence.
    if (r.status == 0 && (kind == "write" || kind == "fdatasync" || kind.starts_with("rename")))
        failures.push_back("exit status 0");
    // A mailbox or control file that cannot be opened is passed over or rebuilt.
    if (r.status == 0 && relative(r.out, root) != clean.out && kind != "openat")
        failures.push_back("exit status 0 with other messages than a clean run's");

    // The next clean sweep: no temporary file, every index up to date.
    run_result next = run_program({mailndx_path, "-d" + root}, "");
    tree swept = snapshot(root);
    for (const auto& [path, what] : swept) {
        if (is_temp(path))
            failures.push_back("the next sweep left " + path);
        else if (!(final.with_list.count(path) && final.with_list.at(path) == what) &&
                 !(final.without_list.count(path) && final.without_list.at(path) == what))
            failures.push_back("after the next sweep " + path + " is not as a clean run leaves it");
    }
    for (const auto& [path, what] : final.with_list)
        if (!swept.count(path))
            failures.push_back("after the next sweep " + path + " is missing");
    if (next.status != 0)
        failures.push_back("the next sweep failed: " + next.out);
}

TEST(SyscallFaults, MailndxSweep) {
    run_scenario(
        {"mailndx sweep", make_spool,
         [](const std::string& root) {
             return std::vector<std::string>{mailndx_path, "-d" + root};
         },
         [](const std::string& kind, const run_result& r, const std::string& root,
            std::vector<std::string>& failures) { judge_mailndx({}, kind, r, root, failures); }});
}

TEST(SyscallFaults, MailndxNamedBuilds) {
    run_scenario(
        {"mailndx a b GEN.TXT", make_spool,
         [](const std::string& root) {
             return std::vector<std::string>{mailndx_path, "-d" + root, "a", "b", "GEN.TXT"};
         },
         [](const std::string& kind, const run_result& r, const std::string& root,
            std::vector<std::string>& failures) {
             judge_mailndx({"a", "b", "GEN.TXT"}, kind, r, root, failures);
         }});
}

// --- objprune ---

void make_sources(const std::string& root) {
    write_file(root + "/a.c", "#include \"config.h\"\r\n");
    write_file(root + "/b.c", "int b;\r\n");
    write_file(root + "/c.c", "config.h\r\n");
    write_file(root + "/a.obj", "object a");
    write_file(root + "/b.obj", "object b");
}

TEST(SyscallFaults, Objprune) {
    const std::string clean_out = "a.c: deleted a.obj ...\nc.c: deleted c.obj ...\n";
    run_scenario(
        {"objprune", make_sources,
         [](const std::string&) {
             return std::vector<std::string>{OBJPRUNE_PATH, "config.h", "a.c", "b.c", "c.c"};
         },
         [&](const std::string& /*kind*/, const run_result& r, const std::string& root,
             std::vector<std::string>& failures) {
             scratch_dir fresh;
             make_sources(fresh.path);
             tree before = snapshot(fresh.path), after = snapshot(root);
             bool object_gone = !after.count("a.obj");
             after.erase("a.obj");
             before.erase("a.obj");
             if (after != before)
                 failures.push_back("a source or an unnamed object changed");
             const std::string both = r.out + r.err;
             if (r.status != 0 && !has_any(both, {"objprune: ", loader_failure}))
                 failures.push_back("a failure without a message");
             if (r.status == 0) {
                 if (r.out != clean_out || !r.err.empty())
                     failures.push_back("exit status 0 with other messages than a clean run's");
                 // A deletion that fails is reported: status 0 means a.obj is gone.
                 if (!object_gone)
                     failures.push_back("exit status 0, and a.obj is still there");
             }
         }});
}

// --- relnote ---

const std::string old_page = "the page of an older release\r\n";

void make_help(const std::string& root) {
    write_file(root + "/spool/help/version.hlp", old_page);
}

// The page is replaced whole or not at all: whatever fails, it is the old page or the new
// one, and no temporary page is left.
TEST(SyscallFaults, Relnote) {
    const std::string page = read_file(std::string(RELNOTE_TESTDATA) + "/version.hlp");
    run_scenario({"relnote", make_help,
                  [](const std::string& root) {
                      return std::vector<std::string>{RELNOTE_PATH, root};
                  },
                  [&](const std::string&, const run_result& r, const std::string& root,
                      std::vector<std::string>& failures) {
                      tree after = snapshot(root);
                      if (after.size() != 3)
                          failures.push_back("files were made or removed");
                      std::string now = read_file(root + "/spool/help/version.hlp");
                      if (now != page && now != old_page)
                          failures.push_back("neither the old page nor the new one");
                      if (r.status == 0 && now != page)
                          failures.push_back("exit status 0 without the whole page");
                      if (r.status != 0 && !has_any(r.err, {"relnote: can't", loader_failure}))
                          failures.push_back("a failure without a message");
                      if (r.status == 0 && !r.out.empty())
                          failures.push_back("messages on standard output");
                  }});
}

// Killed at any call, relnote leaves the old page or the new one, never a part; the
// temporary page it may leave goes with the next run, which writes the page whole.
TEST(SyscallFaults, RelnoteKilled) {
    const std::string page = read_file(std::string(RELNOTE_TESTDATA) + "/version.hlp");
    run_scenario({"relnote killed", make_help,
                  [](const std::string& root) {
                      return std::vector<std::string>{RELNOTE_PATH, root};
                  },
                  [&](const std::string&, const run_result&, const std::string& root,
                      std::vector<std::string>& failures) {
                      std::string now = read_file(root + "/spool/help/version.hlp");
                      if (now != page && now != old_page)
                          failures.push_back("neither the old page nor the new one");
                      run_result next = run_program({RELNOTE_PATH, root}, "");
                      if (next.status != 0)
                          failures.push_back("the next run failed: " + next.err);
                      if (read_file(root + "/spool/help/version.hlp") != page)
                          failures.push_back("the next run did not write the page");
                      if (snapshot(root).size() != 3)
                          failures.push_back("the next run left a temporary page");
                  },
                  "signal=KILL"});
}

} // namespace
