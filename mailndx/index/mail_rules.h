// SPDX-License-Identifier: BSD-2-Clause
// The four line rules of a mailbox, written once for every scan that judges pieces: a
// piece that begins with "From " starts a message, one that begins with "Received: " arms
// the search for the message number, the first piece holding "AA" while the search is
// armed supplies it, and one that begins with "Status: R" marks the message read outside
// a listed area. All are case-sensitive. What a scan keeps between pieces is the scan's.
#pragma once

#include "text_reader.h"

#include <cstdint>
#include <string_view>

namespace mailndx {

constexpr std::string_view from_line = "From ";
constexpr std::string_view received_line = "Received: ";
constexpr std::string_view read_line = "Status: R";
constexpr std::string_view number_mark = "AA";

// Pieces are never empty in a scan, and most are body text: their first character rules
// out every prefix at once.
inline bool starts_message(std::string_view piece) {
    return !piece.empty() && piece[0] == 'F' && piece.starts_with(from_line);
}
inline bool arms_number_search(std::string_view piece) {
    return !piece.empty() && piece[0] == 'R' && piece.starts_with(received_line);
}
// In a listed area "Status: R" marks nothing.
inline bool marks_read(std::string_view piece, bool area) {
    return !area && !piece.empty() && piece[0] == 'S' && piece.starts_with(read_line);
}

// The message number after "AA": blanks skipped, an optional sign, decimal digits. Kept
// to 16 bits as the station stores it, then widened with its sign.
std::int32_t number_after_aa(std::string_view rest);

// The number a piece supplies to an armed search: true, with number set, when the piece
// holds "AA".
inline bool number_in(std::string_view piece, std::int32_t& number) {
    std::size_t aa = piece.find(number_mark);
    if (aa == std::string_view::npos)
        return false;
    number = number_after_aa(piece.substr(aa + number_mark.size()));
    return true;
}

// The line beginnings that make a piece more than a plain line, for a reader that skips
// plain lines at once: in a listed area "Status: R" is not one.
const dosfs::line_prefixes& rule_prefixes(bool area);

} // namespace mailndx
