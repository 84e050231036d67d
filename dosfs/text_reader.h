// SPDX-License-Identifier: BSD-2-Clause
// Reads a text file the way a DOS program in text mode does, in pieces of a bounded
// length, and knows the file's byte position after each piece. It owns the text-mode rules
// (CR LF, lone CR, Ctrl-Z) and nothing about what the pieces mean.
#pragma once

#include <bit>
#include <cassert>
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

class text_reader;

// Takes over fd (it is closed with the reader) and reads it from where its offset stands,
// as byte position 0. max_piece is the most characters a piece may hold; a line longer
// than that arrives as several pieces. A block smaller than two pieces is made larger.
void open_text(text_reader& r, int fd, std::size_t max_piece,
               std::size_t block_size = default_block_size);

// open_text for a file whose size is known: the text ends after size bytes (or earlier,
// at a Ctrl-Z or where the file ends), and the reader asks for no read past it, so that a
// file read whole takes no read that finds its end. The reader takes over fd.
void open_text_sized(text_reader& r, int fd, std::size_t max_piece, std::uint64_t size,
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

// The common case of next_piece, for the hot loops: the piece lies wholly in the bytes
// already read. Returns false, having consumed nothing, when next_piece must do the work
// (more bytes to read, the end of the text, a failed read).
inline bool next_piece_ready(text_reader& r, std::string_view& piece);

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
// end), beginning with none of the prefixes, and ending (its line feed) within the first
// limit unread bytes. Stops before any other piece; returns how many it consumed.
std::size_t skip_plain_lines(text_reader& r, const line_prefixes& prefixes,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// Consumes the whole lines among the first limit unread bytes: everything up to and
// including the last line feed before that limit, or nothing when there is none. What is
// consumed is whole pieces, so the next piece starts a line.
void skip_lines_to(text_reader& r, std::size_t limit);

// The bytes read but not yet consumed, as they are in the file (CR LF not folded). The
// view stays valid until the next call that reads or consumes.
inline std::string_view unread(const text_reader& r);

// True once next_piece has reported the end of the text or a failed read: nothing more
// will come.
inline bool at_end(const text_reader& r);

// True once the text has ended at a Ctrl-Z (the bytes after it are not text).
inline bool ended_by_ctrl_z(const text_reader& r);

// The errno of a failed read once next_piece has reported it, else 0.
inline int read_error(const text_reader& r);

// Byte position in the file after the last piece read, CRs counted.
inline std::uint64_t position(const text_reader& r);

// Closes the file early, if the reader owns it; the destructor does it otherwise.
void close_text(text_reader& r);

// The reader's state is its own: everything outside this header and text_reader.cc goes
// through the functions above.
class text_reader {
  public:
    text_reader() = default;
    text_reader(const text_reader&) = delete;
    text_reader& operator=(const text_reader&) = delete;
    ~text_reader();

  private:
    // What the fast paths rely on, true between any two calls:
    //   begin <= end <= cap, and cap is a whole number of 64-byte words;
    //   buf[begin, end) is the text not yet consumed, exactly as in the file (a folded
    //     CR LF is consumed at once), with no Ctrl-Z in it: end stops at the first one;
    //   buf is page-aligned and base is a multiple of align, so buf[k] and file offset
    //     base + k agree modulo align: a read into buf + end keeps the kernel's fast copy
    //     (destination and source at the same place in their pages), and a word of buf
    //     is a word of the file. The unconsumed tail is moved down only by multiples of
    //     align, so it starts below align after a move;
    //   cap >= align + 2 * (max_piece + 2), so that after a move a tail of at most
    //     max_piece bytes leaves room to read a whole piece and the byte after it;
    //   for every byte of buf[begin, end), bit k of line_ends[w] (64 * w + k the byte) is
    //     set exactly when the byte is a line feed; all other bits, those before begin
    //     and past end in their words and the words outside, are left from earlier reads
    //     and mean nothing: every look at the bitmap is bounded by begin and end, and
    //     words from cap / 64 on do not exist (begin may equal cap, so begin / 64 is no
    //     word then);
    //   base + end <= stop; at_eof says no byte will be added to buf: set when a read
    //     would start at stop, gives 0 bytes, meets a Ctrl-Z (ctrl_z) or fails (error).
    int fd = -1;
    bool owns_fd = false;    // fd is closed with the reader
    bool positional = false; // read with pread() at base + end; the fd's offset is untouched
    std::size_t max_piece = mailbox_piece;
    char* buf = nullptr;
    std::size_t cap = 0;   // bytes of buf and bits of line_ends
    std::size_t align = 0; // a page, or a word for blocks smaller than a page
    // One pass over each block finds all its line ends, far cheaper than a search per
    // piece.
    std::uint64_t* line_ends = nullptr;
    std::size_t begin = 0;               // first byte of buf not yet consumed
    std::size_t end = 0;                 // one past the last byte of text read into buf
    std::uint64_t base = 0;              // file offset of buf[0]
    std::uint64_t stop = to_end_of_file; // file offset where the text ends
    bool at_eof = false;                 // no more bytes will be read into buf
    bool ctrl_z = false;                 // the text ended at a Ctrl-Z
    int error = 0;                       // errno of a failed read

    friend void open_text(text_reader&, int, std::size_t, std::size_t);
    friend void open_text_sized(text_reader&, int, std::size_t, std::uint64_t, std::size_t);
    friend void open_text_range(text_reader&, int, std::size_t, std::uint64_t, std::uint64_t,
                                std::size_t);
    friend read_result next_piece(text_reader&, std::string_view&);
    friend bool next_piece_ready(text_reader&, std::string_view&);
    friend std::size_t skip_plain_lines(text_reader&, const line_prefixes&, std::size_t);
    friend void skip_lines_to(text_reader&, std::size_t);
    friend std::string_view unread(const text_reader&);
    friend bool at_end(const text_reader&);
    friend bool ended_by_ctrl_z(const text_reader&);
    friend int read_error(const text_reader&);
    friend std::uint64_t position(const text_reader&);
    friend void close_text(text_reader&);
    friend struct reader_internals; // the reads and the piece cut, below and in the .cc
};

// The steps of the reader shared between the inline fast path and text_reader.cc; not
// for callers.
struct reader_internals {
    // Sets r up for a new text, its buffer sized for block_size and max_piece.
    static void start(text_reader& r, int fd, bool owns_fd, std::size_t max_piece,
                      std::size_t block_size);

    // Moves the unconsumed bytes down to below align and reads more, until at least want
    // bytes are unconsumed or the text has ended.
    static void fill(text_reader& r, std::size_t want);

    // Moves the unconsumed tail down to buf + to, to being begin modulo align.
    static void move_down(text_reader& r, std::size_t to);

    // The invariants above, for the checks of debug builds.
    static bool consistent(const text_reader& r);

    // Offset from begin of the first line feed among the next window bytes, or window
    // when there is none.
    static std::size_t line_end_within(const text_reader& r, std::size_t window) {
        // The bitmap is only good up to end, and begin's word must exist.
        assert(window > 0 && window <= r.end - r.begin);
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

    // Consumes the piece that starts at begin, looking no further than window bytes:
    // max_piece + 1 while more text follows (n characters take at most n + 1 bytes, as
    // only a closing CR LF shrinks, and the last of them tells whether a CR in the last
    // place is followed by LF), or all that is left at the end of the text.
    static void take_piece(text_reader& r, std::size_t window, std::string_view& piece) {
        const std::size_t n = r.max_piece;
        assert(window == n + 1 || (r.at_eof && window == r.end - r.begin && window <= n));
        char* p = r.buf + r.begin;
        const std::size_t i = line_end_within(r, window);
        std::size_t len = window < n ? window : n, consumed = len; // no line end
        if (i < window) {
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
    }
};

inline bool next_piece_ready(text_reader& r, std::string_view& piece) {
    // take_piece's window of max_piece + 1 bytes must all be read.
    if (r.end - r.begin <= r.max_piece)
        return false;
    reader_internals::take_piece(r, r.max_piece + 1, piece);
    return true;
}

inline std::string_view unread(const text_reader& r) {
    return std::string_view(r.buf + r.begin, r.end - r.begin);
}

inline bool at_end(const text_reader& r) {
    return r.at_eof && r.begin == r.end;
}

inline bool ended_by_ctrl_z(const text_reader& r) {
    return r.ctrl_z;
}

inline int read_error(const text_reader& r) {
    return r.error;
}

inline std::uint64_t position(const text_reader& r) {
    return r.base + r.begin;
}

} // namespace dosfs
