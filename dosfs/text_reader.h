// Reads a text file the way a DOS program in text mode does, in pieces of a bounded
// length, and knows the file's byte position after each piece. It owns the text-mode rules
// (CR LF, lone CR, Ctrl-Z) and nothing about what the pieces mean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace dosfs {

// Piece lengths of the station's files: a piece is what one bounded line read returns.
constexpr std::size_t mailbox_piece = 255;
constexpr std::size_t area_list_piece = 99;
constexpr std::size_t source_piece = 511;

enum class read_result { piece, end, error };

struct text_reader {
    int fd = -1;
    std::size_t max_piece = mailbox_piece;
    char* buf = nullptr;
    std::size_t cap = 0;
    std::size_t begin = 0;      // first byte of buf not yet consumed
    std::size_t end = 0;        // one past the last valid byte of buf
    std::uint64_t base = 0;     // file offset of buf[0]
    bool at_eof = false;        // no more bytes will be read into buf
    int error = 0;              // errno of a failed read

    text_reader() = default;
    text_reader(const text_reader&) = delete;
    text_reader& operator=(const text_reader&) = delete;
    ~text_reader();
};

// Takes over fd (it is closed with the reader). max_piece is the most characters a piece
// may hold; a line longer than that arrives as several pieces.
void open_text(text_reader& r, int fd, std::size_t max_piece);

// Reads the next piece. The piece ends after its line feed or after max_piece characters;
// a CR LF pair becomes one line feed, a lone CR stays a character, a Ctrl-Z ends the text.
// The view stays valid until the next call. A NUL byte is an ordinary character.
read_result next_piece(text_reader& r, std::string_view& piece);

// Byte position in the file after the last piece read, CRs counted.
inline std::uint64_t position(const text_reader& r) { return r.base + r.begin; }

// Closes the file early; the destructor does it otherwise.
void close_text(text_reader& r);

} // namespace dosfs
