// SPDX-License-Identifier: BSD-2-Clause
// The spool sweep: rebuilds out-of-date control files, deletes empty mailbox files and
// deletes orphaned control files, on several threads, in the order of the listing. Here
// is the order of its steps: the lock (sweep_lock.h), the recovery of what a killed sweep
// set aside, the listing and its case twins, the looks at the mailboxes window by window
// (sweep_look.h) with their builds and deletions reported in turn (sweep_pipeline.h), the
// orphans and stale temporary files (sweep_removals.h), the record of the area list.
#pragma once

#include "run_state.h"
#include "sweep_pipeline.h"
#include "workers.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace mailndx {

struct kept_lock_file; // sweep_lock.h

// Sweeps root/spool/mail.
void sweep_spool(run_state& run);

// What a caller that sweeps again and again (the watcher) asks of a sweep beyond a sweep.
struct sweep_call {
    bool older_too = true;       // the older releases' directory lock is tried too
    worker_pool* pool = nullptr; // the caller's, from start_sweep_pool; null: the sweep's own
    std::vector<build_result>* results = nullptr; // where given, each build's outcome
    bool locked = false; // set when the sweep took its lock: one that did not did nothing
    // The mode a new file gets, where the caller read it once for all its sweeps (the
    // process's umask does not change); -1: read for this sweep.
    int new_mode = -1;
    // For sweep_names: the serial that the sweeps of one caller share (sweep_dirs), set by
    // the first: the same directories, held for the caller's life, so the threads keep the
    // descriptors they opened of them from one sweep to the next. 0: a serial of its own.
    unsigned long serial = 0;
    // Where given, the lock file is kept open in it from one sweep to the next (sweep_lock.h).
    kept_lock_file* kept_lock = nullptr;
    // The run's effective user, where the caller read it once for its sweeps (it has made
    // its one switch to the spool's owner); -1: read for this sweep.
    long euid = -1;
};
void sweep_spool(run_state& run, sweep_call& call);

// The sweep's look at the mailboxes names of root/spool/mail alone, each built or deleted
// as a sweep would, and the control files of those gone deleted after the orphan pass's
// recheck. names holds, beside each name, every name of the directory that folds like it
// (case twins are passed over as a sweep passes them). A name in rebuild is built although
// its index is up to date by its stamps. Takes the sweep's lock for the while.
void sweep_names(run_state& run, const std::vector<std::string>& names,
                 const std::unordered_set<std::string>& rebuild, sweep_call& call);

// Starts the threads of a pool for the sweeps of the run, as a sweep starts its own.
void start_sweep_pool(run_state& run, worker_pool& pool);

} // namespace mailndx
