// SPDX-License-Identifier: BSD-2-Clause
#include "name_cache.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace dosfs {

namespace {

// The table keeps the names that fold alike in order of name: several can on a
// case-sensitive file system, and the same one wins every time.
void fill_directory(name_cache::directory& d, const std::vector<dir_entry>& entries) {
    d.loaded = true;
    d.fresh = false;
    clear_table(d.names);
    std::size_t bytes = 0;
    for (const auto& e : entries)
        bytes += e.name.size();
    reserve_table(d.names, entries.size(), bytes);
    for (const auto& e : entries)
        add_name(d.names, e.name);
}

void fill_directory(name_cache::directory& d, const name_list& entries) {
    d.loaded = true;
    d.fresh = false;
    clear_table(d.names);
    reserve_table(d.names, name_count(entries), entries.text.size());
    for (std::size_t i = 0; i < name_count(entries); ++i)
        add_name(d.names, name_of(entries, i));
}

// Lists dir, through its descriptor when it is bound.
bool list_directory(const name_cache::directory& d, const std::string& dir,
                    std::vector<dir_entry>& entries, int& err_no) {
    if (!d.bound)
        return list_dir(dir, entries, err_no);
    err_no = d.bound_err;
    return d.fd >= 0 && list_dir_at(d.fd, entries, err_no);
}

// Whether an entry of that name (at path) is in the directory.
bool present(const name_cache::directory& d, const std::string& path, const std::string& name) {
    if (!d.bound)
        return exists(path);
    struct stat st;
    return d.fd >= 0 && ::fstatat(d.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The status of the directory itself.
bool stat_directory(const name_cache::directory& d, const std::string& dir, struct stat& st) {
    if (!d.bound)
        return ::stat(dir.c_str(), &st) == 0;
    return d.fd >= 0 && ::fstat(d.fd, &st) == 0;
}

// The entry of dir, made if need be. In a bound_only cache a directory that was not bound
// is one no look reaches: bound to no descriptor, and noted.
name_cache::directory& entry(name_cache& cache, const std::string& dir) {
    name_cache::directory& d = cache.dirs[dir];
    if (cache.bound_only && !d.bound) {
        d.bound = d.unbound = true;
        d.fd = -1;
        d.bound_err = unbound_errno;
        d.loaded = false;
        if (cache.unbound.empty())
            cache.unbound = dir;
    }
    return d;
}

name_cache::directory& load(name_cache& cache, const std::string& dir) {
    name_cache::directory& d = entry(cache, dir);
    if (!d.loaded) {
        std::vector<dir_entry> entries;
        int err_no = 0;
        // A directory that is not there holds no file; one that cannot be read may, and a
        // failure such as EIO may pass, so it is listed again on the next lookup.
        if (!list_directory(d, dir, entries, err_no) && err_no != ENOENT && err_no != ENOTDIR)
            return d;
        fill_directory(d, entries);
    }
    return d;
}

// The entry of path's directory, made if need be, and the last component.
name_cache::directory& directory_of(name_cache& cache, const std::string& path, std::string& dir,
                                    std::string& name) {
    split_path(path, dir, name);
    return entry(cache, dir);
}

// Keeps the caller's spelling of the directory; only the last component changes.
std::string with_name(const std::string& path, const std::string& name) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

} // namespace

void bind_directory(name_cache& cache, const std::string& dir, int dir_fd, int err_no) {
    name_cache::directory& d = cache.dirs[dir];
    d = name_cache::directory{};
    d.bound = true;
    d.fd = dir_fd;
    d.bound_err = dir_fd >= 0 ? 0 : err_no;
}

namespace {

// find_file's look: found is what it answers, and true when the look found an entry of
// that name there (false: found is path, and no name of it in any letter case was found).
bool find_present(name_cache& cache, const std::string& path, std::string& found) {
    found = path;
    std::string dir, name;
    if (present(directory_of(cache, path, dir, name), path, name))
        return true;
    name_cache::directory& d = load(cache, dir);
    for (std::uint32_t i = first_alike(d.names, name); i != folded_table::none;
         i = next_alike(d.names, i)) {
        const std::string candidate(table_name(d.names, i));
        if (present(d, with_name(path, candidate), candidate)) {
            found = with_name(path, candidate);
            return true;
        }
    }
    return false;
}

// True when the fresh listing of dir is still the directory's content: the directory has
// not been changed since, and its last change was settled when it was listed, so that a
// change in the same tick of a coarse stamp cannot hide behind it.
bool still_fresh(const name_cache::directory& d, const std::string& dir) {
    struct stat st;
    if (!d.fresh || !stat_directory(d, dir, st) || !(stamp_of(st) == d.dir_mtime))
        return false;
    return settled(d.dir_mtime, d.listed_at);
}

} // namespace

std::string find_file(name_cache& cache, const std::string& path) {
    std::string found;
    find_present(cache, path, found);
    return found;
}

bool find_known(name_cache& cache, const std::string& path, std::string& found) {
    if (find_present(cache, path, found))
        return true;
    std::string dir, name;
    split_path(path, dir, name);
    return load(cache, dir).loaded;
}

bool known_missing(name_cache& cache, const std::string& path) {
    std::string found, dir, name;
    split_path(path, dir, name);
    // A name found is no missing one; in a directory that cannot be listed, nothing is.
    if (find_present(cache, path, found) || !load(cache, dir).loaded)
        return false;
    name_cache::directory& d = entry(cache, dir);
    if (still_fresh(d, dir))
        return true;
    struct stat st;
    const bool stamped = stat_directory(d, dir, st);
    const stamp listed_at = clock_now();
    d.loaded = false;
    const bool there = find_present(cache, path, found);
    if (!there && !load(cache, dir).loaded)
        return false;
    d.fresh = stamped;
    d.listed_at = listed_at;
    d.dir_mtime = stamped ? stamp_of(st) : stamp{};
    return !there;
}

void remember_listing(name_cache& cache, const std::string& dir,
                      const std::vector<dir_entry>& entries) {
    name_cache::directory& d = entry(cache, dir);
    if (!d.unbound)
        fill_directory(d, entries);
}

void remember_listing(name_cache& cache, const std::string& dir, const name_list& entries) {
    name_cache::directory& d = entry(cache, dir);
    if (!d.unbound)
        fill_directory(d, entries);
}

bool listed(const name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    return listed_in(cache, dir, name);
}

bool listed_in(const name_cache& cache, const std::string& dir, std::string_view name) {
    auto it = cache.dirs.find(dir);
    return it != cache.dirs.end() && it->second.loaded &&
           first_alike(it->second.names, name) != folded_table::none;
}

std::vector<std::string> names_alike(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    return table_alike(load(cache, dir).names, name);
}

void note_created(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    auto it = cache.dirs.find(dir);
    if (it == cache.dirs.end() || !it->second.loaded)
        return;
    add_name(it->second.names, name);
}

void note_removed(name_cache& cache, const std::string& path) {
    std::string dir, name;
    split_path(path, dir, name);
    auto it = cache.dirs.find(dir);
    if (it == cache.dirs.end())
        return;
    remove_name(it->second.names, name);
}

remove_result remove_file(name_cache& cache, const std::string& path, std::string& err) {
    std::string dir, name;
    const name_cache::directory& d = directory_of(cache, path, dir, name);
    if (d.unbound) {
        err = "unlink(" + path + "): " + std::strerror(unbound_errno);
        return remove_result::failed;
    }
    remove_result r = !d.bound   ? remove_file(path, err)
                      : d.fd < 0 ? remove_result::missing
                                 : remove_file_at(d.fd, name, path, err);
    if (r == remove_result::removed)
        note_removed(cache, path);
    return r;
}

} // namespace dosfs
