// The exit statuses of objprune, named once so the program and its tests agree on them.
#pragma once

namespace objprune {

constexpr int exit_ok = 0;
// Fewer than two arguments: nothing was searched or deleted.
constexpr int exit_usage = 1;
// At least one file argument could not be opened or read; the others were still handled.
constexpr int exit_unreadable = 2;

} // namespace objprune
