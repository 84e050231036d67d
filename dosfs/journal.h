// SPDX-License-Identifier: BSD-2-Clause
// Lines for the journal. A service whose output systemd hands to the journal finds in
// JOURNAL_STREAM the device and inode ("DEV:INO") of that stream; a line written there may
// begin with its syslog priority ("<3>"), which the journal takes off and stores the line
// at. Everywhere else the lines go out as they are, byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace dosfs {

// The syslog priorities the programs' lines are told at.
enum class priority : char {
    failure = '3', // LOG_ERR: a failure and its cause
    warning = '4', // LOG_WARNING: a warning, a summary that counts failures
    notice = '5',  // LOG_NOTICE: a summary without failures
    info = '6',    // LOG_INFO: everything else
};

// True when descriptor fd is the stream that journal_stream (the value of JOURNAL_STREAM,
// or null when it is not set) names: the same device and inode. A value that is not two
// decimal numbers joined by a colon names no stream.
bool is_journal_stream(int fd, const char* journal_stream);

// text with the priority prefix at the start of each of its lines when to_journal,
// otherwise text as it is.
std::string for_stream(std::string_view text, priority p, bool to_journal);

} // namespace dosfs
