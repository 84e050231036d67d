// SPDX-License-Identifier: BSD-2-Clause
// The piece reader against the reference reader: the same pieces, the same positions,
// whatever the piece length and however the reads of the file are cut.
#include "fuzz_input.h"
#include "reference.h"
#include "text_reader.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    static constexpr std::size_t lengths[] = {1, 2, 3, 5, 8, 99, 255, 511};
    std::size_t n = lengths[fuzz::take_byte(in) % 8];
    unsigned chunks = fuzz::take_byte(in);

    dosfs::text_reader r;
    dosfs::open_text(r, fuzz::readable_fd(in, chunks), n);
    std::vector<reference::piece_at> want = reference::pieces(in, n);
    std::string_view piece;
    std::size_t i = 0;
    dosfs::read_result got;
    while ((got = dosfs::next_piece(r, piece)) == dosfs::read_result::piece) {
        if (i >= want.size() || piece != want[i].text || dosfs::position(r) != want[i].position)
            std::abort();
        ++i;
    }
    if (got != dosfs::read_result::end || i != want.size())
        std::abort();
    // The end stays the end.
    if (dosfs::next_piece(r, piece) != dosfs::read_result::end)
        std::abort();
    return 0;
}
