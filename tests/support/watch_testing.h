// SPDX-License-Identifier: BSD-2-Clause
// A watcher (mailndx --watch) run beside a test as a child process, and the test's end of
// the service manager's notification socket, on which the watcher says it is ready and,
// each time it has drained its queue of changes and has nothing due, that it has
// settled: "X_MAILNDX_SETTLED=N", N the monotonic clock in nanoseconds taken just before
// the read of its queue that found nothing. A sign with N later than the moment a test's
// last change was done says that the watcher saw that change and acted on it: the test
// waits for such a sign, bounded, and never sleeps in its stead. Used by the tests and
// the station model, and by the bench's reader.
#pragma once

#include "test_util.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace watch_testing {

inline std::int64_t monotonic_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct watcher {
    dosfs::testing::scratch_dir dir; // the socket and the watcher's standard error
    int sock = -1;
    pid_t pid = -1;
    bool ready = false;
    std::int64_t settled = -1; // the latest sign's clock
    int signs = 0;             // settled signs received
    bool exited = false;
    int status = -1; // exit status, or 128 + signal number, once exited
    std::string notify_path() const { return dir / "notify"; }
    std::string err_path() const { return dir / "err"; }
    watcher() = default;
    watcher(const watcher&) = delete;
    watcher& operator=(const watcher&) = delete;
    ~watcher() {
        if (pid > 0 && !exited) {
            ::kill(pid, SIGKILL);
            int st;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
        if (sock >= 0)
            ::close(sock);
    }
};

// What the watcher wrote on standard error so far.
inline std::string err_text(const watcher& w) {
    return dosfs::testing::file_exists(w.err_path()) ? dosfs::testing::read_file(w.err_path()) : "";
}

// Takes one datagram's lines into w.
inline void take_datagram(watcher& w, std::string_view d) {
    while (!d.empty()) {
        const std::size_t end = d.find('\n');
        const std::string_view line = d.substr(0, end);
        d.remove_prefix(end == std::string_view::npos ? d.size() : end + 1);
        if (line == "READY=1") {
            w.ready = true;
        } else if (line.starts_with("X_MAILNDX_SETTLED=")) {
            std::int64_t n = 0;
            bool digits = line.size() > 18;
            for (char ch : line.substr(18)) {
                digits = digits && ch >= '0' && ch <= '9';
                n = n * 10 + (ch - '0');
            }
            if (digits) {
                w.settled = std::max(w.settled, n);
                ++w.signs;
            }
        }
    }
}

// Reads every datagram waiting, without blocking.
inline void drain(watcher& w) {
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = ::recv(w.sock, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return;
        take_datagram(w, std::string_view(buf.data(), std::size_t(n)));
    }
}

// True when the watcher has exited (its status then in w.status); reaps it.
inline bool has_exited(watcher& w) {
    if (w.exited || w.pid <= 0)
        return w.exited;
    int st = 0;
    const pid_t r = ::waitpid(w.pid, &st, WNOHANG);
    if (r == w.pid) {
        w.exited = true;
        w.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return w.exited;
}

// Starts argv (the watcher, its options and all) with NOTIFY_SOCKET set to the test's
// socket, standard output and error to a file of w's, no standard input; environment:
// more variables for it. Throws where it cannot.
inline void start(watcher& w, const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    w.sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path = w.notify_path();
    if (w.sock < 0 || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("cannot make the notification socket " + path);
    path.copy(addr.sun_path, path.size());
    if (::bind(w.sock, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("cannot bind the notification socket " + path);
    // A watcher started as root sends as the station's owner once it has switched to it,
    // as the service manager's socket lets any account do.
    ::chmod(w.dir.path.c_str(), 0755);
    ::chmod(path.c_str(), 0666);
    // Room for the signs of a long run between two reads: the watcher never waits for
    // the test to read them.
    const int room = 1 << 20;
    ::setsockopt(w.sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    const std::string err = w.err_path();
    w.pid = ::fork();
    if (w.pid < 0)
        throw std::runtime_error("fork failed");
    if (w.pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
            ::_exit(126);
        ::signal(SIGPIPE, SIG_DFL);
        // A watcher left behind by a test that crashed goes with it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::setenv("NOTIFY_SOCKET", path.c_str(), 1) != 0)
            ::_exit(126);
        for (const auto& [name, value] : environment)
            if (::setenv(name.c_str(), value.c_str(), 1) != 0)
                ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

// Waits at most bound for done() to hold, reading the signs as they come; false when it
// does not hold in time or the watcher has exited.
template <class Done> inline bool wait_for(watcher& w, std::chrono::milliseconds bound, Done done) {
    const std::int64_t give_up = monotonic_ns() + std::int64_t(bound.count()) * 1'000'000;
    for (;;) {
        drain(w);
        if (done())
            return true;
        if (has_exited(w))
            return false;
        const std::int64_t left = give_up - monotonic_ns();
        if (left <= 0)
            return false;
        // The watcher's end is not seen on the socket: look at it now and then.
        struct pollfd p = {w.sock, POLLIN, 0};
        ::poll(&p, 1, int(std::min<std::int64_t>(left / 1'000'000 + 1, 100)));
    }
}

inline bool wait_ready(watcher& w, std::chrono::milliseconds bound) {
    return wait_for(w, bound, [&] { return w.ready; });
}

// Waits for a settled sign later than after (a moment of monotonic_ns()).
inline bool wait_settled(watcher& w, std::int64_t after, std::chrono::milliseconds bound) {
    return wait_for(w, bound, [&] { return w.settled > after; });
}

// Waits for the watcher to have acted on every change done by the moment after. A sign
// later than that may have come already; else a change the watcher ignores (a file made
// and removed in nudge_dir, a directory it watches where that name means nothing to it)
// wakes it, and a sign later than the nudge says it has done all before: the watcher
// signs only after it has done something, and may have settled between the test's last
// change and its look at the clock, or the test's last run may have changed nothing. The
// nudge is made again every few seconds. Bounded: false after about bound.
inline bool settle(watcher& w, std::int64_t after, const std::string& nudge_dir,
                   std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    drain(w);
    if (w.settled > after)
        return true;
    const std::int64_t give_up = monotonic_ns() + std::int64_t(bound.count()) * 1'000'000;
    while (!has_exited(w) && monotonic_ns() < give_up) {
        const std::string nudge = nudge_dir + "/.settle-nudge";
        const int fd = ::open(nudge.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        ::unlink(nudge.c_str());
        const std::int64_t nudged = monotonic_ns();
        const std::int64_t left = (give_up - nudged) / 1'000'000;
        if (wait_settled(w, nudged,
                         std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, 5000))))
            return true;
    }
    return false;
}

// Sends sig and waits at most bound for the watcher to end; its status, or -1 when it
// has not ended (it is then killed).
inline int stop(watcher& w, int sig = SIGTERM,
                std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    if (w.pid <= 0)
        return -1;
    if (!has_exited(w))
        ::kill(w.pid, sig);
    if (wait_for(w, bound, [] { return false; }) || has_exited(w))
        return w.status;
    ::kill(w.pid, SIGKILL);
    int st;
    while (::waitpid(w.pid, &st, 0) < 0 && errno == EINTR) {
    }
    w.exited = true;
    w.status = -1;
    return -1;
}

} // namespace watch_testing
