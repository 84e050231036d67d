// SPDX-License-Identifier: BSD-2-Clause
#include "exit_status.h"
#include "objprune.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

namespace {

// An exception that reached main: the run cannot go on, but it ends with a message and
// a failure status, not by terminate. The messages printed so far go first.
int report_failure(const char* what) {
    std::cout.flush();
    std::cerr << "objprune: " << what << '\n';
    return objprune::exit_output_failed;
}

// The build of objprune that the tests run with the pool's shape of their choice; the
// program itself reads nothing from its environment.
objprune::pool_shape pool_shape() {
    objprune::pool_shape shape;
#ifdef OBJPRUNE_SHAPE_FROM_ENVIRONMENT
    if (const char* threads = std::getenv("OBJPRUNE_TEST_THREADS"))
        shape.threads = unsigned(std::strtoul(threads, nullptr, 10));
    if (const char* window = std::getenv("OBJPRUNE_TEST_WINDOW"))
        shape.window = std::strtoul(window, nullptr, 10);
    shape.backwards = std::getenv("OBJPRUNE_TEST_BACKWARDS") != nullptr;
    shape.read_ahead = std::getenv("OBJPRUNE_TEST_READ_AHEAD") != nullptr;
#endif
    return shape;
}

} // namespace

int main(int argc, char** argv) {
    try {
        // A reader that goes early (`| head -1`) makes the write fail instead of killing
        // the program part way: every stale object is still deleted, and the failure
        // reported.
        std::signal(SIGPIPE, SIG_IGN);
        // A program started with no arguments at all, not even its name, has none.
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const int status = objprune::run(args, std::cout, std::cerr, pool_shape());
        return objprune::finish_output(std::cout, std::cerr, status);
    } catch (const std::bad_alloc&) {
        return report_failure("out of memory");
    } catch (const std::exception& e) {
        return report_failure(e.what());
    } catch (...) {
        return report_failure("unexpected failure");
    }
}
