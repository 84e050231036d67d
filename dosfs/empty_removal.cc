// SPDX-License-Identifier: BSD-2-Clause
#include "empty_removal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dosfs {

namespace {

// Renames within dir_fd, never over an existing entry. Where the file system cannot do
// that in one step, a link and an unlink do the same; a crash between them leaves both
// names, and so loses nothing.
bool rename_noreplace(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    if (::linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0)
        return false;
    ::unlinkat(dir_fd, from.c_str(), 0);
    return true;
}

void note_renamed(name_cache& cache, const std::string& dir, const std::string& from,
                  const std::string& to) {
    note_removed(cache, dir + "/" + from);
    note_created(cache, dir + "/" + to);
}

// The hidden name under which name waits to be deleted. It holds name, so that a removal
// killed part way can be put back by whoever finds it, and this process's id, so that
// two removals never meet.
std::string hidden_name(std::string_view tag, const std::string& name) {
    // Built by appending: g++ 12 at -O3 warns of overlaps in the temporaries of a chain of
    // operator+ calls.
    std::string hidden(1, '.');
    hidden.append(tag).append(1, '.').append(name).append(1, '.');
    hidden.append(std::to_string(::getpid())).append(".gone");
    return hidden;
}

// The name a hidden name was made from, or "" when it is not one of tag's.
std::string original_name(std::string_view tag, std::string_view hidden) {
    std::string prefix(1, '.');
    prefix.append(tag).append(1, '.');
    if (!hidden.starts_with(prefix) || !hidden.ends_with(".gone"))
        return "";
    hidden.remove_prefix(prefix.size());
    hidden.remove_suffix(5);
    std::size_t dot = hidden.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == hidden.size() ||
        hidden.find_first_not_of("0123456789", dot + 1) != std::string_view::npos)
        return "";
    return std::string(hidden.substr(0, dot));
}

// True when the process whose id is in the hidden name is running: the removal that made
// it may be at work. A process that took up the id since keeps it so for as long as it
// runs.
bool removal_alive(std::string_view hidden) {
    hidden.remove_suffix(5);
    const std::string pid(hidden.substr(hidden.rfind('.') + 1));
    if (pid.size() > 9)
        return false;
    return ::kill(pid_t(std::stol(pid)), 0) == 0 || errno == EPERM;
}

// The i-th name beside name under which a file that cannot have its name back is kept.
std::string recovery_name(const std::string& name, int i) {
    std::string aside = name;
    aside.append(".recovered");
    if (i > 1)
        aside.append(1, '.').append(std::to_string(i));
    return aside;
}

constexpr int most_recovery_names = 100;

// Gives the file at hidden its name back, or, when a new file took that name meanwhile,
// a visible name of its own beside it.
empty_removal put_back(name_cache& cache, const std::string& dir, int dir_fd,
                       const std::string& hidden, const std::string& name) {
    empty_removal r;
    r.name = name;
    if (rename_noreplace(dir_fd, hidden, name)) {
        note_renamed(cache, dir, hidden, name);
        r.result = empty_result::put_back;
        r.kept_as = name;
        return r;
    }
    for (int i = 1; errno == EEXIST && i <= most_recovery_names; ++i) {
        const std::string aside = recovery_name(name, i);
        if (rename_noreplace(dir_fd, hidden, aside)) {
            note_renamed(cache, dir, hidden, aside);
            r.result = empty_result::set_aside;
            r.kept_as = aside;
            return r;
        }
    }
    r.result = empty_result::stranded;
    r.kept_as = hidden;
    r.err_no = errno;
    return r;
}

// True unless the file open as fd is not an empty regular file stamped by cutoff, or a
// writer holds a lock on it (held then tells so). The lock is only tried, never kept: a
// writer that waited for it would write after the file was found empty.
bool deletable(int fd, stamp cutoff, struct stat& st, bool& held) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        return false;
    }
    ::flock(fd, LOCK_UN);
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
           !later(stamp_of(st), cutoff);
}

