// SPDX-License-Identifier: BSD-2-Clause
#include "area_rules.h"

#include "files.h"

#include <algorithm>

namespace mailndx {
namespace {

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

} // namespace

std::string_view area_name_of(std::string_view piece) {
    if (piece.empty() || !ascii_alnum(piece[0]))
        return {};
    return piece.substr(0, piece.find_first_of(" \t\n"));
}

bool same_area(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (dosfs::fold_char(a[i]) != dosfs::fold_char(b[i]))
            return false;
    return true;
}

bool read_area_names(dosfs::text_reader& r, std::vector<std::string>& folded) {
    // Each piece is judged as a line of its own, so the tail of a long line that begins
    // with a letter counts as an entry too.
    std::string_view piece;
    dosfs::read_result got;
    while ((got = dosfs::next_piece(r, piece)) == dosfs::read_result::piece) {
        std::string_view name = area_name_of(piece);
        if (!name.empty())
            folded.push_back(dosfs::fold_name(name));
    }
    return got == dosfs::read_result::end;
}

bool lists_area(dosfs::text_reader& r, std::string_view mailbox) {
    std::vector<std::string> folded;
    if (!read_area_names(r, folded))
        return false;
    return std::any_of(folded.begin(), folded.end(),
                       [&](const std::string& name) { return same_area(name, mailbox); });
}

} // namespace mailndx
