// SPDX-License-Identifier: BSD-2-Clause
// The DOS-style file services the programs share: modification stamps, existence, deletion
// of regular files only, directory search with wildcards, and finding an existing file
// whatever the letter case of its name. Nothing here prints; failures come back as results.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace dosfs {

// A modification time at the file system's full resolution.
struct stamp {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
};
inline bool operator==(stamp a, stamp b) {
    return a.sec == b.sec && a.nsec == b.nsec;
}
// True when a is strictly later than b.
inline bool later(stamp a, stamp b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
}
// The modification time a stat gives.
inline stamp stamp_of(const struct stat& st) {
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
// The wall clock, as file stamps are kept.
stamp clock_now();

// How far before the clock a file's stamp must be for a later change to be sure to give it
// another: more than any file system's stamp granularity (FAT keeps two seconds). A file
// whose stamp is closer may be changed again within the same tick, its stamp unchanged.
constexpr std::int64_t racy_seconds = 3;
// True when changed is at least racy_seconds before clock.
inline bool settled(stamp changed, stamp clock) {
    return !later(changed, stamp{clock.sec - racy_seconds, clock.nsec});
}

// True when the two stats are of the same file.
inline bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when a directory entry of that name exists, of any type.
bool exists(const std::string& path);

enum class remove_result { removed, missing, not_file, failed };
// Deletes a regular file. Directories, links and devices are never removed.
remove_result remove_file(const std::string& path, std::string& err);

// Deletes the regular file name in the directory open as dir_fd, as remove_file does;
// shown is its path for the message in err.
remove_result remove_file_at(int dir_fd, const std::string& name, const std::string& shown,
                             std::string& err);

// '*' matches any run of characters, '?' any one; letters match whatever their case.
bool wildcard_match(std::string_view pattern, std::string_view name);
// The same, adding to steps the steps the match took: at most one for each pair of a
// position in the pattern and one in the name, so that a long name costs time in
// proportion to its length, never more.
bool wildcard_match(std::string_view pattern, std::string_view name, std::size_t& steps);

struct dir_entry {
    std::string name;
    bool regular = false; // a regular file, or a link to one
};

// Every entry of a directory but "." and "..", unsorted. False (and errno in err_no) when
// the directory cannot be read.
bool list_dir(const std::string& dir, std::vector<dir_entry>& out, int& err_no);

// Every entry of the directory open as dir_fd but "." and "..", unsorted, as list_dir
// gives them. The listing goes through a descriptor of its own (openat of "." and
// fdopendir), never a dup of dir_fd, which would share its read position. False (errno in
// err_no) when the directory cannot be read.
bool list_dir_at(int dir_fd, std::vector<dir_entry>& out, int& err_no);
// The same for the directory name in the directory open as dir_fd (AT_FDCWD: a path).
bool list_dir_at(int dir_fd, const std::string& name, std::vector<dir_entry>& out, int& err_no);

// The names of the normal files among entries that match pattern, sorted by name.
// Hidden files (names beginning with '.') and anything but regular files are left out.
void select_files(const std::vector<dir_entry>& entries, std::string_view pattern,
                  std::vector<std::string>& out);

// Splits a path at its last '/': "a/b/c" gives "a/b" and "c"; "c" gives "." and "c".
void split_path(const std::string& path, std::string& dir, std::string& name);

// An ASCII letter folded to upper case, as a DOS file system compares names.
inline char fold_char(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
std::string fold_name(std::string_view name);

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
        std::unordered_map<std::string, std::vector<std::string>> by_folded;
        // Reached through a descriptor (bind_directory) and not by its path.
        bool bound = false;
        int fd = -1;
        int bound_err = 0;
    };
    std::unordered_map<std::string, directory> dirs;
};

// Makes every look of the cache into dir (spelled as the paths given to the cache spell
// it) go through dir_fd instead of the path: the listing, the look for a name and the
// removal below. The caller keeps dir_fd open (an O_PATH descriptor will do) for as long
// as it uses the cache, so that a directory swapped for a link meanwhile changes nothing
// found, listed or removed. A negative dir_fd binds a directory that could not be reached:
// nothing is found in it, and err_no says why (ENOENT: it holds no file at all).
void bind_directory(name_cache& cache, const std::string& dir, int dir_fd, int err_no = ENOENT);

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
// True when the cached listing of path's directory holds its last component, in any
// letter case. Asks the file system nothing: false also when the directory is not cached.
bool listed(const name_cache& cache, const std::string& path);
// Every name in path's directory that folds like its last component, the name itself
// among them when it is there, sorted; the directory is listed if it is not cached.
std::vector<std::string> names_alike(name_cache& cache, const std::string& path);
void note_created(name_cache& cache, const std::string& path);
void note_removed(name_cache& cache, const std::string& path);

// remove_file, keeping the cache current.
remove_result remove_file(name_cache& cache, const std::string& path, std::string& err);

// What became of an empty file given to remove_empty_file.
enum class empty_result {
    removed,   // it was empty and no one wrote to it: it is gone
    untouched, // not an empty regular file stamped no later than the cutoff, held by no one
    put_back,  // written to while it was being removed: back under its name, whole
    set_aside, // written to, and a new file took its name meanwhile: kept under kept_as
    stranded,  // written to, and it could not be put back: still under its hidden name
};
struct empty_removal {
    empty_result result = empty_result::untouched;
    std::string kept_as; // the name in dir that now holds the file (set_aside, stranded)
    std::string name;    // the name it had
    bool held = false;   // kept: a writer held a lock on it
    int err_no = 0;      // stranded: the errno of the rename that would have put it back
};

// The signals that end a run as an operator or a service manager asks: SIGTERM, SIGINT
// and SIGHUP. remove_empty_file holds them back on its thread while a file is aside. A
// process with other threads holds them back there for good, so that they reach the thread
// that lets them through, and wait while it holds them.
sigset_t ending_signals();

// Deletes the empty regular file name in dir (open as dir_fd) when its modification time
// is no later than cutoff and no one holds a lock on it, such that a by-name writer loses
// nothing at any moment. First a write lease is asked on the open file: a file that
// another has open, or whose lease is refused (another owner's file), stays where it is,
// untouched. With the lease held the file is moved aside to a hidden name of tag, seen to
// be the same file, the lease still unbroken and the file still empty, and only then
// deleted. Only where the file system has no leases at all is the emptiness seen what
// counts: a writer that has it open and writes later writes to a deleted file. A file
// found otherwise is put back, never over a file that took its name meanwhile, and so is
// one aside when an ending signal comes, before the signal takes effect.
empty_removal remove_empty_file(name_cache& cache, const std::string& dir, int dir_fd,
                                const std::string& name, stamp cutoff, std::string_view tag);

// A file that a removal of tag killed part way left under its hidden name.
struct leftover_removal {
    std::string hidden; // its name now
    std::string name;   // the name it had
};
// Those among entries whose process is no longer running.
std::vector<leftover_removal> leftover_removals(const std::vector<dir_entry>& entries,
                                                std::string_view tag);

// Whether remove_empty_file would go on to move name aside now: it changes nothing.
bool empty_file_deletable(int dir_fd, const std::string& name, stamp cutoff);

// Puts back the files that removals of tag killed part way left in dir under their hidden
// names, among entries of dir already listed; those of a process still running are left
// alone.
// Returns one outcome (put_back, set_aside or stranded) per file found.
std::vector<empty_removal> recover_removals(name_cache& cache, const std::string& dir, int dir_fd,
                                            const std::vector<dir_entry>& entries,
                                            std::string_view tag);

} // namespace dosfs
