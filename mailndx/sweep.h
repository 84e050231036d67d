// SPDX-License-Identifier: BSD-2-Clause
// The spool sweep: rebuilds out-of-date control files, deletes empty mailbox files and
// deletes orphaned control files, on several threads, in the order of the listing. Here
// is the order of its steps: the lock (sweep_lock.h), the recovery of what a killed sweep
// set aside, the listing and its case twins, the looks at the mailboxes window by window
// (sweep_look.h) with their builds and deletions reported in turn (sweep_pipeline.h), the
// orphans and stale temporary files (sweep_removals.h), the record of the area list.
#pragma once

#include "run_state.h"

#include <string>

namespace mailndx {

// Sweeps root/spool/mail.
void sweep_spool(run_state& run);

} // namespace mailndx
