// SPDX-License-Identifier: BSD-2-Clause
#include "relnote.h"

#include <cstddef>
#include <span>

namespace relnote {
namespace {

// The build this page describes. The page names it; nothing is taken from the machine
// that runs relnote, so every run writes the same bytes.
constexpr std::string_view version_identifier = "HOLVE-QIRN v1.11b16";
constexpr std::string_view build_date = "Feb 05 1995";
constexpr std::string_view build_time = "23:11:08";
constexpr std::string_view release = "1.11b16";
constexpr std::string_view uart_family = "8250/16450/16550";

constexpr std::string_view version_file_format = "%s/spool/help/version.hlp";

// Every message relnote prints.
constexpr std::string_view syntax_message =
    "relnote: syntax error - no QIRN root directory given\n";
constexpr std::string_view open_failed = "relnote: can't open version file '%s'\n";
constexpr std::string_view write_failed = "relnote: can't write version file '%s'\n";
constexpr std::string_view progress_message = "Creating new QIRN %s VersionFile....\n";

// An exit status is one byte; a larger error number would be cut, perhaps to 0.
constexpr int max_exit_status = 255;

// Writes a group of entries, per_line of them to a line; the entries' fixed widths make
// the columns. The break between two lines is written only when another entry follows, so
// a full last line gets the group's closing line end alone and no empty line after it.
void put_group(dosfs::text_writer& w, std::span<const std::string_view> entries,
               std::size_t per_line, std::string_view line_break) {
    std::size_t written = 0;
    for (std::string_view entry : entries) {
        if (written > 0 && written % per_line == 0)
            dosfs::put_text(w, line_break);
        dosfs::put_text(w, entry);
        ++written;
    }
    dosfs::put_text(w, "\n");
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

int exit_status_for(int err_no) {
    return err_no >= 1 && err_no <= max_exit_status ? err_no : max_exit_status;
}

void write_version_listing(dosfs::text_writer& w) {
    using dosfs::put_text;
    put_text(w, fill_in("QIRN %s, compiled %s %s, containing:\n",
                        {version_identifier, build_date, build_time}));
    put_text(w, "TCP Servers:  SMTP  FINGER  FTP  TELNET  TTYLINK  QUOTE  DISCARD  ECHO  RLOGIN\n"
                "              TIME  DAYTIME  CALLBOOK (SAM)  CONVERS  POP3  TIME\n"
                "TCP Clients:  SMTP  FINGER  FTP  TELNET  TTYLINK  QUOTE  TIME  DAYTIME\n"
                "              CALLBOOK (SAM)  CONVERS\n"
                "    with LZW compression for TCP sockets\n"
                "UDP Servers:  DOMAIN NAMESERVER  REMOTE\n");

    // Three to a line; the heading and each line break carry the blank that starts the
    // next line.
    put_text(w, "Full Service BBS with:\n ");
    static constexpr std::string_view bbs[] = {
        "   Remote Mailer (RMAIL)  ", "   Message and BID expiry ", "   'Mail For' beaconing   ",
        "   AX.25 mail forwarding  ", "   'R:-line' compatibility", "   'Pseudo-White Pages'   ",
        "   'FBB-style' forwarding ",
    };
    put_group(w, bbs, 3, "\n ");

    // Two to a line.
    put_text(w, "Assorted QIRN Features:\n");
    static constexpr std::string_view features[] = {
        "     Expanded Conference bridge        ", "     Remote Request Server             ",
        "     ANSI Color Graphics               ", "     Virtual Memory storage routines   ",
        "     DOS Upper Memory Block routines   ", "     Information/News/Tutorial Services",
    };
    put_group(w, features, 2, "\n");

    put_text(w, fill_in("Generic async (%s) interface driver\n", {uart_family}));
    put_text(w, "Async interface drivers:  KISS TNC  AX.25\n"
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
    const std::string path = fill_in(version_file_format, {args[0]});

    dosfs::text_writer w;
    int err_no = 0;
    if (!dosfs::create_text(w, path, err_no)) {
        err << fill_in(open_failed, {path});
        return exit_status_for(err_no);
    }
    err << fill_in(progress_message, {release}) << std::flush;

    write_version_listing(w);
    // The page is only known to be on disk once the last write and the close succeed; a
    // full disk often shows itself no earlier.
    if (!dosfs::close_text_writer(w)) {
        err << fill_in(write_failed, {path});
        return exit_status_for(w.error);
    }
    return exit_ok;
}

} // namespace relnote
