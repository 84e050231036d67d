// SPDX-License-Identifier: BSD-2-Clause
// What one run of mailndx carries from call to call: the root directory, where messages
// go, the directory cache for finding files whatever their letter case, the directories
// to sync at the end, and whether anything failed. Also the run's exit statuses.
#pragma once

#include "atomic_file.h"
#include "files.h"

#include <iostream>
#include <ostream>
#include <string>

namespace mailndx {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = 2; // a build failed, or there was no mail directory

// Marks this program's temporary control files.
constexpr const char* temp_tag = "mailndx";

struct run_state {
    std::string root = ".";
    std::ostream& out;
    std::ostream& err; // the program's own notes, each line "mailndx: ..."
    dosfs::name_cache names;
    dosfs::dir_syncs syncs; // the control directories that new control files went to
    bool dry_run = false;   // say what would be done, and change nothing
    bool failed = false;
    // The threads a build may scan a large mailbox with; 0 lets it use every usable core.
    // A caller that builds several mailboxes at once gives each fewer.
    unsigned scan_threads = 0;

    explicit run_state(std::ostream& o, std::ostream& e = std::cerr) : out(o), err(e) {}
};

// Prints a message at once, so an operator watching a long sweep sees where it is.
inline void say(run_state& run, const std::string& message) {
    run.out << message << std::flush;
}

// Prints a failure message; the run will end with exit_failed.
inline void fail(run_state& run, const std::string& message) {
    say(run, message);
    run.failed = true;
}

// Prints a failure on the program's own stream, after what went to out before it.
inline void fail_note(run_state& run, const std::string& message) {
    run.out.flush();
    run.err << "mailndx: " << message << std::flush;
    run.failed = true;
}

// Syncs the directories that new control files went to, so that the new indexes survive
// a power loss; says which could not be synced.
inline void sync_control_dirs(run_state& run) {
    std::vector<std::string> failed;
    dosfs::sync_dirs(run.syncs, failed);
    for (const std::string& dir : failed)
        fail(run, "Can't sync directory '" + dir + "'\n");
}

} // namespace mailndx
