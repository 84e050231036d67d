// SPDX-License-Identifier: BSD-2-Clause
#include "relnote.h"

#include "atomic_file.h"
#include "crlf.h"
#include "files.h"
#include "identity.h"
#include "walk.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

namespace relnote {
namespace {

// The build this page describes. The page names it; nothing is taken from the machine
// that runs relnote, so every run writes the same bytes.
constexpr std::string_view version_identifier = "HOLVE-QIRN v1.11b16";
constexpr std::string_view build_date = "Feb 05 1995";
constexpr std::string_view build_time = "23:11:08";
constexpr std::string_view release = "1.11b16";
constexpr std::string_view uart_family = "8250/16450/16550";

constexpr std::string_view help_dir_format = "%s/spool/help";
constexpr std::string_view page_name = "version.hlp";
// Marks relnote's temporary pages in the help directory.
constexpr std::string_view temp_tag = "relnote";

// Every message relnote prints.
constexpr std::string_view syntax_message =
    "relnote: syntax error - no QIRN root directory given\n";
constexpr std::string_view open_failed = "relnote: can't open version file '%s'\n";
constexpr std::string_view write_failed = "relnote: can't write version file '%s'\n";
constexpr std::string_view progress_message = "Creating new QIRN %s VersionFile....\n";
constexpr std::string_view output_failed = "relnote: can't write to standard output\n";
constexpr std::string_view progress_failed = "relnote: can't write to standard error\n";
// Why a run as root does not write the page, after open_failed.
constexpr std::string_view refused_step =
    "relnote: won't reach '%s': %s; let the station's account own what it names, or run "
    "relnote as that account\n";
constexpr std::string_view shared_help =
    "relnote: won't write in '%s': it belongs to root and can be written by others; let the "
    "station's account own it, or run relnote as the account that writes it\n";
constexpr std::string_view switch_failed = "relnote: can't work as %s, the owner of '%s': %s\n";
// The line that follows a failure message and tells its cause.
constexpr std::string_view cause_line = "relnote: '%s': %s\n";
// After open_failed, for a root given the way mailndx takes it.
constexpr std::string_view without_d =
    "relnote: relnote takes the root itself, without -d: relnote %s\n";

// Writes a group of entries, per_line of them to a line; the entries' fixed widths make
// the columns. The break between two lines is written only when another entry follows, so
// a full last line gets the group's closing line end alone and no empty line after it.
void put_group(std::string& page, std::span<const std::string_view> entries, std::size_t per_line,
               std::string_view line_break) {
    std::size_t written = 0;
    for (std::string_view entry : entries) {
        if (written > 0 && written % per_line == 0)
            dosfs::append_text(page, line_break);
        dosfs::append_text(page, entry);
        ++written;
    }
    dosfs::append_text(page, "\n");
}

// Starts the new page in a temporary file in the help directory (open as help_fd, spelled
// help), which replaces the old page only once it is whole, so a link there is replaced
// and never followed, and a FIFO never waited on. What an open for writing would refuse is
// refused: a directory in the page's place, or a page the caller may not write
// (read-only, to keep it as it is). False, with errno in err_no, when the page cannot be
// opened.
bool open_page(dosfs::atomic_file& page, int help_fd, const std::string& help, int& err_no) {
    const std::string name(page_name);
    struct stat st;
    if (::fstatat(help_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        err_no = S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (S_ISREG(st.st_mode) && ::faccessat(help_fd, name.c_str(), W_OK, AT_EACCESS) != 0)
            err_no = errno;
        if (err_no != 0)
            return false;
    }
    // Pages of runs that were killed: no one is writing them any more.
    std::vector<dosfs::dir_entry> entries;
    int list_err = 0;
    dosfs::list_dir_at(help_fd, entries, list_err);
    dosfs::remove_stale_temps_at(help_fd, help, entries, temp_tag, dosfs::clock_now());
    if (dosfs::create_temp_at(page, help_fd, help, temp_tag))
        return true;
    err_no = page.err_no;
    return false;
}

// The cause of a failure with err_no on path; nothing when it is not known.
std::string cause_of(const std::string& path, int err_no) {
    return err_no == 0 ? "" : fill_in(cause_line, {path, std::strerror(err_no)});
}

// Reaches the help directory; started as root, by the checked walk, and then gives up
// root for the directory's owner, so that no link or directory the station's account
// plants makes root write elsewhere. The directory stays open as help_fd. False with the
// exit status in status and the messages in err.
bool reach_help(const std::string& help, const std::string& path, int& help_fd, int& status,
                std::ostream& err) {
    const bool root = dosfs::walk_checked();
    dosfs::walk_result w = dosfs::walk_dir(help, root);
    if (w.fd < 0) {
        err << fill_in(open_failed, {path});
        if (w.refused)
            err << fill_in(refused_step, {help, dosfs::refusal_text(w)});
        else
            err << cause_of(path, w.err_no);
        status = exit_status_for(w.err_no);
        return false;
    }
    help_fd = w.fd;
    if (!root || w.st.st_uid == 0) {
        // A help directory of root's that others may write is one they could fill with
        // links for root to replace.
        if (root && (w.st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            err << fill_in(open_failed, {path}) << fill_in(shared_help, {help});
            status = exit_status_for(EACCES);
            return false;
        }
        return true;
    }
    std::string why;
    int err_no = 0;
    if (!dosfs::become_user(w.st.st_uid, w.st.st_gid, why, err_no)) {
        err << fill_in(open_failed, {path})
            << fill_in(switch_failed, {dosfs::describe_user(w.st.st_uid), help, why});
        status = exit_status_for(err_no);
        return false;
    }
    return true;
}

// The hint for a root such as "-d/srv/qirn" whose page could not be opened: written as
// mailndx's -ddirname, while what follows the -d is a station's root, with its help
// directory. Only for "-d": a root that begins with "/d" may be a real one (/data), and
// without the help directory there the -d may be a directory's real name.
std::string hint_for(const std::string& root) {
    if (!root.starts_with("-d") || root.size() == 2)
        return "";
    const std::string rest = root.substr(2);
    dosfs::walk_result w = dosfs::walk_dir(fill_in(help_dir_format, {rest}), dosfs::walk_checked(),
                                           dosfs::walk_for::reading);
    const bool there = w.fd >= 0;
    dosfs::close_walk(w);
    return there ? fill_in(without_d, {rest}) : "";
}

} // namespace

std::string fill_in(std::string_view format, std::initializer_list<std::string_view> values) {
    std::string text;
    auto next = values.begin();
    std::size_t at = 0;
    while (at < format.size()) {
        std::size_t mark = format.find("%s", at);
        if (mark == std::string_view::npos || next == values.end()) {
            text.append(format.substr(at));
            break;
        }
        text.append(format.substr(at, mark - at));
        text.append(*next++);
        at = mark + 2;
    }
    return text;
}

void write_version_listing(std::string& page) {
    const auto put_text = [&page](std::string_view text) { dosfs::append_text(page, text); };
    put_text(fill_in("QIRN %s, compiled %s %s, containing:\n",
                     {version_identifier, build_date, build_time}));
    put_text("TCP Servers:  SMTP  FINGER  FTP  TELNET  TTYLINK  QUOTE  DISCARD  ECHO  RLOGIN\n"
             "              TIME  DAYTIME  CALLBOOK (SAM)  CONVERS  POP3  TIME\n"
             "TCP Clients:  SMTP  FINGER  FTP  TELNET  TTYLINK  QUOTE  TIME  DAYTIME\n"
             "              CALLBOOK (SAM)  CONVERS\n"
             "    with LZW compression for TCP sockets\n"
             "UDP Servers:  DOMAIN NAMESERVER  REMOTE\n");

    // Three to a line; the heading and each line break carry the blank that starts the
    // next line.
    put_text("Full Service BBS with:\n ");
    static constexpr std::string_view bbs[] = {
        "   Remote Mailer (RMAIL)  ", "   Message and BID expiry ", "   'Mail For' beaconing   ",
        "   AX.25 mail forwarding  ", "   'R:-line' compatibility", "   'Pseudo-White Pages'   ",
        "   'FBB-style' forwarding ",
    };
    put_group(page, bbs, 3, "\n ");

    // Two to a line.
    put_text("Assorted QIRN Features:\n");
    static constexpr std::string_view features[] = {
        "     Expanded Conference bridge        ", "     Remote Request Server             ",
        "     ANSI Color Graphics               ", "     Virtual Memory storage routines   ",
        "     DOS Upper Memory Block routines   ", "     Information/News/Tutorial Services",
    };
    put_group(page, features, 2, "\n");

    put_text(fill_in("Generic async (%s) interface driver\n", {uart_family}));
    put_text("Async interface drivers:  KISS TNC  AX.25\n"
             "Hardware interface packet tracing code - with user monitor mode\n"
             "User port monitor trace mode\n"
             "AX.25 ttylink mode\n"
             "AX.25 broadcast strings\n");
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        out << syntax_message;
        return exit_usage;
    }
    // Only as the sole argument; "--help x" still names the root directory "--help".
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
        out << (args[0] == "--help" ? help_text : version_text);
        return exit_ok;
    }
    const std::string help = fill_in(help_dir_format, {args[0]});
    const std::string path = help + "/" + std::string(page_name);

