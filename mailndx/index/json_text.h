// SPDX-License-Identifier: BSD-2-Clause
// JSON text for the programs' --json output, shared by mailndx and ctldump: strings that
// are valid JSON whatever bytes a name holds, and a second, lossless form of a name that
// is not UTF-8 (a name in a DOS code page), which the string alone cannot carry.
#pragma once

#include <string>
#include <string_view>

namespace mailndx {

// text as a JSON string, quotes included. UTF-8 characters stand as they are; a byte that
// is no part of one becomes U+FFFD, so that the line is valid JSON whatever the name.
std::string json_string(std::string_view text);

// True when text is valid UTF-8 throughout, so that json_string keeps it exactly.
bool is_utf8(std::string_view text);

// The lossless form of a name: null when the name is valid UTF-8 (its string is then
// exact), else a JSON string of its bytes in lower-case hexadecimal, two digits a byte.
std::string json_name_bytes(std::string_view name);

} // namespace mailndx
