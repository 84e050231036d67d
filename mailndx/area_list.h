// SPDX-License-Identifier: BSD-2-Clause
// The area list lookup: whether a mailbox is one of the message areas named in the
// station's areas.sys. Read afresh on every call; a missing list names no area.
#pragma once

#include "mailndx.h"
#include "text_reader.h"

#include <string>
#include <string_view>

namespace mailndx {

// The area name a piece of the list gives: its first word, or nothing when the piece does
// not begin with an ASCII letter or digit.
std::string_view area_name_of(std::string_view piece);

// True when the names are equal with ASCII letters folded.
bool same_area(std::string_view a, std::string_view b);

// True when the area list that r reads, opened with pieces of dosfs::area_list_piece,
// names mailbox. Reads r to the end of the list or to the first such entry.
bool lists_area(dosfs::text_reader& r, std::string_view mailbox);

// True when root/spool/areas.sys names mailbox (a file name without directory, cut at its
// first '.'), whatever the letter case.
bool is_area(run_state& run, const std::string& mailbox);

} // namespace mailndx
