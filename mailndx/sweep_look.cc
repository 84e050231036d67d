// SPDX-License-Identifier: BSD-2-Clause
#include "sweep_look.h"

#include "files.h"
#include "name_cache.h"
#include "open_file.h"
#include "station.h"
#include "verbose.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// True when the list names the mailbox found as name (cut at its first '.').
bool names_area_of(const area_names* list, const std::string& name) {
    return list && names_area(*list, name.substr(0, name.find('.')));
}

// The look at an index that may hold another list's reading: true where it does not hold
// this one's, to be built. One that cannot be told is passed over, and the sweep not
// recorded.
bool reading_differs(sweep_dirs& d, reading_verdict v) {
    if (v == reading_verdict::unread)
        d.weighed_failed = true;
    return v == reading_verdict::differs;
}

mailbox_action weigh_mailbox(sweep_dirs& d, const std::string& name) {
    const thread_dirs& own = dirs_of_thread(d);
    const bool area = names_area_of(d.areas.get(), name);
    return reading_differs(d, weigh_reading(own.control_fd, with_extension(name, "ctl"),
                                            own.mail_fd, name, d.checked, area))
               ? mailbox_action::build
               : mailbox_action::pass;
}

} // namespace

sweep_dirs::sweep_dirs(run_state& run, const std::string& mail_dir, long euid_known)
    : mail(mail_dir), control(mail + "/control"), serial(next_serial()),
      euid(euid_known >= 0 ? uid_t(euid_known) : ::geteuid()) {
    const dosfs::stamp start = dosfs::clock_now();
    cutoff = {start.sec - empty_age_seconds, start.nsec};
    mail_fd = dir_fd(run, mail);
    control_fd = dir_fd(run, control);
    checked = run.checked;
}

std::string_view mailbox_name(const sweep_dirs& d, std::uint32_t k) {
    return dosfs::name_of(d.listing, d.mailboxes[k]);
}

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

bool opens(const sweep_dirs& d, int mail_fd, const std::string& name) {
    struct stat st;
    int err_no = 0;
    int fd = dosfs::open_regular_at(mail_fd, d.mail, name, {.checked = d.checked}, st, err_no);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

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

bool empty_and_old(const sweep_dirs& d, const struct stat& st) {
    return st.st_size == 0 && !dosfs::later(dosfs::stamp_of(st), d.cutoff);
}

mailbox_action look_at_mailbox(const sweep_dirs& d, const std::string& name, mailbox_seen& seen) {
    const thread_dirs& own = dirs_of_thread(d);
    struct stat& st = seen.mail;
    struct stat& control = seen.control;
    if (::fstatat(own.mail_fd, name.c_str(), &st, 0) != 0)
        return mailbox_action::pass;
    if (!S_ISREG(st.st_mode))
        return mailbox_action::pass_not_regular;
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

mailbox_action look_with_cache(run_state& run, sweep_dirs& d, const std::string& name,
                               bool may_delete, bool* was_weighed) {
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
            !reading_differs(d,
                             weigh_reading(d.control_fd, control_name, d.mail_fd, name, d.checked,
                                           names_area_of(run_areas(run).get(), name))))
            return mailbox_action::pass;
        if (was_weighed)
            *was_weighed = true;
    }
    return opens(d, d.mail_fd, name) ? mailbox_action::build_any_case
                                     : mailbox_action::pass_unreadable;
}

void tell_if_passed_over(run_state& run, const sweep_dirs& d, const std::string& name,
                         mailbox_action action) {
    if (action == mailbox_action::pass_unreadable)
        tell_passed_over(run, d.mail + "/" + name, passed_over::unreadable);
}

std::unique_ptr<build_job> prepare_sweep_build(run_state& run, mailbox_action action,
                                               const mailbox_paths& paths,
                                               const std::string& name) {
    auto job = std::make_unique<build_job>();
    if (action == mailbox_action::build_any_case)
        prepare_build(run, *job, paths);
    else
        prepare_found_build(run, *job, paths, with_extension(name, "ctl"), run_areas(run));
    job->quiet = run.quiet;
    job->journal = run.out_journal;
    // The sweep looks at the list once, after all its builds (record_area_list): a list
    // changed while they ran leaves the record as it was, and the next sweep weighs them.
    job->areas_seen = nullptr;
    return job;
}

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

} // namespace mailndx
