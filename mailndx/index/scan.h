// SPDX-License-Identifier: BSD-2-Clause
// The scan of a mailbox's text from its first byte to its last: the state it keeps between
// pieces, the judgement of each piece by the mail rules, and the records it makes. Owns
// nothing of files: the text comes from a reader, the records go to the caller.
#pragma once

#include "mail_rules.h"
#include "record.h"
#include "text_reader.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace mailndx {

struct scan_state {
    std::uint64_t position = 0; // byte position after the last piece
    std::uint64_t start = 0;    // offset of the current message
    std::uint64_t pieces = 0;   // pieces read for the current message, at full width
    std::int32_t number = 0;
    std::uint16_t status = status_unread;
    bool received_seen = false; // a "Received: " line armed the search for the number
    bool number_found = false;
    bool area = false; // a listed area: "Status: R" does not mark messages read
};

// The record of the message open in s, as it stands after the last piece.
control_record record_of(const scan_state& s);

// Judges one piece of the mailbox text; after is the byte position that follows it. A
// piece that starts a message appends the record of the message before it to records.
void scan_piece(scan_state& s, std::string_view piece, std::uint64_t after, std::string& records);

// Appends the last message's record, which is written even when it is empty.
void finish_scan(const scan_state& s, std::string& records);

enum class scan_end { more, done, read_failed, too_large };

// Records are handed on in pieces of about this many bytes.
constexpr std::size_t flush_bytes = 64 * 1024;

// Scans pieces until records has grown past flush_at bytes (more) or the text ends.
scan_end scan_some(dosfs::text_reader& r, scan_state& s, std::string& records,
                   std::size_t flush_at = flush_bytes);

// The records of a whole text read on r, as a build writes them: finish_scan's record
// included when the scan reached the end (done).
scan_end scan_all(dosfs::text_reader& r, bool area, std::string& records);

} // namespace mailndx
