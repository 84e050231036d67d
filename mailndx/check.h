// SPDX-License-Identifier: BSD-2-Clause
// mailndx --check: verifies a spool read-only, as one runs a file system check after a
// crash, a restore or an upgrade. Each mailbox's index is built afresh in memory with the
// builder's own scan and the area list, and compared with its control file byte for byte;
// each mailbox is sorted into one kind, and control files whose mailbox is gone are found
// as the sweep finds them. Nothing is created, written, renamed or deleted, no stamp
// changes and no lock is taken.
#pragma once

#include "area_record.h"
#include "exit_status.h"
#include "fit.h"
#include "run_state.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace mailndx {

// What a check found, for the summary and the exit status.
struct check_tally {
    unsigned fits = 0;
    unsigned out_of_date = 0; // kept aside by a killed sweep among them
    unsigned misfits = 0;
    unsigned missing = 0;
    unsigned twins = 0; // mailboxes among case twins
    unsigned unreadable = 0;
    unsigned orphans = 0;     // control files without a mailbox
    bool read_failed = false; // a file or a directory could not be read
    // The next sweep's rule for the indexes' reading of the area list, by control
    // directory, from its record: read once a check, so every window judges alike.
    std::unordered_map<int, reading_rule> rules;
};

// The last line of a check:
// "Checked 12 mailboxes: 9 fit, 1 out of date, 1 does not fit, 1 without a control file,
// 0 case twins, 0 unreadable; 1 control file without a mailbox".
std::string check_summary(const check_tally& tally);

// The summary as the last object of --check --json, one line without its newline:
// {"kind":"summary","mailboxes":12,"fits":9,...,"status":2,"detail":"Checked 12 ..."}.
std::string check_summary_json(const check_tally& tally);

// exit_unreadable when anything could not be read; exit_failed when a control file does
// not fit, is missing or has no mailbox, or there are case twins; else exit_ok.
int check_status(const check_tally& tally);

// Checks every mailbox of run.root/spool/mail and its control directory when names is
// empty, else the mailboxes named, whose paths are derived as a named build derives them.
// Prints on run.out one line for each mailbox that does not fit (out of date, unless the
// run is quiet) and for each control file without a mailbox, and the summary line unless
// the run is quiet; with run.verbose, also a line for each that fits. The cause of a file
// that could not be read follows its line on run.err. With run.json, one JSON object a line
// instead of each line, and the summary's object always, quiet or not (mailndx(1)). Returns the
// exit status, output failures included.
int check_spool(run_state& run, const std::vector<std::string>& names);

} // namespace mailndx
