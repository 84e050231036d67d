// SPDX-License-Identifier: BSD-2-Clause
// The entry of mailndx: the command line, and the spool sweep that rebuilds out-of-date
// control files, deletes empty mailbox files and deletes orphaned control files.
#pragma once

#include "files.h"
#include "run_state.h"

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
    "  --verbose  also print each file deleted or put back and each mailbox passed\n"
    "             over, and a summary on standard error\n"
    "  --quiet    print nothing but failures\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "See mailndx(1).\n";

inline constexpr const char* version_text = "mailndx " QIRN_VERSION "\n";

// True when the mailbox file was written later than its control file.
bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control);

// Sweeps root/spool/mail.
void sweep_spool(run_state& run);

// The whole program: returns the exit status. The system's messages go to out, the
// program's own notes (each line "mailndx: ...") to err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, std::ostream& out);

// Hands the run's messages to the system. When they cannot be written, says so on err and
// makes a successful run's status a failure: a batch job must not lose its report
// unnoticed. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status);

} // namespace mailndx
