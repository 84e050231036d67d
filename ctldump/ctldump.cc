// SPDX-License-Identifier: BSD-2-Clause
#include "ctldump.h"

#include "area_rules.h"
#include "files.h"
#include "fit.h"
#include "json_text.h"
#include "name_cache.h"
#include "open_file.h"
#include "scan.h"
#include "walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iomanip>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace ctldump {
namespace {

std::string_view status_word(std::uint16_t status) {
    switch (status) {
    case status_unread:
        return "new";
    case status_read:
        return "read";
    }
    return "unknown";
}

// The directories a run as root reads in, each reached once and held for the run.
struct reached_dirs {
    std::map<std::string, dosfs::walk_result> walks;
    reached_dirs() = default;
    reached_dirs(const reached_dirs&) = delete;
    reached_dirs& operator=(const reached_dirs&) = delete;
    ~reached_dirs() {
        for (auto& [dir, w] : walks)
            dosfs::close_walk(w);
    }
};

// Started as root, the walk of the directory of path, made by the checked walk (one that
// reads) the first time it is asked for and bound to names, so that the lookups in it go
// through its descriptor and never by its path; null in a run that is not root's.
const dosfs::walk_result* reach(reached_dirs& dirs, dosfs::name_cache& names,
                                const std::string& path) {
    if (!dosfs::walk_checked())
        return nullptr;
    std::string dir, name;
    dosfs::split_path(path, dir, name);
    auto [at, added] = dirs.walks.try_emplace(dir);
    if (added) {
        at->second = dosfs::walk_dir(dir, true, dosfs::walk_for::reading);
        names.bound_only = true;
        dosfs::bind_directory(names, dir, at->second.fd, at->second.err_no);
    }
    return &at->second;
}

// Opens a file for reading, refusing anything but a regular file: a FIFO would hang the
// run and a directory has nothing to show. Started as root, the file is opened through
// the walk of its directory (reach), so that no link or file that another account planted
// on its way shows root's files. Returns -1 with the reason in why.
int open_regular(const std::string& path, const dosfs::walk_result* w, std::string& why) {
    struct stat st;
    int err_no = 0;
    if (!w) {
        const int fd = dosfs::open_regular_at(AT_FDCWD, ".", path, {}, st, err_no);
        if (fd < 0)
            why = err_no == EINVAL ? "not a regular file" : std::strerror(err_no);
        return fd;
    }
    std::string dir, name;
    dosfs::split_path(path, dir, name);
    std::string refusal = dosfs::refusal_text(*w);
    int fd = -1;
    err_no = w->err_no;
    if (w->fd >= 0) {
        // A path that ends in '/' names its directory.
        dosfs::open_refusal why_not;
        fd = dosfs::open_regular_at(
            w->fd, dir, name.empty() ? "." : name,
            {.checked = true, .use = dosfs::walk_for::reading, .dir_st = &w->st}, st, err_no,
            &why_not);
        refusal = why_not.text;
    }
    if (fd < 0)
        why = !refusal.empty() ? "won't open it as root: " + refusal +
                                     "; run ctldump as the account that owns it"
              : err_no == EINVAL ? "not a regular file"
                                 : std::strerror(err_no);
    return fd;
}

// The whole of an open file, which is closed. False, with the reason, on a read error.
// Whole blocks into a page-aligned buffer, so that each read lands at the same place in
// its page as its file offset: the kernel copies fastest so.
bool read_all(int fd, std::string& bytes, std::string& why) {
    constexpr std::size_t page = 4096, block_size = 64 * 1024;
    const std::unique_ptr<char, decltype(&std::free)> block(
        static_cast<char*>(std::aligned_alloc(page, block_size)), &std::free);
    if (!block) {
        why = std::strerror(ENOMEM);
        ::close(fd);
        return false;
    }
    for (;;) {
        ssize_t n = ::read(fd, block.get(), block_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = std::strerror(errno);
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        bytes.append(block.get(), std::size_t(n));
    }
}

std::string problem(std::size_t index, const std::string& what) {
    return "record " + std::to_string(index + 1) + ": " + what;
}

// The faults of record i that need no mailbox to be seen.
void check_record(const std::vector<record>& records, std::size_t i,
                  std::vector<std::string>& problems) {
    const record& r = records[i];
    const std::string offset = "offset " + std::to_string(r.offset);
    if (r.offset < 0)
        problems.push_back(problem(i, offset + " is negative"));
    if (i > 0 && r.offset <= records[i - 1].offset)
        problems.push_back(problem(i, offset + " is not after the offset of record " +
                                          std::to_string(i) + " (" +
                                          std::to_string(records[i - 1].offset) + ")"));
    if (r.size < 0) {
        problems.push_back(problem(i, "size " + std::to_string(r.size) + " is negative"));
    } else if (i + 1 < records.size() && records[i + 1].offset > r.offset && r.offset >= 0) {
        const std::int64_t span = std::int64_t(records[i + 1].offset) - r.offset;
        if (r.size > span)
            problems.push_back(problem(i, "size " + std::to_string(r.size) +
                                              " is larger than the " + std::to_string(span) +
                                              " bytes to the next offset"));
    }
}

bool is_option(const std::string& arg) {
    return arg.starts_with('-');
}

// Reads and decodes the control file at path; false, after saying why on err, when it
// cannot be read or is no control file.
bool load_control(reached_dirs& dirs, dosfs::name_cache& names, const std::string& path,
                  std::string& bytes, std::vector<record>& records, std::ostream& err) {
    std::string why;
    const dosfs::walk_result* w = reach(dirs, names, path);
    int fd = open_regular(dosfs::find_file(names, path), w, why);
    if (fd < 0 || !read_all(fd, bytes, why)) {
        err << "ctldump: can't " << (fd < 0 ? "open" : "read") << " '" << path << "': " << why
            << '\n';
        return false;
    }
    if (bytes.size() % record_size != 0) {
        err << "ctldump: '" << path << "' is not a control file: its length, " << bytes.size()
            << " bytes, is not a multiple of " << record_size << '\n';
        return false;
    }
    records = decode_records(bytes);
    return true;
}

// Opens the area list at path, whatever the letter case of its name, and tells whether it
// names mailbox. A list that is missing, unreadable or not a regular file names no area,
// as for mailndx.
bool listed_area(reached_dirs& dirs, dosfs::name_cache& names, const std::string& path,
                 std::string_view mailbox) {
    std::string why;
    const dosfs::walk_result* w = reach(dirs, names, path);
    const int fd = open_regular(dosfs::find_file(names, path), w, why);
    if (fd < 0)
        return false;
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::area_list_piece);
    return mailndx::lists_area(reader, mailbox);
}

// Builds the index of the mailbox file at path afresh, in memory, as mailndx builds it;
// false, after saying why on err, when it cannot be read. twins gets the mailbox's case
// twins, as found on disk.
bool load_mailbox(reached_dirs& dirs, dosfs::name_cache& names, const std::string& path,
                  fresh_build& fresh, std::vector<std::string>& twins, std::ostream& err) {
    std::string why;
    const dosfs::walk_result* reached = reach(dirs, names, path);
    const std::string found = dosfs::find_file(names, path);
    int fd = open_regular(found, reached, why);
    if (fd < 0) {
        err << "ctldump: can't open '" << path << "': " << why << '\n';
        return false;
    }
    struct stat st;
    const bool sized = ::fstat(fd, &st) == 0;
    dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::mailbox_piece);
    std::string dir, name;
    dosfs::split_path(found, dir, name);
    // Each twin is looked at through a descriptor of the directory, the one the mailbox was
    // opened through as root, and never by its path.
    const std::vector<std::string> alike_names = dosfs::names_alike(names, found);
    dosfs::walk_result w;
    if (!alike_names.empty() && !reached)
        w = dosfs::walk_dir(dir, false, dosfs::walk_for::reading);
    const int dir_fd = reached ? reached->fd : w.fd;
    for (const std::string& alike : alike_names) {
        struct stat twin;
        if (dir_fd >= 0 && ::fstatat(dir_fd, alike.c_str(), &twin, 0) == 0 && S_ISREG(twin.st_mode))
            twins.push_back(dir + "/" + alike);
    }
    dosfs::close_walk(w);
    if (twins.size() < 2)
        twins.clear();
    fresh.area = listed_area(dirs, names, area_list_of(found), name.substr(0, name.find('.')));
    const mailndx::scan_end end = sized && std::uint64_t(st.st_size) > mailndx::max_offset
                                      ? mailndx::scan_end::too_large
                                      : mailndx::scan_all(reader, fresh.area, fresh.records);
    if (end == mailndx::scan_end::read_failed) {
        err << "ctldump: can't read '" << path << "': " << std::strerror(dosfs::read_error(reader))
            << '\n';
        return false;
    }
    fresh.too_large = end == mailndx::scan_end::too_large;
    return true;
}

