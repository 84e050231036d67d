// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include "exit_status.h"
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace objprune {
namespace {

constexpr std::string_view object_extension = "obj";
constexpr std::string_view usage = "objprune: no files given!\n"
                                   "usage: objprune searchstr <file> [<file> ...]\n";

// Where the file-name part of arg begins: DOS paths use '\' and a drive's ':', this
// platform '/', and the tool accepts all three.
std::size_t name_start(std::string_view arg) {
    std::size_t sep = arg.find_last_of("/\\:");
    return sep == std::string_view::npos ? 0 : sep + 1;
}

// Deletes the object file as a DOS file system would find it, whatever the letter case of
// its name (X.OBJ for x.c). Only a regular file goes; a directory of that name stays. The
// "deleted" message is printed in every case; false when there was no object file to
// delete.
bool delete_object(dosfs::name_cache& cache, const std::string& object) {
    std::string path = dosfs::find_file(cache, object);
    std::string err;
    const dosfs::remove_result r = dosfs::remove_file(path, err);
    if (r == dosfs::remove_result::removed)
        dosfs::note_removed(cache, path);
    return r != dosfs::remove_result::missing && r != dosfs::remove_result::not_file;
}

// The object file a run would delete now, as found on disk, or "" when there is none. One
// already named by the dry run (another source of the same stem) counts as gone.
std::string object_to_delete(dosfs::name_cache& cache, const std::string& object,
                             const std::set<std::string>& named) {
    std::string path = dosfs::find_file(cache, object);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || named.count(path))
        return "";
    return path;
}

// The line on err that follows "can't open" and tells its cause.
void note_cause(std::ostream& out, std::ostream& err, const std::string& path, int err_no) {
    if (err_no == 0)
        return;
    out.flush();
    err << "objprune: '" << path
        << "': " << (err_no == not_regular ? "not a regular file" : std::strerror(err_no)) << '\n'
        << std::flush;
}

// The long option an argument names, or nullptr for one that is not known.
bool* flag_of(options& o, std::string_view name) {
    if (name == "--dry-run")
        return &o.dry_run;
    if (name == "--verbose")
        return &o.verbose;
    if (name == "--help")
        return &o.help;
    if (name == "--version")
        return &o.version;
    return nullptr;
}

} // namespace

bool has_extension(std::string_view arg) {
    return arg.find('.', name_start(arg)) != std::string_view::npos;
}

std::string stem(std::string_view arg) {
    return std::string(arg.substr(0, arg.find('.', name_start(arg))));
}

std::string object_name(std::string_view arg) {
    std::string name = stem(arg);
    name += '.';
    name += object_extension;
    return name;
}

namespace {

// Searches pieces one by one until the position passes past (at least one piece).
// not_found means only that these pieces do not hold the needle.
search_result search_pieces_to(dosfs::text_reader& r, std::string_view needle, std::uint64_t past) {
    std::string_view piece;
    do {
        switch (dosfs::next_piece(r, piece)) {
        case dosfs::read_result::piece:
            if (piece.find(needle) != std::string_view::npos)
                return search_result::found;
            break;
        case dosfs::read_result::end:
            return search_result::not_found;
        case dosfs::read_result::error:
            return search_result::unreadable;
        }
    } while (dosfs::position(r) < past);
    return search_result::not_found;
}

} // namespace

