// SPDX-License-Identifier: BSD-2-Clause
#include "sweep.h"

#include "area_list.h"
#include "area_record.h"
#include "build.h"
#include "empty_removal.h"
#include "files.h"
#include "name_cache.h"
#include "name_table.h"
#include "paths.h"
#include "station.h"
#include "sweep_lock.h"
#include "sweep_look.h"
#include "sweep_pipeline.h"
#include "sweep_removals.h"
#include "verbose.h"
#include "workers.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace mailndx {
namespace {

bool builds(mailbox_action action) {
    return action == mailbox_action::build_any_case || action == mailbox_action::build;
}

// In a dry run, what the sweep would do with the mailbox name: nothing is done, so nothing
// waits, and each action is told at its turn.
void dry_run_mailbox(run_state& run, sweep_dirs& d, const std::string& name,
                     mailbox_action action) {
    if (const auto back = d.would_put_back.find(name); back != d.would_put_back.end()) {
        dry_run_put_back(run, d, name, back->second);
        return;
    }
    // The look left it to the build to tell whether the mailbox opens.
    if (action == mailbox_action::build && !opens(d, d.mail_fd, name))
        return;
    if (action == mailbox_action::remove_empty)
        sweep_empty(run, d, name);
    else if (builds(action))
        dry_run_build(run,
                      *prepare_sweep_build(run, action, derive_found_paths(run.root, name), name));
}

// Queues the build of the mailbox name on the pool, with what the look at it found.
void queue_sweep_build(run_state& run, sweep_dirs& d, pending_work& work, mailbox_action action,
                       const std::string& name, const mailbox_seen& seen, bool weighed) {
    // The name is a directory entry's, never split into directories.
    auto job = prepare_sweep_build(run, action, derive_found_paths(run.root, name), name);
    // The pool's threads already share the cores out among the builds.
    job->scan_threads = 1;
    job->sweep.unlocked_temp = d.own_temps;
    job->sweep.made = &d.made;
    // The look found the control file, and left it to the build to open the mailbox.
    job->sweep.unreadable_passes = action == mailbox_action::build;
    job->sweep.seen_known = action == mailbox_action::build && S_ISREG(seen.control.st_mode);
    job->sweep.seen = seen.control;
    job->sweep.mail_seen_known = action == mailbox_action::build;
    job->sweep.mail_seen = seen.mail;
    pending_work::item& it = work.items.emplace_back();
    it.job = std::move(job);
    it.weighed = weighed;
    queue_build(work);
}

// The sweep's looks and builds. A name in rebuild is built although its index is up to
// date by its stamps (another process replaced or rewrote the index); results, where given,
// takes each build's outcome.
void sweep_mailboxes(run_state& run, sweep_dirs& d, const std::vector<bool>& twins,
                     worker_pool& pool, const std::unordered_set<std::string>* rebuild = nullptr,
                     std::vector<build_result>* results = nullptr) {
    pending_work work(pool);
    work.before_build = run.before_sweep_build;
    work.results = results;
    work.on_this_thread = d.mailboxes.size() == 1;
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
            if ((action == mailbox_action::pass || action == mailbox_action::weigh) && rebuild &&
                rebuild->count(name) && S_ISREG(seen[i].mail.st_mode))
                action = mailbox_action::build_any_case;
            if (run.dry_run)
                dry_run_mailbox(run, d, name, action);
            else if (action == mailbox_action::remove_empty)
                work.items.emplace_back().empty_mailbox = name;
            else if (action == mailbox_action::pass_unreadable && run.verbose)
                work.items.emplace_back().unreadable = name;
            else if (action == mailbox_action::pass_not_regular && run.verbose)
                work.items.emplace_back().note =
                    not_regular_line(d.mail + "/" + name, seen[i].mail.st_mode);
            else if (builds(action))
                queue_sweep_build(run, d, work, action, name, seen[i], weighed_here);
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

// With --verbose, the names of the mailboxes' pattern that are no regular file, which the
// listing leaves out of the mailboxes (a directory, a FIFO, a device, or a link to one):
// each passed over, with why, in the order of their names. A name that leads nowhere is
// no file, and passed over in silence.
void tell_not_regular(run_state& run, const sweep_dirs& d) {
    if (!run.verbose)
        return;
    std::vector<std::pair<std::string, mode_t>> found;
    for (std::size_t i = 0; i < dosfs::name_count(d.listing); ++i) {
        const std::string_view name = dosfs::name_of(d.listing, i);
        if (d.listing.regular[i] || name.empty() || name[0] == '.' ||
            !dosfs::wildcard_match("*.txt", name))
            continue;
        struct stat st;
        if (::fstatat(d.mail_fd, dosfs::c_name_of(d.listing, i), &st, 0) == 0 &&
            !S_ISREG(st.st_mode))
            found.emplace_back(std::string(name), st.st_mode);
    }
    std::sort(found.begin(), found.end());
    for (const auto& [name, mode] : found)
        tell(run, not_regular_line(d.mail + "/" + name, mode));
}

// Takes the sweep's lock (a dry run takes none) and sets the mode of the files its builds
// make. False when the lock was not taken: the sweep does nothing.
bool begin_sweep(run_state& run, sweep_dirs& d, const std::string& mail, sweep_lock& lock,
                 sweep_call& call) {
    if (!run.dry_run && d.mail_fd >= 0 &&
        !lock_sweep(run, mail, lock, call.older_too, call.kept_lock))
        return false;
    call.locked = true;
    d.own_temps = lock.fd >= 0 && lock.dir_locked;
    if (!run.dry_run)
        d.made.new_mode =
            call.new_mode >= 0 ? mode_t(call.new_mode) : 0666 & ~dosfs::process_umask();
    return true;
}

// The caller's pool where it gives one, else own, started for the sweep.
worker_pool& pool_of(sweep_call& call, worker_pool& own, const sweep_dirs& d) {
    if (call.pool)
        return *call.pool;
    start_helpers(own, sweep_threads(d));
    return own;
}

} // namespace

void sweep_spool(run_state& run, sweep_call& call) {
    const std::string mail = run.root + "/spool/mail";
    if (!reach_mail_dirs(run, mail))
        return;
    sweep_dirs d(run, mail);
    // The area list is read once for the sweep, at its first build, and shared by the
    // builds; the next sweep reads it again.
    forget_areas(run);
    // A dry run takes no lock: it changes nothing, and a preview must not wait for a sweep.
    sweep_lock lock;
    if (!begin_sweep(run, d, mail, lock, call))
        return;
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
    if (run.verbose)
        note_unread_area_list(run);
    tell_not_regular(run, d);
    worker_pool own_pool;
    worker_pool& pool = pool_of(call, own_pool, d);
    sweep_mailboxes(run, d, twins, pool, nullptr, call.results);
    remove_orphans(run, d, pool);
    if (!run.dry_run)
        record_area_list(run, d, watch);
    sync_control_dirs(run);
}

void sweep_spool(run_state& run) {
    sweep_call call;
    sweep_spool(run, call);
}

void sweep_names(run_state& run, const std::vector<std::string>& names,
                 const std::unordered_set<std::string>& rebuild, sweep_call& call) {
    const std::string mail = run.root + "/spool/mail";
    if (!reach_mail_dirs(run, mail))
        return;
    sweep_dirs d(run, mail, call.euid);
    if (call.serial != 0)
        d.serial = call.serial;
    else
        call.serial = d.serial;
    sweep_lock lock;
    if (!begin_sweep(run, d, mail, lock, call))
        return;
    // The names given stand for the listing: the caller gives, beside each, the names that
    // fold like it, so that case twins are told as a sweep tells them.
    // A name gone since (renamed to another letter case, say) is no twin of the name it
    // took: only the names there now are listed. A name alone has no twin, and the look
    // at it finds it gone.
    struct stat st;
    for (const std::string& name : names)
        if (names.size() == 1 || ::fstatat(d.mail_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            dosfs::add_entry(d.listing, name, true);
    dosfs::select_names(d.listing, "*.txt", d.mailboxes);
    const std::vector<bool> twins = set_twins_apart(run, d);
    // The full sweeps weigh the indexes' reading of the area list, and one follows each
    // change of the list: these looks go by stamps alone.
    d.rule.all = false;
    d.rule.since = {std::numeric_limits<std::int64_t>::max() / 2, 0};
    worker_pool own_pool;
    worker_pool& pool = pool_of(call, own_pool, d);
    std::vector<build_result> results;
    sweep_mailboxes(run, d, twins, pool, &rebuild, &results);
    std::unordered_set<std::string> there;
    for (const build_result& r : results)
        if (r.there_after)
            there.insert(r.name);
    remove_named_orphans(run, d, names, there);
    if (call.results)
        call.results->insert(call.results->end(), std::make_move_iterator(results.begin()),
                             std::make_move_iterator(results.end()));
    sync_control_dirs(run);
}

void start_sweep_pool(run_state& run, worker_pool& pool) {
    const std::string mail = run.root + "/spool/mail";
    sweep_dirs d(run, mail);
    start_helpers(pool, sweep_threads(d));
}

} // namespace mailndx
