// SPDX-License-Identifier: BSD-2-Clause
// The area list lookup: whether a mailbox is one of the message areas named in the
// station's areas.sys. A list that is missing, is not a regular file or cannot be read to
// its end names no area. A run reads the list once, at its first build (a sweep at its
// own first build), and its threads share what was read: a list of a hundred megabytes is
// held once, not once a thread, and a change to it is seen by the next run or sweep.
#pragma once

#include "area_rules.h"
#include "run_state.h"
#include "text_reader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

// The names of an area list as one read found them: letters folded, each once, found by
// their hash. Read-only once made, so any number of threads may ask it at once.
struct area_names {
    std::string text;               // the names, each followed by '\n', which none holds
    std::vector<std::size_t> slots; // where a name begins in text + 1, 0 where free
    std::size_t count = 0;          // names held
};

// True when list names mailbox (compared whole), whatever the letter case.
bool names_area(const area_names& list, std::string_view mailbox);

// Reads the list that is the last component of path in the directory open as dir_fd
// (AT_FDCWD: path itself), a link followed only where the step is safe when checked
// (dosfs::open_regular_at). Null when it names no area.
std::shared_ptr<const area_names> read_area_list(int dir_fd, const std::string& path, bool checked);

// The area list's path, found whatever its letter case.
std::string area_list_path(run_state& run);
// The run's area list, read through the run's descriptors the first time it is asked for
// since the run began or forget_areas; null when it names no area.
std::shared_ptr<const area_names> run_areas(run_state& run);
// Makes the next run_areas read the list again: a sweep starts with this.
void forget_areas(run_state& run);

} // namespace mailndx
