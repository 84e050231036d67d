// SPDX-License-Identifier: BSD-2-Clause
#include "check.h"

#include "empty_removal.h"
#include "paths.h"
#include "station.h"

#include "area_list.h"
#include "area_record.h"
#include "build.h"
#include "fit.h"
#include "json_text.h"
#include "scan.h"
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace mailndx {
namespace {

// The check's own file access, each a single step relative to the run's descriptor of a
// directory (station.h), so that a directory swapped for a link meanwhile changes nothing:
// listing a directory, opening a regular file for reading, reading an open file whole,
// and looking at a name again. The name cache (dosfs) and the area list (area_list.h)
// reach files through the same descriptors.

bool list_entries(run_state& run, const std::string& dir, std::vector<dosfs::dir_entry>& entries,
                  int& err_no) {
    const int fd = dir_fd(run, dir);
    if (fd < 0) {
        err_no = dir_errno(run, dir);
        return false;
    }
    return dosfs::list_dir_at(fd, entries, err_no);
}

bool look_again(int dir_fd, const std::string& path, struct stat& st) {
    return dir_fd >= 0 && ::fstatat(dir_fd, leaf(path).c_str(), &st, 0) == 0;
}

// Prints a line of the check's report unless hide; the report reaches out in one write
// at the end of each stage, not line by line.
void show(run_state& run, const std::string& line, dosfs::priority p = dosfs::priority::info,
          bool hide = false) {
    if (!hide)
        run.out << dosfs::for_stream(line, p, run.out_journal);
}

// One finding of the check as --json prints it: its kind and the files it concerns, each
// absent (null) where the kind has none. The field names and their order are an interface
// (mailndx(1)): new fields go after the old.
struct finding {
    const char* kind = "";
    std::optional<std::string> mailbox, control, kept_in, directory;
    std::vector<std::string> twins;
    std::string detail; // the line the check prints without --json, without its newline
    int cause_errno = 0;
};

std::string json_or_null(const std::optional<std::string>& name) {
    return name ? json_string(*name) : "null";
}

std::string bytes_or_null(const std::optional<std::string>& name) {
    return name ? json_name_bytes(*name) : "null";
}

// One JSON object a line. A name that is not UTF-8 has U+FFFD in its string, which is
// lossy, and its bytes in the field of the same name with _bytes after it, which is not.
void put_finding(run_state& run, const finding& f, dosfs::priority p = dosfs::priority::info) {
    std::string twins = "[", twins_bytes = "[";
    for (std::size_t i = 0; i < f.twins.size(); ++i) {
        twins += (i > 0 ? "," : "") + json_string(f.twins[i]);
        twins_bytes += (i > 0 ? "," : "") + json_name_bytes(f.twins[i]);
    }
    std::string detail = f.detail;
    if (!detail.empty() && detail.back() == '\n')
        detail.pop_back();
    std::ostringstream line;
    line << "{\"kind\":" << json_string(f.kind) << ",\"mailbox\":" << json_or_null(f.mailbox)
         << ",\"control\":" << json_or_null(f.control) << ",\"twins\":" << twins
         << "],\"kept_in\":" << json_or_null(f.kept_in)
         << ",\"directory\":" << json_or_null(f.directory) << ",\"detail\":" << json_string(detail)
         << ",\"cause\":" << (f.cause_errno ? json_string(cause_text(f.cause_errno)) : "null")
         << ",\"mailbox_bytes\":" << bytes_or_null(f.mailbox)
         << ",\"control_bytes\":" << bytes_or_null(f.control) << ",\"twins_bytes\":" << twins_bytes
         << "],\"kept_in_bytes\":" << bytes_or_null(f.kept_in)
         << ",\"directory_bytes\":" << bytes_or_null(f.directory) << "}\n";
    run.out << dosfs::for_stream(line.str(), p, run.out_journal);
}

} // namespace

namespace {

// One mailbox to check: its names, set on the run's thread, and what the check found,
// set on any thread.
struct mailbox_check {
    std::string mail;                    // the mailbox as messages show it
    std::string mail_opened;             // the mailbox as found on disk
    std::string control;                 // the control file as found on disk, or as formed
    std::string area_mailbox;            // the name the area list may give
    bool found = false;                  // the listing named it: one gone since is passed over
    int mail_dir = -1, control_dir = -1; // the run's descriptors of their directories
    bool checked = false;                // links followed only where the step is safe
    reading_rule rule;                   // which indexes the next sweep weighs for their reading
    fit_kind kind = fit_kind::fits;
    bool list_changed = false; // out of date only because the area list changed
    std::string line;
    std::string cause_path;
    int cause_errno = 0;
};

// The run's descriptors of the mailbox's and the control file's directories, asked on the
// run's thread.
void use_run_dirs(run_state& run, mailbox_check& c) {
    c.mail_dir = dir_fd(run, directory_of(c.mail_opened));
    c.control_dir = dir_fd(run, directory_of(c.control));
    c.checked = run.checked;
}

void unreadable(mailbox_check& c, const std::string& line, const std::string& path, int err_no) {
    c.kind = fit_kind::unreadable;
    c.line = line;
    c.cause_path = path;
    c.cause_errno = err_no;
}

void found_out_of_date(mailbox_check& c) {
    c.kind = fit_kind::out_of_date;
    c.line = "Control file '" + c.control + "' is out of date for '" + c.mail +
             "': the next sweep builds it again\n";
}

// Out of date only because the area list changed since it was built: it holds the reading
// of the other kind of mailbox, and the next sweep weighs it.
void found_list_changed(mailbox_check& c) {
    c.kind = fit_kind::out_of_date;
    c.list_changed = true;
    c.line = "Control file '" + c.control + "' is out of date (area list changed) for '" + c.mail +
             "': the next sweep builds it again\n";
}

// True when the records stored are what a fresh build writes where the list says the
// other thing of the mailbox (an area where it is none, or the reverse). The mailbox is
// read again as it was checked (mail: the same file, up to the size it had), so that mail
// the station appends meanwhile does not make an index of the other reading a misfit.
// Only a whole match counts: an index that differs beside its read statuses does not fit,
// whatever the list says (the sweep, which only rebuilds, weighs the statuses alone).
bool other_reading(const mailbox_check& c, const struct stat& mail, bool area,
                   const std::string& stored) {
    struct stat st;
    int err_no = 0;
    const int fd = open_regular_in(c.mail_dir, c.mail_opened, c.checked, st, err_no);
    if (fd < 0)
        return false;
    if (!dosfs::same_file(st, mail)) {
        ::close(fd);
        return false;
    }
    dosfs::text_reader reader;
    dosfs::open_text_sized(reader, fd, dosfs::mailbox_piece, std::uint64_t(mail.st_size));
    std::string fresh;
    const scan_end end = scan_all(reader, !area, fresh);
    dosfs::close_text(reader);
    return end == scan_end::done && fresh == stored;
}

void found_misfit(mailbox_check& c, const std::string& line) {
    c.kind = fit_kind::misfit;
    c.line = line;
}

// Checks one mailbox: touches nothing shared, so it runs on any thread. The mailbox is
// read once, by the builder's scan; the control file once, whole.
void check_mailbox(mailbox_check& c, const area_names* areas) {
    struct stat mail;
    int err_no = 0;
    const int mail_fd = open_regular_in(c.mail_dir, c.mail_opened, c.checked, mail, err_no);
    if (mail_fd < 0) {
        // The station removed or renamed it since the listing: nothing to check.
        if (c.found && err_no == ENOENT)
            c.kind = fit_kind::gone;
        else
            unreadable(c, "Can't open file '" + c.mail + "'\n", c.mail_opened, err_no);
        return;
    }
    // One reader a thread, kept from mailbox to mailbox; it closes the mailbox.
    thread_local dosfs::text_reader reader;
    dosfs::open_text(reader, mail_fd, dosfs::mailbox_piece);
    struct closer {
        dosfs::text_reader& r;
        ~closer() { dosfs::close_text(r); }
    } close_mailbox{reader};
    struct stat control;
    const int control_fd = open_regular_in(c.control_dir, c.control, c.checked, control, err_no);
    if (control_fd < 0 && err_no == ENOENT) {
        c.kind = fit_kind::missing;
        c.line = "Control file '" + c.control + "' of '" + c.mail + "' is missing\n";
        return;
    }
    std::string stored;
    if (control_fd < 0 || !dosfs::read_rest(control_fd, stored, err_no)) {
        unreadable(c, "Can't read control file '" + c.control + "'\n", c.control, err_no);
        return;
    }
    std::string fresh;
    const bool area = areas && names_area(*areas, c.area_mailbox);
    const scan_end end = std::uint64_t(mail.st_size) > max_offset ? scan_end::too_large
                                                                  : scan_all(reader, area, fresh);
    if (end == scan_end::read_failed) {
        unreadable(c, "Can't read file '" + c.mail + "'\n", c.mail_opened,
                   dosfs::read_error(reader) ? dosfs::read_error(reader) : EIO);
        return;
    }
    struct stat now;
    if (!look_again(c.mail_dir, c.mail_opened, now) || changed_since_open(mail, now)) {
        // The mailbox was replaced, renamed over, written to or restamped while it was
        // read: what was read may be half of a change, and the next sweep builds it again.
        found_out_of_date(c);
    } else if (end == scan_end::too_large) {
        // No build can index it, so no sweep mends its index.
        found_misfit(c, "Can't index file '" + c.mail + "': over 2 GiB\n");
    } else if (stored == fresh) {
        c.kind = fit_kind::fits;
    } else if (index_out_of_date(mail, control)) {
        found_out_of_date(c);
    } else if (to_weigh(c.rule, control) && other_reading(c, mail, area, stored)) {
        found_list_changed(c);
    } else {
        found_misfit(c, "Control file '" + c.control + "' does not fit '" + c.mail +
                            "': " + misfit_detail(stored, fresh) + "\n");
    }
}

unsigned& count_of(check_tally& t, fit_kind kind) {
    switch (kind) {
    case fit_kind::fits:
        return t.fits;
    case fit_kind::out_of_date:
        return t.out_of_date;
    case fit_kind::misfit:
        return t.misfits;
    case fit_kind::missing:
        return t.missing;
    case fit_kind::unreadable:
    case fit_kind::gone:
        break;
    }
    return t.unreadable;
}

// The kind of a mailbox's finding as --json names it: one of the values mailndx(1) lists.
const char* json_kind(const mailbox_check& c) {
    switch (c.kind) {
    case fit_kind::fits:
        return "fits";
    case fit_kind::out_of_date:
        return c.list_changed ? "out-of-date-area-list" : "out-of-date";
    case fit_kind::misfit:
        return "does-not-fit";
    case fit_kind::missing:
        return "no-control-file";
    case fit_kind::unreadable:
    case fit_kind::gone:
        break;
    }
    return "unreadable";
}

// The object of one mailbox for --json, for the same mailboxes as its line.
void report_mailbox_json(run_state& run, const mailbox_check& c) {
    if ((c.kind == fit_kind::fits && !run.verbose) ||
        (c.kind == fit_kind::out_of_date && run.quiet))
        return;
    finding f;
    f.kind = json_kind(c);
    f.mailbox = c.mail;
    f.control = c.control;
    f.detail = c.kind == fit_kind::fits ? "Control file '" + c.control + "' fits '" + c.mail + "'"
                                        : c.line;
    f.cause_errno = c.cause_errno;
    put_finding(run, f,
                c.kind == fit_kind::fits || c.kind == fit_kind::out_of_date
                    ? dosfs::priority::info
                    : dosfs::priority::failure);
    // The cause goes to standard error as without --json, for the operator.
    note_cause(run, c.cause_path, c.cause_errno);
}

// Prints what the check found of one mailbox, as the run's options ask, and counts it.
void report_mailbox(run_state& run, check_tally& tally, const mailbox_check& c) {
    if (c.kind == fit_kind::gone)
        return;
    ++count_of(tally, c.kind);
    if (c.kind == fit_kind::unreadable)
        tally.read_failed = true;
    if (run.json) {
        report_mailbox_json(run, c);
        return;
    }
    if (c.kind == fit_kind::fits) {
        if (run.verbose)
            show(run, "Control file '" + c.control + "' fits '" + c.mail + "'\n");
    } else if (c.kind == fit_kind::out_of_date) {
        // The next sweep mends it.
        show(run, c.line, dosfs::priority::info, run.quiet);
    } else {
        show(run, c.line, dosfs::priority::failure);
    }
    note_cause(run, c.cause_path, c.cause_errno);
}

// Checks the mailboxes on the pool's threads and reports them in their order.
void check_all(run_state& run, check_tally& tally, std::vector<mailbox_check>& checks,
               worker_pool& pool) {
    // Read once for the run and shared by the threads.
    const std::shared_ptr<const area_names> areas = run_areas(run);
    std::unordered_map<int, reading_rule>& rules = tally.rules;
    for (mailbox_check& c : checks) {
        auto r = rules.find(c.control_dir);
        if (r == rules.end())
            r = rules
                    .emplace(c.control_dir,
                             rule_of(read_area_record(c.control_dir), reading_of(areas.get()),
                                     ::geteuid(), dosfs::clock_now()))
                    .first;
        c.rule = r->second;
    }
    for_each_index(pool, checks.size(),
                   [&](std::size_t i) { check_mailbox(checks[i], areas.get()); });
    for (const mailbox_check& c : checks)
        report_mailbox(run, tally, c);
    run.out.flush();
}

void report_twins(run_state& run, check_tally& tally, const std::string& dir,
                  const std::vector<std::string>& twins, const std::string& control) {
    tally.twins += unsigned(twins.size());
    if (run.json) {
        finding f;
        f.kind = "case-twins";
        f.control = control;
        for (const std::string& t : twins)
            f.twins.push_back(dir + "/" + t);
        f.detail =
            "Case twins " + quoted_list(dir, twins) + " share control file '" + control + "'";
        put_finding(run, f, dosfs::priority::failure);
        return;
    }
    show(run, "Case twins " + quoted_list(dir, twins) + " share control file '" + control + "'\n",
         dosfs::priority::failure);
}

// name with its last three characters replaced: the extension swap of the sweep.
std::string with_extension(const std::string& name, const char* ext) {
    return name.substr(0, name.size() - 3) + ext;
}

// Mailboxes looked at together: enough for the threads to share, few enough that what is
// found is told soon after.
constexpr std::size_t check_window = 1024;

// The regular files among names in dir.
std::vector<std::string> regular_files(run_state& run, const std::string& dir,
                                       const std::vector<std::string>& names) {
    std::vector<std::string> files;
    struct stat st;
    const int fd = dir_fd(run, dir);
    for (const std::string& n : names)
        if (look_again(fd, n, st) && S_ISREG(st.st_mode))
            files.push_back(n);
    return files;
}

void check_named(run_state& run, check_tally& tally, const std::vector<std::string>& names,
                 worker_pool& pool) {
    std::vector<mailbox_check> checks;
    for (const std::string& name : names) {
        const mailbox_paths p = derive_paths(run.root, name);
        mailbox_check c;
        c.mail = p.mail;
        c.mail_opened = dosfs::find_file(run.names, p.mail);
        c.control = dosfs::find_file(run.names, p.control);
        use_run_dirs(run, c);
        c.area_mailbox = p.mailbox;
        std::string dir, found;
        dosfs::split_path(c.mail_opened, dir, found);
        const std::vector<std::string> twins =
            regular_files(run, dir, dosfs::names_alike(run.names, c.mail_opened));
        if (twins.size() > 1) {
            // Reported in the order named, after what was checked before it.
            check_all(run, tally, checks, pool);
            checks.clear();
            report_twins(run, tally, dir, twins, c.control);
        } else {
            checks.push_back(std::move(c));
        }
    }
    check_all(run, tally, checks, pool);
}

// A directory that could not be listed: nothing in it is known to be missing.
void report_unlisted(run_state& run, check_tally& tally, const std::string& dir, int err_no) {
    tally.read_failed = true;
    if (run.json) {
        finding f;
        f.kind = "unreadable";
        f.directory = dir;
        f.detail = "Can't read directory '" + dir + "'";
        f.cause_errno = err_no;
        put_finding(run, f, dosfs::priority::failure);
    } else {
        show(run, "Can't read directory '" + dir + "'\n", dosfs::priority::failure);
    }
    note_cause(run, dir, err_no);
}

// The mailbox's names, keyed by their folded form: more than one under a key are case
// twins.
using folded_names = std::unordered_map<std::string, std::vector<std::string>>;

// Mailboxes that a killed sweep left under hidden names: the next sweep puts them back,
// and their control files stay. Told and counted out of date; returned by folded name.
std::unordered_map<std::string, std::string>
report_kept_aside(run_state& run, check_tally& tally, const std::string& mail_dir,
                  const std::vector<dosfs::dir_entry>& entries) {
    std::unordered_map<std::string, std::string> kept_aside;
    for (const dosfs::leftover_removal& l : dosfs::leftover_removals(entries, temp_tag)) {
        kept_aside[dosfs::fold_name(l.name)] = l.hidden;
        ++tally.out_of_date;
        const std::string line = "Mailbox '" + mail_dir + "/" + l.name + "' is kept in '" +
                                 mail_dir + "/" + l.hidden + "': the next sweep puts it back";
        if (run.quiet)
            continue;
        if (run.json) {
            finding f;
            f.kind = "kept-aside";
            f.mailbox = mail_dir + "/" + l.name;
            f.kept_in = mail_dir + "/" + l.hidden;
            f.detail = line;
            put_finding(run, f);
        } else {
            show(run, line + "\n");
        }
    }
    return kept_aside;
}

// The mailboxes of names that have no case twin, in the listing's order; the twins are
// told, each set once where its first name stands.
std::vector<std::string> single_mailboxes(run_state& run, check_tally& tally,
                                          const std::string& mail_dir,
                                          const std::string& control_dir,
                                          const std::vector<std::string>& names,
                                          const folded_names& by_folded) {
    std::vector<std::string> single;
    for (const std::string& n : names) {
        const std::vector<std::string>& alike = by_folded.at(dosfs::fold_name(n));
        if (alike.size() == 1)
            single.push_back(n);
        else if (n == alike.front())
            report_twins(run, tally, mail_dir, alike,
                         dosfs::find_file(run.names, control_dir + "/" + with_extension(n, "ctl")));
    }
    return single;
}

// Checks the mailboxes the listing found. Made a window at a time: a large spool's names
// and paths are not all held at once.
void check_found(run_state& run, check_tally& tally, const std::vector<std::string>& found,
                 worker_pool& pool) {
    std::vector<mailbox_check> window;
    for (std::size_t at = 0; at < found.size(); at += check_window) {
        window.clear();
        for (std::size_t i = at; i < std::min(at + check_window, found.size()); ++i) {
            // The name is a directory entry's, never split into directories.
            const mailbox_paths p = derive_found_paths(run.root, found[i]);
            mailbox_check& c = window.emplace_back();
            c.mail = p.mail;
            c.mail_opened = p.opened;
            c.control = dosfs::find_file(run.names, p.control);
            use_run_dirs(run, c);
            c.area_mailbox = p.mailbox;
            c.found = true;
        }
        check_all(run, tally, window, pool);
    }
}

// Control files whose mailbox is gone, as the sweep tells them: not in the listing, nor
// found afresh; and those that fold like another that pairs with a mailbox. One kept
// aside by a killed sweep has its mailbox still.
void report_orphans(run_state& run, check_tally& tally, const std::string& mail_dir,
                    const std::string& control_dir,
                    const std::vector<dosfs::dir_entry>& control_entries,
                    const std::unordered_map<std::string, std::string>& kept_aside,
                    const folded_names& by_folded) {
    std::vector<std::string> controls;
    dosfs::select_files(control_entries, "*.ctl", controls);
    for (const std::string& c : controls) {
        const std::string mailbox = with_extension(c, "txt");
        const std::string folded = dosfs::fold_name(mailbox);
        if (kept_aside.count(folded))
            continue;
        const auto m = by_folded.find(folded);
        if (m != by_folded.end()) {
            // The control files of case twins stay until one twin is left.
            if (m->second.size() > 1 ||
                dosfs::find_file(run.names,
                                 control_dir + "/" + with_extension(m->second[0], "ctl")) ==
                    control_dir + "/" + c)
                continue;
        } else if (!dosfs::known_missing(run.names, mail_dir + "/" + mailbox)) {
            continue;
        }
        ++tally.orphans;
        const std::string line = "Control file '" + control_dir + "/" + c + "' has no mailbox";
        if (run.json) {
            finding f;
            f.kind = "orphan";
            f.control = control_dir + "/" + c;
            f.detail = line;
            put_finding(run, f, dosfs::priority::failure);
        } else {
            show(run, line + "\n", dosfs::priority::failure);
        }
    }
}

// Checks every mailbox of the mail directory, told in this order: those a killed sweep
// kept aside, case twins, each mailbox that does not fit, then the control files without
// a mailbox.
void check_whole_spool(run_state& run, check_tally& tally, worker_pool& pool) {
    const std::string mail_dir = run.root + "/spool/mail";
    const std::string control_dir = mail_dir + "/control";
    std::vector<dosfs::dir_entry> entries;
    int err_no = 0;
    if (!list_entries(run, mail_dir, entries, err_no)) {
        report_unlisted(run, tally, mail_dir, err_no);
        return;
    }
    dosfs::remember_listing(run.names, mail_dir, entries);
    std::vector<dosfs::dir_entry> control_entries;
    if (list_entries(run, control_dir, control_entries, err_no))
        dosfs::remember_listing(run.names, control_dir, control_entries);
    else
        report_unlisted(run, tally, control_dir, err_no);
    const std::unordered_map<std::string, std::string> kept_aside =
        report_kept_aside(run, tally, mail_dir, entries);
    std::vector<std::string> names;
    dosfs::select_files(entries, "*.txt", names);
    folded_names by_folded;
    for (const std::string& n : names)
        by_folded[dosfs::fold_name(n)].push_back(n);
    check_found(run, tally, single_mailboxes(run, tally, mail_dir, control_dir, names, by_folded),
                pool);
    report_orphans(run, tally, mail_dir, control_dir, control_entries, kept_aside, by_folded);
}

std::string counted(unsigned n, const char* one, const char* several) {
    return std::to_string(n) + " " + (n == 1 ? one : several);
}

} // namespace

std::string check_summary(const check_tally& t) {
    const unsigned mailboxes =
        t.fits + t.out_of_date + t.misfits + t.missing + t.twins + t.unreadable;
    return "Checked " + counted(mailboxes, "mailbox", "mailboxes") + ": " +
           counted(t.fits, "fits", "fit") + ", " + std::to_string(t.out_of_date) +
           " out of date, " + counted(t.misfits, "does not fit", "do not fit") + ", " +
           std::to_string(t.missing) + " without a control file, " + std::to_string(t.twins) +
           " case twins, " + std::to_string(t.unreadable) + " unreadable; " +
           counted(t.orphans, "control file", "control files") + " without a mailbox";
}

std::string check_summary_json(const check_tally& t) {
    const unsigned mailboxes =
        t.fits + t.out_of_date + t.misfits + t.missing + t.twins + t.unreadable;
    const int status = check_status(t);
    return "{\"kind\":\"summary\",\"mailboxes\":" + std::to_string(mailboxes) +
           ",\"fits\":" + std::to_string(t.fits) +
           ",\"out_of_date\":" + std::to_string(t.out_of_date) +
           ",\"does_not_fit\":" + std::to_string(t.misfits) +
           ",\"no_control_file\":" + std::to_string(t.missing) +
           ",\"case_twins\":" + std::to_string(t.twins) +
           ",\"unreadable\":" + std::to_string(t.unreadable) +
           ",\"orphans\":" + std::to_string(t.orphans) +
           ",\"complete\":" + (status == exit_unreadable ? "false" : "true") +
           ",\"status\":" + std::to_string(status) +
           ",\"detail\":" + json_string(check_summary(t)) + "}";
}

int check_status(const check_tally& t) {
    if (t.read_failed || t.unreadable)
        return exit_unreadable;
    if (t.misfits || t.missing || t.twins || t.orphans)
        return exit_failed;
    return exit_ok;
}

int check_spool(run_state& run, const std::vector<std::string>& names) {
    check_tally tally;
    // Started as root, the check reaches the station as a sweep does and reads it as the
    // station's account, before any thread starts: a link the account planted never shows
    // it a file that only root may read.
    std::vector<std::string> dirs;
    if (names.empty())
        dirs.push_back(run.root + "/spool/mail");
    for (const std::string& n : names)
        dirs.push_back(derive_paths(run.root, n).directory);
    for (const std::string& d : dirs)
        if (!reach_mail_dirs(run, d))
            return exit_failed;
    worker_pool pool;
    start_pool(pool, usable_threads());
    if (names.empty())
        check_whole_spool(run, tally, pool);
    else
        check_named(run, tally, names, pool);
    // A list that is there and names no area leaves the check unable to tell what fits.
    if (note_unread_area_list(run))
        tally.read_failed = true;
    const dosfs::priority summary_priority =
        check_status(tally) == exit_ok ? dosfs::priority::notice : dosfs::priority::warning;
    if (run.json)
        run.out << dosfs::for_stream(check_summary_json(tally) + "\n", summary_priority,
                                     run.out_journal);
    else if (!run.quiet)
        show(run, check_summary(tally) + "\n", summary_priority);
    // A report that did not reach its reader is a check not done.
    return run.out.flush() ? check_status(tally) : exit_unreadable;
}

} // namespace mailndx