// A write lease on the file open as fd, asked before anything moves. The kernel grants a
// write lease only while no other descriptor is open on the file, and only to the file's
// owner (or a holder of CAP_LEASE); while it is held no one can open the file without
// waiting for its release, which comes at once. A break of the lease would raise SIGIO,
// which would end the program: it is ignored while the lease is held.
struct lease {
    int fd = -1;
    bool held = false;
    bool none = false; // the file system has no leases at all
    int err_no = 0;    // why it was not granted: EAGAIN, another has the file open
    struct sigaction old_sigio = {};
};

// True when the lease is held. False when another has the file open (EAGAIN), it is
// another owner's (EACCES, EPERM), the file system grants no lease at all (EINVAL: ramfs,
// NFS, many FUSE file systems), or the lease failed otherwise: its use is not known, and
// the file stays where it is. Where there are no leases nothing cheap tells a writer that
// has the file open: the process may be hidden, in another namespace or on another client,
// and a link count counts names, not open files.
bool take_lease(lease& l, int fd) {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &l.old_sigio);
    l.fd = fd;
    l.held = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    l.err_no = l.held ? 0 : errno;
    l.none = l.err_no == EINVAL;
    if (!l.held)
        ::sigaction(SIGIO, &l.old_sigio, nullptr);
    return l.held;
}

// True while no one has tried to open the file since the lease was granted.
bool lease_unbroken(const lease& l) {
    return l.held && ::fcntl(l.fd, F_GETLEASE) == F_WRLCK;
}

void release_lease(lease& l) {
    if (!l.held)
        return;
    ::fcntl(l.fd, F_SETLEASE, F_UNLCK);
    ::sigaction(SIGIO, &l.old_sigio, nullptr);
    l.held = false;
}

// The ending signals held back on this thread for as long as it lives; any that came
// meanwhile take effect once they are let through again.
struct signals_held {
    sigset_t old;
    signals_held() {
        const sigset_t ending = ending_signals();
        ::pthread_sigmask(SIG_BLOCK, &ending, &old);
    }
    ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &old, nullptr); }
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;
};

bool ending_signal_pending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1 ||
           sigismember(&pending, SIGHUP) == 1;
}

} // namespace

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

