// SPDX-License-Identifier: BSD-2-Clause
// What --verbose adds to a run: a line on out for every file the sweep deletes or puts
// back and for every mailbox it passes over, in the sweep's order beside its other
// messages, and the summary line on err at the end. The tally is kept whether or not
// the run is verbose.
#pragma once

#include "run_state.h"

#include <string>
#include <string_view>
#include <sys/types.h>

namespace mailndx {

// Why the sweep passed over a mailbox that it had something to do with.
enum class passed_over {
    unreadable,     // it does not open for reading
    held_by_writer, // empty, but a writer holds a lock on it, so it is not deleted
    no_leases,      // empty, but the file system grants no lease, so a writer that has it
                    // open cannot be told: it is not deleted
    changed_lately, // empty, but changed in the last 10 minutes
};

// "deleted empty mailbox 'PATH'", counted.
void tell_deleted_mailbox(run_state& run, const std::string& path);
// "deleted control file 'PATH' (WHY)", counted.
void tell_deleted_control(run_state& run, const std::string& path, std::string_view why);
// "deleted stale temporary file 'PATH'", counted.
void tell_deleted_temp(run_state& run, const std::string& path);
// "put back mailbox 'PATH'".
void tell_put_back(run_state& run, const std::string& path);
// "passed over mailbox 'PATH' (WHY)".
void tell_passed_over(run_state& run, const std::string& path, passed_over why);
// Its line, which a dry run prints as it is.
std::string passed_over_line(const std::string& path, passed_over why);
// "passed over mailbox 'PATH' (not a regular file: a directory)", for a name of the
// mailboxes' pattern that is a directory, a FIFO, a device or a socket, of that mode.
std::string not_regular_line(const std::string& path, mode_t mode);
// "kept empty mailbox 'PATH' aside (WHY)": a file a killed sweep left aside empty, whose
// name a new mailbox took, not deleted yet.
void tell_kept_aside(run_state& run, const std::string& path, passed_over why);
// Its line, which a dry run prints as it is.
std::string kept_aside_line(const std::string& path, passed_over why);

// The summary of a run that took seconds, without the program's name:
// "12 built, 3 empty mailboxes and 2 control files deleted, 0 failed in 0.41 s", and
// where the sweep removed stale temporary files,
// "12 built, 3 empty mailboxes, 2 control files and 1 stale temporary file deleted, ...".
std::string summary_line(const run_tally& tally, double seconds);

// Prints the summary on err, "mailndx: " first, when the run is verbose and no dry run.
void print_summary(run_state& run, double seconds);

} // namespace mailndx
