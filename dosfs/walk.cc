// SPDX-License-Identifier: BSD-2-Clause
#include "walk.h"

#include "identity.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace dosfs {
namespace {

// As many links as the kernel follows in one path before it gives ELOOP.
constexpr int max_links = 40;

// A directory a walk stands in: its descriptor (closed by the walk only when owned), what
// it is, and how the walk spells it. A place that is the end of a walk that wanted no
// directory also holds where it was found.
struct place {
    int fd = -1;
    bool owned = false;
    struct stat st = {};
    std::string path;
    int parent_fd = -1;
    bool parent_owned = false;
    std::string leaf;
};

void release(place& p) {
    if (p.owned && p.fd >= 0)
        ::close(p.fd);
    p.fd = -1;
    p.owned = false;
}

void release_parent(place& p) {
    if (p.parent_owned && p.parent_fd >= 0)
        ::close(p.parent_fd);
    p.parent_fd = -1;
    p.parent_owned = false;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string path;
    if (dir.empty() || dir == ".")
        return path.append(name);
    path = dir;
    if (path.back() != '/')
        path.push_back('/');
    return path.append(name);
}

struct walker {
    walk_result& r;
    walk_for use;
    int links = 0;
};

bool fail(walker& w, int err_no, const std::string& dir, std::string_view name) {
    w.r.err_no = err_no;
    w.r.dir = dir;
    w.r.name = name;
    return false;
}

bool refuse(walker& w, const place& from, std::string_view name, const struct stat& to,
            bool through_link) {
    w.r.refused = true;
    w.r.through_link = through_link;
    w.r.from = from.st;
    w.r.to = to;
    return fail(w, EACCES, from.path, name);
}

// The target of the link open (O_PATH) as fd: the link that was looked at, whatever has
// taken its name since.
int read_link(int fd, std::string& target) {
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(fd, "", buf.data(), buf.size());
        if (n < 0)
            return errno;
        if (std::size_t(n) < buf.size()) {
            buf.resize(std::size_t(n));
            target = std::move(buf);
            return 0;
        }
        if (buf.size() >= PATH_MAX)
            return ENAMETOOLONG;
        buf.resize(buf.size() * 2);
    }
}

bool walk_path(walker& w, const place& start, std::string_view path, bool want_dir, place& out);

// One step from the directory at into name: what the name leads to, itself or, for a link,
// its target walked by the same rule from at (or from "/"), and the step is then judged
// from at to the target.
bool step(walker& w, const place& at, std::string_view name, bool want_dir, place& out) {
    const std::string n(name);
    int fd = ::openat(at.fd, n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return fail(w, errno, at.path, name);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err_no = errno;
        ::close(fd);
        return fail(w, err_no, at.path, name);
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target;
        int err_no = read_link(fd, target);
        ::close(fd);
        if (err_no == 0 && ++w.links > max_links)
            err_no = ELOOP;
        if (err_no == 0 && target.empty())
            err_no = ENOENT;
        if (err_no != 0)
            return fail(w, err_no, at.path, name);
        place reached;
        if (!walk_path(w, at, target, want_dir, reached))
            return false;
        if (!step_safe(at.st, reached.st, true, w.use)) {
            release_parent(reached);
            release(reached);
            return refuse(w, at, name, reached.st, true);
        }
        out = std::move(reached);
        return true;
    }
    if (!step_safe(at.st, st, false, w.use)) {
        ::close(fd);
        return refuse(w, at, name, st, false);
    }
    if (want_dir && !S_ISDIR(st.st_mode)) {
        ::close(fd);
        return fail(w, ENOTDIR, at.path, name);
    }
    out.fd = fd;
    out.owned = true;
    out.st = st;
    out.path = join(at.path, name);
    return true;
}

