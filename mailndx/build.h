// SPDX-License-Identifier: BSD-2-Clause
// The control file builder: turns one mailbox file into its control file, one 14-byte
// record per message. Owns the life of a build job (prepare, run, commit, report), the
// stamp a new index takes and the rules that tell an index out of date, the case twins'
// report and the dry run of a build. The mailbox's names are in paths.h, the record
// format and the scan below it, the area list and the spool sweep elsewhere.
#pragma once

#include "atomic_file.h"
#include "chunked_scan.h"
#include "paths.h"
#include "run_state.h"
#include "scan.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

// The stamp a new index takes: its mailbox's stamp as the build found it at open, or,
// when that stamp is not settled (dosfs::settled) by the clock read just before the open,
// 1 ns before it. A coarse clock can give mail appended just after the open the same
// stamp, and an index stamped like its mailbox would then look up to date for ever; one
// just older is built once more by the next sweep, when the stamp has settled. The clock
// is the one before the open, not after the build: a long build would otherwise call
// settled a stamp that an append in the tick of the open shares.
dosfs::stamp index_stamp(dosfs::stamp mail_at_open, dosfs::stamp clock_before_open);

// An index 1 ns older than stamp: the next sweep takes its mailbox for out of date.
dosfs::stamp just_before(dosfs::stamp stamp);

// True when the mailbox must be indexed again although its control file is there and not
// older: it was replaced or renamed over, or had its stamp set back, since its index was
// put in place. Its change time then is not earlier than the index's (equal ticks count:
// the clock cannot tell their order). Told only where both files are on one file system,
// with one clock, that keeps a change time of its own: where the index's change time is
// its modification time (vfat), the file system does not.
bool changed_since_indexed(const struct stat& mail, const struct stat& control);

// True when the mailbox opened is not the one now under its name, or has another size,
// stamp or change time: it was replaced, renamed over, written to or restamped since.
bool changed_since_open(const struct stat& opened, const struct stat& now);

// True when the mailbox file was written later than its control file: their stamps as
// the file system keeps them, to the nanosecond, compared whole, never by the date alone.
bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control);

// True when the control file does not index the mailbox as it is now: it is older
// (mail_is_newer), or the mailbox changed since the index was put in place
// (changed_since_indexed).
bool index_out_of_date(const struct stat& mail, const struct stat& control);

// Case twins: mailboxes of one directory whose names fold alike. A DOS file system could
// not hold both; here they would share one control file, each build indexing one of them
// over the other's index. Each set is reported as a failure, none of its mailboxes is
// indexed, and the control files whose names fold like theirs are stamped older than
// every twin, so that the first sweep after only one is left indexes that one afresh. A
// control file that cannot be restamped (another account's) is removed. twins are names
// in mail_dir as found on disk; control_name is the control file's name the first pairs
// with. A dry run changes nothing.
void report_twins(run_state& run, const std::string& mail_dir,
                  const std::vector<std::string>& twins, const std::string& control_name);

// Rebuilds the control file of one mailbox name, reporting on run.out. The old control
// file stays as it was unless the new one is complete.
void build_control_file(run_state& run, const std::string& name);
// The same for paths already derived.
void build_control_file(run_state& run, const mailbox_paths& p);

// What the temporary files one sweep makes in its control directory are like when made
// (the same owner, group and mode for each), learned from the first build that makes one
// and shared by the sweep's threads; and the mode a new file gets, read once.
struct made_alike {
    std::mutex lock;
    bool known = false;
    struct stat made = {};
    mode_t new_mode = 0;
};

// Where a build stands, from its run to its commit: one outcome at a time.
enum class build_outcome {
    none,            // not run yet (run_build begins each run from here)
    ready,           // the new control file is complete and waits to be installed
    installed,       // the new control file is on disk, in place
    failed,          // a failure was reported in messages
    failed_no_space, // the same, where the new control file found no space when made
    not_written,     // the new control file could not be finished or put in place
    no_space,        // the same, for it did not fit on the disk
    vanished,        // a mailbox the sweep found was gone when it was opened
    unreadable,      // passed over: the mailbox did not open (sweep_shortcuts)
};

// What a sweep already knows of its own builds, which a named build finds out itself.
// unlocked_temp: the temporary file needs no lock of its own (the sweep holds its locks,
// see create_unlocked_temp_at). made: what a file the sweep makes in the control
// directory is like, shared by its builds. seen: the control file as the sweep's look
// found it, a regular file (see finish_seen_at). unreadable_passes: the mailbox is opened
// before anything is made, and one that does not open is passed over (unreadable) as the
// sweep's look would have. mail_seen: the mailbox as the look found it, a regular file
// (see open_mailbox).
struct sweep_shortcuts {
    made_alike* made = nullptr;
    bool unlocked_temp = false;
    bool unreadable_passes = false;
    bool seen_known = false;
    struct stat seen = {};
    bool mail_seen_known = false;
    struct stat mail_seen = {};
};

