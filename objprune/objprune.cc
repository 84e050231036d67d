// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include "dir.h"
#include "exit_status.h"
#include "files.h"

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <limits>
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

// The directory of the sources named last, reached once for all the sources named in it.
// Each source is opened through its descriptor, and its object is deleted through the
// same descriptor, so that the directory swapped for a link between the search and the
// deletion changes nothing: the object goes from the directory the source was read in.
struct source_dir {
    std::string path; // as the arguments spell it
    dosfs::walk_result walk;
    dosfs::folded_names names;
};

// Reaches the directory of a source: started as root by the checked walk, so that a link
// or a directory that the tree's owner planted never leads root elsewhere. A directory
// that could not be reached is tried again for the next source in it.
const dosfs::walk_result& reach_dir(source_dir& d, const std::string& path, bool checked) {
    if (d.walk.fd < 0 || d.path != path) {
        dosfs::close_walk(d.walk);
        d.path = path;
        d.names = {};
        d.walk = dosfs::walk_dir(path, checked);
    }
    return d.walk;
}

// Opens the source name in the directory open as dir_fd for reading, if it is a regular
// file. A refused step is added to refusal. -1 when it cannot be opened.
int open_source(int dir_fd, const std::string& dir, const std::string& name, bool checked,
                std::string& refusal) {
    dosfs::walk_result w = dosfs::walk_at(dir_fd, dir, name, false, checked);
    if (w.refused)
        refusal = dosfs::refusal_text(w);
    int fd = w.fd < 0 ? -1 : dosfs::reopen_regular(w);
    dosfs::close_walk(w);
    return fd;
}

// Deletes the object file as a DOS file system would find it, whatever the letter case of
// its name (X.OBJ for x.c). Only a regular file goes; a directory of that name stays. The
// outcome is not reported: the "deleted" message is printed in every case.
void delete_object(source_dir& d, const std::string& object) {
    std::string dir, name;
    dosfs::split_path(object, dir, name);
    const std::string found = dosfs::find_name_at(d.walk.fd, d.names, name);
    std::string err;
    if (dosfs::remove_file_at(d.walk.fd, found, found, err) == dosfs::remove_result::removed)
        dosfs::forget_name(d.names, found);
}

search_result search_fd(dosfs::text_reader& r, int fd, std::string_view needle) {
    dosfs::open_text(r, fd, dosfs::source_piece);
    search_result found = search_text(r, needle);
    dosfs::close_text(r);
    return found;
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

search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle) {
    // Only a regular file is a source: a device such as /dev/zero would be read for ever,
    // and a FIFO may never end. The open does not wait for a FIFO's writer, so the type is
    // told before anything is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return search_result::unreadable;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return search_result::unreadable;
    }
    return search_fd(r, fd, needle);
}

search_result search_file(const std::string& path, std::string_view needle) {
    dosfs::text_reader r;
    return search_file(r, path, needle);
}

// Every message of the original tool goes to standard output; err only says why a run as
// root would not follow a path.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // Only as the sole argument; "--help x" still searches x for "--help".
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "--version")) {
        out << (args[0] == "--help" ? help_text : version_text);
        return exit_ok;
    }
    if (args.size() < 2) {
        out << usage;
        return exit_usage;
    }
    const std::string& needle = args[0];
    const bool checked = dosfs::walk_checked();
    source_dir dir;
    dosfs::text_reader reader;
    int status = exit_ok;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!has_extension(arg))
            continue;
        std::string dir_path, name, refusal;
        dosfs::split_path(arg, dir_path, name);
        const dosfs::walk_result& w = reach_dir(dir, dir_path, checked);
        if (w.refused)
            refusal = dosfs::refusal_text(w);
        const int fd = w.fd < 0 ? -1 : open_source(w.fd, dir_path, name, checked, refusal);
        switch (fd < 0 ? search_result::unreadable : search_fd(reader, fd, needle)) {
        case search_result::found:
            delete_object(dir, object_name(arg));
            out << arg << ": deleted " << stem(arg) << '.' << object_extension << " ...\n";
            break;
        case search_result::not_found:
            break;
        case search_result::unreadable:
            out << "objprune: can't open " << arg << '\n';
            if (!refusal.empty()) {
                // In order with the line above, which a terminal shows beside it.
                out.flush();
                err << "objprune: won't open " << arg << " as root: " << refusal
                    << "; run objprune as the owner of the tree\n";
            }
            status = exit_unreadable;
            break;
        }
    }
    dosfs::close_walk(dir.walk);
    return status;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "objprune: can't write to standard output\n";
    return status == exit_ok ? exit_output_failed : status;
}

} // namespace objprune
