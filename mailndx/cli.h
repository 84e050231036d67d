// SPDX-License-Identifier: BSD-2-Clause
// The command line of mailndx: its long options, the DOS command line after them, what
// --help and --version print, and the run that a command line asks for (a sweep, named
// builds, a dry run or a check). main.cc calls run and finish_output.
#pragma once

#include "exit_status.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace mailndx {

inline constexpr const char* usage_text = "usage: mailndx [-ddirname] [mailfile]\n";

// What --help prints: the usage line and a summary of the command line.
inline constexpr const char* help_text =
    "usage: mailndx [-ddirname] [mailfile]\n"
    "Builds the control file of each mailbox file named. With none named, sweeps\n"
    "ROOT/spool/mail: rebuilds the control files that are missing or older than their\n"
    "mailbox, deletes empty mailbox files and control files whose mailbox is gone.\n"
    "  -ddirname  the station's root directory ROOT (default .), no blank after -d\n"
    "Long options come first, in any order; -- ends them:\n"
    "  --dry-run  print what would be done, one line each; change nothing\n"
    "  --check    compare each control file with a fresh build in memory and print\n"
    "             each that does not fit, and a summary; change nothing\n"
    "  --json     with --check: one JSON object a line for each finding, then\n"
    "             one for the summary\n"
    "  --verbose  also print each file deleted or put back and each mailbox passed\n"
    "             over, and a summary on standard error\n"
    "  --quiet    print nothing but failures\n"
    "  --watch    keep running: rebuild each index as its mailbox changes, with a\n"
    "             full sweep at start and every --sweep-interval; no mailfile\n"
    "  --sweep-interval=SECONDS\n"
    "             with --watch: the seconds between full sweeps (default 300)\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "See mailndx(1).\n";

inline constexpr const char* version_text = "mailndx " QIRN_VERSION "\n";

struct options {
    bool dry_run = false; // --dry-run
    bool check = false;   // --check
    bool json = false;    // --json, with --check only
    bool verbose = false; // --verbose
    bool quiet = false;   // --quiet
    bool help = false;    // --help
    bool version = false; // --version
    bool watch = false;   // --watch
    // --sweep-interval=SECONDS, with --watch only: a whole number, 1 or more.
    bool interval_given = false;
    unsigned long sweep_interval = 300;
};

// Reads the long options that begin args, in any order, up to the first argument that
// does not begin with "--", or past a "--", which ends them. first is then where the DOS
// command line begins ([-ddirname] [mailfile ...], read as DOS programs read it). False for the
// usage error, with its cause in why (the words after "mailndx: "): an option it does not
// know, one given twice, --help or --version with anything beside it, or options that
// exclude each other (--quiet with --verbose or with --dry-run, --check with --dry-run, --watch
// with --dry-run or --check), --json without --check, --sweep-interval without --watch or
// without a whole number of seconds, 1 or more.
// --dry-run with --verbose is the dry run, which names everything it would do.
bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first,
                  std::string& why);

// Reads the whole command line: the long options, then the DOS command line from first,
// whose one option, the first argument, is -ddirname (or /d, -D, /D), then the mailboxes.
// root is then the directory named (unchanged without one) and first_name where the
// mailboxes begin. False for the usage error, with its cause in why: besides the long
// options', a first argument that is another option, or -d with its directory after a
// blank or none at all, a mailbox with --watch, or one of the long options among the mailboxes
// (after a "--" there it is a mailbox's name), which would otherwise build or check a mailbox of
// that name instead of doing what the option asks.
bool read_command_line(const std::vector<std::string>& args, options& o, std::string& root,
                       std::size_t& first_name, std::string& why);

// Which of the program's streams are the journal's (dosfs::is_journal_stream): each line
// written to such a stream begins with its priority.
struct journal_streams {
    bool out = false;
    bool err = false;
};

// The whole program: returns the exit status (exit_status.h). The system's messages go to out, the
// program's own notes (each line "mailndx: ...") to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        journal_streams journal);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, std::ostream& out);

// Hands the run's messages to the system. When they cannot be written, says so on err and
// makes a successful run's status a failure: a batch job must not lose its report
// unnoticed. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status, bool err_journal = false);

} // namespace mailndx
