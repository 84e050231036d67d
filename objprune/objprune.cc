// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include "exit_status.h"
#include "files.h"
#include "longopt.h"
#include "name_cache.h"
#include "open_file.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// OBJPRUNE_PORTABLE_SEARCH keeps to memmem even where the processor has AVX2, so that the
// tests can run each search on any x86-64 machine.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) &&                            \
    !defined(OBJPRUNE_PORTABLE_SEARCH)
#define OBJPRUNE_HAVE_AVX2 1
#include <immintrin.h>
#endif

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
    dosfs::name_cache names; // of this directory alone, bound to walk.fd
};

// Reaches the directory of a source: started as root by the checked walk, so that a link
// or a directory that the tree's owner planted never leads root elsewhere. The walk is one
// that reads: a shared tree of root's that a group may write (a checkout made by root) is
// entered, and only sources that the group could read themselves are read there. A
// directory that could not be reached is tried again for the next source in it.
const dosfs::walk_result& reach_dir(source_dir& d, const std::string& path, bool checked) {
    if (d.walk.fd < 0 || d.path != path) {
        dosfs::close_walk(d.walk);
        d.path = path;
        d.names = {};
        d.walk = dosfs::walk_dir(path, checked, dosfs::walk_for::reading);
        dosfs::bind_directory(d.names, path, d.walk.fd, d.walk.err_no);
    }
    return d.walk;
}

// Opens the source name in the directory of d for reading, if it is a regular file, held
// to the rule of the walks when checked. A refused step is added to refusal. -1 with the
// cause in err_no when it cannot be opened (EISDIR for a directory, not_regular for
// anything else but a regular file).
// Why dosfs::open_regular_at refused a source that opened but is no regular file (EINVAL),
// told by its type st: EISDIR for a directory, not_regular for anything else.
int refused_type(int err_no, const struct stat& st) {
    if (err_no != EINVAL)
        return err_no;
    return S_ISDIR(st.st_mode) ? EISDIR : not_regular;
}

int open_source(const source_dir& d, const std::string& name, bool checked, std::string& refusal,
                int& err_no) {
    struct stat st = {};
    dosfs::open_refusal why;
    const int fd = dosfs::open_regular_at(
        d.walk.fd, d.path, name,
        {.checked = checked, .use = dosfs::walk_for::reading, .dir_st = &d.walk.st}, st, err_no,
        &why);
    if (fd < 0)
        err_no = refused_type(err_no, st);
    refusal = why.text;
    return fd;
}

// What became of the object file of a source whose deletion was asked for.
struct deletion {
    bool there = false; // an object file was there to delete
    int err_no = 0;     // why it is still there, when its deletion failed
    std::string path;   // as found on disk, spelled as the source's directory is
};

// Deletes the object file. Only a regular file goes; a directory of that name stays. The
// "deleted" message is printed in every case, as callers have always read it; a deletion
// that failed is told apart by its err_no, and one that found nothing to delete by there.
deletion delete_object(source_dir& d, const std::string& object) {
    // The object as a DOS file system would find it, whatever the letter case of its name
    // (X.OBJ for x.c), spelled as object spells its directory.
    const std::string found_path = dosfs::find_file(d.names, object);
    std::string dir, found;
    dosfs::split_path(found_path, dir, found);
    std::string err;
    deletion done;
    done.path = found_path;
    const dosfs::remove_result r = dosfs::remove_file_at(d.walk.fd, found, found, err, done.err_no);
    if (r == dosfs::remove_result::removed)
        dosfs::note_removed(d.names, found_path);
    done.there = r != dosfs::remove_result::missing && r != dosfs::remove_result::not_file;
    if (r != dosfs::remove_result::failed)
        done.err_no = 0;
    return done;
}

// The object file a run would delete now, as found on disk (spelled as the source's
// directory is), or "" when there is none. One already named by the dry run (another
// source of the same stem) counts as gone.
std::string object_to_delete(source_dir& d, const std::string& object,
                             const std::set<std::string>& named) {
    const std::string path = dosfs::find_file(d.names, object);
    std::string dir, found;
    dosfs::split_path(path, dir, found);
    struct stat st;
    if (::fstatat(d.walk.fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || named.count(path))
        return "";
    return path;
}

search_result search_fd(dosfs::text_reader& r, int fd, std::string_view needle, int& err_no) {
    dosfs::open_text(r, fd, dosfs::source_piece);
    search_result found = search_text(r, needle);
    if (found == search_result::unreadable)
        err_no = dosfs::read_error(r);
    dosfs::close_text(r);
    return found;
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

#if OBJPRUNE_HAVE_AVX2

// The offset of the first needle in bytes, for needles of two bytes or more: 32 places at
// a time are ruled out where the needle's first or last byte is not where it would have to
// be, and only the few left are compared in full. memmem looks at most bytes one by one.
[[gnu::target("avx2")]] const char* find_avx2(std::string_view bytes, std::string_view needle) {
    const std::size_t last = needle.size() - 1;
    const __m256i first_byte = _mm256_set1_epi8(needle.front());
    const __m256i last_byte = _mm256_set1_epi8(needle.back());
    const char* p = bytes.data();
    std::size_t at = 0;
    // Each round reads the 32 bytes from at and the 32 from at + last.
    for (; at + last + 32 <= bytes.size(); at += 32) {
        const __m256i firsts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
        const __m256i lasts = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at + last));
        unsigned places = unsigned(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpeq_epi8(firsts, first_byte), _mm256_cmpeq_epi8(lasts, last_byte))));
        for (; places != 0; places &= places - 1) {
            const char* candidate = p + at + std::countr_zero(places);
            if (std::memcmp(candidate + 1, needle.data() + 1, last - 1) == 0)
                return candidate;
        }
    }
    return static_cast<const char*>(
        ::memmem(p + at, bytes.size() - at, needle.data(), needle.size()));
}

