// SPDX-License-Identifier: BSD-2-Clause
#include "sweep_lock.h"

#include "station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mailndx {
namespace {

// Waits for an exclusive lock on fd, trying without blocking, for at most wait. 0 when it
// is held, EWOULDBLOCK when another held it all the while, or the lock's error.
int lock_within(int fd, std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= give_up)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

std::string how_long(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (seconds % 60 == 0 && seconds > 0)
        return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

bool refuse(run_state& run, const std::string& text) {
    fail_note(run, text + "\n");
    return false;
}

// True when another process holds a lock on the open file, which is tried for a moment,
// never kept, and closed.
bool locked_elsewhere(int fd) {
    bool held = false;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        held = errno == EWOULDBLOCK;
        if (errno != EINTR)
            break;
    }
    ::close(fd);
    return held;
}

} // namespace

sweep_lock::~sweep_lock() {
    // The directory first: an older release that waits for it finds the lock file free.
    if (dir_fd >= 0)
        ::close(dir_fd);
    if (fd >= 0)
        ::close(fd);
}

bool lock_sweep(run_state& run, const std::string& mail_dir, sweep_lock& lock, bool older_too) {
    const std::string control_dir = mail_dir + "/control";
    const int control_fd = dir_fd(run, control_dir);
    const int control_errno = dir_errno(run, control_dir);
    // Without a control directory (none, or something else of that name) nothing is
    // built, but empty mailboxes still go: the lock is then in the mail directory.
    const bool in_mail = control_fd < 0 && (control_errno == ENOENT || control_errno == ENOTDIR);
    const int where_fd = in_mail ? dir_fd(run, mail_dir) : control_fd;
    const std::string path = (in_mail ? mail_dir : control_dir) + "/" + lock_name;
    const auto cannot = [&](const std::string& cause) {
        return refuse(run, "can't lock the sweep: '" + path + "': " + cause);
    };
    if (where_fd < 0)
        return cannot(std::strerror(in_mail ? dir_errno(run, mail_dir) : control_errno));
    // Only its owner may open it, so no other account can hold it.
    lock.fd =
        ::openat(where_fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock.fd < 0)
        return cannot(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    struct stat st;
    if (::fstat(lock.fd, &st) != 0)
        return cannot(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return cannot("it is no regular file");
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
        ::fchmod(lock.fd, 0600);
    const int locked = lock_within(lock.fd, run.lock_wait);
    if (locked == EWOULDBLOCK)
        return refuse(run, "another sweep holds '" + path + "': gave up after " +
                               how_long(run.lock_wait));
    if (locked != 0)
        return cannot(std::strerror(locked));
    if (!older_too)
        return true;
    // Older releases lock the directory itself, and wait for it without end: that lock is
    // taken too, while such a release may still run beside this one. Any account that can
    // open the directory can hold it, so it is not waited for long.
    lock.dir_fd = ::openat(where_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int dir_locked = lock.dir_fd >= 0 ? lock_within(lock.dir_fd, run.dir_lock_wait) : -1;
    lock.dir_locked = dir_locked == 0;
    if (dir_locked == EWOULDBLOCK) {
        put_note(run,
                 "warning: '" + (in_mail ? mail_dir : control_dir) +
                     "' is locked by another process (an older mailndx, or any account that "
                     "can open it); sweeping without that lock\n",
                 dosfs::priority::warning);
    }
    return true;
}

bool sweep_lock_held_elsewhere(int dir_fd) {
    int fd = ::openat(dir_fd, lock_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0 && locked_elsewhere(fd);
}

bool older_lock_held_elsewhere(int dir_fd) {
    int fd = dir_fd < 0 ? -1 : ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 || locked_elsewhere(fd);
}

} // namespace mailndx
