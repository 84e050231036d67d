// SPDX-License-Identifier: BSD-2-Clause
// The long options of mailndx, which come before the DOS command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mailndx {

struct options {
    bool dry_run = false; // --dry-run
    bool check = false;   // --check
    bool verbose = false; // --verbose
    bool quiet = false;   // --quiet
    bool help = false;    // --help
    bool version = false; // --version
};

// Reads the long options that begin args, in any order, up to the first argument that
// does not begin with "--", or past a "--", which ends them. first is then where the DOS
// command line begins ([-ddirname] [mailfile ...], read as DOS programs read it). False for the
// usage error: an option it does not know, one given twice, --help or --version with
// anything beside it, or options that exclude each other (--quiet with --verbose or with
// --dry-run, --check with --dry-run). --dry-run with --verbose is the dry run, which names
// everything it would do.
bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first);

} // namespace mailndx
