// SPDX-License-Identifier: BSD-2-Clause
// The long options that begin a command line ("--dry-run", "--help"), each a flag, read
// the one way the programs that take them share: in any order, each at most once, up to
// the first argument that is none, or past a "--", which ends them. Owns that reading
// only: which options a program knows, and which of them exclude each other, are the
// program's. Standard library only; nothing here prints.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace longopt {

// A long option a program knows: its name, with its two dashes, and the flag it sets.
// alone: the option stands only as the whole command line (--help, --version).
struct flag_option {
    std::string_view name;
    bool* flag = nullptr;
    bool alone = false;
};

// Reads the long options that begin args, setting the flag of each, up to the first
// argument that does not begin with "--", or past a "--", which ends them; first is then
// the index of the first argument after them. False for the usage error: an option not
// among known, one given twice, or one that stands alone beside any other argument.
bool read_flags(const std::vector<std::string>& args, std::span<const flag_option> known,
                std::size_t& first);

} // namespace longopt