// Walks path from start, or from "/" when it is absolute; start stays the caller's. The
// last name must lead to a directory when want_dir or when the path ends in '/'.
bool walk_path(walker& w, const place& start, std::string_view path, bool want_dir, place& out) {
    place cur;
    if (path.starts_with('/')) {
        cur.fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (cur.fd < 0 || ::fstat(cur.fd, &cur.st) != 0) {
            int err_no = errno;
            if (cur.fd >= 0)
                ::close(cur.fd);
            return fail(w, err_no, "/", "");
        }
        cur.owned = true;
        cur.path = "/";
    } else {
        cur.fd = start.fd;
        cur.st = start.st;
        cur.path = start.path;
    }
    // "." is no step: it names the directory it is in, which the step rule would judge as
    // a step into itself (a station's own group-writable directory, a source named bare in
    // a shared tree). ".." is a step like any other.
    std::vector<std::string_view> names;
    for (std::size_t at = 0; at < path.size();) {
        std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at && path.substr(at, end - at) != ".")
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    const bool trailing_slash = path.ends_with('/') || path == "." || path.ends_with("/.");
    if (names.empty() && !cur.owned) {
        // "" names nothing; "." the directory the walk starts from, open anew for the
        // caller.
        if (path.empty())
            return fail(w, ENOENT, cur.path, path);
        cur.fd = ::openat(cur.fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (cur.fd < 0 || ::fstat(cur.fd, &cur.st) != 0) {
            int err_no = errno;
            if (cur.fd >= 0)
                ::close(cur.fd);
            return fail(w, err_no, start.path, path);
        }
        cur.owned = true;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const bool dir_wanted = !last || want_dir || trailing_slash;
        place next;
        if (!step(w, cur, names[i], dir_wanted, next)) {
            release(cur);
            return false;
        }
        if (last && !dir_wanted && next.parent_fd < 0) {
            next.parent_fd = cur.fd;
            next.parent_owned = cur.owned;
            next.leaf = names[i];
            cur.owned = false;
        } else if (next.parent_fd == cur.fd && !next.parent_owned && cur.owned) {
            // The target of a link was found in this directory: it stays open for it.
            next.parent_owned = true;
            cur.owned = false;
        }
        release(cur);
        cur = std::move(next);
    }
    out = std::move(cur);
    return true;
}

void take_place(walk_result& r, place& p) {
    r.fd = p.fd;
    r.st = p.st;
    r.parent_fd = p.parent_fd;
    r.owns_parent = p.parent_owned;
    r.leaf = p.leaf;
}

const char* kind_of(const struct stat& st) {
    return S_ISDIR(st.st_mode) ? "a directory" : S_ISREG(st.st_mode) ? "a file" : "something";
}

// A file that those who may write the directory dir could read themselves: whatever a run
// that reads it finds there, they could have found. Where others may write dir, only
// others' read counts; where only its group may, its group's too.
bool readable_by_writers(const struct stat& dir, const struct stat& file) {
    if (!S_ISREG(file.st_mode))
        return false;
    if ((file.st_mode & S_IROTH) != 0)
        return true;
    return (dir.st_mode & S_IWOTH) == 0 && file.st_gid == dir.st_gid &&
           (file.st_mode & S_IRGRP) != 0;
}

// Why a step from a directory that others than its owner may write was refused, with the
// fix, or "" where the owner rule refused it (the caller proposes its own fix: let the
// station's account own it, or run as that account).
std::string shared_dir_fix(const walk_result& r) {
    const struct stat& d = r.from;
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return "";
    const std::string quoted = "'" + r.dir + "'";
    const std::string no_write = "chmod g-w,o-w " + quoted;
    if (r.through_link)
        return "; no link is followed from a directory that others may write (" +
               ((d.st_mode & S_ISVTX) != 0 ? "name what it leads to" : no_write) + ")";
    if (S_ISDIR(r.to.st_mode)) {
        if (d.st_uid != 0)
            return "";
        return "; a run that writes takes no directory from a directory of root's that others "
               "may write (chmod +t " +
               quoted + ", or " + no_write + ")";
    }
    if (r.use == walk_for::reading)
        return "; only a regular file that those who may write the directory may read is read "
               "from it (" +
               no_write + ")";
    if (d.st_uid != 0)
        return "";
    return "; a run that writes takes no file from a directory of root's that others may write (" +
           no_write + ")";
}

} // namespace

