// SPDX-License-Identifier: BSD-2-Clause
#include "json_text.h"

namespace mailndx {
namespace {

// Turns names of arbitrary bytes into JSON text. utf8_length alone decides what a character is:
// json_string advances by the lengths it returns and replaces a byte where it returns 0, and
// is_utf8 fails at the first such 0. json_name_bytes asks is_utf8, so the hexadecimal form appears
// exactly when json_string had to replace something.
constexpr std::string_view hex = "0123456789abcdef";

// The length of the UTF-8 character that starts at text[at], or 0 when the bytes there
// are none: a stray continuation byte, an overlong or cut-short sequence, a surrogate or
// a value past U+10FFFF.
std::size_t utf8_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned min = 0;
    // Leads 0xc0 and 0xc1 could only start overlong forms, and those from 0xf5 up only values past
    // U+10FFFF, so n stays 0 for them as for a continuation byte.
    if (lead >= 0xc2 && lead <= 0xdf)
        n = 2, min = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        n = 3, min = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        n = 4, min = 0x10000;
    if (n == 0 || at + n > text.size())
        return 0;
    // The mask drops the length bits of the lead: for 0xe2, n is 3 and 0x7f >> 3 is 0x0f, leaving
    // 2.
    unsigned value = lead & (0x7f >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[at + k]);
        if ((c & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (c & 0x3f);
    }
    // Needed beyond the lead test: 0xe0 0x80 0x80 has a valid lead but decodes to 0, below its
    // minimum of 0x800.
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return n;
}

} // namespace

std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        if (n == 0) {
            quoted += "\\ufffd";
            // One byte only, so the next is judged afresh: a cut-short 0xe2 0x82 gives two
            // replacements.
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += char(c);
        } else if (c < 0x20) {
            quoted += "\\u00";
            quoted += hex[c >> 4];
            quoted += hex[c & 0xf];
        } else {
            quoted += text.substr(i, n);
        }
        i += n;
    }
    return quoted + '"';
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8_length(text, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string json_name_bytes(std::string_view name) {
    if (is_utf8(name))
        return "null";
    std::string bytes = "\"";
    for (const char ch : name) {
        // Where char is signed, 0xe9 would be negative and c >> 4 would index before hex.
        const auto c = static_cast<unsigned char>(ch);
        bytes += hex[c >> 4];
        bytes += hex[c & 0xf];
    }
    return bytes + '"';
}

} // namespace mailndx
