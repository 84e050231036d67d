// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A reader that goes early (`| head -1`) makes the write fail instead of killing the
    // program part way: every stale object is still deleted, and the failure reported.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = objprune::run(args, std::cout, std::cerr);
    return objprune::finish_output(std::cout, std::cerr, status);
}
