// SPDX-License-Identifier: BSD-2-Clause
#include "sweep_removals.h"

#include "atomic_file.h"
#include "build.h"
#include "empty_removal.h"
#include "files.h"
#include "name_cache.h"
#include "sweep_lock.h"
#include "verbose.h"

#include <cerrno>
#include <sys/stat.h>
#include <unordered_set>

namespace mailndx {
namespace {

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

// Deletes the control file c of the control directory that no mailbox has; a dry run says
// it would.
void delete_orphan(run_state& run, const sweep_dirs& d, const std::string& c) {
    if (run.dry_run)
        say(run, "would delete control file '" + d.control + "/" + c + "' (no mailbox)\n");
    else
        remove_orphan(run, d.control + "/" + c);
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
// name opened (its own, or the hidden name of one the run would first put back); or, where
// left_aside, what the recovery does with a hidden name left aside empty (name and opened).
dosfs::empty_result dry_run_remove_empty(run_state& run, sweep_dirs& d, const std::string& name,
                                         const std::string& opened, bool left_aside = false) {
    switch (dosfs::look_at_empty_file(d.mail_fd, opened, d.cutoff)) {
    case dosfs::empty_look::deletable:
        say(run, "would delete empty mailbox '" + d.mail + "/" + name + "'\n");
        dosfs::note_removed(run.names, d.mail + "/" + name);
        d.would_delete.insert(dosfs::fold_name(name));
        return dosfs::empty_result::removed;
    case dosfs::empty_look::no_leases:
        // Told in the dry run too: the run keeps such a mailbox for good, which no other
        // line would explain.
        say(run, left_aside ? kept_aside_line(d.mail + "/" + name, passed_over::no_leases)
                            : passed_over_line(d.mail + "/" + name, passed_over::no_leases));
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

// The directory of the sweep's lock file and of the older releases' directory lock: the
// control directory, or the mail directory where there is none.
int lock_dir(const sweep_dirs& d) {
    return d.control_fd >= 0 ? d.control_fd : d.mail_fd;
}

// A dry run's account of what a killed sweep left aside, as the run would recover it: put
// back under its name (and then judged with the other mailboxes), kept beside a new
// mailbox of its name, or, left empty there, deleted as an empty mailbox is.
void dry_run_recovery(run_state& run, sweep_dirs& d, const std::vector<dosfs::dir_entry>& entries) {
    // The run that follows holds the locks of every sweep, of this release and older: a
    // dry run beside no sweep foretells it.
    const bool alone =
        !sweep_lock_held_elsewhere(lock_dir(d)) && !older_lock_held_elsewhere(lock_dir(d));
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
            dry_run_remove_empty(run, d, l.hidden, l.hidden, /*left_aside=*/true);
        } else if (to.empty()) {
            fail(run, "Mail kept in '" + d.mail + "/" + l.hidden + "': it could not be put back\n");
            note_cause(run, d.mail + "/" + l.hidden, EEXIST);
        } else {
            fail(run, "Mail kept in '" + d.mail + "/" + to + "': a new mailbox took its name\n");
        }
    }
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
    delete_orphan(run, d, c);
}

// True when another sweep holds the sweep's lock file in the control directory. Its
// builds' temporary files have no lock of their own (create_unlocked_temp_at): while it
// runs, a free temporary file may be one of them.
bool sweep_under_way(const sweep_dirs& d) {
    return sweep_lock_held_elsewhere(d.control_fd);
}

} // namespace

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
        delete_orphan(run, d, c);
    }
}

void remove_named_orphans(run_state& run, sweep_dirs& d, const std::vector<std::string>& names,
                          const std::unordered_set<std::string>& there) {
    if (d.control_fd < 0)
        return;
    std::unordered_set<std::string> done;
    for (const std::string& name : names) {
        if (!done.insert(dosfs::fold_name(name)).second ||
            d.kept_aside.count(dosfs::fold_name(name)))
            continue;
        const std::vector<std::string> alike =
            dosfs::names_alike(run.names, d.control + "/" + with_extension(name, "ctl"));
        if (there.count(name) || !mailbox_missing(run, d, name)) {
            // Another run that built beside this one may have left its index under
            // another letter case: the mailbox keeps the one its builds replace.
            if (alike.size() > 1)
                for (const std::string& c : alike)
                    remove_duplicate(run, d, c);
            continue;
        }
        for (const std::string& c : alike)
            delete_orphan(run, d, c);
    }
}

} // namespace mailndx
