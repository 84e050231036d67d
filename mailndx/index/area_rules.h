// SPDX-License-Identifier: BSD-2-Clause
// The rule of the area list, spool/areas.sys: a piece that begins with an ASCII letter or
// digit names an area by its first word, and an area is a mailbox whose file name, cut at
// its first '.', is such a name whatever the letter case. Owns nothing of files: the list
// comes from a reader. Where the list is found, and how it is kept between builds, is the
// caller's.
#pragma once

#include "text_reader.h"

#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

// The area name a piece of the list gives: its first word, or nothing when the piece does
// not begin with an ASCII letter or digit.
std::string_view area_name_of(std::string_view piece);

// True when the names are equal with ASCII letters folded.
bool same_area(std::string_view a, std::string_view b);

// Appends the names of the entries of the area list that r reads, opened with pieces of
// dosfs::area_list_piece, with ASCII letters folded. False when the reading failed part
// way: the names before the failure are there.
bool read_area_names(dosfs::text_reader& r, std::vector<std::string>& folded);

// True when the area list that r reads names mailbox. Reads r to the end of the list; a
// list whose reading fails part way names no area.
bool lists_area(dosfs::text_reader& r, std::string_view mailbox);

} // namespace mailndx
