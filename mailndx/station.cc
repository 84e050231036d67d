// SPDX-License-Identifier: BSD-2-Clause
#include "station.h"

#include "files.h"
#include "identity.h"
#include "name_cache.h"
#include "open_file.h"
#include "walk.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace mailndx {
namespace {

// What the refusals propose besides the first fix.
constexpr const char* run_as_owner =
    "or run mailndx as that account (User= in a drop-in for qirn-mailndx@.service)";

run_dir& remember(run_state& run, const std::string& dir, dosfs::walk_result& w) {
    run_dir& d = run.dirs[dir];
    d.fd = w.fd;
    d.err_no = w.fd >= 0 ? 0 : w.err_no;
    d.st = w.st;
    d.refusal = dosfs::refusal_text(w);
    // A walk that wanted a directory holds no parent of its own.
    w.fd = -1;
    dosfs::close_walk(w);
    dosfs::bind_directory(run.names, dir, d.fd, d.err_no);
    return d;
}

run_dir& reach(run_state& run, const std::string& dir) {
    auto it = run.dirs.find(dir);
    if (it != run.dirs.end())
        return it->second;
    dosfs::walk_result w = dosfs::walk_dir(dir, run.checked);
    return remember(run, dir, w);
}

// The control directory under the mail directory reached as mail: the one in the
// directory the run holds, whatever took the mail directory's name since.
run_dir& reach_control(run_state& run, const std::string& mail_dir, const run_dir& mail) {
    const std::string control = mail_dir + "/control";
    auto it = run.dirs.find(control);
    if (it != run.dirs.end())
        return it->second;
    dosfs::walk_result w;
    if (mail.fd >= 0) {
        w = dosfs::walk_at(mail.fd, mail_dir, "control", true, run.checked);
    } else {
        w.err_no = mail.err_no;
    }
    return remember(run, control, w);
}

bool refuse(run_state& run, const std::string& text) {
    fail_note(run, text + "\n");
    return false;
}

const char* writers_of(const struct stat& st) {
    const bool group = (st.st_mode & S_IWGRP) != 0, others = (st.st_mode & S_IWOTH) != 0;
    return group && others ? "its group and others" : group ? "its group" : "others";
}

bool shared(const run_dir& d) {
    return d.fd >= 0 && (d.st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The owner rule for a mail directory and its control directory, both reached, in a run
// started as root; the first to pass chooses the run's owner.
bool owner_rule(run_state& run, const std::string& mail_dir, const run_dir& mail,
                const run_dir& control) {
    const std::string control_dir = mail_dir + "/control";
    const uid_t owner = mail.st.st_uid;
    if (control.fd >= 0 && control.st.st_uid != owner)
        return refuse(run, "won't write in '" + control_dir + "': it belongs to " +
                               dosfs::describe_user(control.st.st_uid) + ", and '" + mail_dir +
                               "' to " + dosfs::describe_user(owner) +
                               "; let the station's account own both, " + run_as_owner);
    if (owner == 0 && (shared(mail) || shared(control))) {
        const run_dir& open = shared(mail) ? mail : control;
        return refuse(run, "won't write in '" + (shared(mail) ? mail_dir : control_dir) +
                               "': it belongs to root and can be written by " +
                               writers_of(open.st) +
                               "; let the station's account own it, or run mailndx as the "
                               "account that writes it (User= in a drop-in for "
                               "qirn-mailndx@.service)");
    }
    if (run.switch_failed)
        return false;
    if (run.owner_chosen) {
        if (owner == run.owner)
            return true;
        return refuse(run, "won't write in '" + mail_dir + "': it belongs to " +
                               dosfs::describe_user(owner) + ", and this run works as " +
                               dosfs::describe_user(run.owner) + ", the owner of '" +
                               run.owner_dir + "'; run mailndx for it as its owner");
    }
    run.owner_chosen = true;
    run.owner = owner;
    run.owner_dir = mail_dir;
    std::string why;
    int err_no = 0;
    if (owner != 0 && !dosfs::become_user(owner, mail.st.st_gid, why, err_no)) {
        run.switch_failed = true;
        return refuse(run, "can't work as " + dosfs::describe_user(owner) + ", the owner of '" +
                               mail_dir + "': " + why);
    }
    return true;
}

// Waits for an exclusive lock on fd, trying without blocking, for at most wait. 0 when it
// is held, EWOULDBLOCK when another held it all the while, or the lock's error.
int lock_within(int fd, std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return 0;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return errno;
        const auto now = std::chrono::steady_clock::now();
        if (now >= give_up)
            return EWOULDBLOCK;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

std::string how_long(std::chrono::milliseconds wait) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (seconds % 60 == 0 && seconds > 0)
        return std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes");
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

} // namespace

int dir_fd(run_state& run, const std::string& dir) {
    return reach(run, dir).fd;
}

int open_regular_in(int dir_fd, const std::string& path, bool checked, struct stat& st, int& err_no,
                    const struct stat* seen) {
    st = {};
    err_no = 0;
    if (dir_fd < 0) {
        err_no = ENOENT;
        return -1;
    }
    std::string dir, name;
    dosfs::split_path(path, dir, name);
    int fd =
        dosfs::open_regular_at(dir_fd, dir, name, {.checked = checked, .seen = seen}, st, err_no);
    if (fd < 0 && err_no == EINVAL && st.st_mode != 0)
        err_no = S_ISDIR(st.st_mode) ? EISDIR : not_regular;
    return fd;
}

bool report_unbound(run_state& run) {
    if (run.names.unbound.empty())
        return true;
    fail_note(run, "'" + run.names.unbound +
                       "' was looked into without the run's descriptor of it, and nothing in it "
                       "was looked at by its path\n");
    return false;
}

int dir_errno(run_state& run, const std::string& dir) {
    const run_dir& d = reach(run, dir);
    return d.fd >= 0 ? 0 : d.err_no;
}

bool reach_mail_dirs(run_state& run, const std::string& mail_dir) {
    // The spool, where the area list is, before the run gives up root: a station under a
    // directory that only root may search is still reached.
    reach(run, run.root + "/spool");
    run_dir& mail = reach(run, mail_dir);
    run_dir& control = reach_control(run, mail_dir, mail);
    if (!run.checked)
        return true;
    // A mail directory of root's that others may write is refused as such: the walk's
    // refusal of the control directory in it would name a step, not the cause.
    if (mail.fd >= 0 && mail.st.st_uid == 0 && shared(mail))
        return owner_rule(run, mail_dir, mail, control);
    for (const run_dir* d : {&mail, &control})
        if (!d->refusal.empty())
            return refuse(run, "won't reach '" + (d == &mail ? mail_dir : mail_dir + "/control") +
                                   "': " + d->refusal +
                                   "; let the station's account own what it names, " +
                                   run_as_owner);
    if (mail.fd < 0)
        return !run.switch_failed;
    return owner_rule(run, mail_dir, mail, control);
}

sweep_lock::~sweep_lock() {
    // The directory first: an older release that waits for it finds the lock file free.
    if (dir_fd >= 0)
        ::close(dir_fd);
    if (fd >= 0)
        ::close(fd);
}

bool lock_sweep(run_state& run, const std::string& mail_dir, sweep_lock& lock) {
    const std::string control_dir = mail_dir + "/control";
    const run_dir& control = reach(run, control_dir);
    // Without a control directory (none, or something else of that name) nothing is
    // built, but empty mailboxes still go: the lock is then in the mail directory.
    const bool in_mail = control.fd < 0 && (control.err_no == ENOENT || control.err_no == ENOTDIR);
    const run_dir& where = in_mail ? reach(run, mail_dir) : control;
    const std::string path = (in_mail ? mail_dir : control_dir) + "/" + lock_name;
    const auto cannot = [&](const std::string& cause) {
        return refuse(run, "can't lock the sweep: '" + path + "': " + cause);
    };
    if (where.fd < 0)
        return cannot(std::strerror(where.err_no));
    // Only its owner may open it, so no other account can hold it.
    lock.fd =
        ::openat(where.fd, lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock.fd < 0)
        return cannot(errno == ELOOP ? "it is a symbolic link" : std::strerror(errno));
    struct stat st;
    if (::fstat(lock.fd, &st) != 0)
        return cannot(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return cannot("it is no regular file");
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
        ::fchmod(lock.fd, 0600);
    const int locked = lock_within(lock.fd, run.lock_wait);
    if (locked == EWOULDBLOCK)
        return refuse(run, "another sweep holds '" + path + "': gave up after " +
                               how_long(run.lock_wait));
    if (locked != 0)
        return cannot(std::strerror(locked));
    // Older releases lock the directory itself, and wait for it without end: that lock is
    // taken too, while such a release may still run beside this one. Any account that can
    // open the directory can hold it, so it is not waited for long.
    lock.dir_fd = ::openat(where.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int dir_locked = lock.dir_fd >= 0 ? lock_within(lock.dir_fd, run.dir_lock_wait) : -1;
    lock.dir_locked = dir_locked == 0;
    if (dir_locked == EWOULDBLOCK) {
        run.out.flush();
        run.err << "mailndx: warning: '" << (in_mail ? mail_dir : control_dir)
                << "' is locked by another process (an older mailndx, or any account that can "
                   "open it); sweeping without that lock\n"
                << std::flush;
    }
    return true;
}

} // namespace mailndx
