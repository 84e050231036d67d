// SPDX-License-Identifier: BSD-2-Clause
#include "ctldump.h"
#include "exit_status.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

// An exception that reached main: the run cannot go on, but it ends with a message and
// a failure status, not by terminate. What was printed so far goes first.
int report_failure(const char* what) {
    std::cout.flush();
    std::cerr << "ctldump: " << what << '\n';
    return ctldump::exit_output_failed;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // A reader that goes early (`| head -1`) makes the write fail instead of killing
        // the program, so the failure is reported like any other.
        std::signal(SIGPIPE, SIG_IGN);
        std::ios::sync_with_stdio(false);
        // A program started with no arguments at all, not even its name, has none.
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const int status = ctldump::run(args, std::cout, std::cerr);
        return ctldump::finish_output(std::cout, std::cerr, status);
    } catch (const std::bad_alloc&) {
        return report_failure("out of memory");
    } catch (const std::exception& e) {
        return report_failure(e.what());
    } catch (...) {
        return report_failure("unexpected failure");
    }
}
