// SPDX-License-Identifier: BSD-2-Clause
// The area list lookup: whether a mailbox is one of the message areas named in the
// station's areas.sys. A list that is missing, is not a regular file or cannot be read to
// its end names no area. A run reads the list once, at its first build (a sweep at its
// own first build, or at its start where the list is not as its record says, see
// area_record.h), and its threads share what was read: a list of a hundred megabytes is
// held once, not once a thread, and a change to it is seen by the next run or sweep. Also
// what a list is (its identity), so that a change can be told without reading it.
#pragma once

#include "area_rules.h"
#include "run_state.h"
#include "text_reader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace mailndx {

// The names of an area list as one read found them: letters folded, each once, found by
// their hash. Read-only once made, so any number of threads may ask it at once.
struct area_names {
    std::string text;               // the names, each followed by '\n', which none holds
    std::vector<std::size_t> slots; // where a name begins in text + 1, 0 where free
    std::size_t count = 0;          // names held
    // Two sums over the names held of a hash of each, which tell what the list says
    // whatever the order of its entries (area_record.h).
    std::uint64_t sum = 0, mix = 0;
};

// The two hashes of a folded name that area_names sums.
std::uint64_t name_sum_hash(std::string_view folded);
std::uint64_t name_mix_hash(std::string_view folded);

// True when list names mailbox (compared whole), whatever the letter case.
bool names_area(const area_names& list, std::string_view mailbox);

// Reads the list that is the last component of path in the directory open as dir_fd
// (AT_FDCWD: path itself), a link followed only where the step is safe when checked
// (dosfs::open_regular_at). Null when it names no area.
std::shared_ptr<const area_names> read_area_list(int dir_fd, const std::string& path, bool checked);

// What the list that is the last component of path in the directory open as dir_fd
// (AT_FDCWD: path itself) is, as a stat that follows a link finds it: which file, its
// size, stamps, mode and owner; or why there is none. A list whose identity is unchanged
// says what it said, provided its change time was settled when the identity was taken
// (a write in the tick of a look leaves the stamps as they were).
struct area_list_id {
    int err_no = 0;      // why the stat failed (ENOENT: there is no list); 0: present
    bool link = false;   // the name is a symbolic link: its target may change unseen
    struct stat st = {}; // the file the name leads to, where present
};
bool same_list(const area_list_id& a, const area_list_id& b);
area_list_id area_list_id_at(int dir_fd, const std::string& path);

// Where a run found its area list and what it was when read: the run's descriptor of the
// spool directory, the list's name there, and its identity as its read found it (the
// stat of the open file; a list that did not open, as a stat finds the name).
struct area_list_seen {
    int dir_fd = -1;
    std::string path;
    area_list_id id;
    bool known = false; // the list was read
    // Why a list that is there named no area: the errno of its open or its read, or
    // not_regular (run_state.h) for anything but a regular file (EISDIR a directory). 0
    // for a list read, or none there.
    int unread = 0;
};
// The identity of the list seen again, through the same descriptor and name.
area_list_id look_again(const area_list_seen& seen);

// The area list's path, found whatever its letter case.
std::string area_list_path(run_state& run);
// The run's area list, read through the run's descriptors the first time it is asked for
// since the run began or forget_areas; null when it names no area.
std::shared_ptr<const area_names> run_areas(run_state& run);
// Makes the next run_areas read the list again: a sweep starts with this.
void forget_areas(run_state& run);
// Where the run's list is and what it is now, without reading it.
area_list_seen look_at_area_list(run_state& run);

// When the run's area list is there but cannot be read, or is no regular file, so that
// no mailbox counts as an area and every "Status: R" message is marked read, says so on
// err ("mailndx: 'PATH': CAUSE: no mailbox counts as an area") and returns true. The
// list as the run read it, or, where it did not, as it opens now. The DOS program said
// nothing of it, and neither does a run without --verbose or --check.
bool note_unread_area_list(run_state& run);

} // namespace mailndx
