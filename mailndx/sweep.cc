// SPDX-License-Identifier: BSD-2-Clause
#include "sweep.h"

#include "atomic_file.h"
#include "control_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace mailndx {
namespace {

// An empty mailbox is deleted only when no one has changed it for this long: a station
// that makes a mailbox, or empties one, writes to it moments later, and what it writes to
// a deleted file is lost.
constexpr std::int64_t empty_age_seconds = 10 * 60;

// Holds the station's sweep lock on the open directory, until it is closed. A directory
// that cannot be locked (a network file system may refuse) is swept all the same.
void lock_station(int fd) {
    while (fd >= 0 && ::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// The two directories of a sweep, open so that each file is looked at by its bare name,
// and the lock that keeps a second sweep of the station waiting until this one is done.
// The lock is on the control directory, the one every sweep changes; without one (the
// builds then fail as ever) empty mailboxes still go, so the mail directory is locked.
// A dry run takes no lock: it changes nothing, and a preview must not wait for a sweep.
struct sweep_dirs {
    std::string mail, control;
    int mail_fd = -1, control_fd = -1;
    dosfs::stamp cutoff; // an empty mailbox stamped later is left for a later sweep
    // In a dry run, the folded names of the mailboxes the sweep would delete.
    std::unordered_set<std::string> would_delete;
    sweep_dirs(const std::string& root, bool dry_run)
        : mail(root + "/spool/mail"), control(mail + "/control") {
        const dosfs::stamp start = dosfs::clock_now();
        cutoff = {start.sec - empty_age_seconds, start.nsec};
        mail_fd = ::open(mail.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        control_fd = ::open(control.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (!dry_run)
            lock_station(control_fd >= 0 ? control_fd : mail_fd);
    }
    ~sweep_dirs() {
        if (mail_fd >= 0)
            ::close(mail_fd);
        if (control_fd >= 0)
            ::close(control_fd);
    }
    sweep_dirs(const sweep_dirs&) = delete;
    sweep_dirs& operator=(const sweep_dirs&) = delete;
};

// As on DOS, a file counts only when it opens for reading.
bool opens(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The name as a DOS directory search returns it, as far as the builder cares: its
// extension in capitals when it is in mixed case. The search matches "*.txt" whatever the
// case, and the builder takes only ".txt" or ".TXT" for the extension, so x.Txt would
// otherwise be looked for as x.Txt.txt and fail in every sweep.
std::string as_dos_lists(const std::string& name) {
    std::string_view ext = std::string_view(name).substr(name.size() - 4);
    if (ext == ".txt" || ext == ".TXT")
        return name;
    return name.substr(0, name.size() - 4) + ".TXT";
}

// name with its last three characters replaced: the extension swap of the sweep.
std::string with_extension(const std::string& name, const char* ext) {
    return name.substr(0, name.size() - 3) + ext;
}

// The stamp of the control file when it can be opened for reading: a regular file that
// we may read. Found whatever the letter case of its name, the exact name first. A stat
// and an access test answer this without opening the file.
bool control_stamp(run_state& run, const sweep_dirs& d, const std::string& exact,
                   dosfs::stamp& when) {
    struct stat st;
    std::string name = exact;
    if (::fstatat(d.control_fd, name.c_str(), &st, 0) != 0) {
        // An entry of that name that does not lead to a file (a dangling link) is the one
        // a DOS-style lookup takes, and it does not open.
        if (errno != ENOENT || ::fstatat(d.control_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return false;
        std::string found = dosfs::find_file(run.names, d.control + "/" + exact);
        name = found.substr(found.rfind('/') + 1);
        if (name == exact || ::fstatat(d.control_fd, name.c_str(), &st, 0) != 0)
            return false;
    }
    if (!S_ISREG(st.st_mode) || ::faccessat(d.control_fd, name.c_str(), R_OK, AT_EACCESS) != 0)
        return false;
    when = dosfs::stamp_of(st);
    return true;
}

void remove_quietly(run_state& run, const std::string& path) {
    std::string err;
    // A deletion that fails is passed over: the next sweep tries again.
    dosfs::remove_file(run.names, path, err);
}

// Says where mail is that could not go back under its mailbox's name.
void report_kept(run_state& run, const sweep_dirs& d, const dosfs::empty_removal& r) {
    if (r.result == dosfs::empty_result::set_aside)
        fail(run, "Mail kept in '" + d.mail + "/" + r.kept_as + "': a new mailbox took its name\n");
    else if (r.result == dosfs::empty_result::stranded)
        fail(run, "Mail kept in '" + d.mail + "/" + r.kept_as + "': it could not be put back\n");
}

// Deletes an empty mailbox that has been left alone. True when a mailbox is there again:
// the old one put back (mail came in, or a writer has it open), or a new one the station
// made meanwhile.
bool remove_empty(run_state& run, sweep_dirs& d, const std::string& name) {
    if (run.dry_run) {
        if (dosfs::empty_file_deletable(d.mail_fd, name, d.cutoff)) {
            say(run, "would delete empty mailbox '" + d.mail + "/" + name + "'\n");
            dosfs::note_removed(run.names, d.mail + "/" + name);
            d.would_delete.insert(dosfs::fold_name(name));
        }
        return false;
    }
    dosfs::empty_removal r =
        dosfs::remove_empty_file(run.names, d.mail, d.mail_fd, name, d.cutoff, temp_tag);
    report_kept(run, d, r);
    return r.result == dosfs::empty_result::put_back || r.result == dosfs::empty_result::set_aside;
}

// Mailboxes that a sweep killed while deleting them left under hidden names go back
// first, so that this sweep finds them as the station left them. True when any was found.
bool recover_mailboxes(run_state& run, const sweep_dirs& d,
                       const std::vector<dosfs::dir_entry>& entries) {
    if (run.dry_run) {
        for (const dosfs::leftover_removal& l : dosfs::leftover_removals(entries, temp_tag))
            say(run, "would put back mailbox '" + d.mail + "/" + l.name + "'\n");
        return false;
    }
    std::vector<dosfs::empty_removal> found =
        dosfs::recover_removals(run.names, d.mail, d.mail_fd, entries, temp_tag);
    for (const dosfs::empty_removal& r : found)
        report_kept(run, d, r);
    return !found.empty();
}

// An up-to-date mailbox needs only the two stamps; the mailbox is opened (and passed over
// in silence when it does not open) only when there is something to do. An empty one is
// never built: it is deleted once it has been left alone long enough.
void sweep_mailbox(run_state& run, sweep_dirs& d, const std::string& name) {
    struct stat st;
    if (::fstatat(d.mail_fd, name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode))
        return;
    if (st.st_size == 0 &&
        (!remove_empty(run, d, name) || ::fstatat(d.mail_fd, name.c_str(), &st, 0) != 0 ||
         !S_ISREG(st.st_mode) || st.st_size == 0))
        return;
    const std::string mail = d.mail + "/" + name;
    dosfs::stamp control;
    bool out_of_date = !control_stamp(run, d, with_extension(name, "ctl"), control) ||
                       mail_is_newer(dosfs::stamp_of(st), control);
    if (!out_of_date || !opens(mail))
        return;
    // The name is a directory entry's, never split into directories.
    const mailbox_paths p = derive_found_paths(run.root, as_dos_lists(name));
    if (run.dry_run)
        say(run, "would build '" + p.mail + "'\n");
    else
        build_control_file(run, p);
}

// The mail directory was listed at the start and the cache follows the sweep's own
// deletions, so a mailbox found there exists; one not found there is looked for afresh.
// Where the directory cannot be read nothing is known to be missing, and no index goes.
// A dry run counts the mailboxes it would have deleted as gone.
bool mailbox_missing(run_state& run, const sweep_dirs& d, const std::string& name) {
    const std::string path = d.mail + "/" + name;
    if (dosfs::listed(run.names, path))
        return false;
    return d.would_delete.count(dosfs::fold_name(name)) || dosfs::known_missing(run.names, path);
}

void remove_orphans(run_state& run, const sweep_dirs& d) {
    std::vector<dosfs::dir_entry> entries;
    int err_no = 0;
    dosfs::list_dir(d.control, entries, err_no);
    // Temporary files of runs that were killed: no one is writing them any more.
    if (run.dry_run) {
        for (const std::string& t : dosfs::find_stale_temps(d.control, entries, temp_tag))
            say(run, "would delete stale temporary file '" + t + "'\n");
    } else {
        dosfs::remove_stale_temps(d.control, entries, temp_tag);
    }
    std::vector<std::string> controls;
    dosfs::select_files(entries, "*.ctl", controls);
    for (const std::string& c : controls) {
        if (!mailbox_missing(run, d, with_extension(c, "txt")))
            continue;
        if (run.dry_run)
            say(run, "would delete control file '" + d.control + "/" + c + "' (no mailbox)\n");
        else
            remove_quietly(run, d.control + "/" + c);
    }
}

} // namespace

bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control) {
    return dosfs::later(mail, control);
}

void sweep_spool(run_state& run) {
    sweep_dirs d(run.root, run.dry_run);
    std::vector<dosfs::dir_entry> entries;
    int err_no = 0;
    bool listed = dosfs::list_dir(d.mail, entries, err_no);
    if (listed && recover_mailboxes(run, d, entries)) {
        entries.clear();
        listed = dosfs::list_dir(d.mail, entries, err_no);
    }
    std::vector<std::string> names;
    dosfs::select_files(entries, "*.txt", names);
    // The same listing finds files whatever the case of their names: one read of the
    // directory serves the whole sweep.
    if (listed)
        dosfs::remember_listing(run.names, d.mail, entries);
    if (names.empty()) {
        say(run, "Couldn't find any mail files...\n"
                 "This command (without the -d option) must be executed from your\n"
                 "QIRN root directory\n");
        if (!listed)
            run.failed = true;
    }
    for (const std::string& n : names)
        sweep_mailbox(run, d, n);
    remove_orphans(run, d);
    sync_control_dirs(run);
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    // Only as the sole argument: any other command line that begins with '-' stays the
    // usage error it always was.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
        out << (args[0] == "--help" ? help_text : version_text);
        return exit_ok;
    }
    run_state state(out);
    // Only as the first argument; the command line after it is read as ever.
    std::size_t first = 0;
    if (!args.empty() && args[0] == "--dry-run") {
        state.dry_run = true;
        first = 1;
    }
    std::size_t first_name = first;
    if (args.size() > first && (args[first].starts_with('-') || args[first].starts_with('/'))) {
        const std::string& opt = args[first];
        if (opt.size() < 3 || (opt[1] != 'd' && opt[1] != 'D')) {
            out << usage_text;
            return exit_usage;
        }
        state.root = opt.substr(2);
        first_name = first + 1;
    }
    if (first_name == args.size())
        sweep_spool(state);
    for (std::size_t i = first_name; i < args.size(); ++i) {
        if (state.dry_run)
            say(state, "would build '" + derive_paths(state.root, args[i]).mail + "'\n");
        else
            build_control_file(state, args[i]);
    }
    sync_control_dirs(state);
    return state.failed ? exit_failed : exit_ok;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "Can't write to standard output\n";
    return status == exit_ok ? exit_failed : status;
}

} // namespace mailndx
