// SPDX-License-Identifier: BSD-2-Clause
// The exit statuses of ctldump, named once so the program and its tests agree on them.
#pragma once

namespace ctldump {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_problem = 2;       // a file could not be read, or the index does not fit
constexpr int exit_output_failed = 3; // the table or findings could not be written

} // namespace ctldump
