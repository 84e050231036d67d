// SPDX-License-Identifier: BSD-2-Clause
#include "watch.h"

#include "atomic_file.h"
#include "build.h"
#include "empty_removal.h"
#include "exit_status.h"
#include "files.h"
#include "name_cache.h"
#include "paths.h"
#include "service_notify.h"
#include "station.h"
#include "sweep.h"
#include "sweep_lock.h"
#include "verbose.h"
#include "walk.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace mailndx {

std::uint64_t monotonic_ns() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::uint64_t(ts.tv_sec) * 1000000000u + std::uint64_t(ts.tv_nsec);
}

namespace {

using steady = std::chrono::steady_clock;
using time_point = steady::time_point;

// One change as the kernel reported it.
struct watch_event {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
};

// The kernel's reports, drained by the reader thread into memory as they come, so that its
// queue (16,384 events by default) never fills while the watcher builds, sweeps or waits
// for the lock. Whoever reads the descriptor holds lock until the events read are queued:
// a queue found empty right after a read that found nothing holds every change made before
// that read.
struct event_queue {
    int inotify_fd = -1;
    int ready_fd = -1; // an eventfd, written when events were queued while the main waits
    int stop_fd = -1;  // an eventfd, written to end the reader
    std::mutex lock;
    std::deque<watch_event> events;
    // The main thread waits on ready_fd (set under lock, when it found the queue empty):
    // only then does the reader write it. At its work the main thread looks at the queue
    // itself, after each batch, so a write then would only cost it one more read.
    bool main_waits = false;
    std::vector<char> buffer = std::vector<char>(64 * 1024);
    bool (*drops)(const std::string& name) = nullptr; // run_state::watch_drops_event
};

// Reads what the descriptor holds, without blocking, into the queue; the caller holds
// q.lock. The number of events queued; *found_none set when the first read found nothing.
// With once, one read only: the reader's, whose poll tells it when more has come.
std::size_t drain_events(event_queue& q, bool* found_none = nullptr, bool once = false) {
    std::size_t queued = 0;
    bool first = true;
    for (;; first = false) {
        if (!first && once)
            return queued;
        ssize_t got;
        while ((got = ::read(q.inotify_fd, q.buffer.data(), q.buffer.size())) < 0 &&
               errno == EINTR) {
        }
        if (got <= 0) {
            if (first && found_none)
                *found_none = true;
            return queued;
        }
        bool dropped = false;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= std::size_t(got);) {
            inotify_event e;
            std::memcpy(&e, q.buffer.data() + at, sizeof e);
            const char* name = q.buffer.data() + at + sizeof e;
            at += sizeof e + e.len;
            if (at > std::size_t(got))
                break;
            std::string named(name, ::strnlen(name, e.len));
            if (q.drops && q.drops(named)) {
                dropped = true;
                continue;
            }
            q.events.push_back({e.wd, e.mask, e.cookie, std::move(named)});
            ++queued;
        }
        // Events dropped are lost as those of a full kernel queue are: told the same way.
        if (dropped) {
            q.events.push_back({-1, IN_Q_OVERFLOW, 0, ""});
            ++queued;
        }
    }
}

