// SPDX-License-Identifier: BSD-2-Clause
// The relnote program: writes the version help page of a QIRN installation,
// root/spool/help/version.hlp, from text fixed here. It reads no file; the page, the build
// identity it names and the program's messages all live in relnote.cc.
#pragma once

#include "exit_status.h"

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace relnote {

// What --help and --version print.
inline constexpr std::string_view help_text =
    "usage: relnote ROOT\n"
    "Writes the version help page ROOT/spool/help/version.hlp of a QIRN installation,\n"
    "replacing any earlier one. Arguments after ROOT are ignored.\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "See relnote(1).\n";
inline constexpr std::string_view version_text = "relnote " QIRN_VERSION "\n";

// Copies format with each "%s" replaced by the next of values, in order. Only "%s" is
// special; a "%s" with no value left stays as it is.
std::string fill_in(std::string_view format, std::initializer_list<std::string_view> values);

// Appends the whole page to page as it is written on disk, each line ending in CR LF.
void write_version_listing(std::string& page);

// The command line without the program's name: args[0] is the QIRN root directory, the
// rest is not looked at; --help or --version alone prints instead. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands what run printed on out to the system. When it cannot be written (a full disk, a
// reader that has gone), says so on err and turns a successful status into the failure's
// error number. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status);

} // namespace relnote