// One build in four steps, so that a sweep can run many at once: prepare_build and
// report_build use the run (its directory cache, its messages) and so run on the run's own
// thread, one job after another in the sweep's order; run_build and commit_build touch
// nothing shared and run on any thread. Between run_build and commit_build the new control
// file waits, complete, while the disk writes it out.
struct build_job {
    mailbox_paths paths;
    bool found = false; // the sweep found the mailbox in the directory's listing
    std::shared_ptr<const area_names> areas; // the run's area list; null: it names no area
    // Where that list was and what it was, looked at again after the rename; null for a
    // sweep's builds, whose sweep looks at the list once after all of them.
    std::shared_ptr<const area_list_seen> areas_seen;
    std::string target; // the control file to replace, as found
    bool target_known = false;
    std::ostream* out = nullptr; // messages go here at once; otherwise held in messages
    std::string messages;
    bool quiet = false;   // only failure messages
    bool journal = false; // messages for the journal, each line with its priority
    // The cause of a failure reported in messages: the file it concerns and its errno.
    std::string cause_path;
    int cause_errno = 0;
    dosfs::atomic_file control;
    dosfs::stamp stamp; // given to the new control file
    build_outcome outcome = build_outcome::none;
    unsigned scan_threads = 0;     // for a large mailbox; 0: every usable core
    chunk_counts scanned;          // what its scan in chunks did, where it had one (tests)
    struct stat mail_at_open = {}; // the mailbox as the build opened it
    bool there_after = false;      // the look after the install found the mailbox by that name
    dosfs::stamp clock_at_open;    // the clock before the temporary file and the open
    dosfs::stamp (*clock)() = dosfs::clock_now; // the clock it is read from
    // The run's descriptors of the mailbox's directory and its control directory, through
    // which the build reaches every file; and whether a mailbox that is a link is followed
    // only where the step to its target is safe (a run started as root).
    int mail_fd = -1, control_fd = -1;
    int control_errno = 0; // why the control directory was not reached
    bool checked = false;
    sweep_shortcuts sweep; // set by a sweep for its own builds
};

// Prepares the build of a mailbox. The directories are the run's (station.h): a caller
// that writes there has passed reach_mail_dirs.
void prepare_build(run_state& run, build_job& job, const mailbox_paths& paths);
// prepare_build for a name the sweep found in the mail directory (paths from
// derive_found_paths), with the control file's name as found there, whatever its letter
// case, and the area list as read: nothing is looked up again.
void prepare_found_build(run_state& run, build_job& job, const mailbox_paths& paths,
                         const std::string& control_name, std::shared_ptr<const area_names> areas);
void run_build(build_job& job);
// True when the build did not fit on the disk, when its file was made or written: made
// again once the builds beside it have ended, it may.
bool found_no_space(const build_job& job);
// Waits until the new control file is on disk, then renames it into place. A mailbox
// replaced, renamed over or changed while it was being indexed leaves its new index
// stamped just before it, so that the next sweep indexes it again: run_build made the new
// file's change time later than the mailbox's as opened before it read the mailbox, so
// that every such change shows, on a file system of any stamp granularity.
// So does an area list changed since the build read it (where the job holds areas_seen).
void commit_build(build_job& job);
// Prints the job's messages, and the failure to write the control file where it was not
// put in place; a failure's cause goes to run.err after it.
void report_build(run_state& run, const build_job& job);

// The failure message the prepared build would print on opening its mailbox: where it
// does not open for reading, is no regular file or is over 2 GiB, with the errno of a
// failed open in err_no (EISDIR for a directory, not_regular for anything else but a
// regular file). Empty when the build would go on to scan it. Opens it for reading only.
std::string mailbox_open_failure(const build_job& job, int& err_no);

// The dry run of a prepared build: prints "would build 'PATH'" where run_build would print
// that it builds, and the failure messages of the real build that can be told without
// writing (the control directory missing, no directory or not writable, the mailbox as
// mailbox_open_failure finds it, an old control file that cannot be replaced), failing the
// run as they would. A disk too full cannot be told. Changes nothing.
void dry_run_build(run_state& run, const build_job& job);
// The same for a mailbox name as given on the command line.
void dry_run_control_file(run_state& run, const std::string& name);

} // namespace mailndx
