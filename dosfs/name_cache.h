// SPDX-License-Identifier: BSD-2-Clause
// The case-insensitive lookup: finds an existing file as a DOS file system does, whatever
// the letter case of its name, from one listing of each directory, kept current by the
// operations here that create, rename or remove a file. Nothing here prints.
#pragma once

#include "files.h"
#include "name_table.h"

#include <cerrno>
#include <string>
#include <unordered_map>
#include <vector>

namespace dosfs {

// Finds existing files as a DOS file system does: the exact name first, then a name that
// differs only in letter case. Each directory is read at most once while cached, so a
// sweep stays linear. The operations below that create, rename or remove a file given the
// cache keep it current themselves. A listing that failed is not kept: the next lookup
// tries again.
struct name_cache {
    struct directory {
        bool loaded = false; // a complete listing is held: a name missing from it is absent
        bool fresh = false;  // and it was made again for known_missing, when
        stamp listed_at;     // the clock read this, and
        stamp dir_mtime;     // the directory was last changed then
        folded_table names;  // the listing, by folded name
        // Reached through a descriptor (bind_directory) and not by its path.
        bool bound = false;
        int fd = -1;
        int bound_err = 0;
        // Looked into by a cache that is bound_only without being bound: nothing is found,
        // listed or removed in it.
        bool unbound = false;
    };
    std::unordered_map<std::string, directory> dirs;
    // Set by a run that must reach every directory through its descriptors (a run as
    // root): a directory that was not bound is then never looked at by its path. Nothing
    // is found in it, no name in it is known to be missing, a removal in it fails, and the
    // first such directory, as the path given spelled it, is kept in unbound for the caller
    // to report.
    bool bound_only = false;
    std::string unbound;
};

// Makes every look of the cache into dir (spelled as the paths given to the cache spell
// it) go through dir_fd instead of the path: the listing, the look for a name and the
// removal below. The caller keeps dir_fd open (an O_PATH descriptor will do) for as long
// as it uses the cache, so that a directory swapped for a link meanwhile changes nothing
// found, listed or removed. A negative dir_fd binds a directory that could not be reached:
// nothing is found in it, and err_no says why (ENOENT: it holds no file at all).
void bind_directory(name_cache& cache, const std::string& dir, int dir_fd, int err_no = ENOENT);

// The errno of a look into a directory that a bound_only cache was not given.
constexpr int unbound_errno = EBADF;

// The path of the existing file that path names, ignoring letter case in its last
// component; path itself when it exists exactly or when nothing matches.
std::string find_file(name_cache& cache, const std::string& path);
// As find_file, but false when the answer would be a guess: path does not exist as spelled
// and its directory cannot be read, so a file of another letter case may be there.
bool find_known(name_cache& cache, const std::string& path, std::string& found);
// True only when no file of that name exists whatever its letter case. Other processes
// may have made one since the directory was listed, so a name the cache does not find is
// looked for once more in a fresh listing. That listing serves the names after it for as
// long as the directory is not changed (its modification time tells, once it is a few
// seconds old), so a sweep with many orphans beside many mailboxes stays linear. A
// directory that cannot be read tells nothing: a name in it is never known to be missing.
bool known_missing(name_cache& cache, const std::string& path);
// Takes a listing of dir made by the caller as the cache's own, so that the directory is
// read once for both.
void remember_listing(name_cache& cache, const std::string& dir,
                      const std::vector<dir_entry>& entries);
void remember_listing(name_cache& cache, const std::string& dir, const name_list& entries);
// True when the cached listing of path's directory holds its last component, in any
// letter case. Asks the file system nothing: false also when the directory is not cached.
bool listed(const name_cache& cache, const std::string& path);
// The same for name in the directory dir.
bool listed_in(const name_cache& cache, const std::string& dir, std::string_view name);
// Every name in path's directory that folds like its last component, the name itself
// among them when it is there, sorted; the directory is listed if it is not cached.
std::vector<std::string> names_alike(name_cache& cache, const std::string& path);
void note_created(name_cache& cache, const std::string& path);
void note_removed(name_cache& cache, const std::string& path);

// remove_file, keeping the cache current.
remove_result remove_file(name_cache& cache, const std::string& path, std::string& err);

} // namespace dosfs
