// SPDX-License-Identifier: BSD-2-Clause
#include "exit_status.h"
#include "relnote.h"

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace {

// An exception that reached main: the run cannot go on, but it ends with a message and
// the status of a failed write, the error number (or 255 where there is none), not by
// terminate. The page's temporary file was discarded on the way here; the old page stays.
int report_failure(const char* what, int err_no) {
    std::cout.flush();
    std::cerr << "relnote: " << what << '\n';
    return relnote::exit_status_for(err_no);
}

// The error number an exception carries: a std::system_error's of the system's or the
// generic category, 0 for any other.
int errno_of(const std::exception& e) {
    const auto* s = dynamic_cast<const std::system_error*>(&e);
    if (!s)
        return 0;
    const std::error_category& c = s->code().category();
    return c == std::generic_category() || c == std::system_category() ? s->code().value() : 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // A reader that goes early makes the write fail instead of killing the program
        // before the page is written; the failure is reported like any other.
        std::signal(SIGPIPE, SIG_IGN);
        // A program started with no arguments at all, not even its name, has none.
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const int status = relnote::run(args, std::cout, std::cerr);
        return relnote::finish_output(std::cout, std::cerr, status);
    } catch (const std::bad_alloc&) {
        return report_failure("out of memory", ENOMEM);
    } catch (const std::exception& e) {
        return report_failure(e.what(), errno_of(e));
    } catch (...) {
        return report_failure("unexpected failure", 0);
    }
}
