// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"
#include "exit_status.h"
#include "journal.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Where standard output or standard error is the journal's stream, its lines carry their
// priorities. JOURNAL_STREAM is the one variable of the environment the program reads.
mailndx::journal_streams journal;

// An exception that reached main: the run cannot go on, but it ends with a message and
// the failure status, not by terminate. The messages printed so far go first; the
// temporary files of the builds under way were discarded on the way here.
int report_failure(const char* what) {
    std::cout.flush();
    std::cerr << dosfs::for_stream("mailndx: " + std::string(what) + "\n", dosfs::priority::failure,
                                   journal.err);
    return mailndx::exit_failed;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // A reader that goes early (`| head -1`) makes the write fail instead of killing
        // the sweep part way: every index is still built, and the failure reported.
        std::signal(SIGPIPE, SIG_IGN);
        std::ios::sync_with_stdio(false);
        const char* journal_stream = std::getenv("JOURNAL_STREAM");
        journal.out = dosfs::is_journal_stream(STDOUT_FILENO, journal_stream);
        journal.err = dosfs::is_journal_stream(STDERR_FILENO, journal_stream);
        // A program started with no arguments at all, not even its name, has none.
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const int status = mailndx::run(args, std::cout, std::cerr, journal);
        return mailndx::finish_output(std::cout, std::cerr, status, journal.err);
    } catch (const std::bad_alloc&) {
        return report_failure("out of memory");
    } catch (const std::exception& e) {
        return report_failure(e.what());
    } catch (...) {
        return report_failure("unexpected failure");
    }
}
