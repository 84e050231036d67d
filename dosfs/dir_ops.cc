// SPDX-License-Identifier: BSD-2-Clause
#include "dir_ops.h"

#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dosfs {

bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
               bool replace, int& err_no) {
    if (replace) {
        if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) == 0)
            return true;
        err_no = errno;
        return false;
    }
    if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        err_no = errno;
        return false;
    }
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) {
        err_no = errno;
        return false;
    }
    if (::unlinkat(from_dir, from.c_str(), 0) == 0)
        return true;
    // The old name stays, so there was no rename: the new name goes again, unless it no
    // longer leads to this file (another took the name meanwhile, and that one stays).
    err_no = errno;
    struct stat was, now;
    if (::fstatat(from_dir, from.c_str(), &was, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::fstatat(to_dir, to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(was, now))
        ::unlinkat(to_dir, to.c_str(), 0);
    return false;
}

bool sync_dir_at(int dir_fd, int& err_no) {
    // A descriptor open for reading takes the sync itself; one that only holds a path
    // (O_PATH) takes none, and the directory is opened through it.
    if (::fsync(dir_fd) == 0) {
        err_no = 0;
        return true;
    }
    if (errno != EBADF) {
        err_no = errno;
        return false;
    }
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err_no = errno;
        return false;
    }
    bool synced = ::fsync(fd) == 0;
    err_no = synced ? 0 : errno;
    ::close(fd);
    return synced;
}

} // namespace dosfs
