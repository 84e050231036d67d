// SPDX-License-Identifier: BSD-2-Clause
// The operations on names relative to a directory descriptor that the file services add to
// files.h's (listing and removal): a rename that never replaces unless asked, and the sync
// of a directory, so that a directory swapped for a link after it was reached changes
// nothing renamed or synced. Nothing here prints.
#pragma once

#include <string>

namespace dosfs {

// Renames from in from_dir to to in to_dir. Without replace, never over an existing entry
// (a link and an unlink where the file system cannot do that in one step; where the
// unlink fails, the link is undone, and the file keeps its old name alone). False with
// errno in err_no on failure.
bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
               bool replace, int& err_no);

// Syncs the directory open as dir_fd (an O_PATH descriptor too), so that the entries
// renamed into it survive a power loss. False with errno in err_no on failure.
bool sync_dir_at(int dir_fd, int& err_no);

} // namespace dosfs
