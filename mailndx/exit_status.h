// SPDX-License-Identifier: BSD-2-Clause
// The exit statuses of mailndx, named once so the program, its check and its tests agree
// on them.
#pragma once

namespace mailndx {

constexpr int exit_ok = 0;
// The command line was not understood: nothing was built, checked or deleted.
constexpr int exit_usage = 1;
// A build failed, or there was no mail directory; of a check, a control file does not fit,
// is missing or has no mailbox, or there are case twins.
constexpr int exit_failed = 2;
// The check's status when a file or directory could not be read, or its report could not
// be written: the check is not complete.
constexpr int exit_unreadable = 3;

} // namespace mailndx
