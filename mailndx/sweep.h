// SPDX-License-Identifier: BSD-2-Clause
// The spool sweep: rebuilds out-of-date control files, deletes empty mailbox files and
// deletes orphaned control files, on several threads, in the order of the listing.
#pragma once

#include "run_state.h"

#include <string>

namespace mailndx {

// Sweeps root/spool/mail.
void sweep_spool(run_state& run);

} // namespace mailndx
