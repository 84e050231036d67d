// SPDX-License-Identifier: BSD-2-Clause
// The long options that begin a command line ("--dry-run", "--help"), each a flag, read
// the one way the programs that take them share: in any order, each at most once, up to
// the first argument that is none, or past a "--", which ends them. Owns that reading and
// the words for what is wrong with it: which options a program knows, and which of them
// exclude each other, are the program's. Standard library only; nothing here prints.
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

// Why a command line is the usage error, for the program to name on a line of its own.
struct usage_error {
    enum class cause {
        none,
        unknown,  // option: one the program does not know
        twice,    // option: given twice
        alone,    // option: --help or --version, with another argument beside it
        together, // option and other, in the order given: they exclude each other
        late,     // option: one of the program's, after the operands began
    };
    cause what = cause::none;
    std::string option;
    std::string other;
};

// Reads the long options that begin args, setting the flag of each, up to the first
// argument that does not begin with "--", or past a "--", which ends them; first is then
// the index of the first argument after them. False for the usage error, with its cause
// in why: an option not among known, one given twice, or one that stands alone beside any
// other argument.
bool read_flags(const std::vector<std::string>& args, std::span<const flag_option> known,
                std::size_t& first, usage_error& why);

// True, with the cause in why, when both a and b are among the long options read, the
// first of args: options that exclude each other.
bool given_together(const std::vector<std::string>& args, std::size_t first, std::string_view a,
                    std::string_view b, usage_error& why);

// True, with the cause in why, when an argument from first on, where the long options
// ended, is exactly one of known: an option put after the operands, which the program
// would otherwise take for an operand (a file named "--dry-run") and do what the option
// was to prevent. Not when a "--" ended the long options, nor for what follows a "--"
// among the operands: that "--" says that the names that follow are names.
bool late_option(const std::vector<std::string>& args, std::span<const flag_option> known,
                 std::size_t first, usage_error& why);

// The cause, as the line that names it says it after "program: " (no line end).
std::string describe(const usage_error& why);

} // namespace longopt