    int help_fd = -1;
    int status = exit_ok;
    if (!reach_help(help, path, help_fd, status, err)) {
        err << hint_for(args[0]);
        return status;
    }
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_help{help_fd};
    dosfs::atomic_file page;
    int err_no = 0;
    if (!open_page(page, help_fd, help, err_no)) {
        err << fill_in(open_failed, {path}) << cause_of(path, err_no) << hint_for(args[0]);
        return exit_status_for(err_no);
    }
    // A progress line that cannot be written does not stop the page, but the run says so.
    errno = 0;
    if (!(err << fill_in(progress_message, {release}) << std::flush)) {
        status = exit_status_for(errno);
        err.clear();
        err << progress_failed << std::flush;
    }

    std::string text;
    write_version_listing(text);
    dosfs::write_bytes(page, text);
    // The page is only known to be on disk once the last write, the sync and the close
    // succeed; a full disk often shows itself no earlier. Until the rename the old page
    // stays as it was.
    if (!dosfs::commit_at(page, std::string(page_name), nullptr)) {
        err << fill_in(write_failed, {path}) << cause_of(path, page.err_no);
        return exit_status_for(page.err_no);
    }
    return status;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    errno = 0;
    if (out.flush())
        return status;
    const int err_no = errno;
    err << output_failed;
    return status == exit_ok ? exit_status_for(err_no) : status;
}

} // namespace relnote
