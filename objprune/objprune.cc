// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include "exit_status.h"
#include "files.h"
#include "longopt.h"
#include "name_cache.h"
#include "open_file.h"
#include "search_pool.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sys/resource.h>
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

// The directory of a run of sources named one after another in it, reached once for all
// of them. Each source is opened through its descriptor, and its object is deleted through
// the same descriptor, so that the directory swapped for a link between the search and the
// deletion changes nothing: the object goes from the directory the source was read in.
// Shared by the thread that searched a source and the one that deletes its object.
struct source_dir {
    std::string path; // as the arguments spell it
    dosfs::walk_result walk;

    source_dir() = default;
    source_dir(const source_dir&) = delete;
    source_dir& operator=(const source_dir&) = delete;
    ~source_dir() { dosfs::close_walk(walk); }
};

// Reaches the directory of a source: started as root by the checked walk, so that a link
// or a directory that the tree's owner planted never leads root elsewhere. The walk is one
// that reads: a shared tree of root's that a group may write (a checkout made by root) is
// entered, and only sources that the group could read themselves are read there.
std::shared_ptr<source_dir> walk_source_dir(const std::string& path, bool checked) {
    auto d = std::make_shared<source_dir>();
    d->path = path;
    d->walk = dosfs::walk_dir(path, checked, dosfs::walk_for::reading);
    return d;
}

// Why dosfs::open_regular_at refused a source that opened but is no regular file (EINVAL),
// told by its type st: EISDIR for a directory, not_regular for anything else.
int refused_type(int err_no, const struct stat& st) {
    if (err_no != EINVAL)
        return err_no;
    return S_ISDIR(st.st_mode) ? EISDIR : not_regular;
}

