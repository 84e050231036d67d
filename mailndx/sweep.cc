#include "sweep.h"

#include "atomic_file.h"
#include "control_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mailndx {
namespace {

// The stamp and size of a file that can be opened for reading; false when it cannot. As
// on DOS, a directory is no file that opens.
bool open_stamp(const std::string& path, dosfs::stamp& when, std::uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    when = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    size = std::uint64_t(st.st_size);
    return ok;
}

// name with its last three characters replaced: the extension swap of the sweep.
std::string with_extension(const std::string& name, const char* ext) {
    return name.substr(0, name.size() - 3) + ext;
}

void remove_quietly(run_state& run, const std::string& path) {
    std::string err;
    // A deletion that fails is passed over: the next sweep tries again.
    if (dosfs::remove_file(path, err) == dosfs::remove_result::removed)
        dosfs::note_removed(run.names, path);
}

void sweep_mailbox(run_state& run, const std::string& mail_dir, const std::string& name) {
    dosfs::stamp mail_stamp, control_stamp;
    std::uint64_t size = 0, control_size = 0;
    std::string mail = mail_dir + "/" + name;
    if (!open_stamp(mail, mail_stamp, size))
        return;
    if (size == 0) {
        remove_quietly(run, mail);
        return;
    }
    std::string control =
        dosfs::find_file(run.names, mail_dir + "/control/" + with_extension(name, "ctl"));
    bool out_of_date = !open_stamp(control, control_stamp, control_size) ||
                       mail_is_newer(mail_stamp, control_stamp);
    if (out_of_date)
        build_control_file(run, name);
}

void remove_orphans(run_state& run, const std::string& mail_dir) {
    std::string control_dir = mail_dir + "/control";
    // Temporary files of runs that were killed: no one is writing them any more.
    dosfs::remove_stale_temps(control_dir, temp_tag);
    std::vector<std::string> controls;
    dosfs::search_dir(control_dir, "*.ctl", controls);
    for (const std::string& c : controls)
        if (dosfs::known_missing(run.names, mail_dir + "/" + with_extension(c, "txt")))
            remove_quietly(run, control_dir + "/" + c);
}

} // namespace

bool mail_is_newer(dosfs::stamp mail, dosfs::stamp control) { return dosfs::later(mail, control); }

void sweep_spool(run_state& run) {
    std::string mail_dir = run.root + "/spool/mail";
    std::vector<std::string> names;
    bool listed = dosfs::search_dir(mail_dir, "*.txt", names);
    if (names.empty()) {
        say(run, "Couldn't find any mail files...\n"
                 "This command (without the -d option) must be executed from your\n"
                 "QIRN root directory\n");
        if (!listed)
            run.failed = true;
    }
    for (const std::string& n : names)
        sweep_mailbox(run, mail_dir, n);
    remove_orphans(run, mail_dir);
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    // Only as the sole argument: any other command line that begins with '-' stays the
    // usage error it always was.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
        out << (args[0] == "--help" ? help_text : version_text);
        return exit_ok;
    }
    run_state state(out);
    std::size_t first_name = 0;
    if (!args.empty() && (args[0].starts_with('-') || args[0].starts_with('/'))) {
        const std::string& opt = args[0];
        if (opt.size() < 3 || (opt[1] != 'd' && opt[1] != 'D')) {
            out << usage_text;
            return exit_usage;
        }
        state.root = opt.substr(2);
        first_name = 1;
    }
    if (first_name == args.size())
        sweep_spool(state);
    for (std::size_t i = first_name; i < args.size(); ++i)
        build_control_file(state, args[i]);
    return state.failed ? exit_failed : exit_ok;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "Can't write to standard output\n";
    return status == exit_ok ? exit_failed : status;
}

} // namespace mailndx