empty_removal remove_empty_file(name_cache& cache, const std::string& dir, int dir_fd,
                                const std::string& name, stamp cutoff, std::string_view tag) {
    empty_removal r;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return r;
    struct stat before, moved, now;
    lease held;
    // A file that another has open, or whose use cannot be asked, is not even moved: each
    // move changes its change time, and a delivery while it is aside ends beside it.
    if (!deletable(fd, cutoff, before, r.held) || !take_lease(held, fd)) {
        r.held = r.held || held.err_no == EAGAIN;
        r.no_leases = held.none;
        ::close(fd);
        return r;
    }
    const std::string hidden = hidden_name(tag, name);
    {
        const signals_held aside;
        if (rename_noreplace(dir_fd, name, hidden)) {
            note_renamed(cache, dir, name, hidden);
            // A writer that opens the mailbox by name from now on makes a new one. The file
            // moved is the one looked at only if the name still led to it at the rename; no
            // one opened it since the lease was granted only if the lease is unbroken; and
            // a run asked to end puts it back first.
            if (::fstatat(dir_fd, hidden.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
                same_file(before, moved) && lease_unbroken(held) && ::fstat(fd, &now) == 0 &&
                now.st_size == 0 && !ending_signal_pending() &&
                ::unlinkat(dir_fd, hidden.c_str(), 0) == 0) {
                note_removed(cache, dir + "/" + hidden);
                r.result = empty_result::removed;
            } else {
                r = put_back(cache, dir, dir_fd, hidden, name);
            }
        }
        release_lease(held);
    }
    ::close(fd);
    return r;
}

std::vector<leftover_removal> leftover_removals(const std::vector<dir_entry>& entries,
                                                std::string_view tag, bool alone) {
    std::vector<leftover_removal> found;
    for (const dir_entry& e : entries) {
        std::string name = original_name(tag, e.name);
        if (!name.empty() && (alone || !removal_alive(e.name)))
            found.push_back({e.name, std::move(name)});
    }
    return found;
}

namespace {

// A file left aside empty, whose name a new file took: deleted as remove_empty_file
// deletes (stamped by cutoff, no lock on it, a lease held and unbroken, still empty), or
// kept under its hidden name. False when it holds mail, or is not an empty regular file.
bool remove_left_empty(name_cache& cache, const std::string& dir, int dir_fd,
                       const leftover_removal& l, stamp cutoff, empty_removal& r) {
    int fd = ::openat(dir_fd, l.hidden.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat before, seen, now;
    r = {empty_result::kept_empty, l.hidden, l.name};
    lease held;
    if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || before.st_size != 0) {
        ::close(fd);
        return false;
    }
    // Kept, held telling why: a lock on it or another with it open, or no leases; neither
    // when it changed in the last ten minutes.
    if (!deletable(fd, cutoff, before, r.held)) {
    } else if (!take_lease(held, fd)) {
        r.held = held.err_no == EAGAIN;
        r.no_leases = held.none;
    } else {
        // The hidden name is opened by no writer: the lease, granted, tells that no one
        // has the file open, not even a writer whose open waited for the killed removal's
        // lease. Anyone who opens it from now on breaks this one.
        const bool same = ::fstatat(dir_fd, l.hidden.c_str(), &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
                          same_file(before, seen);
        const bool unopened = lease_unbroken(held);
        if (same && unopened && ::fstat(fd, &now) == 0 && now.st_size == 0 &&
            ::unlinkat(dir_fd, l.hidden.c_str(), 0) == 0) {
            note_removed(cache, dir + "/" + l.hidden);
            r.result = empty_result::removed;
        }
        r.held = !unopened;
        release_lease(held);
    }
    const bool has_mail =
        r.result != empty_result::removed && ::fstat(fd, &now) == 0 && now.st_size != 0;
    ::close(fd);
    return !has_mail;
}

} // namespace

std::vector<empty_removal> recover_removals(name_cache& cache, const std::string& dir, int dir_fd,
                                            const std::vector<dir_entry>& entries,
                                            std::string_view tag, stamp cutoff, bool alone) {
    std::vector<empty_removal> outcomes;
    for (const leftover_removal& l : leftover_removals(entries, tag, alone)) {
        empty_removal r;
        struct stat taken;
        if (::fstatat(dir_fd, l.name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0 &&
            remove_left_empty(cache, dir, dir_fd, l, cutoff, r))
            outcomes.push_back(std::move(r));
        else
            outcomes.push_back(put_back(cache, dir, dir_fd, l.hidden, l.name));
    }
    return outcomes;
}

std::string put_back_name(int dir_fd, const std::string& name) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return name;
    for (int i = 1; i <= most_recovery_names; ++i) {
        const std::string aside = recovery_name(name, i);
        if (::fstatat(dir_fd, aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return aside;
    }
    return "";
}

empty_look look_at_empty_file(int dir_fd, const std::string& name, stamp cutoff) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return empty_look::untouched;
    struct stat st;
    bool held = false;
    lease asked;
    empty_look look = empty_look::untouched;
    if (!deletable(fd, cutoff, st, held))
        look = held ? empty_look::held : empty_look::untouched;
    else if (take_lease(asked, fd))
        look = empty_look::deletable;
    else if (asked.none)
        look = empty_look::no_leases;
    else if (asked.err_no == EAGAIN)
        look = empty_look::held;
    release_lease(asked);
    ::close(fd);
    return look;
}

} // namespace dosfs
