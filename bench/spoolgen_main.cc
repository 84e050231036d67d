// SPDX-License-Identifier: BSD-2-Clause
// spoolgen: writes the benchmark data.
//   spoolgen mailbox PATH BYTES [SEED]
//   spoolgen tiny PATH BYTES                              (messages of 7 bytes)
//   spoolgen spool ROOT COUNT [SEED]
//   spoolgen sources DIR COUNT NEEDLE PER_MILLE [SEED]   (prints the sources' paths)
//   spoolgen flat-sources DIR COUNT NEEDLE PER_MILLE BYTES [SEED]   (the same, in DIR)
#include "spool_gen.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

// Turns the command line into one call of a spool_gen writer and its result into the exit status:
// 0 when written, 1 for a usage error, 2 when writing failed. main hands the arguments to run,
// which tries each form in turn and uses to_number to accept plain digits only, leaving the target
// unchanged on refusal. The two source forms also print the paths they made, once all are written.
bool to_number(const std::string& s, std::uint64_t& v) {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    v = std::stoull(s);
    return true;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::uint64_t a = 0, b = 0, seed = 1;
    const std::size_t n = args.size();
    // The third argument is a number in each form, BYTES or COUNT, so it is parsed once here.
    // Testing n first keeps args[2] in range.
    bool ok = n >= 3 && to_number(args[2], a);
    // A bad seed makes the condition false; no later form has this name, so control falls through
    // to the usage text. Without a seed argument it stays 1.
    if (ok && args[0] == "mailbox" && n <= 4 && (n < 4 || to_number(args[3], seed)))
        return spoolgen::write_mailbox(args[1], a, seed) ? 0 : 2;
    if (ok && args[0] == "tiny" && n == 3)
        return spoolgen::write_tiny_mailbox(args[1], a) ? 0 : 2;
    if (ok && args[0] == "spool" && n <= 4 && (n < 4 || to_number(args[3], seed)))
        return spoolgen::write_spool(args[1], a, seed) ? 0 : 2;
    if (ok && args[0] == "sources" && (n == 5 || n == 6) && to_number(args[4], b) &&
        (n < 6 || to_number(args[5], seed))) {
        std::vector<std::string> files;
        if (!spoolgen::write_sources(args[1], a, args[3], std::uint32_t(b), seed, files))
            return 2;
        for (const auto& f : files)
            out << f << '\n';
        return 0;
    }
    std::uint64_t bytes = 0;
    // The count is tested before args[4] to args[6] are read, so keep that order within the
    // condition.
    if (ok && args[0] == "flat-sources" && (n == 6 || n == 7) && to_number(args[4], b) &&
        to_number(args[5], bytes) && (n < 7 || to_number(args[6], seed))) {
        std::vector<std::string> files;
        if (!spoolgen::write_flat_sources(args[1], a, args[3], std::uint32_t(b), bytes, seed,
                                          files))
            return 2;
        for (const auto& f : files)
            out << f << '\n';
        return 0;
    }
    err << "usage: spoolgen mailbox PATH BYTES [SEED]\n"
           "       spoolgen tiny PATH BYTES\n"
           "       spoolgen spool ROOT COUNT [SEED]\n"
           "       spoolgen sources DIR COUNT NEEDLE PER_MILLE [SEED]\n"
           "       spoolgen flat-sources DIR COUNT NEEDLE PER_MILLE BYTES [SEED]\n";
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    // Must come before any output, since the effect of a later call is not defined by the
    // standard.
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = run(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
