// SPDX-License-Identifier: BSD-2-Clause
// Replaces a file whole or not at all, as git's lock files do: the new content goes to a
// temporary file beside the target and is renamed over it only once it is complete and on
// disk. Owns the temporary files' names, their locks and the cleanup of those a killed
// run left behind; it knows nothing of what the content means.
#pragma once

#include "files.h"

#include <string>
#include <string_view>

namespace dosfs {

struct atomic_file {
    int fd = -1;      // the temporary file, written
    int lock_fd = -1; // the same file, held locked until the rename is done
    std::string temp_path;
    std::string buffer; // bytes written but not yet handed to the system
    bool failed = false;
    std::string error; // "call(path): reason" of the first failure
    int err_no = 0;    // and its errno
    struct stat made;  // the temporary file as created: its owner and mode

    atomic_file() = default;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    ~atomic_file(); // discards an uncommitted file
};

// Creates an empty temporary file in dir with an exclusive create. Its name begins with
// "." + tag + "." and ends in ".tmp", so directory searches for normal files never see it.
// The file stays locked while this process has it open.
bool create_temp(atomic_file& f, const std::string& dir, std::string_view tag);

// Appends bytes. A failure is remembered and reported by commit.
void write_bytes(atomic_file& f, std::string_view bytes);

// Flushes, sets the modification time (when mtime is given), syncs the data to disk,
// closes, and renames the temporary file over target. A target that is a symbolic link is
// replaced, not followed; an existing regular target lends its mode and owner. On any
// failure the temporary file is removed, the target is left as it was, and false returned.
// The same as finish, sync_data and install in turn. The rename itself is on disk only
// once the target's directory is synced: see dir_syncs.
bool commit(atomic_file& f, const std::string& target, const stamp* mtime);

// The steps of commit, for a caller that replaces many files: finish each and start its
// write-back, wait for each (the waits then overlap, one trip to the disk for many files),
// then install each whose data is known to be on disk. A failure is remembered
// in f and makes install remove the temporary file, leaving the target as it was.
// Flushes, takes the target's mode and owner, and sets the modification time.
bool finish(atomic_file& f, const std::string& target, const stamp* mtime);
// Asks the system to start writing the data out, without waiting.
void start_sync(atomic_file& f);
// Waits until the data is on disk (fdatasync).
bool sync_data(atomic_file& f);
// Closes and renames over target; on an earlier or a new failure, discards instead.
bool install(atomic_file& f, const std::string& target);

// install, keeping the file open as f.fd once it is in place, so that the caller may
// still look at it and set its stamp (restamp); discard then closes it.
bool install_open(atomic_file& f, const std::string& target);

// Sets the modification time of the file open as f.fd (the access time to now).
bool restamp(atomic_file& f, stamp mtime);

// Closes and removes an uncommitted temporary file; closes an installed one.
void discard(atomic_file& f);

// The directories that renames have changed, each to be synced once, at the end of a
// run's work, so that the new entries survive a power loss and not just the old ones.
struct dir_syncs {
    std::vector<std::string> dirs;
};
// Notes the directory of path.
void sync_later(dir_syncs& syncs, const std::string& path);
// Syncs every directory noted, then forgets them. False when any sync failed; the
// directories that failed are added to failed.
bool sync_dirs(dir_syncs& syncs, std::vector<std::string>& failed);
// The same, with the errno of each failure.
struct failed_sync {
    std::string dir;
    int err_no = 0;
};
bool sync_dirs(dir_syncs& syncs, std::vector<failed_sync>& failed);

// Removes the temporary files of tag in dir that no live process holds: those left by a
// run that was killed. Returns how many were removed.
int remove_stale_temps(const std::string& dir, std::string_view tag);
// The same among entries of dir already listed; the paths removed are added to removed
// when it is given.
int remove_stale_temps(const std::string& dir, const std::vector<dir_entry>& entries,
                       std::string_view tag, std::vector<std::string>* removed = nullptr);
// The paths of the temporary files remove_stale_temps would remove now; changes nothing.
std::vector<std::string> find_stale_temps(const std::string& dir,
                                          const std::vector<dir_entry>& entries,
                                          std::string_view tag);

} // namespace dosfs
