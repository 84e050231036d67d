// SPDX-License-Identifier: BSD-2-Clause
// The control file builder: turns one mailbox file into its control file, one 14-byte
// record per message. Owns the paths of a mailbox name, the scan of the mailbox text and
// the record format; the area list and the spool sweep live elsewhere.
#pragma once

#include "atomic_file.h"
#include "mailndx.h"
#include "text_reader.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace mailndx {

constexpr std::size_t record_size = 14;
constexpr std::uint16_t status_unread = 0;
constexpr std::uint16_t status_read = 2;
// Offsets are 32-bit signed in the record: a mailbox past this cannot be indexed.
constexpr std::uint64_t max_offset = 2147483647;

struct mailbox_paths {
    std::string directory; // where the mailbox file is
    std::string file_name; // the name's last component
    std::string control;   // the control file's path
    std::string mail;      // the mailbox file's path
    std::string mailbox;   // the file name cut at its first '.', as the area list names it
};

// The paths of a mailbox name as given on the command line: a bare name lives in
// root/spool/mail, a name with a directory part in that directory.
mailbox_paths derive_paths(const std::string& root, const std::string& name);

// The paths of a file name the sweep found in root/spool/mail. It is the name of a
// directory entry, so nothing in it separates directories: other\x.txt is one file.
mailbox_paths derive_found_paths(const std::string& root, const std::string& file_name);

// The stamp a new index takes: its mailbox's stamp as the build found it at open, or,
// when that stamp is not settled (dosfs::settled) by the clock at the end of the build,
// 1 ns before it. A coarse clock can give mail appended just after the open the same
// stamp, and an index stamped like its mailbox would then look up to date for ever; one
// just older is built once more by the next sweep, when the stamp has settled.
dosfs::stamp index_stamp(dosfs::stamp mail_at_open, dosfs::stamp clock_at_end);

struct control_record {
    std::int32_t offset = 0;
    std::int32_t size = 0;
    std::int32_t number = 0;
    std::uint16_t status = status_unread;
    bool operator==(const control_record&) const = default;
};

// The record's 14 bytes, little-endian, appended to out.
void append_record(std::string& out, const control_record& rec);

// The message number after "AA": blanks skipped, an optional sign, decimal digits. Kept
// to 16 bits as the station stores it, then widened with its sign.
std::int32_t number_after_aa(std::string_view rest);

struct scan_state {
    std::uint64_t position = 0; // byte position after the last piece
    std::uint64_t start = 0;    // offset of the current message
    std::uint64_t lines = 0;    // pieces read for the current message, at full width
    std::int32_t number = 0;
    std::uint16_t status = status_unread;
    bool received_seen = false; // a "Received: " line armed the search for the number
    bool number_found = false;
    bool area = false; // a listed area: "Status: R" does not mark messages read
};

// The record of the message open in s, as it stands after the last piece.
control_record record_of(const scan_state& s);

// The line beginnings the scan looks for: in a listed area "Status: R" is not one.
const dosfs::line_prefixes& scan_prefixes(bool area);

// Judges one piece of the mailbox text; after is the byte position that follows it. A
// piece that starts a message appends the record of the message before it to records.
void scan_piece(scan_state& s, std::string_view piece, std::uint64_t after, std::string& records);

// Appends the last message's record, which is written even when it is empty.
void finish_scan(const scan_state& s, std::string& records);

enum class scan_end { more, done, read_failed, too_large };

// Records are written out in pieces of about this size.
constexpr std::size_t flush_records = 64 * 1024;

// Scans pieces until records has grown past flush_at bytes (more) or the text ends.
scan_end scan_some(dosfs::text_reader& r, scan_state& s, std::string& records,
                   std::size_t flush_at = flush_records);

// Rebuilds the control file of one mailbox name, reporting on run.out. The old control
// file stays as it was unless the new one is complete.
void build_control_file(run_state& run, const std::string& name);
// The same for paths already derived.
void build_control_file(run_state& run, const mailbox_paths& p);

// One build in four steps, so that a sweep can run many at once: prepare_build and
// report_build use the run (its directory cache, its messages) and so run on the run's own
// thread, one job after another in the sweep's order; run_build and commit_build touch
// nothing shared and run on any thread. Between run_build and commit_build the new control
// file waits, complete, while the disk writes it out.
struct build_job {
    mailbox_paths paths;
    std::string mail_found; // the mailbox file as found, whatever its letter case
    std::string area_list;  // the area list as found
    std::string target;     // the control file to replace, as found
    bool target_known = false;
    std::ostream* out = nullptr; // messages go here at once; otherwise held in messages
    std::string messages;
    dosfs::atomic_file control;
    dosfs::stamp stamp;        // given to the new control file
    bool ready = false;        // the new control file is complete and waits to be installed
    bool failed = false;       // a failure was reported in messages
    bool no_space = false;     // the new control file did not fit on the disk
    bool installed = false;    // the new control file is on disk, in place
    unsigned scan_threads = 0; // for a large mailbox; 0: every usable core
};

void prepare_build(run_state& run, build_job& job, const mailbox_paths& paths);
// prepare_build for a name the sweep found in the mail directory, with the control file's
// name as found there, whatever its letter case, and the area list as found: nothing is
// looked up again.
void prepare_found_build(build_job& job, const mailbox_paths& paths,
                         const std::string& control_name, const std::string& area_list);
void run_build(build_job& job);
// Waits until the new control file is on disk, then renames it into place.
void commit_build(build_job& job);
// Prints the job's messages, and the failure to write the control file where it was not
// put in place.
void report_build(run_state& run, const build_job& job);

// The failure message a build would print on opening the mailbox at open_path, which its
// messages show as shown: where it does not open for reading, is no regular file or is
// over 2 GiB. Empty when the build would go on to scan it. Opens it for reading only.
std::string mailbox_open_failure(const std::string& open_path, const std::string& shown);

// The dry run of a prepared build: prints "would build 'PATH'" where run_build would print
// that it builds, and the failure messages of the real build that can be told without
// writing (the control directory missing, no directory or not writable, the mailbox as
// mailbox_open_failure finds it, an old control file that cannot be replaced), failing the
// run as they would. A disk too full cannot be told. Changes nothing.
void dry_run_build(run_state& run, const build_job& job);
// The same for a mailbox name as given on the command line.
void dry_run_control_file(run_state& run, const std::string& name);

} // namespace mailndx
