// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the tests in which the programs run as root over trees that another account
// owns (the user nobody), which plants links and swaps directories through setpriv, before
// the run or while strace holds the run at a chosen call.
#pragma once

#include "test_util.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace account_testing {

using dosfs::testing::give_away;
using dosfs::testing::nobody_id;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

// A scratch directory that the user nobody can enter, for a root run over trees of its.
struct machine {
    scratch_dir s;
    machine() { ::chmod(s.path.c_str(), 0755); }
    bool usable() const {
        return ::geteuid() == 0 && dosfs::testing::permissions_hold_in(s.path, "/bin/sh");
    }
    std::string operator/(const std::string& rel) const { return s / rel; }
};

#define SKIP_UNLESS_ROOT_OVER(m)                                                                   \
    if (!(m).usable())                                                                             \
    GTEST_SKIP() << "needs root, and a scratch directory the user nobody can enter"

// Runs argv in cwd as the user nobody, as the station's account would.
inline run_result as_nobody(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return run_program(cmd, cwd);
}

// Everything under root and root itself: what snapshot shows, with each entry's mode,
// owner, group and stamps to the nanosecond.
inline std::map<std::string, std::string> stamped(const std::string& root) {
    std::map<std::string, std::string> seen = dosfs::testing::snapshot(root);
    seen["."] = "the directory";
    for (auto& [rel, what] : seen) {
        struct stat st;
        if (::lstat((root + "/" + rel).c_str(), &st) != 0)
            throw std::runtime_error("cannot stat " + rel);
        std::ostringstream line;
        line << " | mode " << std::oct << st.st_mode << std::dec << " owner " << st.st_uid << ':'
             << st.st_gid << " modified " << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
             << " changed " << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
        what += line.str();
    }
    return seen;
}

// A directory of root's with files in it, old stamps and all, that a run must not touch.
inline std::string make_roots_directory(const std::string& path,
                                        const std::map<std::string, std::string>& files) {
    fs::create_directories(path);
    for (const auto& [name, bytes] : files) {
        write_file(path + "/" + name, bytes);
        dosfs::testing::set_mtime(path + "/" + name, 1000000000);
    }
    dosfs::testing::set_mtime(path, 1000000000);
    return path;
}

inline uid_t owner_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

// One system call of a run: its kind as strace names it, and which of that kind it is.
struct traced_call {
    std::string kind;
    int ordinal = 0;
    std::string line;
};

// The first call of a run of argv in cwd whose trace line holds mark, each descriptor in it
// shown with the path it was opened by (the programs work relative to directory
// descriptors). Runs on one core, as under_strace runs the program, so that the run held
// later makes the same calls.
inline traced_call first_call_with(const std::vector<std::string>& argv, const std::string& cwd,
                                   const std::string& mark) {
    scratch_dir t;
    std::vector<std::string> cmd = {
        "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-y", "-o",
        t / "trace"};
    const std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    run_program(cmd, cwd);
    std::map<std::string, int> seen;
    std::istringstream trace(read_file(t / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::size_t blank = line.find(' '), paren = line.find('(');
        if (blank == std::string::npos || paren == std::string::npos || paren < blank)
            continue;
        std::string kind = line.substr(blank + 1, paren - blank - 1);
        kind.erase(0, kind.find_first_not_of(' '));
        int ordinal = ++seen[line.substr(0, blank) + " " + kind];
        if (line.find(mark) != std::string::npos)
            return {kind, ordinal, line};
    }
    return {};
}

// Runs argv in cwd held by strace on entry to call for delay_us, and runs act while it is
// held. True when act was done and over while the run still waited there.
inline bool run_held(const std::vector<std::string>& argv, const std::string& cwd,
                     const traced_call& call, int delay_us, const std::function<void()>& act,
                     run_result& r) {
    scratch_dir t;
    const std::string trace = t / "trace";
    // Signals are left out of the trace: its lines are the calls of one kind alone.
    std::vector<std::string> cmd = dosfs::testing::under_strace(
        {"-e", "trace=" + call.kind, "-e", "signal=none", "-e",
         "inject=" + call.kind + ":delay_enter=" + std::to_string(delay_us) +
             ":when=" + std::to_string(call.ordinal)},
        argv);
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
        if (cmd[i] == "-o")
            cmd[i + 1] = trace;
    std::thread run([&] { r = run_program(cmd, cwd); });
    // strace writes a call's name and arguments on entry and the rest on return: the held
    // call is the one whose line is begun and not ended.
    const auto waiting = [&] {
        const std::string text = dosfs::testing::file_exists(trace) ? read_file(trace) : "";
        const long ended = std::count(text.begin(), text.end(), '\n');
        if (ended >= call.ordinal)
            return -1; // passed it
        return ended == call.ordinal - 1 && !text.empty() && text.back() != '\n' ? 1 : 0;
    };
    bool held = false;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        const int w = waiting();
        if (w < 0)
            break;
        if (w > 0) {
            act();
            held = waiting() > 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    return held;
}

} // namespace account_testing
