// SPDX-License-Identifier: BSD-2-Clause
// What one run of mailndx carries from call to call: the root directory, where messages
// go, the directory cache for finding files whatever their letter case, the directories
// to sync at the end, and whether anything failed. The statuses it ends with are in
// exit_status.h.
#pragma once

#include "atomic_file.h"
#include "files.h"
#include "journal.h"
#include "name_cache.h"
#include "walk.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace mailndx {

struct area_names;     // area_list.h
struct area_list_seen; // area_list.h

// Marks this program's temporary control files.
constexpr const char* temp_tag = "mailndx";

// What a run has done, for the summary of --verbose.
struct run_tally {
    unsigned built = 0;           // control files put in place
    unsigned empty_deleted = 0;   // empty mailboxes deleted
    unsigned control_deleted = 0; // control files deleted
    unsigned failures = 0;        // failures reported
    unsigned temps_deleted = 0;   // stale temporary files deleted
};

// A directory of the run, reached once and kept open (an O_PATH descriptor) until the run
// ends, so that every file in it is reached through the descriptor (see station.h).
struct run_dir {
    int fd = -1;
    int sync_fd = -1;    // the same directory open for reading, for its syncs: opened once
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
    bool verbose = false;   // also say what was deleted or put back, and what was passed over
    bool quiet = false;     // say nothing but failures
    bool json = false;      // the check's findings as JSON objects, one a line
    bool failed = false;
    // out and err are the journal's stream: each line they are given begins with its
    // priority (journal.h), which the journal takes off.
    bool out_journal = false;
    bool err_journal = false;
    run_tally tally;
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
    // The area list as the run read it at its first build, shared by its builds.
    std::shared_ptr<const area_names> areas;
    bool areas_read = false;
    // Where that list was found and what it was when read: a build looks at it again
    // after putting its index in place.
    std::shared_ptr<const area_list_seen> areas_seen;
    // How long a sweep waits for the sweep's lock that another holds, and for the lock of
    // the directory that older releases take.
    std::chrono::milliseconds lock_wait = std::chrono::minutes(10);
    std::chrono::milliseconds dir_lock_wait = std::chrono::seconds(3);
    // Where set (the watcher): true once the run is to end, as an ending signal came; a
    // wait for the sweep's lock then gives up at once, saying nothing.
    bool (*stop_wanted)() = nullptr;
    // For the tests: called with the mailbox's name at the start of each build a sweep
    // queues, on the thread that runs it, so that a test can hold a build back or make it
    // throw. None in the program.
    void (*before_sweep_build)(const std::string& mailbox) = nullptr;
    // For the tests of the watcher (watch.h): called on its thread with the time of each
    // settled sign it gives; and called by its reader for each change the kernel reports,
    // true to drop it as a kernel's full queue would (the watcher then takes it for an
    // overflow). None in the program.
    void (*watch_settled)(std::uint64_t monotonic_ns) = nullptr;
    bool (*watch_drops_event)(const std::string& name) = nullptr;

    explicit run_state(std::ostream& o, std::ostream& e = std::cerr) : out(o), err(e) {}
    ~run_state() {
        for (auto& [path, d] : dirs)
            for (int fd : {d.fd, d.sync_fd})
                if (fd >= 0)
                    ::close(fd);
    }
    run_state(const run_state&) = delete;
    run_state& operator=(const run_state&) = delete;
};

// Prints a message at once, so an operator watching a long sweep sees where it is.
inline void put(run_state& run, const std::string& message,
                dosfs::priority p = dosfs::priority::info) {
    run.out << dosfs::for_stream(message, p, run.out_journal) << std::flush;
}

// Prints a message that is no failure, unless the run is to be quiet.
inline void say(run_state& run, const std::string& message) {
    if (!run.quiet)
        put(run, message);
}

// Prints a line of --verbose.
inline void tell(run_state& run, const std::string& message) {
    if (run.verbose)
        put(run, message);
}

// Counts a failure; the run will end with exit_failed.
inline void count_failure(run_state& run) {
    run.failed = true;
    ++run.tally.failures;
}

// Prints a failure message, quiet or not.
inline void fail(run_state& run, const std::string& message) {
    put(run, message, dosfs::priority::failure);
    count_failure(run);
}

// Prints a note of the program's own, "mailndx: " and message, on err, after what went
// to out before it.
inline void put_note(run_state& run, const std::string& message, dosfs::priority p) {
    run.out.flush();
    run.err << dosfs::for_stream("mailndx: " + message, p, run.err_journal) << std::flush;
}

// Prints a failure on the program's own stream, after what went to out before it.
inline void fail_note(run_state& run, const std::string& message) {
    put_note(run, message, dosfs::priority::failure);
    count_failure(run);
}

// An errno-like value for a file that opens but is no regular file, for which strerror
// has no words.
constexpr int not_regular = -1;

// The words of a cause line for err_no.
inline std::string cause_text(int err_no) {
    return err_no == not_regular ? "not a regular file" : std::strerror(err_no);
}

// The line on err that follows a failure message and tells its cause: the file it
// concerns and what the system said of it. Nothing when the cause is not known.
inline void note_cause(run_state& run, const std::string& path, int err_no) {
    if (err_no == 0)
        return;
    put_note(run, "'" + path + "': " + cause_text(err_no) + "\n", dosfs::priority::failure);
}

// Syncs the directories that new control files went to, so that the new indexes survive
// a power loss; says which could not be synced.
inline void sync_control_dirs(run_state& run) {
    // A directory the run holds (by a descriptor that holds only its path, which takes no
    // sync) is synced through one opened for reading once for the run, not at each sync:
    // a watcher syncs at every batch.
    for (std::size_t i = 0; i < run.syncs.fds.size(); ++i) {
        const auto it = run.dirs.find(run.syncs.dirs[i]);
        if (it == run.dirs.end() || it->second.fd < 0 || it->second.fd != run.syncs.fds[i])
            continue;
        run_dir& d = it->second;
        if (d.sync_fd < 0)
            d.sync_fd = ::openat(d.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d.sync_fd >= 0)
            run.syncs.fds[i] = d.sync_fd;
    }
    std::vector<dosfs::failed_sync> failed;
    dosfs::sync_dirs(run.syncs, failed);
    for (const dosfs::failed_sync& f : failed) {
        fail(run, "Can't sync directory '" + f.dir + "'\n");
        note_cause(run, f.dir, f.err_no);
    }
}

} // namespace mailndx
