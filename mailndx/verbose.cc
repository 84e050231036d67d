// SPDX-License-Identifier: BSD-2-Clause
#include "verbose.h"

#include <cmath>
#include <sys/stat.h>

namespace mailndx {
namespace {

// Words the lines that report what a run did, and keeps the deletion counts that its closing
// summary reads. The functions for deletions raise a counter in run.tally and then hand a finished
// line to tell; mailboxes put back, passed over or kept aside are not counted. The functions that
// return a line touch no run state, so the same words can be printed by another route. The summary
// reads the tally as it stands, so it has to come after the last count.
std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// n and the noun, in the plural unless n is 1.
std::string count_of(unsigned n, const char* one, const char* many) {
    // Zero takes the plural too: "0 control files", "1 control file", "2 control files".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* reason(passed_over why) {
    switch (why) {
    case passed_over::unreadable:
        return "unreadable";
    case passed_over::held_by_writer:
        return "held by a writer";
    case passed_over::no_leases:
        return "no leases on this file system";
    case passed_over::changed_lately:
        return "changed in the last 10 minutes";
    }
    // Reached only by a value outside the enumerators; the line then shows empty parentheses.
    return "";
}

} // namespace

void tell_deleted_mailbox(run_state& run, const std::string& path) {
    ++run.tally.empty_deleted;
    tell(run, "deleted empty mailbox " + quoted(path) + "\n");
}

void tell_deleted_control(run_state& run, const std::string& path, std::string_view why) {
    ++run.tally.control_deleted;
    // The view is copied into a string because operator+ does not join a std::string and a
    // string_view.
    tell(run, "deleted control file " + quoted(path) + " (" + std::string(why) + ")\n");
}

void tell_deleted_temp(run_state& run, const std::string& path) {
    ++run.tally.temps_deleted;
    tell(run, "deleted stale temporary file " + quoted(path) + "\n");
}

void tell_put_back(run_state& run, const std::string& path) {
    tell(run, "put back mailbox " + quoted(path) + "\n");
}

std::string passed_over_line(const std::string& path, passed_over why) {
    return "passed over mailbox " + quoted(path) + " (" + reason(why) + ")\n";
}

void tell_passed_over(run_state& run, const std::string& path, passed_over why) {
    tell(run, passed_over_line(path, why));
}

std::string not_regular_line(const std::string& path, mode_t mode) {
    // The file type bits of mode decide, not its permissions. A type not listed here, such as a
    // symbolic link's own mode, gets the last wording.
    const char* kind = S_ISDIR(mode)    ? "a directory"
                       : S_ISFIFO(mode) ? "a FIFO"
                       : S_ISCHR(mode)  ? "a character device"
                       : S_ISBLK(mode)  ? "a block device"
                       : S_ISSOCK(mode) ? "a socket"
                                        : "of another kind";
    return "passed over mailbox " + quoted(path) + " (not a regular file: " + kind + ")\n";
}

std::string kept_aside_line(const std::string& path, passed_over why) {
    return "kept empty mailbox " + quoted(path) + " aside (" + reason(why) + ")\n";
}

void tell_kept_aside(run_state& run, const std::string& path, passed_over why) {
    tell(run, kept_aside_line(path, why));
}

std::string summary_line(const run_tally& tally, double seconds) {
    // Hundredths of a second, rounded.
    const long long cs = seconds > 0 ? std::llround(seconds * 100) : 0;
    // The remainder is padded to two digits: 1.05 s gives cs = 105, so "1", ".0" and "5" make
    // "1.05", while 61.999 s rounds to 6200 and reads "62.00".
    const std::string time =
        std::to_string(cs / 100) + (cs % 100 < 10 ? ".0" : ".") + std::to_string(cs % 100);
    // The stale temporary files are named only where there were some, so that the line
    // of a sweep that removed none reads as it always did.
    const std::string empty = count_of(tally.empty_deleted, "empty mailbox", "empty mailboxes");
    const std::string controls = count_of(tally.control_deleted, "control file", "control files");
    const std::string deleted =
        tally.temps_deleted == 0
            ? empty + " and " + controls
            : empty + ", " + controls + " and " +
                  count_of(tally.temps_deleted, "stale temporary file", "stale temporary files");
    return std::to_string(tally.built) + " built, " + deleted + " deleted, " +
           std::to_string(tally.failures) + " failed in " + time + " s";
}

void print_summary(run_state& run, double seconds) {
    if (!run.verbose || run.dry_run)
        return;
    // summary_line ends without a newline, unlike the other line builders here, so it is added. A
    // single failure raises the note from notice to warning.
    put_note(run, summary_line(run.tally, seconds) + "\n",
             run.tally.failures ? dosfs::priority::warning : dosfs::priority::notice);
}

} // namespace mailndx
