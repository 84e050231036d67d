// SPDX-License-Identifier: BSD-2-Clause
// The piece reader against the reference reader: the same pieces, the same positions,
// whatever the piece length, the block size and however the reads of the file are cut;
// also when runs of lines are passed over with skip_plain_lines or skip_lines_to, as the
// builder and objprune do, and when it is read as two ranges of one fd.
#include "fuzz_input.h"
#include "reference.h"
#include "text_reader.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unistd.h>
#include <utility>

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
void skip_plain(dosfs::text_reader& r, std::size_t& i, const std::vector<reference::piece_at>& want,
                std::size_t limit) {
    static const dosfs::line_prefixes stops{std::span(mail_prefixes)};
    const std::uint64_t from = dosfs::position(r);
    const std::size_t skipped = dosfs::skip_plain_lines(r, stops, limit);
    // No line is passed over whose line feed lies past the limit.
    check(dosfs::position(r) - from <= limit);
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

// The whole text read as two ranges of one shared fd, cut at a line start: each gives the
// pieces of the whole read that start in it, and the fd's offset never moves.
void check_ranges(std::string_view text, std::size_t n, std::size_t block, unsigned seed,
                  const std::vector<reference::piece_at>& want) {
    const std::size_t lf =
        text.empty() ? std::string_view::npos : text.find('\n', seed % text.size());
    const std::uint64_t cut = lf == std::string_view::npos ? text.size() : lf + 1;
    const int fd = fuzz::regular_fd(text);
    std::vector<reference::piece_at> got;
    std::string_view piece;
    bool ctrl_z = false;
    for (const auto& [begin, end] :
         {std::pair<std::uint64_t, std::uint64_t>{0, cut}, {cut, dosfs::to_end_of_file}}) {
        dosfs::text_reader r;
        dosfs::open_text_range(r, fd, n, begin, end, block);
        dosfs::read_result res = dosfs::read_result::end;
        while (!ctrl_z && (res = dosfs::next_piece(r, piece)) == dosfs::read_result::piece)
            got.push_back({std::string(piece), dosfs::position(r)});
        // A Ctrl-Z in the first range ends the text: the second is not text of the file.
        check(ctrl_z || res == dosfs::read_result::end);
        ctrl_z = ctrl_z || dosfs::ended_by_ctrl_z(r);
    }
    check(got == want && ::lseek(fd, 0, SEEK_CUR) == 0 && ::close(fd) == 0);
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
    dosfs::open_text(r, fuzz::readable_fd(in, chunks, fuzz::least_text_read(n, block)), n, block);
    std::vector<reference::piece_at> want = reference::pieces(in, n);
    std::string_view piece;
    std::size_t i = 0;
    unsigned state = flags;
    dosfs::read_result got;
    for (;;) {
        if (skips == 1) {
            // Now and then within a limit, as the builder's scan does while it seeks a
            // message number.
            state = state * 1103515245u + 12345u;
            const std::size_t limit = (state >> 16) % 4 ? std::numeric_limits<std::size_t>::max()
                                                        : (state >> 18) % (4 * n + 9);
            skip_plain(r, i, want, limit);
        }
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
    if (skips == 0)
        check_ranges(in, n, block, chunks * 257 + flags, want);
    return 0;
}
