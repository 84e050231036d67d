// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"

#include "files.h"
#include "text_reader.h"

#include <fcntl.h>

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

bool is_area(run_state& run, const std::string& mailbox) {
    std::string path = dosfs::find_file(run.names, run.root + "/spool/areas.sys");
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::area_list_piece);
    return lists_area(reader, mailbox);
}

bool lists_area(dosfs::text_reader& r, std::string_view mailbox) {
    // Each piece is judged as a line of its own, so the tail of a long line that begins
    // with a letter counts as an entry too.
    std::string_view piece;
    while (dosfs::next_piece(r, piece) == dosfs::read_result::piece) {
        std::string_view name = area_name_of(piece);
        if (!name.empty() && same_area(name, mailbox))
            return true;
    }
    return false;
}

} // namespace mailndx