void signal_ready(event_queue& q) {
    const std::uint64_t one = 1;
    while (::write(q.ready_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// The reader thread: blocks in poll until the kernel has something, then drains it.
void read_events(event_queue& q) {
    struct pollfd fds[2] = {{q.inotify_fd, POLLIN, 0}, {q.stop_fd, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        bool wake = false;
        {
            const std::lock_guard<std::mutex> held(q.lock);
            if (drain_events(q, nullptr, true) && q.main_waits) {
                q.main_waits = false;
                wake = true;
            }
        }
        if (wake)
            signal_ready(q);
    }
}

// What a watch is on.
enum class watched { spool, mail, control };

struct watch_point {
    int wd = -1;
    watched what = watched::mail;
    std::string dir;
};

constexpr std::uint32_t gone_mask = IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED;

// What each directory's watch reports. The mail directory: every change to a mailbox's
// data, name or stamps. The control directory: an index written, renamed, removed by
// another process (its own builds' renames are told by the temporary file's name). The
// spool: the area list.
std::uint32_t mask_of(watched what) {
    const std::uint32_t self = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
    switch (what) {
    case watched::mail:
        return self | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
               IN_DELETE | IN_ATTRIB;
    case watched::control:
        return self | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    case watched::spool:
        return self | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
               IN_ATTRIB;
    }
    return self;
}

// The name of a file system whose changes made from another machine the kernel cannot
// report, or null.
const char* remote_file_system(int fd) {
    struct statfs fs;
    if (fd < 0 || ::fstatfs(fd, &fs) != 0)
        return nullptr;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
        return "NFS";
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul: // CIFS
    case 0xFE534D42ul: // SMB2
        return "SMB";
    case 0x65735546ul: // FUSE
        return "FUSE";
    case V9FS_MAGIC:
        return "9P";
    case 0x00C36400ul: // Ceph
        return "Ceph";
    case AFS_SUPER_MAGIC:
        return "AFS";
    case CODA_SUPER_MAGIC:
        return "Coda";
    default:
        return nullptr;
    }
}

// Why a mailbox is due, which decides whether the settled sign waits for it.
enum class due_kind {
    change, // a change reported: looked at as soon as it is due
    settle, // built within the racy window: looked at once more when it has passed
    later,  // an empty mailbox's ten minutes, or a retry after a failure
};

struct due_mailbox {
    time_point at;
    due_kind kind = due_kind::change;
    bool writing = false;   // due after a quiet, as writes go on
    time_point first_write; // the first write not yet built, while writing
    bool rebuild = false;   // its index was replaced by another process
};

struct watcher {
    run_state& run;
    const watch_settings& settings;
    std::string spool, mail, control;
    event_queue q;
    std::vector<watch_point> points;
    worker_pool pool;
    std::map<std::string, due_mailbox> due;
    std::map<std::string, unsigned> failures;         // failed builds in a row, by name
    mode_t new_mode = 0666 & ~dosfs::process_umask(); // of every file the batches make
    unsigned lock_failures = 0;                       // failures to take the lock, in a row
    std::unordered_set<std::uint32_t> own_renames;    // cookies of indexes renamed into place
    std::unordered_set<std::uint32_t> others_renames; // the same, by another run of mailndx
    // The indexes put in place by this watcher whose install's close, made after the
    // rename, is still to be reported, with how many (see take_event).
    std::map<std::string, unsigned> own_closes;
    bool full_due = false;
    time_point next_full;
    int sig_fd = -1;
    int gone_status = -1;           // set when a watched directory is gone: the exit status
    bool acted = false;             // something was done since the last settled sign
    bool summaries = true;          // the summary line after each full sweep (not with --quiet)
    unsigned long batch_serial = 0; // the batches' sweep_dirs serial (sweep_call)
    kept_lock_file lock_file;       // the batches' lock file, open from one to the next
    long euid = -1;                 // the run's, once it has switched to the spool's owner
    // Whether the signal descriptor or the reader's may hold something. The signal's: true
    // but after a wait that told it does not (anything else the loop does may take a
    // while); the reader's: as the last wait told, since it is written only during one.
    bool signal_may_wait = true, events_may_wait = true;
    time_point signal_look_due; // the signal descriptor is next read between two pieces of work
    std::thread reader;

    watcher(run_state& r, const watch_settings& s) : run(r), settings(s) {}
};

// The time point when the wall-clock stamp at will have passed, by the steady clock.
time_point when_wall(dosfs::stamp at) {
    const dosfs::stamp now = dosfs::clock_now();
    const auto ahead = std::chrono::seconds(at.sec - now.sec) +
                       std::chrono::nanoseconds(std::int64_t(at.nsec) - std::int64_t(now.nsec));
    return steady::now() + std::max<steady::duration>(ahead, steady::duration::zero());
}

// Marks name due as kind at at, unless it is due sooner for a reason that counts as much.
void mark(watcher& w, const std::string& name, due_kind kind, time_point at) {
    auto [it, added] = w.due.try_emplace(name);
    due_mailbox& m = it->second;
    if (added || kind < m.kind || (kind == m.kind && at < m.at)) {
        m.kind = kind;
        m.at = at;
        m.writing = false;
    } else if (kind == m.kind && m.kind == due_kind::change && m.writing) {
        m.writing = false;
        m.at = std::min(m.at, at);
    }
}

// A write to a mailbox that its writer keeps open: built once it has been quiet a while,
// and at least every most_unbuilt while writes go on.
void mark_written(watcher& w, const std::string& name) {
    const time_point now = steady::now();
    auto [it, added] = w.due.try_emplace(name);
    due_mailbox& m = it->second;
    if (!added && m.kind == due_kind::change && !m.writing && m.at <= now)
        return; // due at once already
    if (added || m.kind != due_kind::change || !m.writing) {
        m.kind = due_kind::change;
        m.writing = true;
        m.first_write = now;
    }
    m.at = std::min(now + w.settings.quiet, m.first_write + w.settings.most_unbuilt);
}

// An empty mailbox is deleted once it has been left alone this long (as the sweep's look
// tells, sweep_look.h), and looked at again a second after.
constexpr std::int64_t empty_wait_seconds = 10 * 60 + 1;

bool is_mailbox_name(const std::string& name) {
    return !name.empty() && name[0] != '.' && dosfs::wildcard_match("*.txt", name);
}

// The mailboxes of the mail directory whose names fold like name (as the run's cache
// holds it, kept current by the events), name itself among them.
std::vector<std::string> mailboxes_like(watcher& w, const std::string& name) {
    return dosfs::names_alike(w.run.names, w.mail + "/" + name);
}

void note_gone(watcher& w, const watch_point& p, std::uint32_t mask) {
    if (w.gone_status >= 0)
        return;
    const char* what = (mask & IN_UNMOUNT)       ? "was unmounted"
                       : (mask & IN_DELETE_SELF) ? "was removed"
                       : (mask & IN_MOVE_SELF)   ? "was moved"
                                                 : "is no longer watched";
    w.run.failed = true;
    put_note(w.run,
             "'" + p.dir + "' " + what +
                 ": ending, so that a new start reaches the station again\n",
             dosfs::priority::failure);
    w.gone_status = exit_failed;
}

// True when the temporary file name was made by this process: its builds' names carry its
// process id after the tag.
bool made_here(const std::string& name) {
    static const std::string own =
        std::string(".") + temp_tag + "." + std::to_string(long(::getpid())) + ".";
    return name.starts_with(own);
}

void take_event(watcher& w, const watch_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
        // Events were lost, the closes of installs among them maybe: the full sweep looks
        // at every index, and a close of its own counted for another's costs one build.
        w.own_closes.clear();
        w.full_due = true;
        return;
    }
    const auto p = std::find_if(w.points.begin(), w.points.end(),
                                [&](const watch_point& x) { return x.wd == e.wd; });
    if (p == w.points.end())
        return;
    if (e.mask & gone_mask) {
        note_gone(w, *p, e.mask);
        return;
    }
    // A watched directory that the run holds open reports no removal of its own until the
    // run lets it go: the directory it is in reports it.
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_DELETE | IN_MOVED_FROM))) {
        for (const watch_point& q : w.points)
            if (q.what != p->what && q.dir == p->dir + "/" + e.name) {
                note_gone(w, q, (e.mask & IN_DELETE) ? IN_DELETE_SELF : IN_MOVE_SELF);
                return;
            }
    }
    const time_point now = steady::now();
    switch (p->what) {
    case watched::spool:
        // The run's cache finds the area list whatever the letter case of its name: it
        // keeps up with the spool's names as they change.
        if (e.mask & (IN_CREATE | IN_MOVED_TO))
            dosfs::note_created(w.run.names, w.spool + "/" + e.name);
        if (e.mask & (IN_DELETE | IN_MOVED_FROM))
            dosfs::note_removed(w.run.names, w.spool + "/" + e.name);
        if (dosfs::fold_name(e.name) == "AREAS.SYS")
            w.full_due = true;
        return;
    case watched::mail:
        // Hidden names are the removals' own (a mailbox set aside), and no mailboxes.
        if (!is_mailbox_name(e.name))
            return;
        if (e.mask & (IN_CREATE | IN_MOVED_TO))
            dosfs::note_created(w.run.names, w.mail + "/" + e.name);
        if (e.mask & (IN_DELETE | IN_MOVED_FROM))
            dosfs::note_removed(w.run.names, w.mail + "/" + e.name);
        if ((e.mask & ~IN_ISDIR) == IN_MODIFY)
            mark_written(w, e.name);
        else
            mark(w, e.name, due_kind::change, now);
        return;
    case watched::control:
        if (e.name.empty())
            return;
        if (e.name[0] == '.') {
            // A temporary file of mailndx renamed: an index put in place. Its other half
            // names the index, which is fresh. One that another run of mailndx put there
            // (a named build beside a batch, say) may stand beside this watcher's under
            // another letter case: its mailbox is looked at again, though not rebuilt.
            if ((e.mask & IN_MOVED_FROM) && e.name.starts_with(std::string(".") + temp_tag + ".")) {
                auto& renames = made_here(e.name) ? w.own_renames : w.others_renames;
                if (renames.size() > 4096)
                    renames.clear();
                renames.insert(e.cookie);
            }
            return;
        }
        if (!dosfs::wildcard_match("*.ctl", e.name))
            return;
        const std::string path = w.control + "/" + e.name;
        if (e.mask & IN_MOVED_TO) {
            dosfs::note_created(w.run.names, path);
            // Its own install: fresh. Most leave nothing open for writing; one that does
            // (follow_up counts them) has its close reported after, in order: the next
            // close of that name is the install's, unless another process has removed or
            // replaced the file meanwhile, which the events before that close say (below).
            if (w.own_renames.erase(e.cookie))
                return;
        }
        if (e.mask & IN_CLOSE_WRITE) {
            const auto own = w.own_closes.find(e.name);
            if (own != w.own_closes.end()) {
                if (--own->second == 0)
                    w.own_closes.erase(own);
                return;
            }
        }
        // The file of that name is another now, or none: a close to come is not the
        // install's.
        if (e.mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
            w.own_closes.erase(e.name);
        if (e.mask & (IN_DELETE | IN_MOVED_FROM))
            dosfs::note_removed(w.run.names, path);
        // Written or renamed in by another process: built again whatever its stamps say,
        // but for an index that another run of mailndx built. Removed: the look finds the
        // index missing.
        const bool by_mailndx = (e.mask & IN_MOVED_TO) && w.others_renames.erase(e.cookie);
        const bool replaced = !by_mailndx && (e.mask & (IN_MOVED_TO | IN_CLOSE_WRITE)) != 0;
        for (const std::string& m : mailboxes_like(w, with_extension(e.name, "txt"))) {
            mark(w, m, due_kind::change, now);
            if (replaced)
                w.due[m].rebuild = true;
        }
        return;
    }
}