bool have_avx2() {
    static const bool yes = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return yes;
}

#endif

// The first needle in bytes, or nullptr, with the widest search the processor has.
const char* find_bytes(std::string_view bytes, std::string_view needle) {
#if OBJPRUNE_HAVE_AVX2
    if (needle.size() >= 2 && have_avx2())
        return find_avx2(bytes, needle);
#endif
    return static_cast<const char*>(
        ::memmem(bytes.data(), bytes.size(), needle.data(), needle.size()));
}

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
    for (;;) {
        const std::string_view bytes = dosfs::unread(r);
        const char* hit = find_bytes(bytes, needle);
        // Without a hit, a match can only begin in the last needle.size() - 1 bytes.
        const std::size_t at = hit                             ? std::size_t(hit - bytes.data())
                               : bytes.size() >= needle.size() ? bytes.size() - needle.size() + 1
                                                               : 0;
        // Pieces are searched from the line of that place until past the match, or
        // until the place where a match could begin.
        const std::uint64_t past = dosfs::position(r) + at + (hit ? needle.size() : 0);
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
    struct stat st = {};
    const int fd = dosfs::open_regular_at(AT_FDCWD, ".", path, {}, st, err_no);
    if (fd < 0) {
        err_no = refused_type(err_no, st);
        return search_result::unreadable;
    }
    return search_fd(r, fd, needle, err_no);
}

search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle) {
    int err_no = 0;
    return search_file(r, path, needle, err_no);
}

search_result search_file(const std::string& path, std::string_view needle) {
    dosfs::text_reader r;
    return search_file(r, path, needle);
}

bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first,
                  std::string& why) {
    const longopt::flag_option known[] = {
        {"--dry-run", &o.dry_run},
        {"--verbose", &o.verbose},
        {"--help", &o.help, true},
        {"--version", &o.version, true},
    };
    longopt::usage_error e;
    const bool ok =
        longopt::read_flags(args, known, first, e) && !longopt::late_option(args, known, first, e);
    why = ok ? "" : longopt::describe(e);
    return ok;
}

// The system's messages go to standard output; the cause of a failure follows on err, and
// why a run as root would not follow a path.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    options o;
    std::size_t first = 0;
    std::string why;
    // A searchstr that begins with "--" comes after "--". The cause goes first, on err: the
    // usage text stays as it always was, "no files given!" and all.
    if (!read_options(args, o, first, why)) {
        err << "objprune: " << why << '\n' << std::flush;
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
    const bool checked = dosfs::walk_checked();
    source_dir dir;
    dosfs::text_reader reader;
    std::set<std::string> named; // by the dry run
    int status = exit_ok;
    for (std::size_t i = first + 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!has_extension(arg))
            continue;
        std::string dir_path, name, refusal;
        dosfs::split_path(arg, dir_path, name);
        const dosfs::walk_result& w = reach_dir(dir, dir_path, checked);
        if (w.refused)
            refusal = dosfs::refusal_text(w);
        int err_no = w.err_no;
        const int fd = w.fd < 0 ? -1 : open_source(dir, name, checked, refusal, err_no);
        switch (fd < 0 ? search_result::unreadable : search_fd(reader, fd, needle, err_no)) {
        case search_result::found: {
            const std::string object = object_name(arg);
            bool there = true;
            if (o.dry_run) {
                const std::string path = object_to_delete(dir, object, named);
                there = !path.empty();
                if (there) {
                    out << "would delete '" << path << "'\n";
                    named.insert(path);
                }
            } else {
                const deletion done = delete_object(dir, object);
                there = done.there;
                out << arg << ": deleted " << stem(arg) << '.' << object_extension << " ...\n";
                if (done.err_no != 0) {
                    // The object is still there, and the next build would link it stale.
                    out.flush();
                    err << "objprune: can't delete '" << done.path
                        << "': " << std::strerror(done.err_no) << '\n'
                        << std::flush;
                    status = exit_unreadable;
                }
            }
            if (!there && o.verbose)
                out << "no object file '" << object << "'\n";
            break;
        }
        case search_result::not_found:
            break;
        case search_result::unreadable:
            out << "objprune: can't open " << arg << '\n';
            if (refusal.empty())
                note_cause(out, err, arg, err_no);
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
