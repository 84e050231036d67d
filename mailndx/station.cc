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
#include <sys/stat.h>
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

void reach_station_dirs(run_state& run, const std::string& mail_dir) {
    // The spool, where the area list is, before the run gives up root: a station under a
    // directory that only root may search is still reached.
    reach(run, run.root + "/spool");
    reach_control(run, mail_dir, reach(run, mail_dir));
}

bool reach_mail_dirs(run_state& run, const std::string& mail_dir) {
    reach_station_dirs(run, mail_dir);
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

} // namespace mailndx
