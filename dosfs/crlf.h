// SPDX-License-Identifier: BSD-2-Clause
// Text as a DOS program in text mode writes it: every line feed reaches the file as CR LF.
// Owns the line ends of text kept in memory; the file it goes to is the caller's.
#pragma once

#include <string>
#include <string_view>

namespace dosfs {

// Appends text, turning each "\n" into "\r\n".
inline void append_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
}

} // namespace dosfs
