// SPDX-License-Identifier: BSD-2-Clause
#include "atomic_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

// Hands the buffer to the system, all of it or a remembered failure.
void drain(atomic_file& f) {
    std::size_t done = 0;
    while (!f.failed && done < f.buffer.size()) {
        ssize_t n = ::write(f.fd, f.buffer.data() + done, f.buffer.size() - done);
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

// The lock belongs to the open file, which a second descriptor keeps open after the
// written one is closed, until the rename is done. A cleanup that removed the file before
// the lock was ours shows as a name that no longer leads to it: then start again.
bool lock_temp(atomic_file& f) {
    errno = 0;
    f.lock_fd = ::fcntl(f.fd, F_DUPFD_CLOEXEC, 0);
    if (f.lock_fd < 0)
        return false;
    while (::flock(f.fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return false;
    struct stat& by_fd = f.made;
    struct stat by_name;
    if (::fstat(f.fd, &by_fd) != 0 || ::lstat(f.temp_path.c_str(), &by_name) != 0)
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
    f.fd = f.lock_fd = -1;
}

// An existing regular target keeps its mode and, where we may set them, its owner and its
// group, so the station's own programs can go on using the file as before.
void take_attributes(atomic_file& f, const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    // Only what differs is set: the usual target is this program's own file already.
    if ((st.st_uid != f.made.st_uid || st.st_gid != f.made.st_gid) &&
        ::fchown(f.fd, st.st_uid, st.st_gid) != 0 && ::fchown(f.fd, uid_t(-1), st.st_gid) != 0) {
        // Only root may give a file away, but a member of the file's group may still give
        // it that group, through which the station's account often reads it. Anyone else
        // keeps the file as their own.
    }
    if ((st.st_mode & 07777) != (f.made.st_mode & 07777) && ::fchmod(f.fd, st.st_mode & 07777) != 0)
        fail(f, "fchmod", f.temp_path, errno);
}

} // namespace

atomic_file::~atomic_file() {
    discard(*this);
}

bool create_temp(atomic_file& f, const std::string& dir, std::string_view tag) {
    discard(f);
    f.failed = false;
    f.error.clear();
    f.err_no = 0;
    for (int i = 0; i < create_tries; ++i) {
        f.temp_path = temp_name(dir, tag);
        f.fd =
            ::open(f.temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (f.fd < 0) {
            if (errno == EEXIST)
                continue;
            fail(f, "open", f.temp_path, errno);
            f.temp_path.clear();
            return false;
        }
        if (lock_temp(f))
            return true;
        int err_no = errno;
        close_fds(f);
        if (err_no != ENOENT)
            ::unlink(f.temp_path.c_str());
        f.temp_path.clear();
        if (err_no != ENOENT) {
            fail(f, "flock", dir, err_no);
            return false;
        }
    }
    fail(f, "open", dir, EEXIST);
    return false;
}

void write_bytes(atomic_file& f, std::string_view bytes) {
    if (f.failed)
        return;
    f.buffer.append(bytes);
    if (f.buffer.size() >= flush_size)
        drain(f);
}

bool finish(atomic_file& f, const std::string& target, const stamp* mtime) {
    if (f.fd < 0) {
        fail(f, "commit", target, EBADF);
        return false;
    }
    drain(f);
    if (!f.failed)
        take_attributes(f, target);
    if (!f.failed && mtime && !set_mtime(f.fd, *mtime))
        fail(f, "futimens", f.temp_path, errno);
    return !f.failed;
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

bool install_open(atomic_file& f, const std::string& target) {
    if (f.fd < 0 && !f.failed)
        fail(f, "commit", target, EBADF);
    // The close is checked even after a failure: it is the last word on the data.
    if (f.fd >= 0 && ::close(f.fd) != 0)
        fail(f, "close", f.temp_path, errno);
    f.fd = -1;
    if (!f.failed && ::rename(f.temp_path.c_str(), target.c_str()) != 0)
        fail(f, "rename", target, errno);
    if (f.failed) {
        discard(f);
        return false;
    }
    // The second descriptor, which held the lock, is the installed file's now.
    f.temp_path.clear();
    f.fd = f.lock_fd;
    f.lock_fd = -1;
    return true;
}

bool install(atomic_file& f, const std::string& target) {
    const bool done = install_open(f, target);
    close_fds(f);
    return done;
}

bool restamp(atomic_file& f, stamp mtime) {
    return f.fd >= 0 && set_mtime(f.fd, mtime);
}

bool commit(atomic_file& f, const std::string& target, const stamp* mtime) {
    finish(f, target, mtime);
    sync_data(f);
    return install(f, target);
}

void discard(atomic_file& f) {
    int saved = errno;
    close_fds(f);
    if (!f.temp_path.empty())
        ::unlink(f.temp_path.c_str());
    f.temp_path.clear();
    f.buffer.clear();
    errno = saved;
}

void sync_later(dir_syncs& syncs, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    if (std::find(syncs.dirs.begin(), syncs.dirs.end(), dir) == syncs.dirs.end())
        syncs.dirs.push_back(dir);
}

bool sync_dirs(dir_syncs& syncs, std::vector<failed_sync>& failed) {
    bool ok = true;
    for (const std::string& dir : syncs.dirs) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        bool synced = fd >= 0 && ::fsync(fd) == 0;
        const int err_no = synced ? 0 : errno;
        if (fd >= 0)
            ::close(fd);
        if (!synced) {
            failed.push_back({dir, err_no});
            ok = false;
        }
    }
    syncs.dirs.clear();
    return ok;
}

bool sync_dirs(dir_syncs& syncs, std::vector<std::string>& failed) {
    std::vector<failed_sync> failures;
    const bool ok = sync_dirs(syncs, failures);
    for (const failed_sync& f : failures)
        failed.push_back(f.dir);
    return ok;
}

int remove_stale_temps(const std::string& dir, std::string_view tag) {
    std::vector<dir_entry> entries;
    int err_no = 0;
    list_dir(dir, entries, err_no);
    return remove_stale_temps(dir, entries, tag);
}

namespace {

// True when path is a temporary file of tag whose writer is gone: it is a regular file,
// and its lock, which a writer holds until its rename, is free. fd is left open on it,
// holding the lock, or -1.
bool stale_temp(const std::string& path, std::string_view name, const std::string& prefix,
                int& fd) {
    fd = -1;
    if (!name.starts_with(prefix) || !name.ends_with(".tmp"))
        return false;
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat by_fd, by_name;
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &by_fd) == 0 &&
           S_ISREG(by_fd.st_mode) && ::lstat(path.c_str(), &by_name) == 0 &&
           same_file(by_fd, by_name);
}

std::string temp_prefix(std::string_view tag) {
    std::string prefix(1, '.');
    prefix.append(tag);
    prefix.push_back('.');
    return prefix;
}

} // namespace

int remove_stale_temps(const std::string& dir, const std::vector<dir_entry>& entries,
                       std::string_view tag, std::vector<std::string>* removed_paths) {
    const std::string prefix = temp_prefix(tag);
    int removed = 0;
    for (const dir_entry& e : entries) {
        std::string path = dir + "/" + e.name;
        int fd;
        if (stale_temp(path, e.name, prefix, fd) && ::unlink(path.c_str()) == 0) {
            ++removed;
            if (removed_paths)
                removed_paths->push_back(path);
        }
        if (fd >= 0)
            ::close(fd);
    }
    return removed;
}

std::vector<std::string> find_stale_temps(const std::string& dir,
                                          const std::vector<dir_entry>& entries,
                                          std::string_view tag) {
    const std::string prefix = temp_prefix(tag);
    std::vector<std::string> found;
    for (const dir_entry& e : entries) {
        std::string path = dir + "/" + e.name;
        int fd;
        if (stale_temp(path, e.name, prefix, fd))
            found.push_back(path);
        if (fd >= 0)
            ::close(fd);
    }
    return found;
}

} // namespace dosfs
