// SPDX-License-Identifier: BSD-2-Clause
#include "build.h"

#include "area_list.h"
#include "atomic_file.h"
#include "chunked_scan.h"
#include "name_cache.h"
#include "station.h"
#include "verbose.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mailndx {
namespace {

// Opens the job's mailbox for reading, through the run's descriptor of its directory,
// refusing anything but a regular file: a FIFO would hang the run and a directory has no
// text. A link is followed only where the step to its target is safe, in a run started
// as root. err_no tells why it did not open: the open's errno, EISDIR for a directory,
// not_regular for anything else.
// With seen (job.sweep.mail_seen, where the sweep's look found the mailbox a regular file), the
// file is taken for the one seen without asking again: a file that took its name since is
// told after the rename (settle_index) and its index marked out of date, and the read goes
// no further than the size seen. A link in a checked run is walked and asked.
int open_mailbox(const build_job& job, struct stat& st, int& err_no,
                 const struct stat* seen = nullptr) {
    return open_regular_in(job.mail_fd, job.paths.opened, job.checked, st, err_no, seen);
}

// Why the control directory of a job cannot be read, for the cause of a failure that
// found it unreadable: asked through the run's descriptor of it.
int listing_errno(const build_job& job) {
    if (job.control_fd < 0)
        return job.control_errno;
    int fd = ::openat(job.control_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// The control file a build replaces, as found on disk, for the cause of its failure.
const std::string& control_shown(const build_job& job) {
    return job.target.empty() ? job.paths.control : job.target;
}

dosfs::stamp ctime_of(const struct stat& st) {
    return {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::string too_large_message(const std::string& shown) {
    return "Can't index file '" + shown + "': over 2 GiB\n";
}

std::string too_large_message(const mailbox_paths& p) {
    return too_large_message(p.mail);
}

// The disk, its inodes or the user's quota are full: the build may fit once the renames of
// other builds have freed the old indexes they replace.
bool out_of_space(const dosfs::atomic_file& f) {
    return f.err_no == ENOSPC || f.err_no == EDQUOT;
}

} // namespace

dosfs::stamp just_before(dosfs::stamp t) {
    if (t.nsec > 0)
        return {t.sec, t.nsec - 1};
    return {t.sec - 1, 999'999'999};
}

dosfs::stamp index_stamp(dosfs::stamp mail, dosfs::stamp clock) {
    return dosfs::settled(mail, clock) ? mail : just_before(mail);
}

bool changed_since_indexed(const struct stat& mail, const struct stat& control) {
    const dosfs::stamp indexed = ctime_of(control);
    return mail.st_dev == control.st_dev && !(indexed == dosfs::stamp_of(control)) &&
           !dosfs::later(indexed, ctime_of(mail));
}

bool changed_since_open(const struct stat& opened, const struct stat& now) {
    return !dosfs::same_file(opened, now) || opened.st_size != now.st_size ||
           !(dosfs::stamp_of(opened) == dosfs::stamp_of(now)) ||
           !(ctime_of(opened) == ctime_of(now));
}

bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control) {
    return dosfs::later(mail, control);
}

bool index_out_of_date(const struct stat& mail, const struct stat& control) {
    return mail_is_newer(dosfs::stamp_of(mail), dosfs::stamp_of(control)) ||
           changed_since_indexed(mail, control);
}

namespace {

// Scans the whole text into the control file; the records go out in large writes. A large
// mailbox is scanned in chunks on several threads, from fd, which r has taken over but
// not yet read; what that scan did goes to counts.
scan_end scan_into(dosfs::text_reader& r, int fd, const struct stat& st, unsigned threads_wanted,
                   scan_state& s, dosfs::atomic_file& control, chunk_counts& counts) {
    std::string records;
    scan_end end;
    const std::uint64_t size = std::uint64_t(st.st_size);
    // The cores are asked only for a large mailbox: a sweep builds thousands of small ones.
    const unsigned threads = size < chunked_scan_least ? 1
                             : threads_wanted          ? threads_wanted
                                                       : usable_threads();
    if (threads > 1) {
        // Asked for none in particular, the scan fits their number to the text.
        end = scan_chunked(fd, s, plan_chunks(size, threads, threads_wanted == 0), records,
                           &control, &counts);
    } else {
        while ((end = scan_some(r, s, records)) == scan_end::more) {
            dosfs::write_bytes(control, records);
            records.clear();
        }
    }
    if (end == scan_end::done) {
        finish_scan(s, records);
        dosfs::write_bytes(control, records);
    }
    return end;
}

} // namespace

namespace {

void job_put(build_job& job, const std::string& message,
             dosfs::priority p = dosfs::priority::info) {
    if (job.out)
        *job.out << dosfs::for_stream(message, p, job.journal) << std::flush;
    else
        job.messages += dosfs::for_stream(message, p, job.journal);
}

void job_say(build_job& job, const std::string& message) {
    if (!job.quiet)
        job_put(job, message);
}

// Prints a failure message, whose cause, when it has one, is the errno err_no of path.
void job_fail(build_job& job, const std::string& message, const std::string& path = "",
              int err_no = 0) {
    job_put(job, message, dosfs::priority::failure);
    job.cause_path = path;
    job.cause_errno = err_no;
    job.outcome = job.outcome == build_outcome::no_space ? build_outcome::failed_no_space
                                                         : build_outcome::failed;
    // A failed build gives back what its temporary file holds at once: on a full disk the
    // builds after it may fit.
    dosfs::discard(job.control);
}

} // namespace

namespace {

// The run's descriptors of the job's directories.
void use_run_dirs(run_state& run, build_job& job) {
    job.mail_fd = dir_fd(run, directory_of(job.paths.mail));
    job.control_fd = dir_fd(run, directory_of(job.paths.control));
    job.control_errno = dir_errno(run, directory_of(job.paths.control));
    job.checked = run.checked;
}

} // namespace

void prepare_build(run_state& run, build_job& job, const mailbox_paths& paths) {
    job.paths = paths;
    job.quiet = run.quiet;
    job.journal = run.out_journal;
    // A name found on disk comes with the name to open; a named one is looked up.
    job.found = !job.paths.opened.empty();
    if (!job.found)
        job.paths.opened = dosfs::find_file(run.names, job.paths.mail);
    job.areas = run_areas(run);
    job.areas_seen = run.areas_seen;
    // Where the control directory cannot be read, an index of another letter case may be
    // there: one made beside it would leave the station two, the old one never updated.
    job.target_known = dosfs::find_known(run.names, job.paths.control, job.target);
    use_run_dirs(run, job);
}

void prepare_found_build(run_state& run, build_job& job, const mailbox_paths& paths,
                         const std::string& control_name, std::shared_ptr<const area_names> areas) {
    job.paths = paths;
    job.found = true;
    job.areas = std::move(areas);
    job.target = job.paths.directory + "/control/" + control_name;
    job.target_known = true;
    use_run_dirs(run, job);
}

namespace {

// Makes the job's temporary file: a sweep's without a lock, and with what the sweep's
// earlier files showed of the file as made.
bool create_control(build_job& job) {
    const std::string dir = job.paths.directory + "/control";
    if (!job.sweep.unlocked_temp)
        return dosfs::create_temp_at(job.control, job.control_fd, dir, temp_tag);
    made_alike* m = job.sweep.made;
    struct stat made;
    bool known = false;
    if (m) {
        std::lock_guard<std::mutex> held(m->lock);
        known = m->known;
        made = m->made;
    }
    if (!dosfs::create_unlocked_temp_at(job.control, job.control_fd, dir, temp_tag,
                                        known ? &made : nullptr))
        return false;
    if (m && !known) {
        std::lock_guard<std::mutex> held(m->lock);
        m->made = job.control.made;
        m->known = true;
    }
    return true;
}

// Makes the temporary file's change time later than the mailbox's as opened, before a
// byte of the mailbox is read. Every change of the mailbox from then on gives it a change
// time later than the one opened, which the look after the install tells (settle_index),
// on a file system of any stamp granularity; and the installed index, whose change time is
// no earlier than the temporary file's, is later than its mailbox's for as long as the
// mailbox does not change, so the next sweep passes it over. Ordered after the install
// instead, a change in the tick of the open that kept its stamp and size would give the
// mailbox no change time the look could tell, its index taken for up to date for ever.
//
// The order is asked only where it is not plain: an index marked older than its mailbox
// is built again anyway, a change time settled by the clock read before the temporary
// file was made is earlier than its change time, and a mailbox on another file system
// keeps another clock, whose change times the next sweep does not compare. Otherwise the
// temporary file's change time is renewed (a file system of fine change times gives a
// later one at once) until it is later, a tick later at most: a few milliseconds, or a
// second where the file system keeps whole seconds. False when the order could not be
// had (a change time in the future): the caller marks the index to be built again.
bool order_change_times(build_job& job) {
    const struct stat& mail = job.mail_at_open;
    if (!(job.stamp == dosfs::stamp_of(mail)) || dosfs::settled(ctime_of(mail), job.clock_at_open))
        return true;
    struct stat temp;
    if (::fstat(job.control.fd, &temp) != 0)
        return false;
    if (temp.st_dev != mail.st_dev)
        return true;
    const dosfs::stamp give_up = {job.clock_at_open.sec + dosfs::racy_seconds,
                                  job.clock_at_open.nsec};
    const struct timespec renew[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    for (auto pause = std::chrono::milliseconds(0); !dosfs::later(ctime_of(temp), ctime_of(mail));
         pause =
             std::clamp(pause * 2, std::chrono::milliseconds(1), std::chrono::milliseconds(64))) {
        if (dosfs::later(dosfs::clock_now(), give_up))
            return false;
        if (pause.count() > 0)
            std::this_thread::sleep_for(pause);
        if (::futimens(job.control.fd, renew) != 0 || ::fstat(job.control.fd, &temp) != 0)
            return false;
    }
    return true;
}

void create_failed(build_job& job) {
    if (out_of_space(job.control))
        job.outcome = build_outcome::no_space;
    job_fail(job, "Can't create control file '" + job.paths.control + "'\n", control_shown(job),
             job.control_fd < 0 ? job.control_errno : job.control.err_no);
}

// Opens the job's mailbox and makes its temporary file, in the order the job asks: a
// mailbox that may be passed over is opened first, so that nothing is made for it then.
// The mailbox's descriptor, or -1 where the build ends here, its outcome set.
int open_for_build(build_job& job) {
    const mailbox_paths& p = job.paths;
    if (!job.sweep.unreadable_passes && !create_control(job)) {
        create_failed(job);
        return -1;
    }
    struct stat& st = job.mail_at_open;
    int open_errno = 0;
    int fd = open_mailbox(job, st, open_errno,
                          job.sweep.mail_seen_known ? &job.sweep.mail_seen : nullptr);
    if (fd < 0) {
        // The station deleted or renamed a mailbox the sweep had listed: there is nothing
        // to index, and its control file goes as an orphan's.
        if (job.found && open_errno == ENOENT) {
            job.outcome = build_outcome::vanished;
            dosfs::discard(job.control);
            return -1;
        }
        if (job.sweep.unreadable_passes) {
            job.outcome = build_outcome::unreadable;
            return -1;
        }
        job_fail(job, "Can't open file '" + p.mail + "'\n", p.opened, open_errno);
        return -1;
    }
    if (job.sweep.unreadable_passes && !create_control(job)) {
        ::close(fd);
        create_failed(job);
        return -1;
    }
    return fd;
}

// Stamps the new index and scans the mailbox open in reader (as fd) into it; false where
// the build failed, the failure said.
bool scan_for_build(build_job& job, dosfs::text_reader& reader, int fd) {
    const mailbox_paths& p = job.paths;
    const struct stat& st = job.mail_at_open;
    if (std::uint64_t(st.st_size) > max_offset) {
        job_fail(job, too_large_message(p));
        return false;
    }
    // The index takes the mailbox's stamp as it was when the scan began, so a mailbox
    // appended during the scan is newer than its index and is built again.
    const dosfs::stamp mail_at_open = dosfs::stamp_of(st);
    job.stamp = index_stamp(mail_at_open, job.clock_at_open);
    if (!order_change_times(job))
        job.stamp = just_before(mail_at_open);
    job_say(job, "Building Control Files for: '" + p.mail + "'\n");

    scan_state s;
    s.area = job.areas && names_area(*job.areas, p.mailbox);
    switch (scan_into(reader, fd, st, job.scan_threads, s, job.control, job.scanned)) {
    case scan_end::read_failed:
        // A scan of a large mailbox on several threads reads with readers of its own,
        // which keep their errno to themselves; a failed read of a regular file is an
        // I/O error.
        job_fail(job, "Can't read file '" + p.mail + "'\n", p.opened,
                 dosfs::read_error(reader) ? dosfs::read_error(reader) : EIO);
        return false;
    case scan_end::too_large:
        job_fail(job, too_large_message(p));
        return false;
    default:
        return true;
    }
}

// The new index scanned whole: it is written out under its temporary name, complete, and
// waits to be put in place (ready), or, where that fails, is given back.
void finish_build(build_job& job) {
    const bool ready =
        job.target_known &&
        (job.sweep.made ? dosfs::finish_seen_at(job.control, leaf(job.target), &job.stamp,
                                                job.sweep.seen_known ? &job.sweep.seen : nullptr,
                                                job.sweep.made->new_mode)
                        : dosfs::finish_at(job.control, leaf(job.target), &job.stamp));
    if (!job.target_known)
        job.cause_errno = listing_errno(job);
    if (ready) {
        job.outcome = build_outcome::ready;
    } else {
        job.outcome =
            out_of_space(job.control) ? build_outcome::no_space : build_outcome::not_written;
        dosfs::discard(job.control);
    }
}

} // namespace

void run_build(build_job& job) {
    // A build that found no space is made again: it starts with nothing to say.
    job.messages.clear();
    job.outcome = build_outcome::none;
    job.cause_errno = 0;
    job.scanned = {};
    // Read before the temporary file is made, whichever comes first: a change time settled
    // by this clock is earlier than the temporary file's (order_change_times).
    job.clock_at_open = job.clock();
    const int fd = open_for_build(job);
    if (fd < 0)
        return;
    // One reader a thread, kept from build to build: its buffers are a quarter megabyte. It
    // reads the mailbox as it was at open, up to the size it had then, and so needs no read
    // to find the end: mail appended since is newer than the index's stamp, and built next.
    thread_local dosfs::text_reader reader;
    dosfs::open_text_sized(reader, fd, dosfs::mailbox_piece,
                           std::uint64_t(job.mail_at_open.st_size));
    // The reader stays; the mailbox is closed whatever happens below.
    struct closer {
        dosfs::text_reader& r;
        ~closer() { dosfs::close_text(r); }
    } close_mailbox{reader};
    if (scan_for_build(job, reader, fd))
        finish_build(job);
}

namespace {

// The index is in place, still open, its change time later than its mailbox's as opened
// (order_change_times). A change of the mailbox since then, a rename over it included,
// gave it another change time, or at least another size or stamp: its name is looked at
// again, compared as --check compares, and an index of a mailbox that changed is stamped
// older than both mailboxes' stamps, so that the next sweep builds it again. Nothing
// touches the index after this look: a change after it gives the mailbox a change time no
// earlier than the index's, which the next sweep takes for out of date.
void settle_index(build_job& job) {
    const struct stat& opened = job.mail_at_open;
    struct stat now;
    if (::fstatat(job.mail_fd, leaf(job.paths.opened).c_str(), &now, 0) != 0) {
        // Gone by that name: removed, and the index goes as an orphan's; or renamed, to
        // another letter case say, and maybe written since with its stamp set back, which
        // no stamp of the index could tell. Stamped older than any mailbox, the index is
        // built again at the next look.
        job.stamp = {0, 0};
        dosfs::restamp(job.control, job.stamp);
        return;
    }
    job.there_after = true;
    if (!changed_since_open(opened, now))
        return;
    dosfs::stamp older = dosfs::stamp_of(opened);
    if (dosfs::later(older, dosfs::stamp_of(now)))
        older = dosfs::stamp_of(now);
    job.stamp = just_before(older);
    dosfs::restamp(job.control, job.stamp);
}

// The index is in place with the reading of the area list as the build read it. A list
// changed since may say otherwise for this mailbox, and a sweep takes an index put in
// place after its last look at the list for one of the list it found (area_record.h): the
// index is stamped older than its mailbox, and the next sweep builds it again.
void settle_reading(build_job& job) {
    if (!job.areas_seen || same_list(look_again(*job.areas_seen), job.areas_seen->id))
        return;
    const dosfs::stamp older = just_before(dosfs::stamp_of(job.mail_at_open));
    if (dosfs::later(job.stamp, older)) {
        job.stamp = older;
        dosfs::restamp(job.control, job.stamp);
    }
}

} // namespace

bool found_no_space(const build_job& job) {
    return job.outcome == build_outcome::no_space || job.outcome == build_outcome::failed_no_space;
}

void commit_build(build_job& job) {
    if (job.outcome == build_outcome::ready) {
        if (dosfs::sync_data(job.control) &&
            dosfs::install_open_at(job.control, leaf(job.target))) {
            job.outcome = build_outcome::installed;
            settle_index(job);
            settle_reading(job);
        } else {
            // A file system that allots space only as it writes the data out says so here.
            job.outcome =
                out_of_space(job.control) ? build_outcome::no_space : build_outcome::not_written;
        }
    }
    dosfs::discard(job.control);
}

void report_build(run_state& run, const build_job& job) {
    // The caller flushes: a sweep's group of builds is reported in one write.
    run.out << job.messages;
    if (job.outcome == build_outcome::vanished) {
        // Looked for afresh before its control file goes.
        dosfs::note_removed(run.names, job.paths.opened);
    } else if (job.outcome == build_outcome::failed ||
               job.outcome == build_outcome::failed_no_space) {
        count_failure(run);
        note_cause(run, job.cause_path, job.cause_errno);
    } else if (job.outcome != build_outcome::installed) {
        fail(run, "Can't write control file '" + job.paths.control + "'\n");
        // Where the control directory could not be read, its errno is the cause.
        if (job.control.err_no)
            note_cause(run, control_shown(job), job.control.err_no);
        else
            note_cause(run, job.paths.directory + "/control", job.cause_errno);
    } else {
        ++run.tally.built;
        dosfs::note_created(run.names, job.target);
        dosfs::sync_later_at(run.syncs, directory_of(job.target), job.control_fd);
    }
}

namespace {

// Stamps the control file name in the control directory open as control_fd (at path, as
// messages show it) no later than before; one that cannot be restamped goes.
void stamp_no_later(run_state& run, int control_fd, const std::string& path, const struct stat& st,
                    dosfs::stamp before) {
    if (!dosfs::later(dosfs::stamp_of(st), before))
        return;
    struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(before.sec), long(before.nsec)}};
    std::string err;
    if (::utimensat(control_fd, leaf(path).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0 &&
        dosfs::remove_file(run.names, path, err) == dosfs::remove_result::removed)
        tell_deleted_control(run, path, "case twins");
}

// The regular files among names in the directory open as dir_fd.
std::vector<std::string> regular_files(int dir_fd, const std::vector<std::string>& names) {
    std::vector<std::string> files;
    struct stat st;
    for (const std::string& n : names)
        if (::fstatat(dir_fd, n.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            files.push_back(n);
    return files;
}

// Whether a build could make its temporary file in the directory open as dir_fd, as far
// as that can be told without making one: a directory that we may write and search, on a
// file system that takes writes. Whether there is room cannot be told. 0, or the errno the
// build's create would meet: reach_errno where the directory was not reached.
int control_dir_unwritable(int dir_fd, int reach_errno) {
    struct stat st;
    if (dir_fd < 0)
        return reach_errno ? reach_errno : ENOENT;
    if (::fstat(dir_fd, &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    return ::faccessat(dir_fd, ".", W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Whether the rename of a build could replace target in the directory open as dir_fd: no
// directory is replaced, and in a sticky directory only root, the directory's owner or the
// target's may replace it. 0, or the errno the build's rename would meet.
int target_unreplaceable(int dir_fd, const std::string& target) {
    struct stat t, d;
    if (::fstatat(dir_fd, leaf(target).c_str(), &t, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    if (S_ISDIR(t.st_mode))
        return EISDIR;
    if (::fstat(dir_fd, &d) != 0)
        return errno;
    const uid_t me = ::geteuid();
    return !(d.st_mode & S_ISVTX) || me == 0 || t.st_uid == me || d.st_uid == me ? 0 : EPERM;
}

} // namespace

void report_twins(run_state& run, const std::string& mail_dir,
                  const std::vector<std::string>& twins, const std::string& control_name) {
    const std::string control_dir = mail_dir + "/control";
    const int mail_fd = dir_fd(run, mail_dir), control_fd = dir_fd(run, control_dir);
    std::vector<std::string> controls =
        regular_files(control_fd, dosfs::names_alike(run.names, control_dir + "/" + control_name));
    bool any = false;
    dosfs::stamp oldest;
    struct stat st;
    for (const std::string& t : twins)
        if (::fstatat(mail_fd, t.c_str(), &st, 0) == 0 &&
            (!any || dosfs::later(oldest, dosfs::stamp_of(st)))) {
            oldest = dosfs::stamp_of(st);
            any = true;
        }
    const std::string shown = control_dir + "/" + (controls.empty() ? control_name : controls[0]);
    if (any && !run.dry_run)
        for (const std::string& c : controls)
            if (::fstatat(control_fd, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                stamp_no_later(run, control_fd, control_dir + "/" + c, st, just_before(oldest));
    fail_note(run, quoted_list(mail_dir, twins) + " share control file '" + shown + "'; " +
                       (twins.size() == 2 ? "neither" : "none") +
                       " is indexed until one is left\n");
}

std::string mailbox_open_failure(const build_job& job, int& err_no) {
    struct stat st;
    int fd = open_mailbox(job, st, err_no);
    if (fd < 0)
        return "Can't open file '" + job.paths.mail + "'\n";
    ::close(fd);
    return std::uint64_t(st.st_size) > max_offset ? too_large_message(job.paths.mail) : "";
}

void dry_run_build(run_state& run, const build_job& job) {
    const mailbox_paths& p = job.paths;
    // In the order of run_build, which says no more after its first failure.
    if (const int err_no = control_dir_unwritable(job.control_fd, job.control_errno)) {
        fail(run, "Can't create control file '" + p.control + "'\n");
        note_cause(run, control_shown(job), err_no);
        return;
    }
    int err_no = 0;
    const std::string not_opened = mailbox_open_failure(job, err_no);
    if (!not_opened.empty()) {
        // As the build, a dry run passes over a mailbox the station removed since the
        // listing.
        if (job.found && err_no == ENOENT)
            return;
        fail(run, not_opened);
        note_cause(run, p.opened, err_no);
        return;
    }
    say(run, "would build '" + p.mail + "'\n");
    if (!job.target_known) {
        fail(run, "Can't write control file '" + p.control + "'\n");
        note_cause(run, p.directory + "/control", listing_errno(job));
    } else if (const int err_no = target_unreplaceable(job.control_fd, job.target)) {
        fail(run, "Can't write control file '" + p.control + "'\n");
        note_cause(run, control_shown(job), err_no);
    }
}

namespace {

// True when the named mailbox has case twins, which are then reported.
bool named_twins(run_state& run, const mailbox_paths& paths) {
    std::string dir, found;
    dosfs::split_path(dosfs::find_file(run.names, paths.mail), dir, found);
    std::vector<std::string> twins =
        regular_files(dir_fd(run, dir), dosfs::names_alike(run.names, dir + "/" + found));
    if (twins.size() < 2)
        return false;
    report_twins(run, dir, twins, paths.control.substr(paths.control.rfind('/') + 1));
    return true;
}

} // namespace

void dry_run_control_file(run_state& run, const std::string& name) {
    const mailbox_paths paths = derive_paths(run.root, name);
    if (!reach_mail_dirs(run, directory_of(paths.mail)) || named_twins(run, paths))
        return;
    build_job job;
    prepare_build(run, job, paths);
    dry_run_build(run, job);
}

void build_control_file(run_state& run, const std::string& name) {
    const mailbox_paths paths = derive_paths(run.root, name);
    if (reach_mail_dirs(run, directory_of(paths.mail)) && !named_twins(run, paths))
        build_control_file(run, paths);
}

void build_control_file(run_state& run, const mailbox_paths& paths) {
    build_job job;
    job.out = &run.out;
    job.scan_threads = run.scan_threads;
    prepare_build(run, job, paths);
    run_build(job);
    commit_build(job);
    report_build(run, job);
    run.out.flush();
}

} // namespace mailndx
