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
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace mailndx {
namespace {

using steady = std::chrono::steady_clock;

// Calls take until it gives 0 (what it tries for is held) or anything but EWOULDBLOCK (an
// error), or give_up has passed: EWOULDBLOCK then; or ECANCELED once stop, where given,
// says the run is to end. Tried once at least; the pause between tries starts at first
// and doubles up to most.
template <typename Take>
int poll_until(Take take, steady::time_point give_up, std::chrono::milliseconds first,
               std::chrono::milliseconds most, bool (*stop)() = nullptr) {
    auto pause = first;
    for (;;) {
        const int got = take();
        if (got != EWOULDBLOCK)
            return got;
        const auto now = steady::now();
        if (now >= give_up)
            return EWOULDBLOCK;
        if (stop && stop())
            return ECANCELED;
        std::this_thread::sleep_for(std::min<steady::duration>(pause, give_up - now));
        pause = std::min(pause * 2, most);
    }
}

// One try for an exclusive flock on fd: 0, EWOULDBLOCK while another holds it, or its error.
int try_flock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

// Waits for an exclusive lock on fd, trying without blocking, for at most wait. 0 when it
// is held, EWOULDBLOCK when another held it all the while, or the lock's error.
int lock_within(int fd, std::chrono::milliseconds wait, bool (*stop)() = nullptr) {
    return poll_until([fd] { return try_flock(fd); }, steady::now() + wait,
                      std::chrono::milliseconds(5), std::chrono::milliseconds(200), stop);
}

// Lets the flock on fd go, the file kept open.
void let_flock_go(int fd) {
    while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
    }
}

// The turnstile of the lock file: a write lock on its first byte, an OFD lock (owned by
// the open file, as flock's is). Every taker of the sweep's lock passes it: it takes the
// turnstile, then the flock, then lets the turnstile go. A holder that lets the flock go
// and at once wants it again must pass the turnstile too, and finds it held by the one
// that waited: that one gets the flock next, and a loop of short holds cannot starve it.
// On Linux a local file system keeps OFD locks and flock apart; older releases take the
// flock alone and still exclude us, and we them. Sets or clears it by type (F_WRLCK,
// F_UNLCK): 0, EWOULDBLOCK while another holds it, or the error of a kernel or file system
// that has no such locks.
int turnstile(int fd, short type) {
    struct flock range = turnstile_range(type);
    while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            return EWOULDBLOCK;
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// True when fd's file system is a local one, whose flock locks are the kernel's own and
// apart from its byte-range locks. A network or cluster file system (NFS, SMB, 9p, FUSE,
// Ceph ...) may make a flock of a byte-range lock of the whole file, which the turnstile
// would then block: there the lock is waited for as before, without a turnstile.
bool turnstile_apart(int fd) {
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53UL:     // ext2, ext3, ext4
    case 0x58465342UL: // xfs
    case 0x9123683EUL: // btrfs
    case 0x01021994UL: // tmpfs
    case 0x858458F6UL: // ramfs
    case 0xF2F52010UL: // f2fs
    case 0x2FC12FC1UL: // zfs
    case 0xCA451A4EUL: // bcachefs
    case 0x794C7630UL: // overlayfs, whose files' locks are its own
    case 0x4D44UL:     // vfat, msdos
    case 0x2011BAB0UL: // exfat
    case 0x3153464AUL: // jfs
    case 0x52654973UL: // reiserfs
        return true;
    default:
        return false;
    }
}

// How long a taker waits behind the turnstile before it also tries the flock itself at
// each try: the one that holds the turnstile may have been stopped (Ctrl-Z on a sweep
// waiting for the lock, a debugger) and would otherwise hold up every taker while the
// lock is free. A holder that lets the lock go and wants it again starts afresh, so the
// waiter that holds the turnstile, trying every few milliseconds, is still first.
constexpr std::chrono::seconds turnstile_patience(2);

// Waits for the lock file's flock on fd for at most wait, in turn: through the turnstile
// where it keeps the lock fair. Behind the turnstile the wait is polled as any lock's is
// (from 5 ms up to 200 ms between tries); holding it, the flock is tried often (from 1 ms
// up to 20 ms), since the holder gives the lock up within its current batch and none but
// an older release can take it first. 0 when the flock is held, EWOULDBLOCK when the wait
// ran out, or the lock's error. The turnstile is let go in any case.
int lock_in_turn(int fd, bool apart, std::chrono::milliseconds wait, bool (*stop)()) {
    const auto start = steady::now();
    const auto give_up = start + wait;
    if (!apart)
        return lock_within(fd, wait, stop);
    bool locked_past = false; // the flock was taken without the turnstile, after the patience
    const auto pass = [fd, start, &locked_past] {
        const int got = turnstile(fd, F_WRLCK);
        if (got == EWOULDBLOCK && steady::now() - start >= turnstile_patience &&
            try_flock(fd) == 0) {
            locked_past = true;
            return 0;
        }
        return got;
    };
    const int passed = poll_until(pass, give_up, std::chrono::milliseconds(5),
                                  std::chrono::milliseconds(200), stop);
    if (passed == EWOULDBLOCK || passed == ECANCELED || locked_past)
        return passed;
    if (passed != 0) // no OFD locks here: wait as before, for what is left of the wait
        return poll_until([fd] { return try_flock(fd); }, give_up, std::chrono::milliseconds(5),
                          std::chrono::milliseconds(200), stop);
    const int locked =
        poll_until([fd] { return try_flock(fd); }, give_up, std::chrono::milliseconds(1),
                   std::chrono::milliseconds(20), stop);
    turnstile(fd, F_UNLCK);
    return locked;
}

// True when another open file holds the turnstile of fd's lock file: a taker waits at it.
// Asked, never taken.
bool turnstile_held(int fd) {
    struct flock range = turnstile_range(F_WRLCK);
    while (::fcntl(fd, F_OFD_GETLK, &range) != 0)
        if (errno != EINTR)
            return false;
    return range.l_type != F_UNLCK;
}

// lock_in_turn for a holder that takes the lock again and again (a watcher's batches),
// where it is almost always free: the flock is tried first, and kept only where no one
// waits at the turnstile; one that does is let by, as the turnstile would let it by.
int lock_often(int fd, bool apart, std::chrono::milliseconds wait, bool (*stop)()) {
    if (apart && try_flock(fd) == 0) {
        if (!turnstile_held(fd))
            return 0;
        let_flock_go(fd);
    }
    return lock_in_turn(fd, apart, wait, stop);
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

struct flock turnstile_range(short type) {
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return range;
}

kept_lock_file::~kept_lock_file() {
    if (fd >= 0)
        ::close(fd);
}

sweep_lock::~sweep_lock() {
    // The directory first: an older release that waits for it finds the lock file free.
    if (dir_fd >= 0)
        ::close(dir_fd);
    if (fd >= 0 && !kept)
        ::close(fd);
    else if (fd >= 0 && locked)
        let_flock_go(fd);
}

bool lock_sweep(run_state& run, const std::string& mail_dir, sweep_lock& lock, bool older_too,
                kept_lock_file* kept) {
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
    struct stat st;
    if (kept && kept->fd >= 0) {
        if (kept->path == path && ::fstatat(where_fd, lock_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == kept->dev && st.st_ino == kept->ino) {
            lock.fd = kept->fd;
            lock.kept = true;
        } else {
            ::close(kept->fd);
            kept->fd = -1;
        }
    }
    if (!lock.kept) {
        // Only its owner may open it, so no other account can hold it.
        lock.fd = ::openat(where_fd, lock_name,
                           O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (lock.fd < 0)
            return cannot(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
        if (::fstat(lock.fd, &st) != 0)
            return cannot(std::strerror(errno));
        if (!S_ISREG(st.st_mode))
            return cannot("it is no regular file");
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
            ::fchmod(lock.fd, 0600);
        if (kept) {
            kept->fd = lock.fd;
            kept->dev = st.st_dev;
            kept->ino = st.st_ino;
            kept->path = path;
            kept->apart = turnstile_apart(lock.fd);
            lock.kept = true;
        }
    }
    const bool apart = lock.kept ? kept->apart : turnstile_apart(lock.fd);
    const int locked = lock.kept ? lock_often(lock.fd, apart, run.lock_wait, run.stop_wanted)
                                 : lock_in_turn(lock.fd, apart, run.lock_wait, run.stop_wanted);
    lock.locked = locked == 0;
    // The run is to end: it gives the wait up and says nothing more of it.
    if (locked == ECANCELED)
        return false;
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
