// SPDX-License-Identifier: BSD-2-Clause
#include "atomic_file.h"

#include "dir_ops.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace dosfs {
namespace {

constexpr std::size_t flush_size = 64 * 1024;
constexpr int create_tries = 100;

std::string failure(const char* call, const std::string& path, int err_no) {
    return std::string(call) + "(" + path + "): " + std::strerror(err_no);
}

void fail(atomic_file& f, const char* call, const std::string& path, int err_no) {
    if (!f.failed) {
        f.failed = true;
        f.error = failure(call, path, err_no);
        f.err_no = err_no;
    }
}

// Hands the buffer and then more to the system, all of it or a remembered failure.
void drain(atomic_file& f, std::string_view more = {}) {
    std::size_t done = 0;
    const std::size_t total = f.buffer.size() + more.size();
    while (!f.failed && done < total) {
        struct iovec parts[2];
        int count = 0;
        if (done < f.buffer.size())
            parts[count++] = {f.buffer.data() + done, f.buffer.size() - done};
        const std::size_t in_more = done > f.buffer.size() ? done - f.buffer.size() : 0;
        if (in_more < more.size())
            parts[count++] = {const_cast<char*>(more.data()) + in_more, more.size() - in_more};
        ssize_t n = ::writev(f.fd, parts, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(f, "write", f.temp_path, n < 0 ? errno : EIO);
        else
            done += std::size_t(n);
    }
    f.buffer.clear();
}

std::string temp_name(const std::string& dir, std::string_view tag) {
    // Builds run on several threads: each name must still be its own.
    static std::atomic<unsigned> counter = 0;
    static const long pid = long(::getpid());
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    char tail[64];
    std::snprintf(tail, sizeof tail, ".%ld.%lx%x.tmp", pid,
                  (unsigned long)(ts.tv_nsec ^ (ts.tv_sec << 20)), ++counter);
    std::string name = dir + "/.";
    name += tag;
    name += tail;
    return name;
}

// The lock belongs to an open file that is kept open after the written one is closed,
// until the rename is done: the same file opened again for reading, through the process's
// own descriptor of it (no name is looked up), so that nothing stays open for writing once
// the file is in place; where /proc cannot give that, a second descriptor of the written
// one. A cleanup that removed the file before the lock was ours shows as a name that no
// longer leads to it, and one that is still looking at it holds its lock: in both cases
// start again under another name. The lock is never waited for, so no other process can
// stall the run by holding it.
bool lock_temp(atomic_file& f) {
    errno = 0;
    const std::string own = "/proc/self/fd/" + std::to_string(f.fd);
    f.lock_fd = ::open(own.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    f.lock_apart = f.lock_fd >= 0;
    if (f.lock_fd < 0)
        f.lock_fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (f.lock_fd < 0)
        return false;
    while (::flock(f.lock_fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR)
            return false;
    struct stat& by_fd = f.made;
    struct stat by_name;
    if (::fstat(f.fd, &by_fd) != 0 ||
        ::fstatat(f.dir_fd, f.temp_name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (!same_file(by_fd, by_name))
        errno = ENOENT;
    return same_file(by_fd, by_name);
}

bool set_mtime(int fd, stamp mtime) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_sec = time_t(mtime.sec);
    times[1].tv_nsec = long(mtime.nsec);
    return ::futimens(fd, times) == 0;
}

void close_fds(atomic_file& f) {
    if (f.fd >= 0)
        ::close(f.fd);
    if (f.lock_fd >= 0)
        ::close(f.lock_fd);
    if (f.replaced_fd >= 0)
        ::close(f.replaced_fd);
    f.fd = f.lock_fd = f.replaced_fd = -1;
}

// Where a file is installed: a name relative to a directory descriptor, and how messages
// show it.
struct target_ref {
    int dir_fd;
    std::string name;
    std::string shown;
};

target_ref name_target(const atomic_file& f, const std::string& name) {
    std::string shown = f.dir;
    if (!shown.empty() && shown.back() != '/')
        shown.push_back('/');
    return {f.dir_fd, name, shown + name};
}

// An existing regular target keeps its mode and, where we may set them, its owner and its
// group, so the station's own programs can go on using the file. Any other
// target gets the mode a new file gets. seen: the caller's look at the target, which
// spares this one where it tells the outcome (finish_seen_at).
void take_attributes(atomic_file& f, const target_ref& target, const struct stat* seen = nullptr,
                     const mode_t* new_mode = nullptr) {
    struct stat st;
    mode_t mode;
    if (seen && new_mode && S_ISREG(seen->st_mode) && (seen->st_mode & 07777) == *new_mode &&
        seen->st_uid == f.made.st_uid && seen->st_gid == f.made.st_gid) {
        mode = *new_mode;
    } else if (::fstatat(target.dir_fd, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        // Only what differs is set: the usual target is this program's own file already.
        if ((st.st_uid != f.made.st_uid || st.st_gid != f.made.st_gid) &&
            ::fchown(f.fd, st.st_uid, st.st_gid) != 0 &&
            ::fchown(f.fd, uid_t(-1), st.st_gid) != 0) {
            // Only root may give a file away, but a member of the file's group may still
            // give it that group, through which the station's account often reads it.
            // Anyone else keeps the file as their own.
        }
    } else {
        mode = new_mode ? *new_mode : 0666 & ~process_umask();
    }
    if ((f.made.st_mode & 07777) != mode && ::fchmod(f.fd, mode) != 0)
        fail(f, "fchmod", f.temp_path, errno);
}

// The umask at start, before any thread, for a process that cannot read its own status.
const mode_t start_umask = [] {
    mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}();

// made: what a file made in dir is like, or null to ask the new file (unlocked only).
bool create_in(atomic_file& f, int dir_fd, const std::string& dir, std::string_view tag,
               bool unlocked = false, const struct stat* made = nullptr) {
    discard(f);
    f.unlocked = unlocked;
    f.failed = false;
    f.error.clear();
    f.err_no = 0;
    f.dir_fd = dir_fd;
    f.dir = dir;
    for (int i = 0; i < create_tries; ++i) {
        f.temp_path = temp_name(dir, tag);
        f.temp_name = f.temp_path.substr(f.temp_path.rfind('/') + 1);
        f.fd = ::openat(dir_fd, f.temp_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (f.fd < 0) {
            if (errno == EEXIST)
                continue;
            fail(f, "open", f.temp_path, errno);
            f.temp_path.clear();
            f.temp_name.clear();
            return false;
        }
        if (unlocked) {
            if (made) {
                f.made = *made;
                return true;
            }
            if (::fstat(f.fd, &f.made) == 0)
                return true;
            fail(f, "fstat", f.temp_path, errno);
            discard(f);
            return false;
        }
        if (lock_temp(f))
            return true;
        int err_no = errno;
        close_fds(f);
        // A file that another process holds is left to it: a cleanup that holds it
        // removes it.
        const bool retry = err_no == ENOENT || err_no == EWOULDBLOCK;
        if (!retry)
            ::unlinkat(dir_fd, f.temp_name.c_str(), 0);
        f.temp_path.clear();
        f.temp_name.clear();
        if (!retry) {
            fail(f, "flock", dir, err_no);
            return false;
        }
    }
    fail(f, "open", dir, EEXIST);
    return false;
}

bool finish_to(atomic_file& f, const target_ref& target, const stamp* mtime,
               const struct stat* seen = nullptr, const mode_t* new_mode = nullptr) {
    if (f.fd < 0) {
        fail(f, "commit", target.shown, EBADF);
        return false;
    }
    drain(f);
    if (!f.failed)
        take_attributes(f, target, seen, new_mode);
    if (!f.failed && mtime && !set_mtime(f.fd, *mtime))
        fail(f, "futimens", f.temp_path, errno);
    return !f.failed;
}

bool install_to(atomic_file& f, const target_ref& target) {
    if (f.fd < 0 && !f.failed)
        fail(f, "commit", target.shown, EBADF);
    // The close is checked even after a failure: it is the last word on the data. A file
    // without a lock is renamed still open, and its one descriptor is the installed file's:
    // the data is on disk already (sync_data), and the close would tell nothing new.
    if (f.fd >= 0 && (!f.unlocked || f.failed)) {
        if (::close(f.fd) != 0)
            fail(f, "close", f.temp_path, errno);
        f.fd = -1;
    }
    // Opened without following a link and for no reading: whatever the target is, it is
    // only held (none there: nothing to hold).
    if (!f.failed && f.unlocked && f.replaced_fd < 0)
        f.replaced_fd =
            ::openat(target.dir_fd, target.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (!f.failed &&
        ::renameat(f.dir_fd, f.temp_name.c_str(), target.dir_fd, target.name.c_str()) != 0)
        fail(f, "rename", target.shown, errno);
    if (f.failed) {
        discard(f);
        return false;
    }
    // The second descriptor, which held the lock, is the installed file's now.
    f.temp_path.clear();
    f.temp_name.clear();
    if (!f.unlocked) {
        f.fd = f.lock_fd;
        f.lock_fd = -1;
    }
    return true;
}

} // namespace

atomic_file::~atomic_file() {
    discard(*this);
}

bool create_temp_at(atomic_file& f, int dir_fd, const std::string& dir, std::string_view tag) {
    return create_in(f, dir_fd, dir, tag);
}

bool create_unlocked_temp_at(atomic_file& f, int dir_fd, const std::string& dir,
                             std::string_view tag, const struct stat* made) {
    return create_in(f, dir_fd, dir, tag, true, made);
}

mode_t process_umask() {
    // Linux tells it in the process's status; changing it to read it back would give
    // every other thread's new files the wrong mode meanwhile.
    int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    std::string status(2048, '\0');
    ssize_t n = fd >= 0 ? ::read(fd, status.data(), status.size()) : -1;
    if (fd >= 0)
        ::close(fd);
    status.resize(n > 0 ? std::size_t(n) : 0);
    std::size_t at = status.find("\nUmask:");
    if (at == std::string::npos)
        return start_umask;
    at = status.find_first_of("01234567", at + 7);
    mode_t mask = 0;
    for (; at < status.size() && status[at] >= '0' && status[at] <= '7'; ++at)
        mask = mode_t(mask * 8 + mode_t(status[at] - '0'));
    return mask & 0777;
}

void write_bytes(atomic_file& f, std::string_view bytes) {
    if (f.failed)
        return;
    // Large spans (the records of a dense mailbox's chunks) go out as they are, beside
    // what the buffer holds, instead of through one more copy.
    if (bytes.size() >= flush_size) {
        drain(f, bytes);
        return;
    }
    f.buffer.append(bytes);
    if (f.buffer.size() >= flush_size)
        drain(f);
}

bool finish_at(atomic_file& f, const std::string& name, const stamp* mtime) {
    return finish_to(f, name_target(f, name), mtime);
}

bool finish_seen_at(atomic_file& f, const std::string& name, const stamp* mtime,
                    const struct stat* seen, mode_t new_mode) {
    return finish_to(f, name_target(f, name), mtime, seen, &new_mode);
}

void start_sync(atomic_file& f) {
    // Only a hint to start the write-back: the fdatasync of sync_data is what counts, and
    // it reports the failure.
    if (!f.failed && f.fd >= 0)
        ::sync_file_range(f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool sync_data(atomic_file& f) {
    if (!f.failed && f.fd >= 0 && ::fdatasync(f.fd) != 0)
        fail(f, "fdatasync", f.temp_path, errno);
    return !f.failed;
}

bool install_open_at(atomic_file& f, const std::string& name) {
    return install_to(f, name_target(f, name));
}

bool install_at(atomic_file& f, const std::string& name) {
    const bool done = install_open_at(f, name);
    close_fds(f);
    return done;
}

bool restamp(atomic_file& f, stamp mtime) {
    return f.fd >= 0 && set_mtime(f.fd, mtime);
}

bool commit_at(atomic_file& f, const std::string& name, const stamp* mtime) {
    finish_at(f, name, mtime);
    sync_data(f);
    return install_at(f, name);
}

void discard(atomic_file& f) {
    int saved = errno;
    close_fds(f);
    if (!f.temp_name.empty())
        ::unlinkat(f.dir_fd, f.temp_name.c_str(), 0);
    f.temp_path.clear();
    f.temp_name.clear();
    f.buffer.clear();
    errno = saved;
}

void sync_later_at(dir_syncs& syncs, const std::string& dir, int dir_fd) {
    if (std::find(syncs.dirs.begin(), syncs.dirs.end(), dir) != syncs.dirs.end())
        return;
    syncs.dirs.push_back(dir);
    syncs.fds.resize(syncs.dirs.size() - 1, -1);
    syncs.fds.push_back(dir_fd);
}

bool sync_dirs(dir_syncs& syncs, std::vector<failed_sync>& failed) {
    bool ok = true;
    for (std::size_t i = 0; i < syncs.dirs.size(); ++i) {
        const std::string& dir = syncs.dirs[i];
        const int dir_fd = i < syncs.fds.size() ? syncs.fds[i] : -1;
        bool synced;
        int err_no = 0;
        // A directory that was not reached is not opened by its path either.
        if (dir_fd >= 0) {
            synced = sync_dir_at(dir_fd, err_no);
        } else {
            synced = false;
            err_no = EBADF;
        }
        if (!synced) {
            failed.push_back({dir, err_no});
            ok = false;
        }
    }
    syncs.dirs.clear();
    syncs.fds.clear();
    return ok;
}

bool sync_dirs(dir_syncs& syncs, std::vector<std::string>& failed) {
    std::vector<failed_sync> failures;
    const bool ok = sync_dirs(syncs, failures);
    for (const failed_sync& f : failures)
        failed.push_back(f.dir);
    return ok;
}

namespace {

// True when the entry name (at_name relative to dir_fd) is a temporary file of tag whose
// writer is gone: it is a regular file, and its lock, which a writer holds until its
// rename, is free. fd is left open on it, holding the lock, or -1. One that cannot be
// opened to ask is gone once its change time is old enough: every write and every change
// of its mode or stamps renews it.
bool stale_temp(int dir_fd, const std::string& at_name, std::string_view name,
                const std::string& prefix, stamp now, int& fd) {
    fd = -1;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
        return false;
    struct stat by_fd, by_name;
    fd = ::openat(dir_fd, at_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM)
            return false;
        return ::fstatat(dir_fd, at_name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(by_name.st_mode) &&
               later(now, stamp{by_name.st_ctim.tv_sec + stale_foreign_seconds,
                                by_name.st_ctim.tv_nsec});
    }
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &by_fd) == 0 &&
           S_ISREG(by_fd.st_mode) &&
           ::fstatat(dir_fd, at_name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
           same_file(by_fd, by_name);
}

std::string temp_prefix(std::string_view tag) {
    std::string prefix(1, '.');
    prefix.append(tag);
    prefix.push_back('.');
    return prefix;
}

// The stale temporary files among entries of dir (open as dir_fd), each removed when
// remove; the paths of those removed, or all of them when not remove, are added to found.
int stale_temps(int dir_fd, const std::string& dir, const std::vector<dir_entry>& entries,
                std::string_view tag, stamp now, bool remove, std::vector<std::string>* found) {
    const std::string prefix = temp_prefix(tag);
    int removed = 0;
    for (const dir_entry& e : entries) {
        const std::string path = dir + "/" + e.name;
        const std::string& at_name = e.name;
        int fd;
        if (stale_temp(dir_fd, at_name, e.name, prefix, now, fd)) {
            const bool gone = remove && ::unlinkat(dir_fd, at_name.c_str(), 0) == 0;
            if (gone)
                ++removed;
            if (found && (gone || !remove))
                found->push_back(path);
        }
        if (fd >= 0)
            ::close(fd);
    }
    return removed;
}

} // namespace

int remove_stale_temps_at(int dir_fd, const std::string& dir, const std::vector<dir_entry>& entries,
                          std::string_view tag, stamp now, std::vector<std::string>* removed) {
    return stale_temps(dir_fd, dir, entries, tag, now, true, removed);
}

std::vector<std::string> find_stale_temps_at(int dir_fd, const std::string& dir,
                                             const std::vector<dir_entry>& entries,
                                             std::string_view tag, stamp now) {
    std::vector<std::string> found;
    stale_temps(dir_fd, dir, entries, tag, now, false, &found);
    return found;
}

} // namespace dosfs