search_result search_text(dosfs::text_reader& r, std::string_view needle) {
    // A needle that holds a line end can meet the text only where CR LF is folded; such
    // rare needles are searched piece by piece.
    if (needle.empty() || needle.find_first_of("\r\n") != std::string_view::npos)
        return search_pieces_to(r, needle, std::numeric_limits<std::uint64_t>::max());
    // Otherwise a piece holds the needle only where the raw bytes do: one search over all
    // the bytes read finds the next place, and the whole lines before it are passed over
    // (none of their pieces can hold it). The pieces around each place are then searched
    // one by one, so a match across a piece boundary still does not count.
    const std::boyer_moore_horspool_searcher find(needle.begin(), needle.end());
    for (;;) {
        const std::string_view bytes = dosfs::unread(r);
        const auto hit = std::search(bytes.begin(), bytes.end(), find);
        // Without a hit, a match can only begin in the last needle.size() - 1 bytes.
        const std::size_t at = hit != bytes.end()              ? std::size_t(hit - bytes.begin())
                               : bytes.size() >= needle.size() ? bytes.size() - needle.size() + 1
                                                               : 0;
        // Pieces are searched from the line of that place until past the match, or
        // until the place where a match could begin.
        const std::uint64_t past =
            dosfs::position(r) + at + (hit != bytes.end() ? needle.size() : 0);
        dosfs::skip_lines_to(r, at);
        search_result got = search_pieces_to(r, needle, past);
        if (got != search_result::not_found || dosfs::at_end(r))
            return got;
    }
}

search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle,
                          int& err_no) {
    // Only a regular file is a source: a device such as /dev/zero would be read for ever,
    // and a FIFO may never end. The open does not wait for a FIFO's writer, so the type is
    // told before anything is read.
    err_no = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err_no = errno;
        return search_result::unreadable;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
        err_no = errno;
    else if (!S_ISREG(st.st_mode))
        err_no = S_ISDIR(st.st_mode) ? EISDIR : not_regular;
    if (err_no != 0) {
        ::close(fd);
        return search_result::unreadable;
    }
    dosfs::open_text(r, fd, dosfs::source_piece);
    search_result found = search_text(r, needle);
    if (found == search_result::unreadable)
        err_no = dosfs::read_error(r);
    dosfs::close_text(r);
    return found;
}

search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle) {
    int err_no = 0;
    return search_file(r, path, needle, err_no);
}

search_result search_file(const std::string& path, std::string_view needle) {
    dosfs::text_reader r;
    return search_file(r, path, needle);
}

bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first) {
    first = 0;
    while (first < args.size() && args[first].starts_with("--")) {
        const std::string& arg = args[first++];
        if (arg == "--")
            break;
        bool* flag = flag_of(o, arg);
        if (!flag || *flag)
            return false;
        *flag = true;
    }
    return !((o.help || o.version) && args.size() != 1);
}

// The system's messages go to standard output; the cause of a failure follows on err.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    options o;
    std::size_t first = 0;
    // A searchstr that begins with "--" comes after "--".
    if (!read_options(args, o, first)) {
        out << usage;
        return exit_usage;
    }
    if (o.help || o.version) {
        out << (o.help ? help_text : version_text);
        return exit_ok;
    }
    if (args.size() - first < 2) {
        out << usage;
        return exit_usage;
    }
    const std::string& needle = args[first];
    dosfs::name_cache cache;
    dosfs::text_reader reader;
    std::set<std::string> named; // by the dry run
    int status = exit_ok;
    for (std::size_t i = first + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!has_extension(arg))
            continue;
        int err_no = 0;
        switch (search_file(reader, arg, needle, err_no)) {
        case search_result::found: {
            const std::string object = object_name(arg);
            bool there = true;
            if (o.dry_run) {
                const std::string path = object_to_delete(cache, object, named);
                there = !path.empty();
                if (there) {
                    out << "would delete '" << path << "'\n";
                    named.insert(path);
                }
            } else {
                there = delete_object(cache, object);
                out << arg << ": deleted " << stem(arg) << '.' << object_extension << " ...\n";
            }
            if (!there && o.verbose)
                out << "no object file '" << object << "'\n";
            break;
        }
        case search_result::not_found:
            break;
        case search_result::unreadable:
            out << "objprune: can't open " << arg << '\n';
            note_cause(out, err, arg, err_no);
            status = exit_unreadable;
            break;
        }
    }
    return status;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "objprune: can't write to standard output\n";
    return status == exit_ok ? exit_output_failed : status;
}

} // namespace objprune
