// SPDX-License-Identifier: BSD-2-Clause
// The control file builder: turns one mailbox file into its control file, one 14-byte
// record per message. Owns the paths of a mailbox name, the scan of the mailbox text and
// the record format; the area list and the spool sweep live elsewhere.
#pragma once

#include "mailndx.h"
#include "text_reader.h"

#include <cstdint>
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

// The paths of a mailbox name as given on the command line or found by the sweep: a bare
// name lives in root/spool/mail, a name with a directory part in that directory.
mailbox_paths derive_paths(const std::string& root, const std::string& name);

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

} // namespace mailndx
