// SPDX-License-Identifier: BSD-2-Clause
// The DOS-style file services the programs share: modification stamps, existence, deletion
// of regular files only, directory listing and search with wildcards, and the letter case
// rule of names. The case-insensitive lookup is in name_cache.h, the removal of empty
// mailboxes in empty_removal.h. Nothing here prints; failures come back as results.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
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
// The same, with the errno of the call that failed in err_no.
remove_result remove_file_at(int dir_fd, const std::string& name, const std::string& shown,
                             std::string& err, int& err_no);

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

// Appends what is left of the open file fd to bytes, then closes fd. False, with the
// errno in err_no, on a read error (err_no is 0 after a whole read).
bool read_rest(int fd, std::string& bytes, int& err_no);

// An ASCII letter folded to upper case, as a DOS file system compares names.
inline char fold_char(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}
std::string fold_name(std::string_view name);

} // namespace dosfs
