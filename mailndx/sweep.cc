// SPDX-License-Identifier: BSD-2-Clause
#include "sweep.h"

#include "area_list.h"
#include "area_record.h"
#include "atomic_file.h"
#include "build.h"
#include "empty_removal.h"
#include "name_cache.h"
#include "name_table.h"
#include "paths.h"
#include "station.h"
#include "sweep_lock.h"
#include "verbose.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <memory>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace mailndx {
namespace {

// An empty mailbox is deleted only when no one has changed it for this long: a station
// that makes a mailbox, or empties one, writes to it moments later, and what it writes to
// a deleted file is lost.
constexpr std::int64_t empty_age_seconds = 10 * 60;

unsigned long next_serial() {
    static std::atomic<unsigned long> sweeps = 0;
    return ++sweeps;
}

// The two directories of a sweep, the run's descriptors (station.h), through which each
// file is reached by its bare name.
struct sweep_dirs {
    std::string mail, control;
    int mail_fd = -1, control_fd = -1;
    bool checked = false; // a mailbox that is a link is followed only where the step is safe
    unsigned long serial = next_serial(); // tells this sweep from any other of the process
    uid_t euid = ::geteuid();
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
    sweep_dirs(run_state& run, const std::string& mail_dir)
        : mail(mail_dir), control(mail + "/control") {
        const dosfs::stamp start = dosfs::clock_now();
        cutoff = {start.sec - empty_age_seconds, start.nsec};
        mail_fd = dir_fd(run, mail);
        control_fd = dir_fd(run, control);
        checked = run.checked;
    }
    sweep_dirs(const sweep_dirs&) = delete;
    sweep_dirs& operator=(const sweep_dirs&) = delete;
};

// The k-th mailbox of the sweep, by name.
std::string_view mailbox_name(const sweep_dirs& d, std::uint32_t k) {
    return dosfs::name_of(d.listing, d.mailboxes[k]);
}

// The mailboxes of the listing whose names fold like name, in order of name.
std::vector<std::uint32_t> mailboxes_alike(sweep_dirs& d, std::string_view name) {
    auto mailbox = [&](std::uint32_t k) { return mailbox_name(d, k); };
    if (!d.folded) {
        dosfs::index_folded(d.by_folded, d.mailboxes.size(), mailbox);
        d.folded = true;
    }
    std::vector<std::uint32_t> alike;
    dosfs::find_alike(d.by_folded, mailbox, name, alike);
    return alike;
}

// Our own files, readable by their owner, open for reading: no need to try.
bool own_readable(const sweep_dirs& d, const struct stat& st) {
    return st.st_uid == d.euid && (st.st_mode & S_IRUSR);
}

// A thread's own descriptors of a sweep's two directories, opened from the sweep's (so
// they are the same directories). Threads that look up names under one shared descriptor
// all count their uses of it in one place, which the cores then pass to and fro; with a
// descriptor each, the looks at a large spool spread over the cores.
struct thread_dirs {
    unsigned long serial = 0; // the sweep they belong to
    int mail_own = -1, control_own = -1;
    int mail_fd = -1, control_fd = -1; // the thread's own, or the sweep's where none opened
    thread_dirs() = default;
    thread_dirs(const thread_dirs&) = delete;
    thread_dirs& operator=(const thread_dirs&) = delete;
    ~thread_dirs() { close_own(); }
    void close_own() {
        if (mail_own >= 0)
            ::close(mail_own);
        if (control_own >= 0)
            ::close(control_own);
        mail_own = control_own = -1;
    }
};

int reopen_dir(int fd) {
    return fd < 0 ? -1 : ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

const thread_dirs& dirs_of_thread(const sweep_dirs& d) {
    thread_local thread_dirs own;
    if (own.serial != d.serial) {
        own.close_own();
        own.serial = d.serial;
        own.mail_own = reopen_dir(d.mail_fd);
        own.control_own = reopen_dir(d.control_fd);
        own.mail_fd = own.mail_own >= 0 ? own.mail_own : d.mail_fd;
        own.control_fd = own.control_own >= 0 ? own.control_own : d.control_fd;
    }
    return own;
}

// As on DOS, a file counts only when it opens for reading; a link only where the step to
// its target is safe.
bool opens(const sweep_dirs& d, int mail_fd, const std::string& name) {
    struct stat st;
    int err_no = 0;
    int fd = dosfs::open_file_at(mail_fd, d.mail, name, d.checked, st, err_no);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// How the control file of a mailbox stands, as far as its exact name tells: a file we may
// read, one there that does not open, none of that name, or not known (the stat failed).
enum class control_look { usable, unusable, not_there, unknown };

// The control file counts when it can be opened for reading: a regular file that we may
// read. A stat and, where the stat cannot tell, an access test answer this without
// opening the file.
control_look look_at_control(const sweep_dirs& d, int control_fd, const std::string& name,
                             struct stat& st) {
    if (::fstatat(control_fd, name.c_str(), &st, 0) != 0) {
        // An entry of that name that does not lead to a file (a dangling link) is the one
        // a DOS-style lookup takes, and it does not open.
        if (errno != ENOENT)
            return control_look::unknown;
        if (::fstatat(control_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return control_look::unusable;
        return control_look::not_there;
    }
    // Our own files need no access test: the sweep's usual case.
    if (!S_ISREG(st.st_mode) ||
        (!own_readable(d, st) && ::faccessat(control_fd, name.c_str(), R_OK, AT_EACCESS) != 0))
        return control_look::unusable;
    return control_look::usable;
}

// The status of the control file when it can be opened for reading, found whatever the
// letter case of its name, the exact name first; name is the name it was found by.
bool control_status(run_state& run, const sweep_dirs& d, const std::string& exact, struct stat& st,
                    std::string& name) {
    name = exact;
    control_look look = look_at_control(d, d.control_fd, exact, st);
    if (look != control_look::not_there)
        return look == control_look::usable;
    std::string found = dosfs::find_file(run.names, d.control + "/" + exact);
    name = found.substr(found.rfind('/') + 1);
    return name != exact && look_at_control(d, d.control_fd, name, st) == control_look::usable;
}

// An empty mailbox goes only when no one has changed it for a while; a younger one is
// indexed like any other.
bool empty_and_old(const sweep_dirs& d, const struct stat& st) {
    return st.st_size == 0 && !dosfs::later(dosfs::stamp_of(st), d.cutoff);
}

// Deletes an orphaned control file; true when it went.
bool remove_quietly(run_state& run, const std::string& path) {
    std::string err;
    // A deletion that fails is passed over: the next sweep tries again.
    return dosfs::remove_file(run.names, path, err) == dosfs::remove_result::removed;
}

void remove_orphan(run_state& run, const std::string& path) {
    if (remove_quietly(run, path))
        tell_deleted_control(run, path, "no mailbox");
}

// Says where mail is that could not go back under its mailbox's name, and what was put
// back.
void report_kept(run_state& run, const sweep_dirs& d, const dosfs::empty_removal& r) {
    const std::string kept = d.mail + "/" + r.kept_as;
    if (r.result == dosfs::empty_result::set_aside) {
        fail(run, "Mail kept in '" + kept + "': a new mailbox took its name\n");
    } else if (r.result == dosfs::empty_result::stranded) {
        fail(run, "Mail kept in '" + kept + "': it could not be put back\n");
        note_cause(run, kept, r.err_no);
    } else if (r.result == dosfs::empty_result::put_back) {
        tell_put_back(run, kept);
    }
}

// In a dry run, what remove_empty would do with the empty mailbox name, found under the
// name opened (its own, or the hidden name of one the run would first put back); or, for
// a hidden name that is both, what the recovery does with one left aside empty.
dosfs::empty_result dry_run_remove_empty(run_state& run, sweep_dirs& d, const std::string& name,
                                         const std::string& opened) {
    switch (dosfs::look_at_empty_file(d.mail_fd, opened, d.cutoff)) {
    case dosfs::empty_look::deletable:
        say(run, "would delete empty mailbox '" + d.mail + "/" + name + "'\n");
        dosfs::note_removed(run.names, d.mail + "/" + name);
        d.would_delete.insert(dosfs::fold_name(name));
        return dosfs::empty_result::removed;
    case dosfs::empty_look::no_leases:
        // Told in the dry run too: the run keeps such a mailbox for good, which no other
        // line would explain.
        if (name == opened && name.starts_with('.'))
            say(run, "kept empty mailbox '" + d.mail + "/" + name +
                         "' aside (no leases on this file system)\n");
        else
            say(run, "passed over mailbox '" + d.mail + "/" + name +
                         "' (no leases on this file system)\n");
        break;
    case dosfs::empty_look::held:
    case dosfs::empty_look::untouched:
        break;
    }
    return dosfs::empty_result::untouched;
}

// Deletes an empty mailbox that has been left alone. Says what became of it: removed, left
// where it was (kept: a writer holds it, it changed, or the file system grants no lease),
// put back (mail came in, or a writer has it open), set aside beside a new mailbox the
// station made meanwhile, or stranded under its hidden name.
dosfs::empty_result remove_empty(run_state& run, sweep_dirs& d, const std::string& name) {
    if (run.dry_run)
        return dry_run_remove_empty(run, d, name, name);
    dosfs::empty_removal r =
        dosfs::remove_empty_file(run.names, d.mail, d.mail_fd, name, d.cutoff, temp_tag);
    report_kept(run, d, r);
    if (r.result == dosfs::empty_result::removed)
        tell_deleted_mailbox(run, d.mail + "/" + name);
    else if (r.held)
        tell_passed_over(run, d.mail + "/" + name, passed_over::held_by_writer);
    else if (r.no_leases)
        tell_passed_over(run, d.mail + "/" + name, passed_over::no_leases);
    if (r.result == dosfs::empty_result::stranded)
        d.kept_aside.insert(dosfs::fold_name(name));
    return r.result;
}

// True when the directory that older releases lock is locked by another process: such a
// release may be at work. Tried, never kept.
bool older_sweep_may_run(const sweep_dirs& d) {
    return older_lock_held_elsewhere(d.control_fd >= 0 ? d.control_fd : d.mail_fd);
}

bool sweep_under_way(const sweep_dirs& d);

// A dry run's account of what a killed sweep left aside, as the run would recover it: put
// back under its name (and then judged with the other mailboxes), kept beside a new
// mailbox of its name, or, left empty there, deleted as an empty mailbox is.
void dry_run_recovery(run_state& run, sweep_dirs& d, const std::vector<dosfs::dir_entry>& entries) {
    // The run that follows holds the locks of every sweep, of this release and older: a
    // dry run beside no sweep foretells it.
    const bool alone = !sweep_under_way(d) && !older_sweep_may_run(d);
    for (const dosfs::leftover_removal& l : dosfs::leftover_removals(entries, temp_tag, alone)) {
        const std::string to = dosfs::put_back_name(d.mail_fd, l.name);
        struct stat st;
        const bool empty = ::fstatat(d.mail_fd, l.hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(st.st_mode) && st.st_size == 0;
        if (to == l.name) {
            say(run, "would put back mailbox '" + d.mail + "/" + l.name + "'\n");
            d.would_put_back[l.name] = l.hidden;
            dosfs::add_entry(d.listing, l.name, true);
        } else if (empty) {
            dry_run_remove_empty(run, d, l.hidden, l.hidden);
        } else if (to.empty()) {
            fail(run, "Mail kept in '" + d.mail + "/" + l.hidden + "': it could not be put back\n");
            note_cause(run, d.mail + "/" + l.hidden, EEXIST);
        } else {
            fail(run, "Mail kept in '" + d.mail + "/" + to + "': a new mailbox took its name\n");
        }
    }
}

// Mailboxes that a sweep killed while deleting them left under hidden names go back
// first, so that this sweep finds them as the station left them. True when any was found.
bool recover_mailboxes(run_state& run, sweep_dirs& d,
                       const std::vector<dosfs::dir_entry>& entries) {
    if (run.dry_run) {
        dry_run_recovery(run, d, entries);
        return false;
    }
    // A sweep that holds both its locks has no other sweep beside it, of this release or
    // an older one: whatever is aside was left by one killed, whoever has its process id
    // now.
    std::vector<dosfs::empty_removal> found = dosfs::recover_removals(
        run.names, d.mail, d.mail_fd, entries, temp_tag, d.cutoff, d.own_temps);
    for (const dosfs::empty_removal& r : found) {
        const std::string hidden = d.mail + "/" + r.kept_as;
        if (r.result == dosfs::empty_result::removed)
            tell_deleted_mailbox(run, hidden);
        else if (r.result == dosfs::empty_result::kept_empty)
            tell_kept_aside(run, hidden,
                            r.held        ? passed_over::held_by_writer
                            : r.no_leases ? passed_over::no_leases
                                          : passed_over::changed_lately);
        else
            report_kept(run, d, r);
        if (r.result == dosfs::empty_result::stranded)
            d.kept_aside.insert(dosfs::fold_name(r.name));
    }
    return !found.empty();
}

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

// True when the list names the mailbox found as name (cut at its first '.').
bool names_area_of(const area_names* list, const std::string& name) {
    return list && names_area(*list, name.substr(0, name.find('.')));
}

// The look at an index that may hold another list's reading: build where it does not
// hold this one's. One that cannot be told is passed over, and the sweep not recorded.
mailbox_action weighed(sweep_dirs& d, reading_verdict v, mailbox_action build) {
    if (v == reading_verdict::unread)
        d.weighed_failed = true;
    return v == reading_verdict::differs ? build : mailbox_action::pass;
}

mailbox_action weigh_mailbox(sweep_dirs& d, const std::string& name) {
    const thread_dirs& own = dirs_of_thread(d);
    const bool area = names_area_of(d.areas.get(), name);
    return weighed(d,
                   weigh_reading(own.control_fd, with_extension(name, "ctl"), own.mail_fd, name,
                                 d.checked, area),
                   mailbox_action::build);
}

// An up-to-date mailbox needs only the two stamps; the mailbox is opened (and passed over
// in silence when it does not open) only when there is something to do: for a build, by
// the build, which takes over what was seen.
mailbox_action look_at_mailbox(const sweep_dirs& d, const std::string& name, mailbox_seen& seen) {
    const thread_dirs& own = dirs_of_thread(d);
    struct stat& st = seen.mail;
    struct stat& control = seen.control;
    if (::fstatat(own.mail_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return mailbox_action::pass;
    // Asked only when there is something to do: an up-to-date mailbox is never opened.
    auto readable = [&] {
        return (own_readable(d, st) && !d.checked) || opens(d, own.mail_fd, name);
    };
    if (empty_and_old(d, st))
        return readable() ? mailbox_action::remove_empty : mailbox_action::pass_unreadable;
    switch (look_at_control(d, own.control_fd, with_extension(name, "ctl"), control)) {
    case control_look::usable:
        if (!index_out_of_date(st, control))
            return to_weigh(d.rule, control) ? mailbox_action::weigh : mailbox_action::pass;
        break;
    case control_look::not_there:
        return mailbox_action::undecided;
    case control_look::unknown:
        // Where the control directory cannot be looked at, the build looks for its target.
        return readable() ? mailbox_action::build_any_case : mailbox_action::pass_unreadable;
    case control_look::unusable:
        break;
    }
    return mailbox_action::build;
}

// The same for a mailbox whose control file is not there by its exact name: it may be
// there in another letter case. An old empty mailbox is one to delete where may_delete;
// one that the sweep has tried to delete already is judged as any other. was_weighed,
// where given, is set when the index was weighed for the area list's reading.
mailbox_action look_with_cache(run_state& run, sweep_dirs& d, const std::string& name,
                               bool may_delete, bool* was_weighed = nullptr) {
    struct stat st;
    if (::fstatat(d.mail_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return mailbox_action::pass;
    if (may_delete && empty_and_old(d, st))
        return mailbox_action::remove_empty;
    struct stat control;
    std::string control_name;
    bool out_of_date =
        !control_status(run, d, with_extension(name, "ctl"), control, control_name) ||
        index_out_of_date(st, control);
    if (!out_of_date) {
        if (!to_weigh(d.rule, control) ||
            weighed(d,
                    weigh_reading(d.control_fd, control_name, d.mail_fd, name, d.checked,
                                  names_area_of(run_areas(run).get(), name)),
                    mailbox_action::build) == mailbox_action::pass)
            return mailbox_action::pass;
        if (was_weighed)
            *was_weighed = true;
    }
    return opens(d, d.mail_fd, name) ? mailbox_action::build_any_case
                                     : mailbox_action::pass_unreadable;
}

// Says, with --verbose, why a mailbox is passed over.
void tell_if_passed_over(run_state& run, const sweep_dirs& d, const std::string& name,
                         mailbox_action action) {
    if (action == mailbox_action::pass_unreadable)
        tell_passed_over(run, d.mail + "/" + name, passed_over::unreadable);
}

// A build of the sweep, prepared as the look at its mailbox found it.
std::unique_ptr<build_job> prepare_sweep_build(run_state& run, mailbox_action action,
                                               const mailbox_paths& paths,
                                               const std::string& name) {
    auto job = std::make_unique<build_job>();
    if (action == mailbox_action::build_any_case)
        prepare_build(run, *job, paths);
    else
        prepare_found_build(run, *job, paths, with_extension(name, "ctl"), run_areas(run));
    job->quiet = run.quiet;
    // The sweep looks at the list once, after all its builds (record_area_list): a list
    // changed while they ran leaves the record as it was, and the next sweep weighs them.
    job->areas_seen = nullptr;
    return job;
}

// Deletes an empty mailbox that has been left alone. One that stays (a writer holds it,
// mail came in and it was put back, a new mailbox took its name) is indexed at once if
// its index does not fit it, as if the sweep had not tried.
void sweep_empty(run_state& run, sweep_dirs& d, const std::string& name) {
    const dosfs::empty_result r = remove_empty(run, d, name);
    if (r == dosfs::empty_result::removed || r == dosfs::empty_result::stranded)
        return;
    bool weighed = false;
    const mailbox_action action = look_with_cache(run, d, name, /*may_delete=*/false, &weighed);
    tell_if_passed_over(run, d, name, action);
    if (action != mailbox_action::build_any_case)
        return;
    const mailbox_paths paths = derive_found_paths(run.root, name);
    const unsigned failures = run.tally.failures;
    if (run.dry_run)
        dry_run_build(run, *prepare_sweep_build(run, mailbox_action::build_any_case, paths, name));
    else
        build_control_file(run, paths);
    if (weighed && run.tally.failures != failures)
        d.weighed_failed = true;
}

// A dry run's look at a mailbox that the run would first put back under its name: the
// file is still under its hidden name, and the put-back gives it a change time of now,
// which puts its index out of date where change times count.
void dry_run_put_back(run_state& run, sweep_dirs& d, const std::string& name,
                      const std::string& hidden) {
    struct stat st;
    if (::fstatat(d.mail_fd, hidden.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return;
    if (empty_and_old(d, st) &&
        dry_run_remove_empty(run, d, name, hidden) == dosfs::empty_result::removed)
        return;
    const dosfs::stamp now = dosfs::clock_now();
    st.st_ctim.tv_sec = now.sec;
    st.st_ctim.tv_nsec = now.nsec;
    struct stat control;
    std::string control_name;
    if (control_status(run, d, with_extension(name, "ctl"), control, control_name) &&
        !index_out_of_date(st, control))
        return;
    if (!opens(d, d.mail_fd, hidden))
        return;
    mailbox_paths paths = derive_found_paths(run.root, name);
    paths.opened = d.mail + "/" + hidden;
    dry_run_build(run, *prepare_sweep_build(run, mailbox_action::build_any_case, paths, name));
}

// Mailboxes looked at together: enough for the threads to share, few enough that what is
// seen is acted on soon after.
constexpr std::size_t look_window = 1024;
// Work decided and not yet reported, at most: the builds run on the pool's threads while
// the sweep looks further, and each waits, done, for its turn to be reported. A build keeps
// its descriptors only while it runs.
constexpr std::size_t most_pending = 2 * look_window;

// What the sweep has decided and not yet reported, in the sweep's order: builds, each
// queued on the pool as it is decided, and the empty mailboxes and (with --verbose) the
// mailboxes passed over among them, which keep their turn.
struct pending_work {
    struct item {
        std::string empty_mailbox;       // the name of an empty mailbox to delete, or
        std::unique_ptr<build_job> job;  // a build, or
        std::string unreadable;          // the name of a mailbox passed over as unreadable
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
    explicit pending_work(worker_pool& p) : pool(p) {}
    pending_work(const pending_work&) = delete;
    pending_work& operator=(const pending_work&) = delete;
    // A sweep that ends early (an exception) gives up its work, whose reports would never be
    // printed: the builds not yet begun never run, and those under way, which use their
    // items, are waited for and put nothing in place. Its tasks let no exception out, so
    // the wait throws none. At the sweep's end nothing is queued or under way.
    ~pending_work() {
        stopping.store(true);
        const std::size_t dropped = drop_queued(pool);
        help_until(pool, [&] { return ended.load() + dropped == queued.load(); });
    }
};

// Queues the build of the last item.
void queue_build(pending_work& work) {
    pending_work::item& it = work.items.back();
    ++work.queued;
    submit(work.pool, [&it, &work] {
        try {
            if (work.before_build)
                work.before_build(leaf(it.job->paths.opened));
            // Once the sweep has given up, nothing more is built, and a new index is
            // thrown away: nothing would report it.
            if (!work.stopping.load())
                run_build(*it.job);
            if (work.stopping.load())
                dosfs::discard(it.job->control);
            else
                commit_build(*it.job);
        } catch (...) {
            it.thrown = std::current_exception();
            dosfs::discard(it.job->control);
        }
        it.ended.store(true);
        ++work.ended;
    });
}

// The builds under way all write before the renames free the old indexes they replace, so
// on a nearly full disk they share what little is free, where one named build after
// another would each have had the room of the indexes put in place before it. Those that
// found no space are made again once every build under way has ended, one at a time, each
// put in place before the next, on one core as on many.
void build_again_alone(pending_work& work) {
    help_until(work.pool, [&] { return work.ended.load() == work.queued.load(); });
    for (pending_work::item& it : work.items) {
        if (it.job && it.job->no_space && !it.alone) {
            it.alone = true;
            run_build(*it.job);
            commit_build(*it.job);
        }
    }
}

// In the sweep's order, prints each build's messages and deletes the empty mailboxes, as
// far as the builds have ended; with all, or while too much waits, waits for them. The
// sweep's thread makes builds still queued while it waits.
void report_pending(run_state& run, sweep_dirs& d, pending_work& work, bool all) {
    while (!work.items.empty()) {
        pending_work::item& it = work.items.front();
        if (it.job) {
            if (!it.ended.load()) {
                if (!all && work.items.size() <= most_pending)
                    break;
                help_until(work.pool, [&] { return it.ended.load(); });
            }
            if (it.thrown) {
                work.stopping.store(true);
                std::rethrow_exception(it.thrown);
            }
            if (it.job->no_space && !it.alone)
                build_again_alone(work);
            if (it.job->unreadable)
                tell_if_passed_over(run, d, leaf(it.job->paths.opened),
                                    mailbox_action::pass_unreadable);
            else
                report_build(run, *it.job);
            if (it.weighed && !it.job->installed && !it.job->vanished && !it.job->unreadable)
                d.weighed_failed = true;
        } else if (!it.unreadable.empty()) {
            tell_if_passed_over(run, d, it.unreadable, mailbox_action::pass_unreadable);
        } else {
            sweep_empty(run, d, it.empty_mailbox);
        }
        work.items.pop_front();
    }
    run.out.flush();
}

// A control file whose mailbox is not in the listing of the start (which the cache keeps
// up with the sweep's own deletions) is orphaned only when its mailbox is not found
// afresh either. Where the directory cannot be read nothing is known to be missing, and
// no index goes. A dry run counts the mailboxes it would have deleted as gone.
bool mailbox_missing(run_state& run, const sweep_dirs& d, const std::string& name) {
    return d.would_delete.count(dosfs::fold_name(name)) ||
           dosfs::known_missing(run.names, d.mail + "/" + name);
}

// Control files whose names fold alike pair with one mailbox: the one its builds replace
// stays (the exact name first, as a lookup finds it), the others go. Those of case twins
// stay until one twin is left.
void remove_duplicate(run_state& run, sweep_dirs& d, const std::string& c) {
    const std::vector<std::uint32_t> m = mailboxes_alike(d, with_extension(c, "txt"));
    if (m.size() != 1)
        return;
    const std::string keeper = dosfs::find_file(
        run.names, d.control + "/" + with_extension(std::string(mailbox_name(d, m[0])), "ctl"));
    if (keeper == d.control + "/" + c)
        return;
    if (run.dry_run)
        say(run, "would delete control file '" + d.control + "/" + c + "' (no mailbox)\n");
    else
        remove_orphan(run, d.control + "/" + c);
}

// True when another sweep holds the sweep's lock file in the control directory. Its
// builds' temporary files have no lock of their own (create_unlocked_temp_at): while it
// runs, a free temporary file may be one of them.
bool sweep_under_way(const sweep_dirs& d) {
    return sweep_lock_held_elsewhere(d.control_fd);
}

void remove_orphans(run_state& run, sweep_dirs& d, worker_pool& pool) {
    dosfs::name_list listing;
    int err_no = 0;
    dosfs::list_names_at(d.control_fd, listing, err_no);
    // Temporary files are hidden: the others need not be looked at for them.
    const std::vector<dosfs::dir_entry> entries = dosfs::hidden_entries(listing);
    // Temporary files of runs that were killed: no one is writing them any more.
    const dosfs::stamp now = dosfs::clock_now();
    if (run.dry_run) {
        // While a sweep runs, it is the one that deletes what a killed run left.
        if (!sweep_under_way(d))
            for (const std::string& t :
                 dosfs::find_stale_temps_at(d.control_fd, d.control, entries, temp_tag, now))
                say(run, "would delete stale temporary file '" + t + "'\n");
    } else {
        std::vector<std::string> removed;
        dosfs::remove_stale_temps_at(d.control_fd, d.control, entries, temp_tag, now, &removed);
        for (const std::string& t : removed)
            tell_deleted_temp(run, t);
    }
    std::vector<std::uint32_t> controls;
    dosfs::select_names(listing, "*.ctl", controls);
    auto control = [&](std::uint32_t i) { return dosfs::name_of(listing, controls[i]); };
    // Most control files have their mailbox in the listing: that much the threads tell
    // at once, asking the cache only, which nothing changes meanwhile.
    std::vector<char> listed(controls.size());
    for_each_index(pool, controls.size(), [&](std::size_t i) {
        listed[i] = dosfs::listed_in(run.names, d.mail,
                                     with_extension(std::string(control(std::uint32_t(i))), "txt"));
    });
    // The control files that others fold like: they pair with one mailbox.
    const std::vector<bool> alike = dosfs::alike_marks(controls.size(), control);
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const std::string c(control(std::uint32_t(i)));
        if (!d.kept_aside.empty() && d.kept_aside.count(dosfs::fold_name(with_extension(c, "txt"))))
            continue;
        if (listed[i]) {
            if (alike[i])
                remove_duplicate(run, d, c);
            continue;
        }
        if (!mailbox_missing(run, d, with_extension(c, "txt")))
            continue;
        if (run.dry_run)
            say(run, "would delete control file '" + d.control + "/" + c + "' (no mailbox)\n");
        else
            remove_orphan(run, d.control + "/" + c);
    }
}

// The indexes of a window that the looks left to be weighed, weighed on the pool's
// threads, against the list read on the sweep's thread first.
void weigh_window(run_state& run, sweep_dirs& d, std::size_t at,
                  std::vector<mailbox_action>& actions, std::vector<char>& weighed,
                  worker_pool& pool) {
    weighed.assign(actions.size(), 0);
    if (std::find(actions.begin(), actions.end(), mailbox_action::weigh) == actions.end())
        return;
    d.areas = run_areas(run);
    for_each_index(pool, actions.size(), [&](std::size_t i) {
        if (actions[i] != mailbox_action::weigh)
            return;
        actions[i] = weigh_mailbox(d, std::string(mailbox_name(d, std::uint32_t(at + i))));
        weighed[i] = actions[i] == mailbox_action::build;
    });
}

void sweep_mailboxes(run_state& run, sweep_dirs& d, const std::vector<bool>& twins,
                     worker_pool& pool) {
    pending_work work(pool);
    work.before_build = run.before_sweep_build;
    std::vector<mailbox_action> actions;
    std::vector<char> weighed;
    std::vector<mailbox_seen> seen(std::min(look_window, d.mailboxes.size()));
    for (std::size_t at = 0; at < d.mailboxes.size(); at += look_window) {
        const std::size_t count = std::min(look_window, d.mailboxes.size() - at);
        actions.assign(count, mailbox_action::pass);
        // Case twins are passed over: their control file is not theirs alone.
        for_each_index(pool, count, [&](std::size_t i) {
            const std::uint32_t k = std::uint32_t(at + i);
            if (!twins[k])
                actions[i] = look_at_mailbox(d, std::string(mailbox_name(d, k)), seen[i]);
        });
        weigh_window(run, d, at, actions, weighed, pool);
        for (std::size_t i = 0; i < count; ++i) {
            if (twins[at + i])
                continue;
            const std::string name(mailbox_name(d, std::uint32_t(at + i)));
            mailbox_action action = actions[i];
            bool weighed_here = weighed[i];
            if (action == mailbox_action::undecided)
                action = look_with_cache(run, d, name, /*may_delete=*/true, &weighed_here);
            const bool builds =
                action == mailbox_action::build_any_case || action == mailbox_action::build;
            // The name is a directory entry's, never split into directories.
            const mailbox_paths paths =
                builds ? derive_found_paths(run.root, name) : mailbox_paths{};
            if (run.dry_run && !d.would_put_back.empty() && d.would_put_back.count(name)) {
                dry_run_put_back(run, d, name, d.would_put_back[name]);
            } else if (run.dry_run) {
                // Nothing is done, so nothing waits: each action is told at its turn. The
                // look left it to the build to tell whether the mailbox opens.
                if (action == mailbox_action::build && !opens(d, d.mail_fd, name))
                    continue;
                if (action == mailbox_action::remove_empty)
                    sweep_empty(run, d, name);
                else if (builds)
                    dry_run_build(run, *prepare_sweep_build(run, action, paths, name));
            } else if (action == mailbox_action::remove_empty) {
                work.items.emplace_back().empty_mailbox = name;
            } else if (action == mailbox_action::pass_unreadable && run.verbose) {
                work.items.emplace_back().unreadable = name;
            } else if (builds) {
                auto job = prepare_sweep_build(run, action, paths, name);
                // The pool's threads already share the cores out among the builds.
                job->scan_threads = 1;
                job->unlocked_temp = d.own_temps;
                job->made = &d.made;
                // The look found the control file, and left it to the build to open the
                // mailbox.
                job->unreadable_passes = action == mailbox_action::build;
                job->seen_known =
                    action == mailbox_action::build && S_ISREG(seen[i].control.st_mode);
                job->seen = seen[i].control;
                job->mail_seen_known = action == mailbox_action::build;
                job->mail_seen = seen[i].mail;
                pending_work::item& it = work.items.emplace_back();
                it.job = std::move(job);
                it.weighed = weighed_here;
                queue_build(work);
            }
        }
        report_pending(run, d, work, false);
    }
    report_pending(run, d, work, true);
}

// Reports the case twins among the mailboxes listed, and tells for each mailbox whether it
// is one.
std::vector<bool> set_twins_apart(run_state& run, sweep_dirs& d) {
    auto name = [&](std::uint32_t k) { return mailbox_name(d, k); };
    std::vector<bool> twins = dosfs::alike_marks(d.mailboxes.size(), name);
    for (std::uint32_t k = 0; k < d.mailboxes.size(); ++k) {
        if (!twins[k])
            continue;
        const std::vector<std::uint32_t> alike = mailboxes_alike(d, name(k));
        if (alike.front() != k)
            continue;
        std::vector<std::string> names;
        for (std::uint32_t a : alike)
            names.emplace_back(name(a));
        report_twins(run, d.mail, names, with_extension(names.front(), "ctl"));
    }
    return twins;
}

// The threads of a sweep's pool. A build on a disk spends most of its time waiting for its
// sync, which holds no core: twice as many threads keep twice as many syncs under way.
// Where a sync costs nothing (tmpfs, ramfs), threads past the cores would only queue for the
// control directory's lock. A run confined to one core keeps to one thread, as it asks.
unsigned sweep_threads(const sweep_dirs& d) {
    const unsigned cores = usable_threads();
    struct statfs fs;
    if (cores == 1 || (d.control_fd >= 0 && ::fstatfs(d.control_fd, &fs) == 0 &&
                       (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)))
        return cores;
    return 2 * cores;
}

// Starts the pool's helpers with the ending signals held back for good, so that the kernel
// gives them to this thread, which holds them back only while a mailbox is aside.
void start_helpers(worker_pool& pool, unsigned threads) {
    const sigset_t ending = dosfs::ending_signals();
    sigset_t old;
    ::pthread_sigmask(SIG_BLOCK, &ending, &old);
    start_pool(pool, threads);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The area list as the sweep found it at its start, and the record of the last sweep.
struct area_watch {
    area_record record;
    area_list_seen start;
    dosfs::stamp start_clock; // just before the look at the start
};

// Decides which up-to-date indexes the sweep weighs for their reading: a list whose
// identity is the record's, trusted, says what the record says and is not read for that;
// any other is read now, and its reading is the sweep's.
area_watch watch_area_list(run_state& run, sweep_dirs& d) {
    area_watch w;
    w.start_clock = dosfs::clock_now();
    w.record = read_area_record(d.control_fd);
    w.start = look_at_area_list(run);
    const uid_t me = ::geteuid();
    const bool unchanged = w.record.valid && w.record.id_trusted && w.record.reader == me &&
                           same_list(w.record.id, w.start.id);
    const area_reading now = unchanged ? w.record.reading : reading_of(run_areas(run).get());
    d.rule = rule_of(w.record, now, me, w.start_clock);
    return w;
}

// After the sweep's builds: where the list is as the sweep read it (or, unread, as it found
// it at its start), every index older than now holds its reading, and the record says so.
// A list changed during the sweep is not recorded: the next sweep weighs what this one
// weighed, and more.
void record_area_list(run_state& run, const sweep_dirs& d, const area_watch& w) {
    if (d.control_fd < 0)
        return;
    const dosfs::stamp clock = dosfs::clock_now();
    const area_list_id end = look_again(w.start);
    const area_list_seen* read = run.areas_seen.get();
    if (d.weighed_failed || !same_list(w.start.id, end) ||
        (read && (read->path != w.start.path || !same_list(read->id, end))))
        return;
    area_record r;
    r.valid = true;
    r.reader = ::geteuid();
    r.id = end;
    r.id_trusted = id_trustworthy(w.start.id, w.start_clock, w.start.dir_fd);
    r.reading = read ? reading_of(run.areas.get()) : w.record.reading;
    r.checked_at = clock;
    // A record that cannot be written costs the next sweeps more looks, nothing else; but
    // no write of the sweep fails in silence. A sweep that failed already says nothing more
    // (a control directory that takes no index, read-only or full, takes no record either),
    // nor does a disk too full for a record where every index fitted.
    int err_no = 0;
    if (!write_area_record(d.control_fd, r, err_no) && !run.failed && err_no != ENOSPC &&
        err_no != EDQUOT) {
        const std::string path = d.control + "/" + area_record_name;
        fail(run, "Can't write file '" + path + "'\n");
        note_cause(run, path, err_no);
    }
}

} // namespace

void sweep_spool(run_state& run) {
    const std::string mail = run.root + "/spool/mail";
    if (!reach_mail_dirs(run, mail))
        return;
    sweep_dirs d(run, mail);
    // The area list is read once for the sweep, at its first build, and shared by the
    // builds; the next sweep reads it again.
    forget_areas(run);
    // A dry run takes no lock: it changes nothing, and a preview must not wait for a sweep.
    sweep_lock lock;
    if (!run.dry_run && d.mail_fd >= 0 && !lock_sweep(run, mail, lock))
        return;
    d.own_temps = lock.fd >= 0 && lock.dir_locked;
    if (!run.dry_run)
        d.made.new_mode = 0666 & ~dosfs::process_umask();
    int err_no = 0;
    bool listed = dosfs::list_names_at(d.mail_fd, d.listing, err_no);
    // What a killed sweep hid is hidden: the rest of the listing need not be looked at.
    if (listed && recover_mailboxes(run, d, dosfs::hidden_entries(d.listing))) {
        d.listing = {};
        listed = dosfs::list_names_at(d.mail_fd, d.listing, err_no);
    }
    dosfs::select_names(d.listing, "*.txt", d.mailboxes);
    // The same listing finds files whatever the case of their names: one read of the
    // directory serves the whole sweep.
    if (listed)
        dosfs::remember_listing(run.names, d.mail, d.listing);
    if (d.mailboxes.empty()) {
        const std::string no_mail = "Couldn't find any mail files...\n"
                                    "This command (without the -d option) must be executed from "
                                    "your\nQIRN root directory\n";
        if (listed) {
            say(run, no_mail);
        } else {
            fail(run, no_mail);
            note_cause(run, d.mail, d.mail_fd < 0 ? dir_errno(run, d.mail) : err_no);
        }
    }
    const std::vector<bool> twins = set_twins_apart(run, d);
    const area_watch watch = watch_area_list(run, d);
    worker_pool pool;
    start_helpers(pool, sweep_threads(d));
    sweep_mailboxes(run, d, twins, pool);
    remove_orphans(run, d, pool);
    if (!run.dry_run)
        record_area_list(run, d, watch);
    sync_control_dirs(run);
}

} // namespace mailndx