// Opens the source name in the directory of d for reading, if it is a regular file, held
// to the rule of the walks when checked, with its status in st. A refused step is added
// to refusal. -1 with the cause in err_no when it cannot be opened (EISDIR for a
// directory, not_regular for anything else but a regular file).
int open_source(const source_dir& d, const std::string& name, bool checked, std::string& refusal,
                int& err_no, struct stat& st) {
    st = {};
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

// The directory whose objects the main thread deletes: its name cache, of this directory
// alone and bound to its descriptor, is made again when a source of another directory
// (or of the same one, reached again) comes.
struct object_dir {
    std::shared_ptr<source_dir> dir;
    dosfs::name_cache names;
};

void bind_object_dir(object_dir& o, const std::shared_ptr<source_dir>& d) {
    if (o.dir == d)
        return;
    o.dir = d;
    o.names = {};
    dosfs::bind_directory(o.names, d->path, d->walk.fd, d->walk.err_no);
}

// What became of the object file of a source whose deletion was asked for.
struct deletion {
    bool there = false;   // an object file was there to delete
    bool removed = false; // and it is gone
    int err_no = 0;       // why it is still there, when its deletion failed
    std::string path;     // as found on disk, spelled as the source's directory is
    struct stat st = {};  // of the file removed, when asked for
};

// Deletes the object file. Only a regular file goes; a directory of that name stays. The
// "deleted" message is printed in every case, as callers have always read it; a deletion
// that failed is told apart by its err_no, and one that found nothing to delete by there.
// With want_id, the status of the file removed is in st: a source searched ahead of the
// deletion may have been that file.
deletion delete_object(object_dir& o, const std::string& object, bool want_id) {
    // The object as a DOS file system would find it, whatever the letter case of its name
    // (X.OBJ for x.c), spelled as object spells its directory.
    const std::string found_path = dosfs::find_file(o.names, object);
    std::string dir, found;
    dosfs::split_path(found_path, dir, found);
    std::string err;
    deletion done;
    done.path = found_path;
    if (want_id && ::fstatat(o.dir->walk.fd, found.c_str(), &done.st, AT_SYMLINK_NOFOLLOW) != 0)
        done.st = {};
    const dosfs::remove_result r =
        dosfs::remove_file_at(o.dir->walk.fd, found, found, err, done.err_no);
    done.removed = r == dosfs::remove_result::removed;
    if (done.removed)
        dosfs::note_removed(o.names, found_path);
    done.there = r != dosfs::remove_result::missing && r != dosfs::remove_result::not_file;
    if (r != dosfs::remove_result::failed)
        done.err_no = 0;
    return done;
}

// The object file a run would delete now, as found on disk (spelled as the source's
// directory is), or "" when there is none. One already named by the dry run (another
// source of the same stem) counts as gone.
std::string object_to_delete(object_dir& o, const std::string& object,
                             const std::set<std::string>& named) {
    const std::string path = dosfs::find_file(o.names, object);
    std::string dir, found;
    dosfs::split_path(path, dir, found);
    struct stat st;
    if (::fstatat(o.dir->walk.fd, found.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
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

namespace {

// A source to search: its argument, and the run of arguments one after another that name
// the same directory (numbered from 0), whose sources reach that directory once.
struct source_task {
    std::size_t arg;
    std::size_t dir_run;
};

// The directory of a run of sources, for the threads that search them: the slot of run r
// is r % window, and no source of run r + window can be searched while one of run r is
// still in the window, since the runs between have a source each.
struct dir_slot {
    std::mutex lock;
    std::size_t dir_run = std::numeric_limits<std::size_t>::max();
    std::shared_ptr<source_dir> dir;
};

// What the search of one source found, for the main thread.
struct searched {
    search_result found = search_result::unreadable;
    int err_no = 0;
    std::string refusal;
    std::shared_ptr<source_dir> dir; // where the source was read and where its object goes
    bool opened = false;             // a regular file was read: the one of dev and ino
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t deletions = 0; // the run's deletions done before the search began
    bool again = false;          // the main thread is to search it itself
};

// Sources read from the disk, not the page cache, are read several at a time by the pool;
// the disk is kept busier still by asking the kernel to read ahead the sources some way
// further on. The cache holds the sources of most runs (a build has just written or read
// them), and there the request costs more than the search itself (an open and a close a
// source: 1.5 x the whole run), so it is made only once searches have been slow.
constexpr auto slow_search = std::chrono::microseconds(300);
constexpr unsigned slow_searches_for_readahead = 8;

// What the searches share. Only the main thread deletes, prints and changes deletions.
struct search_run {
    const std::vector<std::string>& args;
    const std::string& needle;
    bool checked = false;
    std::vector<source_task> tasks = {};
    std::vector<dir_slot> slots = {};   // of the window
    std::vector<searched> results = {}; // of task i at i % window
    std::atomic<std::uint64_t> deletions = 0;
    std::atomic<unsigned> slow_searches = 0; // that took longer than slow_search
    unsigned slow_searches_wanted = slow_searches_for_readahead;
};

// The directory of the run a source belongs to, reached by the first of its sources to be
// searched. A directory that could not be reached is tried again for the next source in it.
std::shared_ptr<source_dir> reach_dir(dir_slot& slot, std::size_t dir_run, const std::string& path,
                                      bool checked) {
    std::lock_guard<std::mutex> held(slot.lock);
    if (slot.dir_run != dir_run) {
        slot.dir_run = dir_run;
        slot.dir.reset();
    }
    if (!slot.dir || slot.dir->walk.fd < 0)
        slot.dir = walk_source_dir(path, checked);
    return slot.dir;
}

// Asks for the source of task i + window / 2 to be read into the page cache, where it is
// in the same directory as task i: opened as its search will open it (nothing but a
// regular file), and closed at once.
void read_ahead(search_run& run, std::size_t i, const source_dir& d) {
    const std::size_t k = i + run.results.size() / 2;
    if (k >= run.tasks.size() || k == i || run.tasks[k].dir_run != run.tasks[i].dir_run)
        return;
    std::string dir_path, name, refusal;
    dosfs::split_path(run.args[run.tasks[k].arg], dir_path, name);
    struct stat st = {};
    int err_no = 0;
    const int fd = open_source(d, name, run.checked, refusal, err_no, st);
    if (fd < 0)
        return;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
    ::close(fd);
}

void search_task(search_run& run, std::size_t i, dosfs::text_reader& reader, searched& s) {
    const source_task& t = run.tasks[i];
    s = {};
    // Read before the source is opened: a deletion counted later may have come before the
    // search or after it, and the main thread looks again at what the source was.
    s.deletions = run.deletions.load(std::memory_order_acquire);
    std::string dir_path, name;
    dosfs::split_path(run.args[t.arg], dir_path, name);
    s.dir = reach_dir(run.slots[t.dir_run % run.slots.size()], t.dir_run, dir_path, run.checked);
    const dosfs::walk_result& w = s.dir->walk;
    if (w.refused)
        s.refusal = dosfs::refusal_text(w);
    s.err_no = w.err_no;
    struct stat st = {};
    const int fd = w.fd < 0 ? -1 : open_source(*s.dir, name, run.checked, s.refusal, s.err_no, st);
    if (fd >= 0) {
        s.opened = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    if (fd < 0) {
        s.found = search_result::unreadable;
        return;
    }
    if (run.slow_searches.load(std::memory_order_relaxed) >= run.slow_searches_wanted)
        read_ahead(run, i, *s.dir);
    const auto began = std::chrono::steady_clock::now();
    s.found = search_fd(reader, fd, run.needle, s.err_no);
    if (std::chrono::steady_clock::now() - began > slow_search)
        run.slow_searches.fetch_add(1, std::memory_order_relaxed);
}

// A failure that a search ahead may meet where a run on one thread would not: the
// descriptors and the memory that the other searches hold.
bool short_of_resources(int err_no) {
    return err_no == EMFILE || err_no == ENFILE || err_no == ENOMEM;
}

// A search ahead of its source's turn, on a helper or on the main thread while it waits.
// What it cannot do for want of resources, or where it throws, the main thread does again
// in the source's turn, so that the run says what a run on one thread would.
void search_ahead(search_run& run, std::size_t i, dosfs::text_reader& reader) {
    searched& s = run.results[i % run.results.size()];
    try {
        search_task(run, i, reader, s);
        if (!s.opened && short_of_resources(s.err_no))
            s.again = true;
    } catch (...) {
        s = {};
        s.again = true;
    }
}

using file_id = std::pair<dev_t, ino_t>;

// The source of task i may have been searched before an earlier source's object was
// deleted, and been that object (named itself, or through a link or a second name): its
// name is opened again the same way, through the same directory, and where it no longer
// leads to the file searched, what it leads to now is searched, or reported as the main
// thread alone would have found it.
void search_again_if_gone(search_run& run, std::size_t i, dosfs::text_reader& reader,
                          const std::set<file_id>& gone, searched& s) {
    if (!s.opened || s.deletions == run.deletions.load(std::memory_order_relaxed) ||
        !gone.count({s.dev, s.ino}))
        return;
    std::string dir_path, name;
    dosfs::split_path(run.args[run.tasks[i].arg], dir_path, name);
    struct stat st = {};
    std::string refusal;
    int err_no = 0;
    const int fd = open_source(*s.dir, name, run.checked, refusal, err_no, st);
    if (fd >= 0 && st.st_dev == s.dev && st.st_ino == s.ino) {
        ::close(fd);
        return;
    }
    s.refusal = refusal;
    s.err_no = err_no;
    s.opened = fd >= 0;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.found = fd < 0 ? search_result::unreadable : search_fd(reader, fd, run.needle, s.err_no);
}

// The sources of args from first on that have an extension, each with its directory's run.
std::vector<source_task> source_tasks(const std::vector<std::string>& args, std::size_t first) {
    std::vector<source_task> tasks;
    std::string last_dir, dir_path, name;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (!has_extension(args[i]))
            continue;
        dosfs::split_path(args[i], dir_path, name);
        const std::size_t dir_run =
            tasks.empty() ? 0 : tasks.back().dir_run + (dir_path == last_dir ? 0 : 1);
        tasks.push_back({i, dir_run});
        last_dir = dir_path;
    }
    return tasks;
}

// Sources searched ahead of the one reported, as many as the window holds: each may hold a
// directory's descriptor, so the window stays well inside the descriptors a run may have.
constexpr std::size_t window_per_thread = 16;

std::size_t window_for(unsigned threads, std::size_t asked) {
    std::size_t window = asked ? asked : std::size_t(threads) * window_per_thread;
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const std::size_t room = files.rlim_cur > 32 ? (files.rlim_cur - 32) / 2 : 1;
        if (window > room)
            window = room;
    }
    return window < 1 ? 1 : window;
}

} // namespace

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, pool_shape{});
}

// The system's messages go to standard output; the cause of a failure follows on err, and
// why a run as root would not follow a path. Sources are searched on the pool's threads;
// what is found is taken on this thread, in the order of the arguments, and here alone
// are objects deleted, the dry run's deletions recorded and lines printed.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const pool_shape& shape) {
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
    search_run run{.args = args, .needle = args[first], .checked = dosfs::walk_checked()};
    run.tasks = source_tasks(args, first + 1);
    if (shape.read_ahead)
        run.slow_searches_wanted = 0;
    const unsigned threads = shape.threads ? shape.threads : usable_threads();
    const std::size_t window = window_for(threads, shape.window);
    run.slots = std::vector<dir_slot>(window);
    run.results.resize(window);
    std::vector<dosfs::text_reader> readers(threads);
    dosfs::text_reader& reader = readers.back(); // this thread's
    // Declared after what its helpers use, so that it stops them before that goes.
    search_pool pool;
    pool.step = [&run, &readers](std::size_t i, unsigned helper) {
        search_ahead(run, i, readers[helper]);
    };
    pool.count = run.tasks.size();
    pool.window = window;
    pool.backwards = shape.backwards;
    start_pool(pool, threads);
    // With helpers, a source searched ahead may be an object deleted since: the files
    // removed are kept to tell.
    const bool ahead = !pool.helpers.empty() || shape.backwards;
    std::set<file_id> gone;
    object_dir objects;
    std::set<std::string> named; // by the dry run
    int status = exit_ok;
    // A source searched here ahead of its turn fails as on a helper; the one whose turn it
    // is, as on one thread.
    std::size_t turn = 0;
    const auto search_here = [&](std::size_t k) {
        if (k == turn)
            search_task(run, k, reader, run.results[k % window]);
        else
            search_ahead(run, k, reader);
    };
    for (std::size_t i = 0; i < run.tasks.size(); ++i) {
        turn = i;
        take(pool, i, search_here);
        searched& s = run.results[i % window];
        if (s.again)
            search_task(run, i, reader, s);
        else
            search_again_if_gone(run, i, reader, gone, s);
        const std::string& arg = args[run.tasks[i].arg];
        switch (s.found) {
        case search_result::found: {
            const std::string object = object_name(arg);
            bind_object_dir(objects, s.dir);
            bool there = true;
            if (o.dry_run) {
                const std::string path = object_to_delete(objects, object, named);
                there = !path.empty();
                if (there) {
                    out << "would delete '" << path << "'\n";
                    named.insert(path);
                }
            } else {
                const deletion done = delete_object(objects, object, ahead);
                if (done.removed) {
                    if (ahead)
                        gone.insert({done.st.st_dev, done.st.st_ino});
                    run.deletions.fetch_add(1, std::memory_order_release);
                }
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
            if (s.refusal.empty())
                note_cause(out, err, arg, s.err_no);
            if (!s.refusal.empty()) {
                // In order with the line above, which a terminal shows beside it.
                out.flush();
                err << "objprune: won't open " << arg << " as root: " << s.refusal
                    << "; run objprune as the owner of the tree\n";
            }
            status = exit_unreadable;
            break;
        }
        s = {};
        release(pool, i);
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
