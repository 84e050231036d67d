// SPDX-License-Identifier: BSD-2-Clause
// fixed_threads: mailndx's named build of one mailbox with the threads of its scan fixed,
// so that the benchmarks can weigh the count the build fits to a mailbox against each
// fixed count on the same machine. Not installed; mailndx itself has no such option.
//   fixed_threads THREADS ROOT NAME     (THREADS 0: fitted to the mailbox, as mailndx does)
#include "build.h"
#include "run_state.h"
#include "station.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    const std::string threads = argc == 4 ? argv[1] : "";
    if (threads.empty() || threads.size() > 3 ||
        threads.find_first_not_of("0123456789") != std::string::npos) {
        std::cerr << "usage: fixed_threads THREADS ROOT NAME\n";
        return 1;
    }
    // As mailndx -dROOT NAME runs it, but for the threads.
    mailndx::run_state run(std::cout);
    run.names.bound_only = run.checked;
    run.root = argv[2];
    run.scan_threads = unsigned(std::stoul(threads));
    mailndx::build_control_file(run, std::string(argv[3]));
    mailndx::report_unbound(run);
    mailndx::sync_control_dirs(run);
    return run.failed ? 2 : 0;
}