// The line that sums up the check of the index against mail.
std::string check_summary(const std::vector<std::string>& problems, const std::string& mail) {
    if (problems.empty())
        return "index fits '" + mail + "'";
    return "index does not fit '" + mail + "': " + std::to_string(problems.size()) +
           (problems.size() == 1 ? " problem" : " problems");
}

// Prints the problems found and a last line that sums them up, or with json the check as
// one object; returns the exit status.
int report_check(std::ostream& out, const std::vector<std::string>& problems,
                 const std::string& mail, const fresh_build& fresh, bool json) {
    const std::string summary = check_summary(problems, mail);
    if (json) {
        out << "{\"check\":" << json_string(problems.empty() ? "fits" : "does-not-fit")
            << ",\"mailbox\":" << json_string(mail) << ",\"problems\":[";
        for (std::size_t i = 0; i < problems.size(); ++i)
            out << (i > 0 ? "," : "") << json_string(problems[i]);
        out << "],\"detail\":" << json_string(summary)
            << ",\"area\":" << (fresh.area ? "true" : "false")
            << ",\"fresh_records\":" << fresh.records.size() / record_size
            << ",\"mailbox_bytes\":" << mailndx::json_name_bytes(mail) << "}\n";
    } else {
        for (const std::string& p : problems)
            out << p << '\n';
        out << summary << '\n';
    }
    return problems.empty() ? exit_ok : exit_problem;
}

} // namespace