bool walk_checked() {
    return ::geteuid() == 0;
}

bool step_safe(const struct stat& dir, const struct stat& reached, bool through_link,
               walk_for use) {
    const bool owner_only = (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (owner_only)
        return dir.st_uid == 0 || reached.st_uid == dir.st_uid;
    // Any of those who may write the directory may have put the name there.
    if (through_link)
        return false;
    if (S_ISDIR(reached.st_mode)) {
        if (dir.st_uid != 0)
            return reached.st_uid == dir.st_uid;
        // In root's sticky directory no one renames another's directory away; in one that
        // is not sticky anyone who may write it can, so only a run that reads goes on.
        return (dir.st_mode & S_ISVTX) != 0 || use == walk_for::reading;
    }
    if (use == walk_for::reading)
        return readable_by_writers(dir, reached);
    return dir.st_uid != 0 && reached.st_uid == dir.st_uid;
}

void close_walk(walk_result& r) {
    if (r.fd >= 0)
        ::close(r.fd);
    if (r.owns_parent && r.parent_fd >= 0)
        ::close(r.parent_fd);
    r.fd = r.parent_fd = -1;
    r.owns_parent = false;
}

walk_result walk_dir(const std::string& path, bool checked, walk_for use) {
    walk_result r;
    r.use = use;
    if (!checked) {
        r.fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (r.fd < 0 || ::fstat(r.fd, &r.st) != 0) {
            r.err_no = errno;
            close_walk(r);
            r.dir = path;
        }
        return r;
    }
    // As the kernel would for the whole path in one open.
    if (path.size() >= PATH_MAX || path.empty()) {
        r.err_no = path.empty() ? ENOENT : ENAMETOOLONG;
        r.dir = path;
        return r;
    }
    place start;
    if (!path.starts_with('/')) {
        start.fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (start.fd < 0 || ::fstat(start.fd, &start.st) != 0) {
            r.err_no = errno;
            r.dir.assign(1, '.'); // not = ".": g++ 12 -O3 warns of a false overlap (-Wrestrict)
            if (start.fd >= 0)
                ::close(start.fd);
            return r;
        }
        start.owned = true;
        start.path = ".";
    }
    walker w{r, use};
    place out;
    if (walk_path(w, start, path, true, out))
        take_place(r, out);
    release(start);
    return r;
}

walk_result walk_at(int dir_fd, const std::string& dir, const std::string& name, bool want_dir,
                    bool checked, walk_for use) {
    walk_result r;
    r.use = use;
    if (!checked) {
        r.fd = ::openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC | (want_dir ? O_DIRECTORY : 0));
        if (r.fd < 0 || ::fstat(r.fd, &r.st) != 0) {
            r.err_no = errno;
            close_walk(r);
            r.dir = dir;
            r.name = name;
            return r;
        }
        r.parent_fd = dir_fd;
        r.leaf = name;
        r.follow_leaf = true;
        return r;
    }
    place start;
    start.fd = dir_fd;
    start.path = dir;
    if (::fstat(dir_fd, &start.st) != 0) {
        r.err_no = errno;
        r.dir = dir;
        return r;
    }
    walker w{r, use};
    place out;
    if (walk_path(w, start, name, want_dir, out))
        take_place(r, out);
    return r;
}

std::string refusal_text(const walk_result& r) {
    if (!r.refused)
        return "";
    const bool group = (r.from.st_mode & S_IWGRP) != 0;
    const bool others = (r.from.st_mode & S_IWOTH) != 0;
    std::string text = "'" + r.dir + "' belongs to ";
    text += r.from.st_uid == 0 ? "root" : describe_user(r.from.st_uid);
    if (group || others) {
        text += " and can be written by ";
        text += group && others ? "its group and others" : group ? "its group" : "others";
    }
    text += ", and its '" + r.name + "' is ";
    if (r.through_link)
        text += "a link to ";
    text += kind_of(r.to);
    text += " of " + describe_user(r.to.st_uid);
    return text + shared_dir_fix(r);
}

} // namespace dosfs
