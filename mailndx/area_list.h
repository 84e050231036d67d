// SPDX-License-Identifier: BSD-2-Clause
// The area list lookup: whether a mailbox is one of the message areas named in the
// station's areas.sys. Read afresh on every call; a list that is missing, is not a
// regular file or cannot be read to its end names no area.
#pragma once

#include "area_rules.h"
#include "run_state.h"
#include "text_reader.h"

#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

// True when root/spool/areas.sys names mailbox (a file name without directory, cut at its
// first '.'), whatever the letter case.
bool is_area(run_state& run, const std::string& mailbox);

// The area list's path, found whatever its letter case.
std::string area_list_path(run_state& run);
// is_area with the list at path: asks the run nothing, so it may run on any thread. Each
// thread keeps the names it read while a stat of the list shows no change, and the list's
// last change was settled by the clock when it was read.
bool is_area_at(const std::string& path, const std::string& mailbox,
                dosfs::stamp (*clock)() = dosfs::clock_now);
// The same with the list's directory open as dir_fd: the list is the last component of
// path there, a link followed only where the step is safe when checked (dosfs::open_file_at).
bool is_area_at(int dir_fd, const std::string& path, const std::string& mailbox, bool checked,
                dosfs::stamp (*clock)() = dosfs::clock_now);

} // namespace mailndx
