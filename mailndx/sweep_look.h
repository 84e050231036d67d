// SPDX-License-Identifier: BSD-2-Clause
// The sweep's look at each mailbox: what it needs (nothing, a build, a deletion, a look at
// its index's reading of the area list), told from stamps and the control directory's
// names, on many threads at once; and the sweep at hand that every step of it shares (its
// directories, its listing, what one step tells the next). The sweep's order of steps is
// sweep.h's, its builds' pipeline sweep_pipeline.h's, its removals sweep_removals.h's.
#pragma once

#include "area_list.h"
#include "area_record.h"
#include "build.h"
#include "name_table.h"
#include "paths.h"
#include "run_state.h"
#include "workers.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mailndx {

// The sweep at hand, which each of its steps is given: its two directories, the run's
// descriptors (station.h), through which each file is reached by its bare name; its
// listing; and what one step tells the next.
struct sweep_dirs {
    std::string mail, control;
    int mail_fd = -1, control_fd = -1;
    bool checked = false;     // a mailbox that is a link is followed only where the step is safe
    unsigned long serial = 0; // tells this sweep from any other of the process
    uid_t euid = 0;
    dosfs::stamp cutoff; // an empty mailbox stamped later is left for a later sweep
    // In a dry run, the folded names of the mailboxes the sweep would delete.
    std::unordered_set<std::string> would_delete;
    // The folded names of mailboxes kept under a hidden name: their control files stay
    // until a later sweep has seen what became of them.
    std::unordered_set<std::string> kept_aside;
    // In a dry run, the mailboxes the run would first put back under their names, by name,
    // with the hidden names they are under now.
    std::unordered_map<std::string, std::string> would_put_back;
    // The mail directory as listed, its mailboxes (positions in the listing, in order of
    // name) and, made when first asked for (only twins need it), those by folded name.
    // Those of case twins are not indexed.
    dosfs::name_list listing;
    std::vector<std::uint32_t> mailboxes;
    dosfs::folded_index by_folded;
    bool folded = false;
    // The sweep holds both its locks, so no other sweep of this or an older release runs
    // beside it: its builds' temporary files need no lock of their own.
    bool own_temps = false;
    made_alike made; // what the builds' temporary files are like when made
    // Which up-to-date indexes are weighed for their reading of the area list, and the
    // list they are weighed against, read on the sweep's thread before they are.
    reading_rule rule;
    std::shared_ptr<const area_names> areas;
    // An index weighed could not be read, or its build, for it held another reading,
    // failed: the sweep does not record the list as checked. Set by the weighing threads.
    std::atomic<bool> weighed_failed = false;
    // euid: the run's effective user where the caller knows it; -1: asked here.
    sweep_dirs(run_state& run, const std::string& mail_dir, long euid = -1);
    sweep_dirs(const sweep_dirs&) = delete;
    sweep_dirs& operator=(const sweep_dirs&) = delete;
};

// What the sweep does with one mailbox. Decided for many mailboxes at once on several
// threads, so that a large spool's stats overlap. build: the control file to replace is
// there by its exact name. build_any_case: the build finds the control file to replace
// whatever its letter case, or finds none. undecided: no control file has the exact name,
// and the decision needs the run's directory cache, which only the sweep's own thread
// touches. pass_unreadable: there was something to do, but the mailbox does not open.
// weigh: the index is up to date by its stamps, but may hold another area list's reading
// (area_record.h): a look at it decides between pass and build.
enum class mailbox_action {
    pass,
    pass_unreadable,
    pass_not_regular, // the name is no regular file: a directory, a FIFO, a device
    remove_empty,
    build,
    build_any_case,
    undecided,
    weigh
};

// What the look at a mailbox found, which its build takes over: the mailbox and its
// control file.
struct mailbox_seen {
    struct stat mail, control;
};

// The k-th mailbox of the sweep, by name.
std::string_view mailbox_name(const sweep_dirs& d, std::uint32_t k);

// The mailboxes of the listing whose names fold like name, in order of name.
std::vector<std::uint32_t> mailboxes_alike(sweep_dirs& d, std::string_view name);

// As on DOS, a file counts only when it opens for reading; a link only where the step to
// its target is safe.
bool opens(const sweep_dirs& d, int mail_fd, const std::string& name);

// The status of the control file when it can be opened for reading, found whatever the
// letter case of its name, the exact name first; name is the name it was found by.
bool control_status(run_state& run, const sweep_dirs& d, const std::string& exact, struct stat& st,
                    std::string& name);

// An empty mailbox goes only when no one has changed it for a while; a younger one is
// indexed like any other.
bool empty_and_old(const sweep_dirs& d, const struct stat& st);

// An up-to-date mailbox needs only the two stamps; the mailbox is opened (and passed over
// in silence when it does not open) only when there is something to do: for a build, by
// the build, which takes over what was seen.
mailbox_action look_at_mailbox(const sweep_dirs& d, const std::string& name, mailbox_seen& seen);

// The same for a mailbox whose control file is not there by its exact name: it may be
// there in another letter case. An old empty mailbox is one to delete where may_delete;
// one that the sweep has tried to delete already is judged as any other. was_weighed,
// where given, is set when the index was weighed for the area list's reading.
mailbox_action look_with_cache(run_state& run, sweep_dirs& d, const std::string& name,
                               bool may_delete, bool* was_weighed = nullptr);

// Says, with --verbose, why a mailbox is passed over.
void tell_if_passed_over(run_state& run, const sweep_dirs& d, const std::string& name,
                         mailbox_action action);

// A build of the sweep, prepared as the look at its mailbox found it.
std::unique_ptr<build_job> prepare_sweep_build(run_state& run, mailbox_action action,
                                               const mailbox_paths& paths, const std::string& name);

// The indexes of a window that the looks left to be weighed, weighed on the pool's
// threads, against the list read on the sweep's thread first.
void weigh_window(run_state& run, sweep_dirs& d, std::size_t at,
                  std::vector<mailbox_action>& actions, std::vector<char>& weighed,
                  worker_pool& pool);

// Mailboxes looked at together: enough for the threads to share, few enough that what is
// seen is acted on soon after.
constexpr std::size_t look_window = 1024;

} // namespace mailndx
