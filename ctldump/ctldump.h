// SPDX-License-Identifier: BSD-2-Clause
// The ctldump program: prints a control file as a table, one row per 14-byte record, and
// given the mailbox file it indexes, checks that the index fits it: that it is byte for
// byte what mailndx builds of the mailbox now, and where it is not. It only reads: the
// files are opened for reading and nothing is ever written, created or deleted.
#pragma once

#include "exit_status.h"
#include "json_text.h"
#include "record.h"
#include "text_reader.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ctldump {

// The control record as mailndx writes it (record.h, shared with it).
using mailndx::record_size;
using mailndx::status_read;
using mailndx::status_unread;
using record = mailndx::control_record;

inline constexpr std::string_view usage_text = "usage: ctldump controlfile [mailfile]\n";
inline constexpr std::string_view help_text =
    "usage: ctldump controlfile [mailfile]\n"
    "Prints a control file as a table, one row per 14-byte record. With the mailbox\n"
    "file given, also checks that the index fits it, byte for byte as mailndx would\n"
    "build it now, and prints each difference found.\n"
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

// text as a JSON string, quotes included (json_text.h): a byte that is no part of a UTF-8
// character becomes U+FFFD; the check's object carries the name's bytes beside it.
using mailndx::json_string;

// The faults that records show on their own, without their mailbox: an offset below 0 or
// not after the one before it, a size below 0 or past the next record's offset. One line
// each, in record order.
std::vector<std::string> implausible_records(const std::vector<record>& records);

// A fresh build of a mailbox, as mailndx makes it now.
struct fresh_build {
    std::string records;    // the index a build writes, as its bytes
    bool area = false;      // the area list names the mailbox
    bool too_large = false; // over 2 GiB: no build indexes it
};

// The area list of a mailbox at mail_path as the station's layout places it: areas.sys in
// the directory above the mailbox's (spool/areas.sys for spool/mail/x.txt).
std::string area_list_of(const std::string& mail_path);

// Each way in which the control file's bytes stored do not fit the fresh build, as one
// line of text each: the case twins of the mailbox (twins, names as found on disk,
// control as named), then each difference from the fresh build, in record order.
std::vector<std::string> check_index(std::string_view stored, const fresh_build& fresh,
                                     const std::vector<std::string>& twins,
                                     const std::string& control);

// The whole program: args are the arguments after the program name. The table and the
// check's findings (or with --json first, their JSON objects) go to out, errors and the
// usage message to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands the output of run to the system. When it cannot be written (a full disk, a reader
// that has gone), says so on err and turns a successful status into exit_output_failed:
// a script must not take a table it never got for a good index. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status);

} // namespace ctldump
