// SPDX-License-Identifier: BSD-2-Clause
// Replaces a file whole or not at all, as git's lock files do: the new content goes to a
// temporary file beside the target and is renamed over it only once it is complete and on
// disk. Owns the temporary files' names, their locks and the cleanup of those a killed
// run left behind; it knows nothing of what the content means.
#pragma once

#include "files.h"

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace dosfs {

struct atomic_file {
    int fd = -1;      // the temporary file, written
    int lock_fd = -1; // the same file, held locked until the rename is done
    // lock_fd is an open file of its own, for reading: once the rename is done no
    // descriptor of the file is open for writing, and its close is no writer's (a watcher
    // of the directory is told of none). Otherwise a second descriptor of the written one.
    bool lock_apart = false;
    bool unlocked = false; // made by create_unlocked_temp_at: no lock, one descriptor
    int replaced_fd = -1;  // the file its rename replaced, held until discard (unlocked only)
    std::string temp_path; // as messages show it
    // The temporary file's directory, the caller's descriptor, and its name there.
    int dir_fd = AT_FDCWD;
    std::string dir;
    std::string temp_name;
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

// Creates an empty temporary file in the directory open as dir_fd (an O_PATH descriptor
// will do), spelled dir in messages, with an exclusive create. Its name begins with
// "." + tag + "." and ends in ".tmp", so directory searches for normal files never see it.
// Only its owner may open it (mode 0600) until finish_at gives it its final mode, so no
// other account can hold it. The file stays locked while this process has it open; a lock
// that another process holds on the new file is never waited for: another name is taken.
// dir_fd stays the caller's and must stay open until the file is installed or discarded;
// every later step of f works relative to it, so that the directory swapped for a link
// meanwhile changes nothing.
bool create_temp_at(atomic_file& f, int dir_fd, const std::string& dir, std::string_view tag);

// create_temp_at for a caller that holds, while its temporary files live, a lock that keeps
// every cleanup of them away (mailndx's sweep holds the sweep's locks, and only a sweep
// removes stale temporary files): the file takes no lock of its own, so the next holder's
// cleanup finds a killed run's files free, as it finds those of any run that is gone.
// made, where given, is what a file made in the directory is like (its owner, group and
// mode, as f.made of an earlier file there shows them), which then is not asked again.
// Its install holds the file it replaces open across the rename, so that the file's end
// (freeing its data, which a rename that drops the last reference does while it holds the
// directory's lock, and every other create and rename in the directory waits) comes with
// discard, outside the lock.
bool create_unlocked_temp_at(atomic_file& f, int dir_fd, const std::string& dir,
                             std::string_view tag, const struct stat* made);

// Appends bytes. A failure is remembered and reported by commit_at.
void write_bytes(atomic_file& f, std::string_view bytes);

// Flushes, sets the modification time (when mtime is given), syncs the data to disk,
// closes, and renames the temporary file over name, the target in the temporary file's
// directory, reached through its descriptor, so that the directory swapped for a link
// meanwhile changes nothing. A target that is a symbolic link is replaced, not followed;
// an existing regular target lends its mode and owner, and one that does not exist yet
// (or is no regular file) gets the mode a new file gets: 0666 less the umask. On any
// failure the temporary file is removed, the target is left as it was, and false returned.
// The same as finish_at, sync_data and install_at in turn. The rename itself is on disk
// only once the target's directory is synced: see dir_syncs.
bool commit_at(atomic_file& f, const std::string& name, const stamp* mtime);

// The steps of commit_at, for a caller that replaces many files: finish each and start
// its write-back, wait for each (the waits then overlap, one trip to the disk for many
// files), then install each whose data is known to be on disk. A failure is remembered
// in f and makes install_at remove the temporary file, leaving the target as it was.
// Flushes, takes the target's mode and owner, and sets the modification time.
bool finish_at(atomic_file& f, const std::string& name, const stamp* mtime);
// Asks the system to start writing the data out, without waiting.
void start_sync(atomic_file& f);
// Waits until the data is on disk (fdatasync).
bool sync_data(atomic_file& f);
// Closes and renames over name; on an earlier or a new failure, discards instead.
bool install_at(atomic_file& f, const std::string& name);

// install_at, keeping the file open as f.fd once it is in place, so that the caller may
// still look at it and set its stamp (restamp); discard then closes it.
bool install_open_at(atomic_file& f, const std::string& name);

// Sets the modification time of the file open as f.fd (the access time to now).
bool restamp(atomic_file& f, stamp mtime);

// finish_at for a caller that knows the mode a new file gets (new_mode: 0666 less the
// umask, which is then not read again) and may have just looked at the target by a stat
// that follows links (seen, or null). Where seen is a regular file with f's owner and group
// and that mode, the target gives the file that mode and that owner whether it is such a
// file or a link to one, and is not looked at again; otherwise finish_at's look decides. A
// change to the target after seen was taken is missed as one after finish_at's look is.
bool finish_seen_at(atomic_file& f, const std::string& name, const stamp* mtime,
                    const struct stat* seen, mode_t new_mode);

// The process's umask, read without changing it (a change would reach every thread).
mode_t process_umask();

// Closes and removes an uncommitted temporary file; closes an installed one.
void discard(atomic_file& f);

// The directories that renames have changed, each to be synced once, at the end of a
// run's work, so that the new entries survive a power loss and not just the old ones.
struct dir_syncs {
    std::vector<std::string> dirs;
    std::vector<int> fds; // each directory's descriptor; -1 for one that was not reached
};
// Notes the directory dir, open as dir_fd, which the caller keeps open until sync_dirs:
// the directory synced is the one opened, whatever has taken its name meanwhile. A
// directory that was not reached (-1) is never opened by its path: its sync fails.
void sync_later_at(dir_syncs& syncs, const std::string& dir, int dir_fd);
// Syncs every directory noted, then forgets them. False when any sync failed; the
// directories that failed are added to failed.
bool sync_dirs(dir_syncs& syncs, std::vector<std::string>& failed);
// The same, with the errno of each failure.
struct failed_sync {
    std::string dir;
    int err_no = 0;
};
bool sync_dirs(dir_syncs& syncs, std::vector<failed_sync>& failed);

// Removes the temporary files of tag among entries, the listing of the directory open as
// dir_fd (spelled dir in the paths returned), that no live process holds: those left by a
// run that was killed. Whether a process holds one is asked with a lock that is never
// waited for. One that this run may not open to ask (another account's, such as an
// earlier root run's) is removed once its change time is more than stale_foreign_seconds
// before now; its modification time proves nothing, since a build gives it its mailbox's
// stamp before it is put in place. Returns how many were removed; the paths removed are
// added to removed when it is given. find_stale_temps_at gives the paths it would remove
// now, and changes nothing.
int remove_stale_temps_at(int dir_fd, const std::string& dir, const std::vector<dir_entry>& entries,
                          std::string_view tag, stamp now,
                          std::vector<std::string>* removed = nullptr);
std::vector<std::string> find_stale_temps_at(int dir_fd, const std::string& dir,
                                             const std::vector<dir_entry>& entries,
                                             std::string_view tag, stamp now);

// How long a temporary file that cannot be opened to check is left for its writer.
constexpr std::int64_t stale_foreign_seconds = 3600;

} // namespace dosfs
