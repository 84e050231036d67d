// SPDX-License-Identifier: BSD-2-Clause
// The watcher, `mailndx --watch`: keeps the station's indexes fitting as the station
// writes, from the kernel's reports of changes (inotify) to the mail directory, its control
// directory and the spool. It reaches the station as a sweep does and adds its watches
// before the run gives up root; then one full sweep, then it waits. Each change is a hint
// that a mailbox is due for the sweep's look (sweep_names): the file is the truth. A reader
// thread drains the kernel's queue all the while, so that a burst never overflows it
// unread; an overflow, a change of the area list and every sweep interval bring a full
// sweep. It ends with exit_ok on SIGTERM, SIGINT or SIGHUP, and with exit_failed when a
// watched directory is moved, removed or unmounted, or the station's path no longer leads
// to the directories it holds: the service manager starts it again, and the new start
// reaches the station again under the root rules.
//
// The settled sign: each time the watcher has nothing due and no second look of a build
// within the racy window pending (only the ten-minute looks at empty mailboxes, the retries
// of what failed and the next full sweep may lie ahead), right after a read of the kernel's
// queue without blocking found nothing, it sends the service manager (service_notify.h)
// "STATUS=...\nX_MAILNDX_SETTLED=N", where N is the CLOCK_MONOTONIC time in nanoseconds,
// in decimal, taken just before that read; and calls run_state::watch_settled with N. A
// change made before monotonic time T whose sign has N > T has been read and acted on, and
// so has every change before it: a test that made its last change by T waits for a sign
// with N > T. The sign comes only once the watcher has something new to say (after it
// acted on a change), never as a periodic wakeup.
//
// Races, and why they are harmless: an event may come before the change it reports is
// whole (a creation before its data, a write under way), so a look that finds the file
// partly written builds what it finds, and the write's close or its quiet brings the next
// build. A write or a rename during a build leaves the build's index stamped just before its
// mailbox (build.h), and its event, read while the batch ran, marks the name again: one
// more build after the batch, never two at once. An event for a name gone by the time it is
// looked at finds nothing to build; a name gone in every letter case has its index removed
// after the orphan pass's fresh look. The watcher's own work raises events too: hidden names
// (its temporary files, its lock file, the area record, the empty removal's set-aside
// names) are passed over, an index renamed into place from a temporary file of this
// program is known by the rename's two halves, and its close after the rename by the inode
// so installed; its removals and put-backs in the mail directory bring only looks, which
// find the index fitting.
#pragma once

#include "run_state.h"

#include <chrono>
#include <cstdint>

namespace mailndx {

struct watch_settings {
    std::chrono::seconds sweep_interval{300}; // between full sweeps
    // How long a mailbox written and kept open must be quiet before it is built, and how
    // long writes that go on may keep it unbuilt.
    std::chrono::milliseconds quiet{150};
    std::chrono::milliseconds most_unbuilt{1000};
};

// The CLOCK_MONOTONIC time now, in nanoseconds, as the settled sign gives it.
std::uint64_t monotonic_ns();

// Watches root/spool/mail until an ending signal: the exit status (exit_status.h).
int watch_spool(run_state& run, const watch_settings& settings);

} // namespace mailndx
