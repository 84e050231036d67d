// SPDX-License-Identifier: BSD-2-Clause
// The area list lookup: whether a mailbox is one of the message areas named in the
// station's areas.sys. Read afresh on every call; a list that is missing or is not a
// regular file names no area.
#pragma once

#include "area_rules.h"
#include "mailndx.h"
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
// thread keeps the names it read while a stat of the list shows no change.
bool is_area_at(const std::string& path, const std::string& mailbox);

} // namespace mailndx
