// SPDX-License-Identifier: BSD-2-Clause
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dosfs {

stamp clock_now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return {ts.tv_sec, ts.tv_nsec};
}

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
    if (!S_ISREG(st.st_mode))
        return remove_result::not_file;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return remove_result::missing;
        err = "unlink(" + path + "): " + std::strerror(errno);
        return remove_result::failed;
    }
    return remove_result::removed;
}

bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::size_t steps = 0;
    return wildcard_match(pattern, name, steps);
}

bool wildcard_match(std::string_view pattern, std::string_view name, std::size_t& steps) {
    // Iterative match with one backtrack point, the last star: a later star matches
    // whatever an earlier one could have, so no earlier choice is tried again, and the
    // match is never exponential.
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        ++steps;
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || fold_char(pattern[p]) == fold_char(name[n]))) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') {
        ++steps;
        ++p;
    }
    return p == pattern.size();
}

bool list_dir(const std::string& dir, std::vector<dir_entry>& out, int& err_no) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        err_no = errno;
        return false;
    }
    int fd = ::dirfd(d);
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
            entry.regular = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
        }
        out.push_back(std::move(entry));
        errno = 0;
    }
    err_no = errno;
    ::closedir(d);
    return err_no == 0;
}

void select_files(const std::vector<dir_entry>& entries, std::string_view pattern,
                  std::vector<std::string>& out) {
    for (const auto& e : entries)
        if (e.regular && e.name[0] != '.' && wildcard_match(pattern, e.name))
            out.push_back(e.name);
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

namespace {

void fill_directory(name_cache::directory& d, const std::vector<dir_entry>& entries) {
    d.loaded = true;
    d.fresh = false;
    d.by_folded.clear();
    for (const auto& e : entries)
        d.by_folded[fold_name(e.name)].push_back(e.name);
    // Several names can fold alike on a case-sensitive file system: take them in a
    // fixed order so that the same one wins every time.
    for (auto& [folded, names] : d.by_folded)
        std::sort(names.begin(), names.end());
}

name_cache::directory& load(name_cache& cache, const std::string& dir) {
    name_cache::directory& d = cache.dirs[dir];
    if (!d.loaded) {
        std::vector<dir_entry> entries;
        int err_no = 0;
        // A directory that is not there holds no file; one that cannot be read may, and a
        // failure such as EIO may pass, so it is listed again on the next lookup.
        if (!list_dir(dir, entries, err_no) && err_no != ENOENT && err_no != ENOTDIR)
            return d;
        fill_directory(d, entries);
    }
    return d;
}

// Keeps the caller's spelling of the directory; only the last component changes.
std::string with_name(const std::string& path, const std::string& name) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

} // namespace

std::string find_file(name_cache& cache, const std::string& path) {
    if (exists(path))
        return path;
    std::string dir, name;
    split_path(path, dir, name);
    name_cache::directory& d = load(cache, dir);
    auto it = d.by_folded.find(fold_name(name));
    if (it != d.by_folded.end())
        for (const std::string& candidate : it->second) {
            std::string found = with_name(path, candidate);
            if (exists(found))
                return found;
        }
    return path;
}

bool find_known(name_cache& cache, const std::string& path, std::string& found) {
    found = find_file(cache, path);
    if (exists(found))
        return true;
    std::string dir, name;
    split_path(path, dir, name);
    return load(cache, dir).loaded;
}

namespace {

// True when the fresh listing of dir is still the directory's content: the directory has
// not been changed since, and its last change was settled when it was listed, so that a
// change in the same tick of a coarse stamp cannot hide behind it.
bool still_fresh(const name_cache::directory& d, const std::string& dir) {
    struct stat st;
    if (!d.fresh || ::stat(dir.c_str(), &st) != 0 || !(stamp_of(st) == d.dir_mtime))
        return false;
    return settled(d.dir_mtime, d.listed_at);
}

} // namespace

bool known_missing(name_cache& cache, const std::string& path) {
    std::string found;
    if (!find_known(cache, path, found) || exists(found))
        return false;
    std::string dir, name;
    split_path(path, dir, name);
    name_cache::directory& d = cache.dirs[dir];
    if (still_fresh(d, dir))
        return true;
    struct stat st;
    const bool stamped = ::stat(dir.c_str(), &st) == 0;
    const stamp listed_at = clock_now();
    d.loaded = false;
    if (!find_known(cache, path, found))
        return false;
    d.fresh = stamped;
    d.listed_at = listed_at;
    d.dir_mtime = stamped ? stamp_of(st) : stamp{};
    return !exists(found);
}

void remember_listing(name_cache& cache, const std::string& dir,
                      const std::vector<dir_entry>& entries) {
    fill_directory(cache.dirs[dir], entries);
}

bool listed(const name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    auto it = cache.dirs.find(dir);
    if (it == cache.dirs.end() || !it->second.loaded)
        return false;
    auto f = it->second.by_folded.find(fold_name(name));
    return f != it->second.by_folded.end() && !f->second.empty();
}

std::vector<std::string> names_alike(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    const name_cache::directory& d = load(cache, dir);
    auto f = d.by_folded.find(fold_name(name));
    return f == d.by_folded.end() ? std::vector<std::string>{} : f->second;
}

void note_created(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    auto it = cache.dirs.find(dir);
    if (it == cache.dirs.end() || !it->second.loaded)
        return;
    auto& names = it->second.by_folded[fold_name(name)];
    if (std::find(names.begin(), names.end(), name) == names.end()) {
        names.push_back(name);
        std::sort(names.begin(), names.end());
    }
}

void note_removed(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    auto it = cache.dirs.find(dir);
    if (it == cache.dirs.end())
        return;
    auto f = it->second.by_folded.find(fold_name(name));
    if (f == it->second.by_folded.end())
        return;
    auto& names = f->second;
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

remove_result remove_file(name_cache& cache, const std::string& path, std::string& err) {
    remove_result r = remove_file(path, err);
    if (r == remove_result::removed)
        note_removed(cache, path);
    return r;
}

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

// True when the process whose removal made the hidden name is still running.
bool removal_alive(std::string_view hidden) {
    hidden.remove_suffix(5);
    const std::string pid(hidden.substr(hidden.rfind('.') + 1));
    if (pid.size() > 9)
        return false;
    return ::kill(pid_t(std::stol(pid)), 0) == 0 || errno == EPERM;
}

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
    for (int i = 1; errno == EEXIST && i <= 100; ++i) {
        std::string aside = name;
        aside.append(".recovered");
        if (i > 1)
            aside.append(1, '.').append(std::to_string(i));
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

// Unlinks the hidden file open as fd if no one else has it open. A writer that opened the
// file by name before it was moved aside could still write to it; the kernel grants a
// write lease only while no other descriptor is open on the file, and while the lease is
// held no one can open it without waiting for its release. Where leases are not to be had
// (a file system without them, a file of another owner) the emptiness seen is what counts.
// A break of the lease would raise SIGIO, which would end the program: it is ignored
// meanwhile.
bool unlink_if_unused(int dir_fd, const std::string& hidden, int fd) {
    struct sigaction ignore = {};
    struct sigaction old = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old);
    bool leased = ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    bool unused = leased || errno != EAGAIN;
    struct stat now;
    bool removed = unused && ::fstat(fd, &now) == 0 && now.st_size == 0 &&
                   ::unlinkat(dir_fd, hidden.c_str(), 0) == 0;
    if (leased)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    ::sigaction(SIGIO, &old, nullptr);
    return removed;
}

} // namespace

empty_removal remove_empty_file(name_cache& cache, const std::string& dir, int dir_fd,
                                const std::string& name, stamp cutoff, std::string_view tag) {
    empty_removal r;
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return r;
    struct stat before, moved;
    const std::string hidden = hidden_name(tag, name);
    if (!deletable(fd, cutoff, before, r.held) || !rename_noreplace(dir_fd, name, hidden)) {
        ::close(fd);
        return r;
    }
    note_renamed(cache, dir, name, hidden);
    // A writer that opens the mailbox by name from now on makes a new one. The file moved
    // is the one looked at only if the name still led to it at the rename, and it lost
    // nothing only if nothing was written to it before.
    if (::fstatat(dir_fd, hidden.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(before, moved) && unlink_if_unused(dir_fd, hidden, fd)) {
        note_removed(cache, dir + "/" + hidden);
        r.result = empty_result::removed;
    } else {
        r = put_back(cache, dir, dir_fd, hidden, name);
    }
    ::close(fd);
    return r;
}

std::vector<leftover_removal> leftover_removals(const std::vector<dir_entry>& entries,
                                                std::string_view tag) {
    std::vector<leftover_removal> found;
    for (const dir_entry& e : entries) {
        std::string name = original_name(tag, e.name);
        // A removal still at work is left to finish. A process id used again since only
        // delays the file's return until that process is gone.
        if (!name.empty() && !removal_alive(e.name))
            found.push_back({e.name, std::move(name)});
    }
    return found;
}

std::vector<empty_removal> recover_removals(name_cache& cache, const std::string& dir, int dir_fd,
                                            const std::vector<dir_entry>& entries,
                                            std::string_view tag) {
    std::vector<empty_removal> outcomes;
    for (const leftover_removal& l : leftover_removals(entries, tag))
        outcomes.push_back(put_back(cache, dir, dir_fd, l.hidden, l.name));
    return outcomes;
}

bool empty_file_deletable(int dir_fd, const std::string& name, stamp cutoff) {
    int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool held = false;
    bool yes = deletable(fd, cutoff, st, held);
    ::close(fd);
    return yes;
}

} // namespace dosfs
