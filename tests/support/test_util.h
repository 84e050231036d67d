// SPDX-License-Identifier: BSD-2-Clause
// Helpers for tests that work on real files: a scratch directory removed afterwards, and
// whole-file reads and writes. Used by the tests of every program, never by the programs.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dosfs::testing {

struct scratch_dir {
    std::string path;
    scratch_dir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qirn-test-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~scratch_dir() {
        std::error_code ec;
        // Tests may leave read-only directories behind; open them up before removing.
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

inline void set_mtime(const std::string& path, std::int64_t sec, long nsec = 0) {
    struct timespec times[2];
    times[0].tv_sec = time_t(sec);
    times[0].tv_nsec = nsec;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot stamp " + path);
}

inline struct timespec mtime_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_mtim;
}

// The record a sweep keeps of the area list in the control directory: it says when the
// sweep last looked, so it changes with every sweep. Snapshots leave it out; the tests of
// the record look at it themselves.
inline const std::string area_record_file = ".mailndx.areas";

// Everything under root, by relative path: a regular file's bytes, a link's target, or
// the kind of any other entry, but the sweep's record of the area list. Two snapshots that
// are equal saw no change at all.
inline std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == area_record_file)
            continue;
        std::string rel = std::filesystem::relative(it->path(), root).string();
        auto st = it->symlink_status();
        if (std::filesystem::is_symlink(st))
            seen[rel] = "link to " + std::filesystem::read_symlink(it->path()).string();
        else if (std::filesystem::is_directory(st))
            seen[rel] = "directory";
        else if (std::filesystem::is_regular_file(st))
            seen[rel] = "file " + read_file(it->path().string());
        else
            seen[rel] = "special";
    }
    return seen;
}

