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
    removed,    // it was empty and no one wrote to it: it is gone
    untouched,  // not an empty regular file stamped no later than the cutoff, held by no one
    put_back,   // written to while it was being removed: back under its name, whole
    set_aside,  // written to, and a new file took its name meanwhile: kept under kept_as
    stranded,   // written to, and it could not be put back: still under its hidden name
    kept_empty, // left aside empty, a new file in its name: still hidden, until it may go
};
struct empty_removal {
    empty_result result = empty_result::untouched;
    std::string kept_as;    // the name in dir that now holds the file (set_aside, stranded,
                            // kept_empty), or the hidden name of a leftover removed
    std::string name;       // the name it had
    bool held = false;      // kept: a writer held a lock on it, or had it open
    bool no_leases = false; // kept: the file system grants no lease, so a writer that has it
                            // open cannot be told
    int err_no = 0;         // stranded: the errno of the rename that would have put it back
};

// The signals that end a run as an operator or a service manager asks: SIGTERM, SIGINT
// and SIGHUP. remove_empty_file holds them back on its thread while a file is aside. A
// process with other threads holds them back there for good, so that they reach the thread
// that lets them through, and wait while it holds them.
sigset_t ending_signals();

// Deletes the empty regular file name in dir (open as dir_fd) when its modification time
// is no later than cutoff and no one holds a lock on it, such that a by-name writer loses
// nothing at any moment. First a write lease is asked on the open file: a file that
// another has open, or whose lease is refused (another owner's file, or a file system
// that grants no lease at all: no_leases), stays where it is, untouched. With the lease
// held the file is moved aside to a hidden name of tag, seen to be the same file, the
// lease still unbroken and the file still empty, and only then deleted. A file found
// otherwise is put back, never over a file that took its name meanwhile, and so is one
// aside when an ending signal comes, before the signal takes effect.
empty_removal remove_empty_file(name_cache& cache, const std::string& dir, int dir_fd,
                                const std::string& name, stamp cutoff, std::string_view tag);

// A file that a removal of tag killed part way left under its hidden name.
struct leftover_removal {
    std::string hidden; // its name now
    std::string name;   // the name it had
};
// Those among entries that no removal at work holds. alone: the caller holds the locks
// that every removal of tag of this release holds while it works (and those of older
// releases), so no removal runs beside it and every file found was left by one killed.
// Otherwise a file whose process id is in use is left for later: an older release's
// removal may be at work, and those hold nothing else that tells them.
std::vector<leftover_removal> leftover_removals(const std::vector<dir_entry>& entries,
                                                std::string_view tag, bool alone = false);

// What remove_empty_file would do with name now, as far as a look that changes nothing
// tells: go on to move it aside, or leave it where it is (and why).
enum class empty_look { deletable, untouched, held, no_leases };
empty_look look_at_empty_file(int dir_fd, const std::string& name, stamp cutoff);

// Puts back the files that removals of tag killed part way left in dir under their hidden
// names, among entries of dir already listed (alone as for leftover_removals). A file left
// empty whose name a new file took holds no mail, but a writer that opened it by name while
// its removal held it may still have it open: it is deleted only as an empty file is
// (stamped by cutoff, no lock on it, a lease held, still empty), and kept hidden until then.
// Returns one outcome (put_back, set_aside, stranded, removed or kept_empty) per file found.
std::vector<empty_removal> recover_removals(name_cache& cache, const std::string& dir, int dir_fd,
                                            const std::vector<dir_entry>& entries,
                                            std::string_view tag, stamp cutoff, bool alone = false);

// Where put_back would now leave the file hidden in dir that had name: name itself when it
// is free, the first free recovery name beside it otherwise; "" when none is free.
std::string put_back_name(int dir_fd, const std::string& name);

} // namespace dosfs
