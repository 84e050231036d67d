// SPDX-License-Identifier: BSD-2-Clause
// The sweep's pipeline of builds: each build queued on the pool as the sweep decides it,
// while the sweep looks further; what was decided reported in the sweep's order whatever
// order the builds end in, the empty mailboxes deleted at their turn; the builds that found
// no space made again one at a time; and, when the sweep unwinds, no build begun or put in
// place after it gave up.
#pragma once

#include "build.h"
#include "run_state.h"
#include "sweep_look.h"
#include "workers.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace mailndx {

// Work decided and not yet reported, at most: the builds run on the pool's threads while
// the sweep looks further, and each waits, done, for its turn to be reported. A build keeps
// its descriptors only while it runs.
constexpr std::size_t most_pending = 2 * look_window;

// What one build of a sweep came to, for a caller that follows each mailbox (the
// watcher): the mailbox's name and the build's outcome.
struct build_result {
    std::string name;
    build_outcome outcome = build_outcome::none;
    // The index was stamped just before its mailbox, whose stamp had not settled at the
    // build's open (index_stamp): the next look builds it again.
    bool stamped_before = false;
    dosfs::stamp mail_stamp;  // the mailbox's stamp as the build opened it
    bool mail_empty = false;  // the mailbox was empty as the build opened it
    bool there_after = false; // the look after its install found it by its name
    // Installed, the name of its index; and whether a descriptor of it open for writing
    // stayed open past the rename (a temporary file without a lock of its own, or one whose
    // lock could not be held apart), whose close is told after the rename.
    std::string control;
    bool closed_after = false;
};

// What the sweep has decided and not yet reported, in the sweep's order: builds, each
// queued on the pool as it is decided, and the empty mailboxes and (with --verbose) the
// mailboxes passed over among them, which keep their turn.
struct pending_work {
    struct item {
        std::string empty_mailbox;       // the name of an empty mailbox to delete, or
        std::unique_ptr<build_job> job;  // a build, or
        std::string unreadable;          // the name of a mailbox passed over as unreadable, or
        std::string note;                // a line of --verbose, told in its turn
        std::atomic<bool> ended = false; // the build's task has ended
        bool alone = false;              // made again alone, after finding no space
        bool weighed = false;            // the build of an index weighed (see sweep_dirs)
        std::exception_ptr thrown;       // what the build's task threw
    };
    worker_pool& pool;
    std::deque<item> items; // a queued task holds its item: a deque's items never move
    std::atomic<std::size_t> queued = 0, ended = 0;
    std::atomic<bool> stopping = false; // the sweep gives up: no more builds are put in place
    void (*before_build)(const std::string& mailbox) = nullptr; // run_state's, for the tests
    std::vector<build_result>* results = nullptr; // where given, each build's, as reported
    // The builds are made on the sweep's thread as they are queued: a sweep of one mailbox
    // has nothing to share out, and a hand-over to the pool costs more than it gives.
    bool on_this_thread = false;
    explicit pending_work(worker_pool& p) : pool(p) {}
    pending_work(const pending_work&) = delete;
    pending_work& operator=(const pending_work&) = delete;
    // A sweep that ends early (an exception) gives up its work, whose reports would never be
    // printed: the builds not yet begun never run, and those under way, which use their
    // items, are waited for and put nothing in place. Its tasks let no exception out, so
    // the wait throws none. At the sweep's end nothing is queued or under way.
    ~pending_work();
};

// Queues the build of the last item (or, on_this_thread, makes it).
void queue_build(pending_work& work);

// In the sweep's order, prints each build's messages and deletes the empty mailboxes, as
// far as the builds have ended; with all, or while too much waits, waits for them. The
// sweep's thread makes builds still queued while it waits.
void report_pending(run_state& run, sweep_dirs& d, pending_work& work, bool all);

} // namespace mailndx
