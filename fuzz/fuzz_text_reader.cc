// SPDX-License-Identifier: BSD-2-Clause
// The piece reader against the reference reader: the same pieces, the same positions,
// whatever the piece length, the block size and however the reads of the file are cut;
// also when runs of lines are passed over with skip_plain_lines or skip_lines_to, as the
// builder and objprune do.
#include "fuzz_input.h"
#include "reference.h"
#include "text_reader.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr std::string_view mail_prefixes[] = {"From ", "Received: "};

void check(bool ok) {
    if (!ok)
        std::abort();
}

// The index of the reference piece that starts at the reader's position.
std::size_t piece_at_position(const std::vector<reference::piece_at>& want, std::uint64_t at) {
    if (at == 0)
        return 0;
    auto it = std::find_if(want.begin(), want.end(),
                           [at](const reference::piece_at& p) { return p.position == at; });
    check(it != want.end());
    return std::size_t(it - want.begin()) + 1;
}

// Skips runs of plain lines before each piece; every skipped piece must be a whole line
// that begins with no prefix.
void skip_plain(dosfs::text_reader& r, std::size_t& i,
                const std::vector<reference::piece_at>& want) {
    static const dosfs::line_prefixes stops{std::span(mail_prefixes)};
    const std::size_t skipped = dosfs::skip_plain_lines(r, stops);
    for (std::size_t k = i; k < i + skipped; ++k) {
        check(k < want.size() && want[k].text.ends_with('\n'));
        for (std::string_view pre : mail_prefixes)
            check(!want[k].text.starts_with(pre));
    }
    i += skipped;
    check(piece_at_position(want, dosfs::position(r)) == i);
}

// Consumes the whole lines among the next limit unread bytes: up to the last line feed
// among them, and never into a line.
void skip_to(dosfs::text_reader& r, std::string_view text, std::size_t limit, std::size_t& i,
             const std::vector<reference::piece_at>& want) {
    const std::uint64_t from = dosfs::position(r);
    const std::size_t avail = std::min(limit, dosfs::unread(r).size());
    dosfs::skip_lines_to(r, limit);
    const std::uint64_t to = dosfs::position(r);
    check(to >= from && to - from <= avail);
    check(to == from || text[to - 1] == '\n');
    check(text.substr(to, avail - (to - from)).find('\n') == std::string_view::npos);
    i = piece_at_position(want, to);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    static constexpr std::size_t lengths[] = {1, 2, 3, 5, 8, 99, 255, 511};
    const unsigned flags = fuzz::take_byte(in);
    std::size_t n = lengths[flags % 8];
    const unsigned skips = (flags >> 3) % 3; // 0: none, 1: plain lines, 2: up to a limit
    unsigned chunks = fuzz::take_byte(in);
    std::size_t block = fuzz::take_block_size(in);

    dosfs::text_reader r;
    dosfs::open_text(r, fuzz::readable_fd(in, chunks), n, block);
    std::vector<reference::piece_at> want = reference::pieces(in, n);
    std::string_view piece;
    std::size_t i = 0;
    unsigned state = flags;
    dosfs::read_result got;
    for (;;) {
        if (skips == 1)
            skip_plain(r, i, want);
        if (skips == 2) {
            state = state * 1103515245u + 12345u;
            skip_to(r, in, (state >> 16) % (2 * n + 3), i, want);
        }
        if ((got = dosfs::next_piece(r, piece)) != dosfs::read_result::piece)
            break;
        check(i < want.size() && piece == want[i].text && dosfs::position(r) == want[i].position);
        ++i;
    }
    check(got == dosfs::read_result::end && i == want.size());
    check(dosfs::ended_by_ctrl_z(r) == (in.find('\x1a') != std::string_view::npos));
    // The end stays the end.
    check(dosfs::next_piece(r, piece) == dosfs::read_result::end);
    return 0;
}
