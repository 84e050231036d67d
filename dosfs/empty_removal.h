// SPDX-License-Identifier: BSD-2-Clause
// The removal of empty mailbox files beside a live station: set aside under a hidden name,
// checked, then unlinked or put back, such that a writer loses nothing; and the recovery of
// the files that a killed removal left aside. Nothing here prints.
#pragma once

#include "files.h"
#include "name_cache.h"

#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace dosfs {

// What became of an empty file given to remove_empty_file.
enum class empty_result {
    removed,   // it was empty and no one wrote to it: it is gone
    untouched, // not an empty regular file stamped no later than the cutoff, held by no one
    put_back,  // written to while it was being removed: back under its name, whole
    set_aside, // written to, and a new file took its name meanwhile: kept under kept_as
    stranded,  // written to, and it could not be put back: still under its hidden name
};
struct empty_removal {
    empty_result result = empty_result::untouched;
    std::string kept_as; // the name in dir that now holds the file (set_aside, stranded)
    std::string name;    // the name it had
    bool held = false;   // kept: a writer held a lock on it
    int err_no = 0;      // stranded: the errno of the rename that would have put it back
};

// The signals that end a run as an operator or a service manager asks: SIGTERM, SIGINT
// and SIGHUP. remove_empty_file holds them back on its thread while a file is aside. A
// process with other threads holds them back there for good, so that they reach the thread
// that lets them through, and wait while it holds them.
sigset_t ending_signals();

// Deletes the empty regular file name in dir (open as dir_fd) when its modification time
// is no later than cutoff and no one holds a lock on it, such that a by-name writer loses
// nothing at any moment. First a write lease is asked on the open file: a file that
// another has open, or whose lease is refused (another owner's file), stays where it is,
// untouched. With the lease held the file is moved aside to a hidden name of tag, seen to
// be the same file, the lease still unbroken and the file still empty, and only then
// deleted. Only where the file system has no leases at all is the emptiness seen what
// counts: a writer that has it open and writes later writes to a deleted file. A file
// found otherwise is put back, never over a file that took its name meanwhile, and so is
// one aside when an ending signal comes, before the signal takes effect.
empty_removal remove_empty_file(name_cache& cache, const std::string& dir, int dir_fd,
                                const std::string& name, stamp cutoff, std::string_view tag);

// A file that a removal of tag killed part way left under its hidden name.
struct leftover_removal {
    std::string hidden; // its name now
    std::string name;   // the name it had
};
// Those among entries whose process is no longer running.
std::vector<leftover_removal> leftover_removals(const std::vector<dir_entry>& entries,
                                                std::string_view tag);

// Whether remove_empty_file would go on to move name aside now: it changes nothing.
bool empty_file_deletable(int dir_fd, const std::string& name, stamp cutoff);

// Puts back the files that removals of tag killed part way left in dir under their hidden
// names, among entries of dir already listed; those of a process still running are left
// alone.
// Returns one outcome (put_back, set_aside or stranded) per file found.
std::vector<empty_removal> recover_removals(name_cache& cache, const std::string& dir, int dir_fd,
                                            const std::vector<dir_entry>& entries,
                                            std::string_view tag);

} // namespace dosfs
