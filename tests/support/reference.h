// SPDX-License-Identifier: BSD-2-Clause
// Slow, plain restatements of the text-mode rules and of what the programs make of a text,
// one character at a time, for the fuzz targets and tests to hold the fast code against.
// Written for obviousness, not speed: a difference between the two is a fault in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// A file read as a DOS program reads it in text mode, one getc() at a time.
struct text_stream {
    std::string_view bytes;
    std::size_t at = 0; // byte position in the file
    bool ended = false; // a Ctrl-Z was met: nothing after it is text
};

// The next character, or -1 at the end of the text. CR LF reads as one LF; a CR followed
// by anything else is a character of its own; Ctrl-Z ends the text for good.
inline int get_char(text_stream& s) {
    if (s.ended || s.at >= s.bytes.size())
        return -1;
    char c = s.bytes[s.at];
    if (c == '\x1a') {
        s.ended = true;
        return -1;
    }
    if (c == '\r' && s.at + 1 < s.bytes.size() && s.bytes[s.at + 1] == '\n') {
        s.at += 2;
        return '\n';
    }
    ++s.at;
    return static_cast<unsigned char>(c);
}

// A bounded line read, as fgets(buf, n + 1, f): up to and including a line feed, or n
// characters. False when the text had nothing left.
inline bool get_piece(text_stream& s, std::size_t n, std::string& piece) {
    piece.clear();
    while (piece.size() < n) {
        int c = get_char(s);
        if (c < 0)
            break;
        piece.push_back(char(c));
        if (c == '\n')
            break;
    }
    return !piece.empty();
}

struct piece_at {
    std::string text;
    std::uint64_t position; // byte position in the file after the piece
    bool operator==(const piece_at&) const = default;
};

// A piece as a test's failure message shows it: bytes that do not print as \xNN.
inline std::ostream& operator<<(std::ostream& os, const piece_at& p) {
    os << '{';
    for (unsigned char c : p.text)
        if (c >= ' ' && c < 127)
            os << c;
        else
            os << "\\x" << std::hex << int(c) << std::dec;
    return os << ", " << p.position << '}';
}

inline std::vector<piece_at> pieces(std::string_view bytes, std::size_t n) {
    text_stream s{bytes};
    std::vector<piece_at> out;
    std::string piece;
    while (get_piece(s, n, piece))
        out.push_back({piece, s.at});
    return out;
}

// --- mailndx: the records of a mailbox ---

inline bool begins(std::string_view piece, std::string_view prefix) {
    return piece.substr(0, prefix.size()) == prefix;
}

// The number after "AA": blanks, a sign, digits; what survives of it in 16 bits, signed.
inline std::int32_t number_after(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() &&
           std::string_view(" \t\r\n\v\f").find(rest[i]) != std::string_view::npos)
        ++i;
    int sign = 1;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) {
        if (rest[i] == '-')
            sign = -1;
        ++i;
    }
    long value = 0; // kept below 65536 at every step
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        value = (value * 10 + (rest[i] - '0')) % 65536;
        ++i;
    }
    value = (sign * value + 65536) % 65536;
    return std::int32_t(value > 32767 ? value - 65536 : value);
}

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

// The control file of a mailbox, built the long way: first every piece, then the pieces
// grouped into messages, then a record for each message.
inline std::string records(std::string_view mailbox, bool area) {
    std::vector<piece_at> all = pieces(mailbox, 255);
    struct message {
        std::uint64_t start = 0, end = 0, pieces = 0;
        std::int32_t number = 0;
        bool read = false;
    };
    std::vector<message> messages(1); // the lead-in, perhaps empty
    std::int32_t number = 0;
    bool armed = false, found = false;
    std::uint64_t before = 0; // position before the piece
    for (const piece_at& p : all) {
        if (begins(p.text, "From ")) {
            messages.push_back({before, before, 0, number, false});
            found = false;
        }
        message& m = messages.back();
        if (armed && !found) {
            std::size_t aa = p.text.find("AA");
            if (aa != std::string::npos) {
                number = number_after(std::string_view(p.text).substr(aa + 2));
                armed = false;
                found = true;
            }
        }
        if (begins(p.text, "Received: "))
            armed = true;
        if (!area && begins(p.text, "Status: R"))
            m.read = true;
        m.number = number;
        ++m.pieces;
        m.end = p.position;
        before = p.position;
    }
    std::string out;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const message& m = messages[i];
        std::uint64_t size = m.end - m.start - m.pieces;
        // Only the last message is written when it is empty: the lead-in is the only
        // other one that can be.
        if (size == 0 && i + 1 < messages.size())
            continue;
        put_le(out, m.start, 4);
        put_le(out, size, 4);
        put_le(out, std::uint32_t(m.number), 4);
        put_le(out, m.read ? 2 : 0, 2);
    }
    return out;
}

// --- mailndx: the area list ---

inline bool letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

inline std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return u;
}

// True when the list, read in pieces of 99, has an entry whose first word is mailbox.
inline bool lists_area(std::string_view list, std::string_view mailbox) {
    for (const piece_at& p : pieces(list, 99)) {
        if (!letter_or_digit(p.text[0]))
            continue;
        std::string name = p.text;
        for (char cut : {' ', '\t', '\n'})
            name = name.substr(0, name.find(cut));
        if (upper(name) == upper(mailbox))
            return true;
    }
    return false;
}

// --- objprune ---

// True when a piece of 511 characters holds needle.
inline bool mentions(std::string_view text, std::string_view needle) {
    for (const piece_at& p : pieces(text, 511))
        if (p.text.find(needle) != std::string::npos)
            return true;
    return false;
}

// The source's name up to the first '.' after its last '/', '\' or ':'.
inline std::string stem(std::string_view arg) {
    std::size_t name = 0;
    for (std::size_t i = 0; i < arg.size(); ++i)
        if (arg[i] == '/' || arg[i] == '\\' || arg[i] == ':')
            name = i + 1;
    std::size_t dot = arg.find('.', name);
    return std::string(arg.substr(0, dot));
}

} // namespace reference
