// SPDX-License-Identifier: BSD-2-Clause
// Whether a control file is what a build of its mailbox writes, byte for byte, and where
// it is not: the words that mailndx --check and ctldump's check give of an index that does
// not fit, and the kind of fit that mailndx --check sorts each mailbox into. The fresh
// build to compare with is scan_all's, the builder's own scan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

// What the check found of one mailbox.
enum class fit_kind {
    fits,        // the control file is what a build writes now, byte for byte
    out_of_date, // it is not, and the mailbox changed after it: the next sweep builds it
    misfit,      // it is not, yet the sweep takes it for up to date: no sweep mends it
    missing,     // there is no control file
    unreadable,  // the mailbox or its control file could not be read
    gone,        // the mailbox the listing named was gone when it was opened: not counted
};

// Each difference of the control file's bytes stored from a fresh build's records fresh,
// as one line of text each, in record order; none when they are equal byte for byte. A
// field that differs is a line of its own ("record 2: number 17, a fresh build has 18";
// offset, size, number, status), records that only the fresh build has are missing
// ("record 3 is missing", "records 3 to 5 are missing"), those it does not have are
// extra ("record 4 is not in a fresh build"), and a part of a record after the last whole
// one says its length ("13 bytes after the last whole record").
std::vector<std::string> index_differences(std::string_view stored, std::string_view fresh);

// What one line says of a control file that does not fit: "41 bytes, not a whole number
// of records" for a length that is none, "3 records, a fresh build has 4" where the number
// of records differs, and otherwise its first difference, with how many more there are
// ("record 2: number 17, a fresh build has 18, and 2 more differences"). Empty when the
// bytes are equal.
std::string misfit_detail(std::string_view stored, std::string_view fresh);

} // namespace mailndx
