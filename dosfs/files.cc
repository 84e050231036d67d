// SPDX-License-Identifier: BSD-2-Clause
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dosfs {

// Wraps POSIX calls to delete regular files, list directories and read files, and adds DOS-style
// wildcard matching and path splitting. Failures come back as a result value or as false with an
// errno. The listing functions all end in the list_dir_at that takes a descriptor and a name;
// select_files then filters its entries through wildcard_match, which compares letters with
// fold_char. No state is kept between calls.
stamp clock_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {ts.tv_sec, ts.tv_nsec};
}

// lstat does not follow links, so a dangling link exists. Any failure, a directory that may not be
// searched included, reads as absent.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

remove_result remove_file(const std::string& path, std::string& err) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return remove_result::missing;
        err = "lstat(" + path + "): " + std::strerror(errno);
        return remove_result::failed;
    }
    // The lstat above describes a link itself, so a link to a regular file ends here too.
    if (!S_ISREG(st.st_mode))
        return remove_result::not_file;
    if (::unlink(path.c_str()) != 0) {
        // The file may vanish between the lstat and the unlink; that counts as missing, not as a
        // failure.
        if (errno == ENOENT)
            return remove_result::missing;
        err = "unlink(" + path + "): " + std::strerror(errno);
        return remove_result::failed;
    }
    return remove_result::removed;
}

remove_result remove_file_at(int dir_fd, const std::string& name, const std::string& shown,
                             std::string& err) {
    int err_no = 0;
    return remove_file_at(dir_fd, name, shown, err, err_no);
}

// err_no is set for missing as well as failed, and left alone for removed and not_file; err is
// written only for failed.
remove_result remove_file_at(int dir_fd, const std::string& name, const std::string& shown,
                             std::string& err, int& err_no) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Copied at once, because building the message may allocate and change errno.
        err_no = errno;
        if (err_no == ENOENT)
            return remove_result::missing;
        err = "lstat(" + shown + "): " + std::strerror(err_no);
        return remove_result::failed;
    }
    if (!S_ISREG(st.st_mode))
        return remove_result::not_file;
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0) {
        err_no = errno;
        if (err_no == ENOENT)
            return remove_result::missing;
        err = "unlink(" + shown + "): " + std::strerror(err_no);
        return remove_result::failed;
    }
    return remove_result::removed;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::size_t steps = 0;
    return wildcard_match(pattern, name, steps);
}

// steps is added to, not reset. "*.*" needs a real dot in the name, so it does not match "README".
bool wildcard_match(std::string_view pattern, std::string_view name, std::size_t& steps) {
    // Iterative match with one backtrack point, the last star: a later star matches
    // whatever an earlier one could have, so no earlier choice is tried again, and the
    // match is never exponential.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        ++steps;
        // Tested before the literal case, or a '*' in the name would use up the star as a plain
        // character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || fold_char(pattern[p]) == fold_char(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The star takes one more character and the rest is tried again. With "*ab" and "aab",
            // 'b' fails at n = 1, so p returns to 1 and n to 1, and "ab" then matches.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    // Stars left over match an empty run: "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*') {
        ++steps;
        ++p;
    }
    return p == pattern.size();
}

bool list_dir(const std::string& dir, std::vector<dir_entry>& out, int& err_no) {
    return list_dir_at(AT_FDCWD, dir, out, err_no);
}

bool list_dir_at(int dir_fd, std::vector<dir_entry>& out, int& err_no) {
    return list_dir_at(dir_fd, ".", out, err_no);
}

bool list_dir_at(int dir_fd, const std::string& name, std::vector<dir_entry>& out, int& err_no) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err_no = errno;
        return false;
    }
    DIR* d = ::fdopendir(fd);
    // fdopendir takes over fd only when it succeeds; here it is still ours to close.
    if (!d) {
        err_no = errno;
        ::close(fd);
        return false;
    }
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        dir_entry entry;
        entry.name = e->d_name;
        if (e->d_type == DT_REG) {
            entry.regular = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st;
            // Flags of 0 follow a link to its target. A dangling link is still listed, with
            // regular false.
            entry.regular = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        out.push_back(std::move(entry));
        // The fstatat above may have left an errno that would make a whole listing look failed.
        errno = 0;
    }
    // Saved before closedir can change it. After an error, out keeps the entries read so far.
    err_no = errno;
    ::closedir(d);
    return err_no == 0;
}

void select_files(const std::vector<dir_entry>& entries, std::string_view pattern,
                  std::vector<std::string>& out) {
    for (const auto& e : entries)
        if (e.regular && e.name[0] != '.' && wildcard_match(pattern, e.name))
            out.push_back(e.name);
    // Sorts by byte value, capitals before small letters, and includes names already in out.
    std::sort(out.begin(), out.end());
}

void split_path(const std::string& path, std::string& dir, std::string& name) {
    // Built apart and moved in: path may be one of the outputs' old values.
    std::size_t slash = path.rfind('/');
    std::string d, n;
    if (slash == std::string::npos) {
        d.push_back('.');
        n = path;
    } else {
        // "/a" gives "/" and "a", not an empty directory; "a/b/" gives "a/b" and an empty name.
        d = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
        n = path.substr(slash + 1);
    }
    dir = std::move(d);
    name = std::move(n);
}

std::string fold_name(std::string_view name) {
    std::string s(name);
    for (char& c : s)
        c = fold_char(c);
    return s;
}

bool read_rest(int fd, std::string& bytes, int& err_no) {
    char block[16 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Taken before close can overwrite errno. After an error, bytes keeps what was read
            // before it.
            err_no = n < 0 ? errno : 0;
            ::close(fd);
            return n == 0;
        }
        bytes.append(block, std::size_t(n));
    }
}

} // namespace dosfs
