// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"

#include "files.h"
#include "name_cache.h"
#include "open_file.h"
#include "station.h"
#include "text_reader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace mailndx {
namespace {

std::string_view name_at(const area_names& list, std::size_t start) {
    const std::string_view text(list.text);
    return text.substr(start, text.find('\n', start) - start);
}

std::size_t hash_of(std::string_view folded) {
    return std::hash<std::string_view>{}(folded);
}

// A slot holds where its name begins in text + 1, below tag_shift, and the top bits of the
// name's hash above, which tell most other names apart without a look at the text.
constexpr int tag_shift = 48;

std::uint64_t tag_of(std::size_t hash) {
    return std::uint64_t(hash) >> tag_shift << tag_shift;
}

// The slot of the name folded, or the free slot where it goes.
std::size_t slot_of(const area_names& list, std::string_view folded, std::size_t hash) {
    const std::size_t mask = list.slots.size() - 1;
    const std::uint64_t tag = tag_of(hash);
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint64_t slot = list.slots[s];
        if (slot == 0 || (tag_of(slot) == tag &&
                          name_at(list, (slot & ~tag_of(~std::uint64_t(0))) - 1) == folded))
            return s;
    }
}

// Room for at least want names with the table at most half full.
void make_room(area_names& list, std::size_t want) {
    if (want * 2 <= list.slots.size())
        return;
    std::size_t size = list.slots.empty() ? 1024 : list.slots.size();
    while (size < want * 2)
        size *= 2;
    std::vector<std::uint64_t> old(size);
    old.swap(list.slots);
    for (std::uint64_t slot : old)
        if (slot != 0) {
            const std::string_view name = name_at(list, (slot & ~tag_of(~std::uint64_t(0))) - 1);
            list.slots[slot_of(list, name, hash_of(name))] = slot;
        }
}

// Adds the name at start in text with its hash, unless it is there already (its text
// then stays, unused: the text is at most the list's size).
void add_name(area_names& list, std::size_t start, std::size_t hash) {
    if (start + 1 >= std::size_t(1) << tag_shift)
        throw std::length_error("area list too large");
    make_room(list, list.count + 1);
    const std::size_t s = slot_of(list, name_at(list, start), hash);
    if (list.slots[s] != 0)
        return;
    list.slots[s] = tag_of(hash) | (start + 1);
    ++list.count;
    const std::string_view name = name_at(list, start);
    list.sum += name_sum_hash(name);
    list.mix += name_mix_hash(name);
}

// Names read but not yet placed, their slots asked of the memory ahead: a table of
// millions of names is placed at the pace of the reading, not of one miss after another.
constexpr std::size_t ahead = 16;
struct pending {
    std::size_t start[ahead], hash[ahead];
    std::size_t count = 0, first = 0;
};

void place_oldest(area_names& list, pending& p) {
    add_name(list, p.start[p.first], p.hash[p.first]);
    p.first = (p.first + 1) % ahead;
    --p.count;
}

// Reads the names of the list open as fd into list. False when the list cannot be read to
// its end, with the errno of the read in err_no: then it names no area, not even those
// read before the failure.
bool read_names(int fd, std::size_t size, area_names& list, int& err_no) {
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::area_list_piece);
    // A name is no longer than its piece and is followed by a line end or by another
    // piece, so the names take at most about the list's size: reserved once (only the
    // pages the names fill are used), up to a bound that a huge sparse file cannot pass.
    constexpr std::size_t most_reserved = std::size_t(1) << 30;
    list.text.reserve(std::min(size + size / dosfs::area_list_piece + 1, most_reserved));
    // The table is made as large as the names of the first megabyte, in proportion, say
    // the whole list needs: made larger, every name is placed again.
    constexpr std::uint64_t sample = 1 << 20;
    bool sized = false;
    pending p;
    std::string_view piece;
    dosfs::read_result got;
    while ((got = dosfs::next_piece(reader, piece)) == dosfs::read_result::piece) {
        const std::string_view name = area_name_of(piece);
        if (name.empty())
            continue;
        const std::size_t start = list.text.size();
        list.text.append(name);
        for (std::size_t i = start; i < list.text.size(); ++i)
            list.text[i] = dosfs::fold_char(list.text[i]);
        list.text.push_back('\n');
        if (p.count == ahead)
            place_oldest(list, p);
        const std::size_t at = (p.first + p.count) % ahead;
        p.start[at] = start;
        p.hash[at] = hash_of(name_at(list, start));
        ++p.count;
        if (!list.slots.empty())
            __builtin_prefetch(&list.slots[p.hash[at] & (list.slots.size() - 1)]);
        if (!sized && dosfs::position(reader) >= sample) {
            sized = true;
            const std::uint64_t read = dosfs::position(reader);
            make_room(list,
                      std::size_t(std::min<std::uint64_t>(
                          std::uint64_t(list.count + p.count) * (size / read + 1), size / 2 + 1)));
        }
    }
    while (p.count > 0)
        place_oldest(list, p);
    if (got == dosfs::read_result::end)
        return true;
    err_no = dosfs::read_error(reader);
    if (err_no == 0)
        err_no = EIO;
    return false;
}

} // namespace

namespace {

// FNV-1a from basis, then mixed (splitmix64's finish), so that sums of many stay spread.
std::uint64_t fnv_mixed(std::string_view text, std::uint64_t basis) {
    std::uint64_t h = basis;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebull;
    return h ^ (h >> 31);
}

} // namespace

std::uint64_t name_sum_hash(std::string_view folded) {
    return fnv_mixed(folded, 0xcbf29ce484222325ull);
}

std::uint64_t name_mix_hash(std::string_view folded) {
    return fnv_mixed(folded, 0x6c62272e07bb0142ull) * 0x9e3779b97f4a7c15ull;
}

