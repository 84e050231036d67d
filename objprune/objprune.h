// SPDX-License-Identifier: BSD-2-Clause
// The stale object remover: finds the source files that mention a string and deletes their
// object files so that the next build compiles them again. It owns the stem rule and the
// search; reading text and deleting files come from dosfs. Only run() prints.
#pragma once

#include "text_reader.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace objprune {

// What --help and --version print.
inline constexpr std::string_view help_text =
    "usage: objprune searchstr <file> [<file> ...]\n"
    "Deletes the object file of every named source file that contains searchstr, so\n"
    "that the next build compiles it again. The object file is the source's name up to\n"
    "the first '.' of its file name, plus .obj. Names without a '.' are passed over.\n"
    "Long options come first, in any order; -- ends them, and must come before a\n"
    "searchstr that begins with --:\n"
    "  --dry-run  print each object file that would be deleted; delete nothing\n"
    "  --verbose  also print each object file that was not there\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "See objprune(1).\n";
inline constexpr std::string_view version_text = "objprune " QIRN_VERSION "\n";

// False when the file-name part of arg (after its last '/', '\' or ':') holds no '.': such
// a source (Makefile) has no object file of its own and is passed over.
bool has_extension(std::string_view arg);

// arg up to the first '.' of its file-name part, so a '.' in a directory (../src/x.c)
// does not cut the path short; x.y.c gives x.
std::string stem(std::string_view arg);

// The object file of a source file: its stem with the extension obj.
std::string object_name(std::string_view arg);

enum class search_result { found, not_found, unreadable };

// Searches text already opened on r, piece by piece, and stops at the first piece that
// holds needle. Each piece is searched on its own, so a match across two pieces is not
// found. A read error gives unreadable even when earlier pieces were read.
search_result search_text(dosfs::text_reader& r, std::string_view needle);

// An errno-like value for a file that opens but is no regular file, for which strerror
// has no words.
constexpr int not_regular = -1;

// Opens path in text mode with pieces of dosfs::source_piece characters and searches it.
// A file that cannot be opened, or anything but a regular file (a directory, a FIFO, a
// device), gives unreadable. The reader's buffers
// are used again for every file, so a run over thousands of files allocates them once.
search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle);
search_result search_file(const std::string& path, std::string_view needle);
// The same, with why the file was unreadable in err_no: the errno of the open or the read,
// EISDIR for a directory, not_regular for anything else but a regular file.
search_result search_file(dosfs::text_reader& r, const std::string& path, std::string_view needle,
                          int& err_no);

// The long options, which come before searchstr.
struct options {
    bool dry_run = false; // --dry-run
    bool verbose = false; // --verbose
    bool help = false;    // --help
    bool version = false; // --version
};

// Reads the long options that begin args, in any order, up to the first argument that
// does not begin with "--", or past a "--", which ends them; first is then the index of
// searchstr. False for the usage error, with its cause in why (the words after
// "objprune: "): an option it does not know, one given twice, --help or --version with
// anything beside it, or one of these options after searchstr, where it would be taken
// for a file's name (--dry-run deleting what it was to keep) unless a "--" comes before it.
bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first,
                  std::string& why);

// How many threads search the sources, and how far ahead of the one reported. The
// program takes the defaults; the tests ask for one thread, for many, and for the worst
// order of the searches.
struct pool_shape {
    unsigned threads = 0;   // 0: the cores this run may use (search_pool.h)
    std::size_t window = 0; // sources searched ahead at most; 0: as many as suit threads
    // Every source of the window searched, last first, before the first is reported.
    bool backwards = false;
    // Sources read ahead from the first search on, as where the sources come from the disk.
    bool read_ahead = false;
};

// The whole program. args are the command-line arguments after the program name; the
// messages go to out, the cause of each failure after it to err. --help or --version alone
// prints instead. Returns the exit status (exit_status.h). Whatever the shape of the pool,
// the run prints, deletes and returns what a run on one thread does.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const pool_shape& shape);

// Hands the messages of run to the system. When they cannot be written, says so on err
// and turns a successful status into exit_output_failed, so that a build script learns
// that it does not know what was deleted. Returns the exit status.
int finish_output(std::ostream& out, std::ostream& err, int status);

} // namespace objprune
