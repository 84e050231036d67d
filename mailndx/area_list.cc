// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"

#include "dir.h"
#include "files.h"
#include "name_cache.h"
#include "station.h"
#include "text_reader.h"

#include <algorithm>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mailndx {

std::string area_list_path(run_state& run) {
    return dosfs::find_file(run.names, run.root + "/spool/areas.sys");
}

bool is_area(run_state& run, const std::string& mailbox) {
    const std::string path = area_list_path(run);
    return is_area_at(dir_fd(run, path.substr(0, path.rfind('/'))), path, mailbox, run.checked);
}

namespace {

// The names of one area list as read, and what the list was when it was read. A sweep asks
// for every mailbox it builds; a list unchanged since it was read gives the same answers,
// so a thread reads it again only when its stat tells of a change. A list whose change was
// not settled (dosfs::settled) when it was read is never kept: a coarse stamp could hide a
// second change made in the same tick.
struct area_names {
    std::string path;
    struct stat st = {};
    bool kept = false;
    std::vector<std::string> folded; // the entries' names, letters folded
};

bool same_list(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool settled(const struct stat& st, dosfs::stamp read_at) {
    const dosfs::stamp changed{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    return dosfs::settled(changed, read_at) && dosfs::settled(dosfs::stamp_of(st), read_at);
}

// Reads the list, name in the directory open as dir_fd (at path), into names, at the
// clock's read_at. False when it does not open, is not a regular file or cannot be read to
// its end: then it names no area, not even those read before the failure.
bool read_list(int dir_fd, const std::string& path, const std::string& name, bool checked,
               area_names& names, dosfs::stamp read_at) {
    names.kept = false;
    names.folded.clear();
    // Only a regular file is a list: a device there would be read for ever, in every
    // build. Like a list that does not open, anything else names no area.
    int err_no = 0;
    int fd = dosfs::open_file_at(dir_fd, path.substr(0, path.rfind('/') + 1), name, checked,
                                 names.st, err_no);
    if (fd < 0)
        return false;
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::area_list_piece);
    if (!read_area_names(reader, names.folded)) {
        names.folded.clear();
        return false;
    }
    names.path = path;
    names.kept = settled(names.st, read_at);
    return true;
}

} // namespace

bool is_area_at(const std::string& path, const std::string& mailbox, dosfs::stamp (*clock)()) {
    return is_area_at(AT_FDCWD, path, mailbox, false, clock);
}

bool is_area_at(int dir_fd, const std::string& path, const std::string& mailbox, bool checked,
                dosfs::stamp (*clock)()) {
    thread_local area_names names;
    const std::string name = dir_fd == AT_FDCWD ? path : path.substr(path.rfind('/') + 1);
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0)
        return false;
    if (!(names.kept && names.path == path && same_list(st, names.st)) &&
        !read_list(dir_fd, path, name, checked, names, clock()))
        return false;
    return std::find(names.folded.begin(), names.folded.end(), dosfs::fold_name(mailbox)) !=
           names.folded.end();
}

} // namespace mailndx