// Takes what the reader queued. With found_none, reads the descriptor itself first,
// without blocking, and sets *found_none when that read found nothing and nothing was
// queued.
void take_events(watcher& w, bool* found_none = nullptr) {
    std::uint64_t count;
    while (w.events_may_wait && ::read(w.q.ready_fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    std::deque<watch_event> taken;
    {
        const std::lock_guard<std::mutex> held(w.q.lock);
        if (found_none) {
            bool none = false;
            drain_events(w.q, &none);
            *found_none = none && w.q.events.empty();
        }
        taken.swap(w.q.events);
    }
    for (const watch_event& e : taken)
        take_event(w, e);
    if (!taken.empty())
        w.acted = true;
}

// After a look: what each mailbox looked at needs next. One built within the racy window
// is looked at once more when it has passed (its index was stamped just before it, and is
// built again then); an empty one when its ten minutes have passed (deleted then, as a
// sweep deletes); one whose build failed after a while, longer each time, up to the sweep
// interval, past which the full sweeps cover it. looked: the names a batch looked at (a
// full sweep gives none: the next one covers its young empty mailboxes).
void follow_up(watcher& w, const std::vector<build_result>& results,
               const std::vector<std::string>& looked) {
    std::map<std::string, const build_result*> built;
    for (const std::string& name : looked)
        built[name] = nullptr;
    for (const build_result& r : results) {
        built[r.name] = &r;
        // Its rename and close are still to be taken: the events come after the batch.
        if (r.closed_after) {
            if (w.own_closes.size() > 4096)
                w.own_closes.clear();
            ++w.own_closes[r.control];
        }
    }
    const int mail_fd = dir_fd(w.run, w.mail);
    for (const auto& [name, r] : built) {
        const build_outcome o = r ? r->outcome : build_outcome::none;
        const bool failed = o != build_outcome::installed && o != build_outcome::vanished &&
                            o != build_outcome::none;
        if (failed) {
            unsigned& n = w.failures[name];
            const std::chrono::seconds wait(1ull << std::min(n, 20u));
            if (wait <= w.settings.sweep_interval)
                mark(w, name, due_kind::later, steady::now() + wait);
            ++n;
            continue;
        }
        w.failures.erase(name);
        const time_point now = steady::now();
        if (o == build_outcome::installed && r->stamped_before) {
            const time_point settles =
                when_wall({r->mail_stamp.sec + dosfs::racy_seconds, r->mail_stamp.nsec}) +
                std::chrono::milliseconds(20);
            // A stamp ahead of the clock (another machine's) settles only when the clock
            // reaches it: a look then, which the settled sign does not wait for.
            const bool ahead = settles - now > std::chrono::seconds(dosfs::racy_seconds + 1);
            mark(w, name, ahead ? due_kind::later : due_kind::settle, settles);
            continue;
        }
        // A mailbox built with something in it: emptied since, it raises an event.
        if (o == build_outcome::installed && !r->mail_empty)
            continue;
        struct stat st;
        if (::fstatat(mail_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != 0)
            continue;
        // One old enough that the look kept it anyway (a writer holds it, the file system
        // grants no lease) is left to the full sweeps.
        const dosfs::stamp old_enough = {dosfs::stamp_of(st).sec + empty_wait_seconds,
                                         dosfs::stamp_of(st).nsec};
        if (dosfs::later(old_enough, dosfs::clock_now()))
            mark(w, name, due_kind::later, when_wall(old_enough));
    }
}

// The run's cache of the spool's and the control directory's names listed afresh for a
// full sweep, which lists the mail directory itself: changes the watches did not report
// (an overflow, a watch that could not be added) are found in the listing.
void list_afresh(watcher& w) {
    for (const std::string& dir : {w.spool, w.control}) {
        const int fd = dir_fd(w.run, dir);
        dosfs::name_list listing;
        int err_no = 0;
        if (fd >= 0 && dosfs::list_names_at(fd, listing, err_no))
            dosfs::remember_listing(w.run.names, dir, listing);
    }
}

// How long to wait before the lock is tried again after a failure to take it (said by the
// lock): longer each time, up to the sweep interval.
std::chrono::seconds lock_backoff(watcher& w) {
    const std::chrono::seconds wait(1ull << std::min(w.lock_failures++, 20u));
    return std::min<std::chrono::seconds>(wait, w.settings.sweep_interval);
}

void full_sweep(watcher& w) {
    list_afresh(w);
    const run_tally before = w.run.tally;
    const auto start = steady::now();
    std::vector<build_result> results;
    sweep_call call;
    call.new_mode = int(w.new_mode);
    call.pool = &w.pool;
    call.results = &results;
    // The sweep looks at every mailbox: what was due before it began is covered.
    std::map<std::string, due_mailbox> kept;
    for (auto& [name, m] : w.due)
        if (m.kind == due_kind::later)
            kept.insert({name, m});
    sweep_spool(w.run, call);
    w.acted = true;
    if (call.locked)
        w.lock_failures = 0;
    if (!call.locked) {
        // Another sweep held the lock for the whole wait, or the lock file cannot be
        // opened: tried again a little later.
        w.full_due = false;
        w.next_full = steady::now() + lock_backoff(w);
        return;
    }
    w.due.swap(kept);
    w.full_due = false;
    w.next_full = steady::now() + w.settings.sweep_interval;
    follow_up(w, results, {});
    run_tally t;
    t.built = w.run.tally.built - before.built;
    t.empty_deleted = w.run.tally.empty_deleted - before.empty_deleted;
    t.control_deleted = w.run.tally.control_deleted - before.control_deleted;
    t.failures = w.run.tally.failures - before.failures;
    t.temps_deleted = w.run.tally.temps_deleted - before.temps_deleted;
    if (w.summaries || t.failures)
        put_note(w.run,
                 summary_line(t, std::chrono::duration<double>(steady::now() - start).count()) +
                     "\n",
                 t.failures ? dosfs::priority::warning : dosfs::priority::notice);
}

// The mailboxes due by now, looked at and built together on the pool.
void run_batch(watcher& w) {
    const time_point now = steady::now();
    std::vector<std::string> names;
    std::set<std::string> with_alike;
    std::unordered_set<std::string> rebuild;
    for (const auto& [name, m] : w.due) {
        if (m.at > now)
            continue;
        names.push_back(name);
        with_alike.insert(name);
        if (m.rebuild)
            rebuild.insert(name);
        for (const std::string& a : mailboxes_like(w, name)) {
            with_alike.insert(a);
            if (m.rebuild)
                rebuild.insert(a);
        }
    }
    if (names.empty())
        return;
    std::vector<build_result> results;
    sweep_call call;
    call.older_too = false;
    call.new_mode = int(w.new_mode);
    call.serial = w.batch_serial;
    call.kept_lock = &w.lock_file;
    call.euid = w.euid;
    call.pool = &w.pool;
    call.results = &results;
    sweep_names(w.run, std::vector<std::string>(with_alike.begin(), with_alike.end()), rebuild,
                call);
    w.acted = true;
    w.batch_serial = call.serial;
    if (call.locked)
        w.lock_failures = 0;
    if (!call.locked) {
        const auto again = steady::now() + lock_backoff(w);
        for (const std::string& name : names)
            mark(w, name, due_kind::later, again);
        return;
    }
    // Changes that came during the batch are still queued: they mark their names again.
    for (const std::string& name : names)
        w.due.erase(name);
    follow_up(w, results, names);
}

// The station's path walked again from its root: false when it no longer leads to the
// directories the run holds (one was moved away, or another put in its place).
bool path_still_leads(watcher& w) {
    for (const std::string& dir : {w.spool, w.mail, w.control}) {
        auto it = w.run.dirs.find(dir);
        if (it == w.run.dirs.end() || it->second.fd < 0)
            continue;
        dosfs::walk_result r = dosfs::walk_dir(dir, w.run.checked);
        const bool gone = r.fd < 0 && (r.err_no == ENOENT || r.err_no == ENOTDIR);
        const bool other = r.fd >= 0 && !dosfs::same_file(r.st, it->second.st);
        dosfs::close_walk(r);
        if (gone || other) {
            w.run.failed = true;
            put_note(w.run,
                     "'" + dir + "' " + (gone ? "is gone" : "is another directory") +
                         " since the start: ending, so that a new start reaches the station "
                         "again\n",
                     dosfs::priority::failure);
            return false;
        }
    }
    return true;
}

void add_watches(watcher& w) {
    const std::pair<watched, const std::string*> wanted[] = {
        {watched::spool, &w.spool}, {watched::mail, &w.mail}, {watched::control, &w.control}};
    for (const auto& [what, dir] : wanted) {
        auto it = w.run.dirs.find(*dir);
        if (it == w.run.dirs.end() || it->second.fd < 0)
            continue;
        // By the descriptor held: the path may lead elsewhere by now, and the owner the
        // run becomes may not search a directory above.
        const std::string by_fd = "/proc/self/fd/" + std::to_string(it->second.fd);
        const int wd = ::inotify_add_watch(w.q.inotify_fd, by_fd.c_str(), mask_of(what));
        if (wd < 0) {
            put_note(w.run,
                     "can't watch '" + *dir + "': " + std::strerror(errno) +
                         "; its changes wait for the sweep every " +
                         std::to_string(w.settings.sweep_interval.count()) + " seconds\n",
                     dosfs::priority::warning);
            continue;
        }
        w.points.push_back({wd, what, *dir});
    }
}

void note_remote(watcher& w) {
    for (const std::string& dir : {w.mail, w.control, w.spool}) {
        auto it = w.run.dirs.find(dir);
        if (it == w.run.dirs.end())
            continue;
        if (const char* fs = remote_file_system(it->second.fd))
            put_note(w.run,
                     "warning: '" + dir + "' is on a " + fs +
                         " file system: changes made there from another machine are not "
                         "reported, and wait for the sweep every " +
                         std::to_string(w.settings.sweep_interval.count()) + " seconds\n",
                     dosfs::priority::warning);
    }
}

// With --verbose, the mailboxes whose changes may raise no event here: links, and files
// with more than one name, which may be written through another directory.
void tell_links(watcher& w) {
    if (!w.run.verbose)
        return;
    const int fd = dir_fd(w.run, w.mail);
    dosfs::name_list listing;
    int err_no = 0;
    if (fd < 0 || !dosfs::list_names_at(fd, listing, err_no))
        return;
    std::vector<std::uint32_t> mailboxes;
    dosfs::select_names(listing, "*.txt", mailboxes);
    for (std::uint32_t k : mailboxes) {
        struct stat st;
        if (::fstatat(fd, dosfs::c_name_of(listing, k), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string path = w.mail + "/" + std::string(dosfs::name_of(listing, k));
        if (S_ISLNK(st.st_mode))
            tell(w.run, "mailbox '" + path +
                            "' is a link: changes through it are left to the full sweeps\n");
        else if (S_ISREG(st.st_mode) && st.st_nlink > 1)
            tell(w.run, "mailbox '" + path +
                            "' has more than one name: changes through another are left to the "
                            "full sweeps\n");
    }
}

// The settled sign, where nothing is due but what may wait. True when the read before it
// found events instead, to be acted on first.
bool maybe_settled(watcher& w) {
    if (!w.acted || w.full_due)
        return false;
    for (const auto& [name, m] : w.due)
        if (m.kind != due_kind::later)
            return false;
    const std::uint64_t before = monotonic_ns();
    bool found_none = false;
    take_events(w, &found_none);
    if (!found_none)
        return true;
    w.acted = false;
    notify_service("STATUS=Watching '" + w.mail +
                   "': every index fits\nX_MAILNDX_SETTLED=" + std::to_string(before));
    if (w.run.watch_settled)
        w.run.watch_settled(before);
    return false;
}

// How long the main wait may last: until the next mailbox due or the next full sweep.
int wait_ms(const watcher& w) {
    time_point next = w.next_full;
    for (const auto& [name, m] : w.due)
        next = std::min(next, m.at);
    const auto left = next - steady::now();
    if (left <= steady::duration::zero())
        return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return int(std::min<long long>(ms, 24LL * 3600 * 1000));
}

bool due_now(const watcher& w) {
    const time_point now = steady::now();
    for (const auto& [name, m] : w.due)
        if (m.at <= now)
            return true;
    return false;
}

// While the loop goes from one piece of work to the next without a wait, the signal
// descriptor is read at most this often: an end asked for waits no longer than that and
// the piece under way.
constexpr std::chrono::milliseconds signal_look_pause(50);

// Waits for events, a signal or the next timer. A wait that ended tells which of the two
// descriptors has something: the other need not be read before the next wait.
void wait_once(watcher& w) {
    struct pollfd fds[2] = {{w.q.ready_fd, POLLIN, 0}, {w.sig_fd, POLLIN, 0}};
    const int ms = wait_ms(w);
    if (ms <= 0)
        return;
    {
        const std::lock_guard<std::mutex> held(w.q.lock);
        if (!w.q.events.empty())
            return;
        w.q.main_waits = true;
    }
    const int got = ::poll(fds, 2, ms);
    {
        const std::lock_guard<std::mutex> held(w.q.lock);
        w.q.main_waits = false;
    }
    if (got >= 0) {
        w.events_may_wait = (fds[0].revents & POLLIN) != 0;
        w.signal_may_wait = (fds[1].revents & POLLIN) != 0;
        // The poll looked at the signal descriptor as a read would.
        w.signal_look_due = steady::now() + signal_look_pause;
    }
}

// True when an ending signal waits: held back on every thread, it stays pending until
// the signal descriptor is read.
bool ending_signal_pending() {
    sigset_t pending;
    if (::sigpending(&pending) != 0)
        return false;
    const sigset_t ending = dosfs::ending_signals();
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&ending, sig) == 1 && sigismember(&pending, sig) == 1)
            return true;
    return false;
}

bool ending_signal_came(watcher& w) {
    if (!w.signal_may_wait)
        return false;
    struct signalfd_siginfo si;
    return ::read(w.sig_fd, &si, sizeof si) == ssize_t(sizeof si);
}

int watch_loop(watcher& w) {
    w.next_full = steady::now() + w.settings.sweep_interval;
    for (;;) {
        // What was under way is done (a mailbox set aside was put back on the way).
        if (ending_signal_came(w))
            return exit_ok;
        take_events(w);
        if (w.gone_status >= 0)
            return w.gone_status;
        const bool periodic = steady::now() >= w.next_full;
        if (periodic && !path_still_leads(w))
            return exit_failed;
        // A signal may come while the loop works: its descriptor is read again before the
        // next piece of work, unless it was read a moment ago (a wait's poll tells of it
        // too). The reader writes its own only while this thread waits (wait_once).
        const time_point now = steady::now();
        w.signal_may_wait = now >= w.signal_look_due;
        if (w.signal_may_wait)
            w.signal_look_due = now + signal_look_pause;
        w.events_may_wait = false;
        if (w.full_due || periodic) {
            full_sweep(w);
            continue;
        }
        if (due_now(w)) {
            run_batch(w);
            continue;
        }
        if (maybe_settled(w))
            continue;
        wait_once(w);
    }
}

} // namespace

int watch_spool(run_state& run, const watch_settings& settings) {
    watcher w(run, settings);
    w.spool = run.root + "/spool";
    w.mail = w.spool + "/mail";
    w.control = w.mail + "/control";
    w.q.drops = run.watch_drops_event;
    // A wait for the lock that another sweep holds (up to its lock_wait) must not hold up
    // the end that a service manager asks for.
    run.stop_wanted = ending_signal_pending;
    // A line for each build is a sweep's way, and a journal's flood at a delivery or two a
    // second: only --verbose asks for it. Failures are printed whatever is asked.
    w.summaries = !run.quiet;
    if (!run.verbose)
        run.quiet = true;
    // The ending signals come through a descriptor, so that the wait sees them; held back
    // on this thread, and so on every thread it starts, an empty mailbox set aside is put
    // back first (dosfs::remove_empty_file looks for one pending).
    const sigset_t ending = dosfs::ending_signals();
    sigset_t old_mask;
    ::pthread_sigmask(SIG_BLOCK, &ending, &old_mask);
    struct closer {
        watcher& w;
        sigset_t old;
        ~closer() {
            if (w.reader.joinable()) {
                const std::uint64_t one = 1;
                while (::write(w.q.stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
                }
                w.reader.join();
            }
            for (int fd : {w.q.inotify_fd, w.q.ready_fd, w.q.stop_fd, w.sig_fd})
                if (fd >= 0)
                    ::close(fd);
            ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
    } close_all{w, old_mask};
    w.sig_fd = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    w.q.inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    w.q.ready_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    w.q.stop_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w.q.inotify_fd < 0)
        put_note(run,
                 std::string("can't watch the station: ") + std::strerror(errno) +
                     "; its changes wait for the sweep every " +
                     std::to_string(settings.sweep_interval.count()) + " seconds\n",
                 dosfs::priority::warning);
    if (w.sig_fd < 0 || w.q.ready_fd < 0 || w.q.stop_fd < 0) {
        fail_note(run, std::string("can't wait for changes: ") + std::strerror(errno) + "\n");
        return exit_failed;
    }
    // The watches go on before the run gives up root and before the first sweep, so that
    // no change between that sweep and the first wait is missed.
    reach_station_dirs(run, w.mail);
    add_watches(w);
    if (!reach_mail_dirs(run, w.mail))
        return exit_failed;
    if (dir_fd(run, w.mail) < 0) {
        fail_note(run,
                  "can't watch '" + w.mail + "': " + cause_text(dir_errno(run, w.mail)) + "\n");
        return exit_failed;
    }
    w.euid = long(::geteuid());
    note_remote(w);
    tell_links(w);
    start_sweep_pool(run, w.pool);
    if (w.q.inotify_fd >= 0)
        w.reader = std::thread(read_events, std::ref(w.q));
    full_sweep(w);
    notify_service("READY=1\nSTATUS=Watching '" + w.mail + "'");
    const int status = watch_loop(w);
    return status;
}

} // namespace mailndx
