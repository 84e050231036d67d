// SPDX-License-Identifier: BSD-2-Clause
#include "open_file.h"

#include "files.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace dosfs {
namespace {

// Every open of a regular file for reading: a FIFO's open does not wait for a writer, a
// terminal never becomes the run's, and no program it starts inherits the file.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void refuse(open_refusal* why, const walk_result& r) {
    if (why) {
        why->refused = r.refused;
        why->text = refusal_text(r);
    }
}

} // namespace

int reopen_regular(const walk_result& reached) {
    if (reached.fd < 0 || reached.parent_fd < 0 || !S_ISREG(reached.st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::openat(reached.parent_fd, reached.leaf.c_str(),
                      read_flags | (reached.follow_leaf ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !same_file(st, reached.st)) {
        ::close(fd);
        errno = ESTALE;
        return -1;
    }
    return fd;
}

int open_regular_at(int dir_fd, const std::string& dir, const std::string& name,
                    const open_how& how, struct stat& st, int& err_no, open_refusal* why) {
    if (why)
        *why = {};
    const bool no_follow = how.checked || how.refuse_links;
    // The usual file is no link: one open, and a walk only for a link that a checked open
    // may follow (or, with dir_st, to tell why the open failed).
    int fd = ::openat(dir_fd, name.c_str(), read_flags | (no_follow ? O_NOFOLLOW : 0));
    const bool opened = fd >= 0;
    if (!opened && how.refuse_links && errno == ELOOP) {
        err_no = ELOOP;
        return -1;
    }
    if (!opened && ((how.checked && errno == ELOOP) || how.dir_st)) {
        walk_result r = walk_at(dir_fd, dir, name, false, how.checked, how.use);
        if (r.fd < 0) {
            err_no = r.err_no;
            refuse(why, r);
            return -1;
        }
        st = r.st;
        fd = reopen_regular(r);
        const int reopen_err = errno;
        close_walk(r);
        errno = reopen_err;
    }
    if (fd < 0) {
        err_no = errno;
        return -1;
    }
    if (opened && how.seen) {
        st = *how.seen;
        err_no = 0;
        return fd;
    }
    err_no = ::fstat(fd, &st) != 0 ? errno : 0;
    if (err_no == 0 && opened && how.checked && how.dir_st &&
        !step_safe(*how.dir_st, st, false, how.use)) {
        // As walk_at refuses the step into the name.
        walk_result judged;
        judged.refused = true;
        judged.use = how.use;
        judged.dir = dir;
        judged.name = name;
        judged.from = *how.dir_st;
        judged.to = st;
        err_no = EACCES;
        refuse(why, judged);
    } else if (err_no == 0 && !S_ISREG(st.st_mode)) {
        err_no = EINVAL;
    }
    if (err_no != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace dosfs