struct run_result {
    int status = -1; // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// How a test's program is started, beyond its arguments.
struct run_options {
    // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored so that the write past it fails with
    // EFBIG instead of killing the program. Negative: no limit is set.
    long long file_size_limit = -1;
    // Run as the user nobody when the test runs as root, so that permission bits hold as
    // they do for the station's ordinary users. Files the program must reach have to be
    // open to others.
    bool unprivileged = false;
    // Groups the user nobody keeps besides its own, so that a test can give it a file's
    // group without giving it the file.
    std::vector<gid_t> groups;
    // Where standard output or standard error goes instead of being captured (such as
    // /dev/full, or closed_pipe).
    std::string stdout_path;
    std::string stderr_path;
    // When set, the program is killed by SIGALRM after that many seconds, so that a
    // program that hangs fails its test instead of stalling the run.
    unsigned time_limit = 0;
    // RLIMIT_NPROC: the most tasks (processes and threads) the program's user may have.
    // Set after the change of user, so that the program itself starts, and only the
    // threads it starts meet the limit, as under systemd's TasksMax= or a cgroup's
    // pids.max. Root is exempt: with it, the test runs the program unprivileged.
    // Negative: no limit is set.
    long long task_limit = -1;
    // RLIMIT_DATA in bytes: the most memory the program may have for its data (its heap,
    // thread stacks and other private writable mappings), so that its allocations fail as
    // on a machine out of memory. Negative: no limit is set.
    long long data_limit = -1;
    // Variables set in the program's environment, beside the test's own.
    std::vector<std::pair<std::string, std::string>> environment;
    // Standard error goes where standard output does, the same open file (as 2>&1 and
    // a service whose output goes to the journal have it).
    bool stderr_to_stdout = false;
};

// For stdout_path or stderr_path: a pipe whose reading end is already closed, as a
// reader such as `head -1` leaves it once it has gone.
inline const std::string closed_pipe = "<closed pipe>";

constexpr uid_t nobody_id = 65534;

// Gives path and everything under it to the user nobody, links as they are.
inline void give_away(const std::string& path) {
    if (::lchown(path.c_str(), nobody_id, nobody_id) != 0)
        throw std::runtime_error("cannot give away " + path);
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        for (const auto& e : std::filesystem::recursive_directory_iterator(path))
            if (::lchown(e.path().c_str(), nobody_id, nobody_id) != 0)
                throw std::runtime_error("cannot give away " + e.path().string());
}

// True when a program run with run_options::unprivileged meets permission bits as an
// ordinary user does, can enter dir and can be started: the test is no root, or it is and
// the user nobody may enter dir and execute program (a TMPDIR or a checkout closed to
// others, or a system that refuses the change, says no).
inline bool permissions_hold_in(const std::string& dir, const std::string& program) {
    if (::geteuid() != 0)
        return true;
    pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 || ::setuid(nobody_id) != 0)
            ::_exit(2);
        ::_exit(::access(dir.c_str(), X_OK) == 0 && ::access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs a built program in cwd with no standard input and returns what it printed.
// A descriptor for standard output or error: the file at path, created or cut, or the
// writing end of a pipe that no one reads.
inline int open_output(const std::string& path) {
    if (path != closed_pipe)
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    int ends[2];
    if (::pipe(ends) != 0)
        return -1;
    ::close(ends[0]);
    return ends[1];
}

inline run_result run_program(const std::vector<std::string>& argv, const std::string& cwd,
                              const run_options& opts) {
    scratch_dir capture;
    std::string out_path = opts.stdout_path.empty() ? capture / "out" : opts.stdout_path;
    std::string err_path = opts.stderr_path.empty() ? capture / "err" : opts.stderr_path;
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int in = ::open("/dev/null", O_RDONLY);
        int out = open_output(out_path);
        int err = opts.stderr_to_stdout ? ::dup(out) : open_output(err_path);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0 || (!cwd.empty() && ::chdir(cwd.c_str()) != 0))
            ::_exit(126);
        if (opts.file_size_limit >= 0) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t(opts.file_size_limit);
            ::signal(SIGXFSZ, SIG_IGN);
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(126);
        }
        if (opts.unprivileged && ::geteuid() == 0 &&
            (::setgroups(opts.groups.size(), opts.groups.data()) != 0 || ::setgid(nobody_id) != 0 ||
             ::setuid(nobody_id) != 0))
            ::_exit(126);
        // A program must meet a reader that has gone as it would from a shell, whatever
        // the test runner does with the signal.
        ::signal(SIGPIPE, SIG_DFL);
        if (opts.time_limit > 0)
            ::alarm(opts.time_limit);
        for (const auto& [resource, limit] :
             {std::pair{RLIMIT_NPROC, opts.task_limit}, std::pair{RLIMIT_DATA, opts.data_limit}}) {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = rlim_t(limit);
            if (limit >= 0 && ::setrlimit(resource, &lim) != 0)
                ::_exit(126);
        }
        for (const auto& [name, value] : opts.environment)
            if (::setenv(name.c_str(), value.c_str(), 1) != 0)
                ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    run_result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = opts.stdout_path.empty() ? read_file(out_path) : "";
    r.err = opts.stderr_path.empty() && !opts.stderr_to_stdout ? read_file(err_path) : "";
    return r;
}

inline run_result run_program(const std::vector<std::string>& argv, const std::string& cwd) {
    return run_program(argv, cwd, run_options{});
}

// argv confined to one of the cores this process may use, so that the programs do their
// work on one thread, one system call after another.
inline std::vector<std::string> on_one_core(const std::vector<std::string>& argv) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int core = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        while (core < CPU_SETSIZE - 1 && !CPU_ISSET(core, &set))
            ++core;
    std::vector<std::string> cmd = {"taskset", "-c", std::to_string(core)};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

// The command that runs argv under strace with the given options, its trace thrown away.
// LeakSanitizer cannot work in a traced process, so a sanitizer build's leak check is
// left out there; every other check stays. strace counts the calls of each thread on its
// own, so the program runs on one core (unless one_core is false, for a test of the
// threads themselves): its calls are then one thread's, in one order.
inline std::vector<std::string> under_strace(const std::vector<std::string>& options,
                                             const std::vector<std::string>& argv,
                                             bool one_core = true) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> cmd = {
        "/usr/bin/env", "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
        "strace",       "-f",
        "-qq",          "-o",
        "/dev/null"};
    cmd.insert(cmd.end(), options.begin(), options.end());
    std::vector<std::string> confined = one_core ? on_one_core(argv) : argv;
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    return cmd;
}

} // namespace dosfs::testing
