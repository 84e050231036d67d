// SPDX-License-Identifier: BSD-2-Clause
// The spool sweep: rebuilds out-of-date control files, deletes empty mailbox files and
// deletes orphaned control files, on several threads, in the order of the listing.
#pragma once

#include "files.h"
#include "run_state.h"

#include <string>

namespace mailndx {

// True when the mailbox file was written later than its control file.
bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control);

// Sweeps root/spool/mail.
void sweep_spool(run_state& run);

} // namespace mailndx
