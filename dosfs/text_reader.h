// SPDX-License-Identifier: BSD-2-Clause
// Reads a text file the way a DOS program in text mode does, in pieces of a bounded
// length, and knows the file's byte position after each piece. It owns the text-mode rules
// (CR LF, lone CR, Ctrl-Z) and nothing about what the pieces mean.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace dosfs {

// Piece lengths of the station's files: a piece is what one bounded line read returns.
constexpr std::size_t mailbox_piece = 255;
constexpr std::size_t area_list_piece = 99;
constexpr std::size_t source_piece = 511;

// Bytes read at a time: large enough that reads are rare, small enough to stay in the
// cache. The tests and fuzz targets use small blocks to meet every refill boundary.
constexpr std::size_t default_block_size = 256 * 1024;

// The end of a range that runs to the end of the file.
constexpr std::uint64_t to_end_of_file = std::numeric_limits<std::uint64_t>::max();

enum class read_result { piece, end, error };

struct text_reader {
    int fd = -1;
    bool owns_fd = false;    // fd is closed with the reader
    bool positional = false; // read with pread() at base + end; the fd's offset is untouched
    std::size_t max_piece = mailbox_piece;
    char* buf = nullptr;
    std::size_t cap = 0; // bytes of buf, a whole number of 64-byte words
    // Bit k of line_ends[w] is set when buf[64 * w + k] is a line feed of the file, for
    // every byte read; bits past `end` mean nothing. One pass over each block finds all
    // its line ends, far cheaper than a search per piece.
    std::uint64_t* line_ends = nullptr;
    std::size_t begin = 0;               // first byte of buf not yet consumed
    std::size_t end = 0;                 // one past the last valid byte of buf
    std::uint64_t base = 0;              // file offset of buf[0]
    std::uint64_t stop = to_end_of_file; // file offset where the text ends
    bool at_eof = false;                 // no more bytes will be read into buf
    bool ctrl_z = false;                 // the text ended at a Ctrl-Z
    int error = 0;                       // errno of a failed read

    text_reader() = default;
    text_reader(const text_reader&) = delete;
    text_reader& operator=(const text_reader&) = delete;
    ~text_reader();
};

// Takes over fd (it is closed with the reader) and reads it from where its offset stands,
// as byte position 0. max_piece is the most characters a piece may hold; a line longer
// than that arrives as several pieces. A block smaller than two pieces is made larger.
void open_text(text_reader& r, int fd, std::size_t max_piece,
               std::size_t block_size = default_block_size);

// Reads the bytes [begin, end) of fd as a text of their own, with pread(), so that readers
// on several threads may share one fd: the fd's offset never moves, and the reader does
// not close it. Positions are file offsets. begin and end must each be 0, the end of the
// file (end = to_end_of_file) or the byte after a line feed: the range then gives exactly
// the pieces a read of the whole file gives there, the text ending at end (or earlier, at
// a Ctrl-Z).
void open_text_range(text_reader& r, int fd, std::size_t max_piece, std::uint64_t begin,
                     std::uint64_t end, std::size_t block_size = default_block_size);

// Reads the next piece. The piece ends after its line feed or after max_piece characters;
// a CR LF pair becomes one line feed, a lone CR stays a character, a Ctrl-Z ends the text.
// The view stays valid until the next call. A NUL byte is an ordinary character.
read_result next_piece(text_reader& r, std::string_view& piece);

// Offset from the first unconsumed byte of the first line feed among the next window
// bytes, or window when there is none. window must not reach past `end`.
inline std::size_t line_end_within(const text_reader& r, std::size_t window) {
    const std::size_t at = r.begin;
    std::size_t word = at / 64;
    std::uint64_t bits = r.line_ends[word] >> (at % 64);
    std::size_t found = bits ? std::size_t(std::countr_zero(bits)) : window;
    for (std::size_t next = (word + 1) * 64; !bits && next < at + window; next += 64) {
        bits = r.line_ends[next / 64];
        if (bits)
            found = next + std::size_t(std::countr_zero(bits)) - at;
    }
    return found < window ? found : window;
}

// The common case of next_piece, for the hot loops: the piece lies wholly in the bytes
// already read. Returns false, having consumed nothing, when next_piece must do the work
// (more bytes to read, the end of the text, a failed read).
inline bool next_piece_ready(text_reader& r, std::string_view& piece) {
    const std::size_t n = r.max_piece;
    // n characters take at most n + 1 bytes (only a closing CR LF shrinks), and one byte
    // more tells whether a CR in the last place is followed by LF.
    if (r.end - r.begin <= n)
        return false;
    char* p = r.buf + r.begin;
    const std::size_t i = line_end_within(r, n + 1);
    std::size_t len = n, consumed = n; // no line end: a full piece
    if (i <= n) {
        if (i > 0 && p[i - 1] == '\r') {
            p[i - 1] = '\n'; // CR LF reads as one line feed
            len = i;
            consumed = i + 1;
        } else if (i < n) {
            len = consumed = i + 1;
        } // else a bare LF one past a full piece starts the next one
    }
    r.begin += consumed;
    piece = std::string_view(p, len);
    return true;
}

// Line beginnings that a reader of pieces looks for, with a table of their first
// characters so that most lines are ruled out with one look. None may be empty or hold
// a CR or LF.
struct line_prefixes {
    std::span<const std::string_view> list;
    bool first[256] = {};
    explicit line_prefixes(std::span<const std::string_view> prefixes);
};

// Consumes, in one go, the pieces that need nothing but counting: each a whole line of
// fewer than max_piece characters already read (so it is one piece, whatever its line
// end), beginning with none of the prefixes. Stops before any other piece; returns how
// many it consumed.
std::size_t skip_plain_lines(text_reader& r, const line_prefixes& prefixes);

// The bytes read but not yet consumed, as they are in the file (CR LF not folded). The
// view stays valid until the next call that reads or consumes.
inline std::string_view unread(const text_reader& r) {
    return std::string_view(r.buf + r.begin, r.end - r.begin);
}

// True once next_piece has reported the end of the text or a failed read: nothing more
// will come.
inline bool at_end(const text_reader& r) {
    return r.at_eof && r.begin == r.end;
}

// Consumes the whole lines among the first limit unread bytes: everything up to and
// including the last line feed before that limit, or nothing when there is none. What is
// consumed is whole pieces, so the next piece starts a line.
void skip_lines_to(text_reader& r, std::size_t limit);

// True once the text has ended at a Ctrl-Z (the bytes after it are not text).
inline bool ended_by_ctrl_z(const text_reader& r) {
    return r.ctrl_z;
}

// Byte position in the file after the last piece read, CRs counted.
inline std::uint64_t position(const text_reader& r) {
    return r.base + r.begin;
}

// Closes the file early, if the reader owns it; the destructor does it otherwise.
void close_text(text_reader& r);

} // namespace dosfs