void print_json(std::ostream& out, const std::vector<record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record& r = records[i];
        out << "{\"record\":" << i + 1 << ",\"offset\":" << r.offset << ",\"size\":" << r.size
            << ",\"number\":" << r.number
            << ",\"read\":" << (r.status == status_read ? "true" : "false")
            << ",\"status\":" << r.status << "}\n";
    }
}

void print_table(std::ostream& out, const std::vector<record>& records) {
    out << "record     offset       size  number  status\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const record& r = records[i];
        out << std::setw(6) << i + 1 << ' ' << std::setw(10) << r.offset << ' ' << std::setw(10)
            << r.size << ' ' << std::setw(7) << r.number << "  " << r.status << ' '
            << status_word(r.status) << '\n';
    }
}

std::vector<std::string> implausible_records(const std::vector<record>& records) {
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < records.size(); ++i)
        check_record(records, i, problems);
    return problems;
}

std::string area_list_of(const std::string& mail_path) {
    std::string dir, name;
    dosfs::split_path(mail_path, dir, name);
    return dir + "/../areas.sys";
}

std::vector<std::string> check_index(std::string_view stored, const fresh_build& fresh,
                                     const std::vector<std::string>& twins,
                                     const std::string& control) {
    std::vector<std::string> problems;
    if (!twins.empty()) {
        std::string list;
        for (std::size_t i = 0; i < twins.size(); ++i)
            list += (i == 0 ? "" : i + 1 == twins.size() ? " and " : ", ") + ("'" + twins[i] + "'");
        problems.push_back("case twins " + list + " share control file '" + control + "'");
    }
    if (fresh.too_large) {
        problems.push_back("the mailbox file is over 2 GiB: no build indexes it");
        return problems;
    }
    for (std::string& d : mailndx::index_differences(stored, fresh.records))
        problems.push_back(std::move(d));
    return problems;
}

int run(const std::vector<std::string>& all_args, std::ostream& out, std::ostream& err) {
    if (all_args.size() == 1 && (all_args[0] == "--help" || all_args[0] == "--version")) {
        out << (all_args[0] == "--help" ? help_text : version_text);
        return exit_ok;
    }
    // --json, the one option, comes first; the names follow as without it.
    const bool json = !all_args.empty() && all_args[0] == "--json";
    const std::vector<std::string> args(all_args.begin() + (json ? 1 : 0), all_args.end());
    // There are no options; a name that begins with '-' is a mistyped one, not a file.
    if (args.empty() || args.size() > 2 || std::any_of(args.begin(), args.end(), is_option)) {
        err << usage_text;
        return exit_usage;
    }
    // The station's files come from DOS: a name is found whatever its letter case.
    // Declared first, so that its descriptors outlive the cache bound to them.
    reached_dirs dirs;
    dosfs::name_cache names;
    std::string stored;
    std::vector<record> records;
    if (!load_control(dirs, names, args[0], stored, records, err))
        return exit_problem;
    if (json)
        print_json(out, records);
    else
        print_table(out, records);
    if (args.size() == 1) {
        // Nothing to compare with: what the records show of themselves is noted, and the
        // table stays what was asked for.
        const std::vector<std::string> noted = implausible_records(records);
        if (!noted.empty())
            out.flush();
        for (const std::string& n : noted)
            err << "ctldump: " << n << '\n';
        return exit_ok;
    }
    fresh_build fresh;
    std::vector<std::string> twins;
    if (!load_mailbox(dirs, names, args[1], fresh, twins, err))
        return exit_problem;
    return report_check(out, check_index(stored, fresh, twins, args[0]), args[1], fresh, json);
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "ctldump: can't write to standard output\n";
    return status == exit_ok ? exit_output_failed : status;
}

} // namespace ctldump
