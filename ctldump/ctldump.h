// SPDX-License-Identifier: BSD-2-Clause
// The ctldump program: prints a control file as a table, one row per 14-byte record, and
// given the mailbox file it indexes, checks that the index fits it. It only reads: both
// files are opened for reading and nothing is ever written, created or deleted.
#pragma once

#include "record.h"
#include "text_reader.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ctldump {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_problem = 2;       // a file could not be read, or the index does not fit
constexpr int exit_output_failed = 3; // the table or findings could not be written

// The control record as mailndx writes it (record.h, shared with it).
using mailndx::record_size;
using mailndx::status_read;
using mailndx::status_unread;
using record = mailndx::control_record;

inline constexpr std::string_view usage_text = "usage: ctldump controlfile [mailfile]\n";
inline constexpr std::string_view help_text =
    "usage: ctldump controlfile [mailfile]\n"
    "Prints a control file as a table, one row per 14-byte record. With the mailbox\n"
    "file given, also checks that the index fits it and prints each problem found.\n"
    "With --json first, one JSON object a line: each record, then the check.\n"
    "Exit status 0 when all is well, 1 for a bad command line, 2 for a problem,\n"
    "3 when the output could not be written.\n"
    "  --json     print JSON objects instead of the table and the problems\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "See ctldump(1).\n";
inline constexpr std::string_view version_text = "ctldump " QIRN_VERSION "\n";

using mailndx::decode_records;

// The header line and one row per record, numbered from 1.
void print_table(std::ostream& out, const std::vector<record>& records);

// One JSON object a line per record, numbered from 1:
// {"record":1,"offset":0,"size":412,"number":17,"read":false,"status":0}. read is true
// when status is status_read; status is the value stored.
void print_json(std::ostream& out, const std::vector<record>& records);

// text as a JSON string, quotes included. UTF-8 characters stand as they are; a byte that
// is no part of one (a name in a DOS code page) becomes U+FFFD, so that the line is valid
// JSON whatever the name.
std::string json_string(std::string_view text);

// What the check needs of a mailbox file, read in pieces as mailndx reads it.
struct mailbox_text {
    std::uint64_t file_size = 0;
    std::uint64_t text_end = 0; // where the text ends: the file's end or its first Ctrl-Z
    std::vector<std::uint64_t> message_starts; // pieces that begin with "From ", ascending
};

// Reads the text on r to its end. False after a read error.
bool scan_mailbox(dosfs::text_reader& r, mailbox_text& text);

// Each way in which records do not fit text, as one line of text each, in record order.
std::vector<std::string> check_index(const std::vector<record>& records, const mailbox_text& text);

// The whole program: args are the arguments after the program name. The table and the
// check's findings (or with --json first, their JSON objects) go to out, errors and the
// usage message to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands the output of run to the system. When it cannot be written (a full disk, a reader
// that has gone), says so on err and turns a successful status into exit_output_failed:
// a script must not take a table it never got for a good index. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status);

} // namespace ctldump
