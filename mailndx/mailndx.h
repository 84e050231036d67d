// SPDX-License-Identifier: BSD-2-Clause
// What one run of mailndx carries from call to call: the root directory, where messages
// go, the directory cache for finding files whatever their letter case, the directories
// to sync at the end, and whether anything failed. Also the run's exit statuses.
#pragma once

#include "atomic_file.h"
#include "dir.h"
#include "files.h"

#include <chrono>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mailndx {

constexpr int exit_ok = 0;
constexpr int exit_usage = 1;
constexpr int exit_failed = 2; // a build failed, or there was no mail directory

// Marks this program's temporary control files.
constexpr const char* temp_tag = "mailndx";

// A directory of the run, reached once and kept open (an O_PATH descriptor) until the run
// ends, so that every file in it is reached through the descriptor (see station.h).
struct run_dir {
    int fd = -1;
    int err_no = 0;      // why it was not reached
    std::string refusal; // for a step refused: why, in words (dosfs::refusal_text)
    struct stat st = {}; // what was reached
};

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
    // Started as root: each directory is reached by the checked walk, a mailbox that is a
    // link is followed only where the step is safe, and the run works as the owner of the
    // directories it writes in (station.h).
    bool checked = dosfs::walk_checked();
    bool owner_chosen = false; // the first mail directory reached chose the run's owner
    uid_t owner = 0;
    std::string owner_dir;
    bool switch_failed = false;
    std::map<std::string, run_dir> dirs; // by path, as the run's paths spell them
    // How long a sweep waits for the sweep's lock that another holds, and for the lock of
    // the directory that older releases take.
    std::chrono::milliseconds lock_wait = std::chrono::minutes(10);
    std::chrono::milliseconds dir_lock_wait = std::chrono::seconds(3);

    explicit run_state(std::ostream& o, std::ostream& e = std::cerr) : out(o), err(e) {}
    ~run_state() {
        for (auto& [path, d] : dirs)
            if (d.fd >= 0)
                ::close(d.fd);
    }
    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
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
