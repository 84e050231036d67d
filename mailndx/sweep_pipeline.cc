// SPDX-License-Identifier: BSD-2-Clause
#include "sweep_pipeline.h"

#include "atomic_file.h"
#include "paths.h"
#include "sweep_removals.h"

namespace mailndx {
namespace {

// The builds under way all write before the renames free the old indexes they replace, so
// on a nearly full disk they share what little is free, where one named build after
// another would each have had the room of the indexes put in place before it. Those that
// found no space are made again once every build under way has ended, one at a time, each
// put in place before the next, on one core as on many.
void build_again_alone(pending_work& work) {
    help_until(work.pool, [&] { return work.ended.load() == work.queued.load(); });
    for (pending_work::item& it : work.items) {
        if (it.job && found_no_space(*it.job) && !it.alone) {
            it.alone = true;
            run_build(*it.job);
            commit_build(*it.job);
        }
    }
}

} // namespace

pending_work::~pending_work() {
    stopping.store(true);
    const std::size_t dropped = drop_queued(pool);
    // A task's exception after the sweep gave up has no one to tell, and a destructor that
    // threw would end the program while it unwinds: the sweep's own tasks catch everything,
    // so none comes, but one that did is dropped here.
    try {
        help_until(pool, [&] { return ended.load() + dropped == queued.load(); });
    } catch (...) {
    }
}

namespace {

// The build of one item, as its task makes it.
void make_build(pending_work& work, pending_work::item& it) {
    try {
        if (work.before_build)
            work.before_build(leaf(it.job->paths.opened));
        // Once the sweep has given up, nothing more is built, and a new index is thrown
        // away: nothing would report it.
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
}

} // namespace

void queue_build(pending_work& work) {
    pending_work::item& it = work.items.back();
    ++work.queued;
    if (work.on_this_thread)
        make_build(work, it);
    else
        submit(work.pool, [&it, &work] { make_build(work, it); });
}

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
            if (found_no_space(*it.job) && !it.alone)
                build_again_alone(work);
            if (it.job->outcome == build_outcome::unreadable)
                tell_if_passed_over(run, d, leaf(it.job->paths.opened),
                                    mailbox_action::pass_unreadable);
            else
                report_build(run, *it.job);
            if (work.results) {
                const dosfs::stamp mail = dosfs::stamp_of(it.job->mail_at_open);
                build_result& r = work.results->emplace_back();
                r.name = leaf(it.job->paths.opened);
                r.outcome = it.job->outcome;
                r.stamped_before = !dosfs::settled(mail, it.job->clock_at_open);
                r.mail_stamp = mail;
                r.mail_empty = it.job->mail_at_open.st_size == 0;
                r.there_after = r.outcome == build_outcome::installed && it.job->there_after;
                if (r.outcome == build_outcome::installed) {
                    r.control = leaf(it.job->target);
                    r.closed_after = it.job->control.unlocked || !it.job->control.lock_apart;
                }
            }
            if (it.weighed && it.job->outcome != build_outcome::installed &&
                it.job->outcome != build_outcome::vanished &&
                it.job->outcome != build_outcome::unreadable)
                d.weighed_failed = true;
        } else if (!it.unreadable.empty()) {
            tell_if_passed_over(run, d, it.unreadable, mailbox_action::pass_unreadable);
        } else if (!it.note.empty()) {
            tell(run, it.note);
        } else {
            sweep_empty(run, d, it.empty_mailbox);
        }
        work.items.pop_front();
    }
    run.out.flush();
}
} // namespace mailndx
