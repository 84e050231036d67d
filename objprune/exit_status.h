// SPDX-License-Identifier: BSD-2-Clause
// The exit statuses of objprune, named once so the program and its tests agree on them.
#pragma once

namespace objprune {

constexpr int exit_ok = 0;
// Fewer than two arguments: nothing was searched or deleted.
constexpr int exit_usage = 1;
// At least one file argument could not be opened or read, or the object file of one that
// mentions the string is there and could not be deleted; the others were still handled.
constexpr int exit_unreadable = 2;
// The messages could not be written to standard output; the files were handled.
constexpr int exit_output_failed = 3;

} // namespace objprune
