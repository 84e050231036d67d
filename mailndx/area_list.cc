// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"

#include "dir.h"
#include "files.h"
#include "name_cache.h"
#include "station.h"
#include "text_reader.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailndx {
namespace {

std::string_view name_at(const area_names& list, std::size_t start) {
    const std::string_view text(list.text);
    return text.substr(start, text.find('\n', start) - start);
}

// Reads the names of the list open as fd into list. False when the list cannot be read to
// its end: then it names no area, not even those read before the failure.
bool read_names(int fd, std::size_t size, area_names& list) {
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::area_list_piece);
    // A name is no longer than its piece and is followed by a line end or by another
    // piece, so the names take at most about the list's size: reserved once (only the
    // pages the names fill are used), up to a bound that a huge sparse file cannot pass.
    constexpr std::size_t most_reserved = std::size_t(1) << 30;
    list.text.reserve(std::min(size + size / dosfs::area_list_piece + 1, most_reserved));
    std::string_view piece;
    dosfs::read_result got;
    while ((got = dosfs::next_piece(reader, piece)) == dosfs::read_result::piece) {
        const std::string_view name = area_name_of(piece);
        if (name.empty())
            continue;
        list.starts.push_back(list.text.size());
        for (char c : name)
            list.text.push_back(dosfs::fold_char(c));
        list.text.push_back('\n');
    }
    return got == dosfs::read_result::end;
}

} // namespace

bool names_area(const area_names& list, std::string_view mailbox) {
    const std::string folded = dosfs::fold_name(mailbox);
    auto it = std::lower_bound(
        list.starts.begin(), list.starts.end(), std::string_view(folded),
        [&](std::size_t start, std::string_view name) { return name_at(list, start) < name; });
    return it != list.starts.end() && name_at(list, *it) == folded;
}

std::shared_ptr<const area_names> read_area_list(int dir_fd, const std::string& path,
                                                 bool checked) {
    const std::string name = dir_fd == AT_FDCWD ? path : path.substr(path.rfind('/') + 1);
    // Only a regular file is a list: a device there would be read for ever. Like a list
    // that does not open, anything else names no area.
    struct stat st;
    int err_no = 0;
    int fd =
        dosfs::open_file_at(dir_fd, path.substr(0, path.rfind('/') + 1), name, checked, st, err_no);
    if (fd < 0)
        return nullptr;
    auto list = std::make_shared<area_names>();
    if (!read_names(fd, std::size_t(st.st_size), *list)) // closes fd
        return nullptr;
    std::sort(list->starts.begin(), list->starts.end(),
              [&](std::size_t a, std::size_t b) { return name_at(*list, a) < name_at(*list, b); });
    list->starts.erase(std::unique(list->starts.begin(), list->starts.end(),
                                   [&](std::size_t a, std::size_t b) {
                                       return name_at(*list, a) == name_at(*list, b);
                                   }),
                       list->starts.end());
    list->starts.shrink_to_fit();
    return list;
}

std::string area_list_path(run_state& run) {
    return dosfs::find_file(run.names, run.root + "/spool/areas.sys");
}

namespace {

std::shared_ptr<const area_names> read_run_list(run_state& run) {
    const std::string path = area_list_path(run);
    return read_area_list(dir_fd(run, path.substr(0, path.rfind('/'))), path, run.checked);
}

} // namespace

std::shared_ptr<const area_names> run_areas(run_state& run) {
    if (!run.areas_read) {
        run.areas = read_run_list(run);
        run.areas_read = true;
    }
    return run.areas;
}

void forget_areas(run_state& run) {
    run.areas = nullptr;
    run.areas_read = false;
}

bool is_area(run_state& run, const std::string& mailbox) {
    const std::shared_ptr<const area_names> list = read_run_list(run);
    return list && names_area(*list, mailbox);
}

} // namespace mailndx
