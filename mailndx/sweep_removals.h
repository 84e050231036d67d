// SPDX-License-Identifier: BSD-2-Clause
// The sweep's removals: empty mailboxes left alone long enough (set aside, checked, then
// deleted or put back: dosfs/empty_removal.h), control files whose mailbox is gone, the
// temporary files of killed runs, and first, the recovery of the mailboxes a killed sweep
// left under hidden names; with what a dry run says of each.
#pragma once

#include "name_table.h"
#include "run_state.h"
#include "sweep_look.h"
#include "workers.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace mailndx {

// Mailboxes that a sweep killed while deleting them left under hidden names go back
// first, so that this sweep finds them as the station left them. True when any was found.
bool recover_mailboxes(run_state& run, sweep_dirs& d, const std::vector<dosfs::dir_entry>& entries);

// Deletes an empty mailbox that has been left alone. One that stays (a writer holds it,
// mail came in and it was put back, a new mailbox took its name) is indexed at once if
// its index does not fit it, as if the sweep had not tried.
void sweep_empty(run_state& run, sweep_dirs& d, const std::string& name);

// A dry run's look at a mailbox that the run would first put back under its name: the
// file is still under its hidden name, and the put-back gives it a change time of now,
// which puts its index out of date where change times count.
void dry_run_put_back(run_state& run, sweep_dirs& d, const std::string& name,
                      const std::string& hidden);

// Deletes the control files whose mailbox is gone, those that a mailbox's own control
// file leaves over (their names fold like its), and the stale temporary files of killed
// runs; a dry run says what it would delete.
void remove_orphans(run_state& run, sweep_dirs& d, worker_pool& pool);

// The same for the mailboxes names alone: the control files whose names fold like theirs,
// where no mailbox of that name is found in any letter case (looked for afresh, as the
// orphan pass looks), and, where the mailbox is there, those that its own control file
// leaves over. Stale temporary files and the control files of other mailboxes are
// left to the full sweeps. A name in there is not looked for: a build's look after its
// install found it by that name a moment ago (a removal since raises its own event).
void remove_named_orphans(run_state& run, sweep_dirs& d, const std::vector<std::string>& names,
                          const std::unordered_set<std::string>& there = {});

} // namespace mailndx