bool names_area(const area_names& list, std::string_view mailbox) {
    if (list.slots.empty())
        return false;
    const std::string folded = dosfs::fold_name(mailbox);
    return list.slots[slot_of(list, folded, hash_of(folded))] != 0;
}

namespace {

std::string name_in_dir(int dir_fd, const std::string& path) {
    return dir_fd == AT_FDCWD ? path : path.substr(path.rfind('/') + 1);
}

bool same_stamp(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Why open_regular_at did not open a list that is there, or 0 where there is none: a
// name that leads nowhere is no list, as a missing one is.
int unopened_cause(int err_no, const struct stat& st) {
    if (err_no == ENOENT || err_no == ENOTDIR)
        return 0;
    if (err_no == EINVAL)
        return S_ISDIR(st.st_mode) ? EISDIR : not_regular;
    return err_no;
}

// Opens the list for reading; -1 where it does not open, with in unread why a list that is
// there did not (0 where there is none).
int open_list(int dir_fd, const std::string& path, bool checked, struct stat& st, int& unread) {
    // Only a regular file is a list: a device there would be read for ever. Like a list
    // that does not open, anything else names no area.
    unread = 0;
    if (dir_fd < 0 && dir_fd != AT_FDCWD)
        return -1; // the spool was not reached, which is told where it matters
    int err_no = 0;
    const int fd =
        dosfs::open_regular_at(dir_fd, path.substr(0, path.rfind('/') + 1),
                               name_in_dir(dir_fd, path), {.checked = checked}, st, err_no);
    unread = fd < 0 ? unopened_cause(err_no, st) : 0;
    return fd;
}

std::shared_ptr<const area_names> read_list(int dir_fd, const std::string& path, bool checked,
                                            area_list_id* id, int& unread) {
    struct stat st = {};
    int fd = open_list(dir_fd, path, checked, st, unread);
    if (id) {
        // What was read is the file opened; a list that did not open is what the name is.
        *id = area_list_id_at(dir_fd, path);
        if (fd >= 0)
            id->st = st;
    }
    if (fd < 0)
        return nullptr;
    auto list = std::make_shared<area_names>();
    if (!read_names(fd, std::size_t(st.st_size), *list, unread)) // closes fd
        return nullptr;
    return list;
}

} // namespace

bool same_list(const area_list_id& a, const area_list_id& b) {
    if (a.err_no != b.err_no || a.link != b.link)
        return false;
    if (a.err_no != 0)
        return true;
    const struct stat &x = a.st, &y = b.st;
    return dosfs::same_file(x, y) && x.st_size == y.st_size && x.st_mode == y.st_mode &&
           x.st_uid == y.st_uid && x.st_gid == y.st_gid && same_stamp(x.st_mtim, y.st_mtim) &&
           same_stamp(x.st_ctim, y.st_ctim);
}

area_list_id area_list_id_at(int dir_fd, const std::string& path) {
    area_list_id id;
    const std::string name = name_in_dir(dir_fd, path);
    if (dir_fd != AT_FDCWD && dir_fd < 0) {
        id.err_no = ENOENT;
        return id;
    }
    // The name's own status; where it is a link, that of what it leads to, as the open
    // follows it.
    if (::fstatat(dir_fd, name.c_str(), &id.st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISLNK(id.st.st_mode))
            return id;
        id.link = true;
        if (::fstatat(dir_fd, name.c_str(), &id.st, 0) == 0)
            return id;
    }
    id.err_no = errno ? errno : ENOENT;
    id.st = {};
    return id;
}

area_list_id look_again(const area_list_seen& seen) {
    return area_list_id_at(seen.dir_fd, seen.path);
}

std::shared_ptr<const area_names> read_area_list(int dir_fd, const std::string& path,
                                                 bool checked) {
    int unread = 0;
    return read_list(dir_fd, path, checked, nullptr, unread);
}

std::string area_list_path(run_state& run) {
    return dosfs::find_file(run.names, run.root + "/spool/areas.sys");
}

namespace {

std::shared_ptr<const area_names> read_run_list(run_state& run) {
    auto seen = std::make_shared<area_list_seen>();
    seen->path = area_list_path(run);
    seen->dir_fd = dir_fd(run, seen->path.substr(0, seen->path.rfind('/')));
    auto list = read_list(seen->dir_fd, seen->path, run.checked, &seen->id, seen->unread);
    seen->known = true;
    run.areas_seen = std::move(seen);
    return list;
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
    run.areas_seen = nullptr;
}

area_list_seen look_at_area_list(run_state& run) {
    area_list_seen seen;
    seen.path = area_list_path(run);
    seen.dir_fd = dir_fd(run, seen.path.substr(0, seen.path.rfind('/')));
    seen.id = area_list_id_at(seen.dir_fd, seen.path);
    return seen;
}

bool note_unread_area_list(run_state& run) {
    int unread = 0;
    std::string path;
    if (run.areas_seen && run.areas_seen->known) {
        unread = run.areas_seen->unread;
        path = run.areas_seen->path;
    } else {
        // Not read by this run (a sweep whose record vouches for the list builds nothing):
        // opened, not read, to tell why it would name no area.
        const area_list_seen seen = look_at_area_list(run);
        path = seen.path;
        struct stat st = {};
        const int fd = open_list(seen.dir_fd, seen.path, run.checked, st, unread);
        if (fd >= 0)
            ::close(fd);
    }
    if (unread == 0)
        return false;
    // A warning: the run goes on, each mailbox a plain one.
    put_note(run, "'" + path + "': " + cause_text(unread) + ": no mailbox counts as an area\n",
             dosfs::priority::warning);
    return true;
}

} // namespace mailndx
