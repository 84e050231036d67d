// SPDX-License-Identifier: BSD-2-Clause
// The exit statuses of relnote, named once so the program and its tests agree on them: 0,
// the usage error, and for a failure its error number.
#pragma once

namespace relnote {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;

// An exit status is one byte; a larger error number would be cut, perhaps to 0.
constexpr int max_exit_status = 255;

// The exit status that reports a failure with error number err_no: the number itself when
// it fits an exit status, 255 otherwise, so that a failure never exits with 0.
constexpr int exit_status_for(int err_no) {
    return err_no >= 1 && err_no <= max_exit_status ? err_no : max_exit_status;
}

} // namespace relnote
