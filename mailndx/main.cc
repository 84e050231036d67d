// SPDX-License-Identifier: BSD-2-Clause
#include "sweep.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    // A reader that goes early (`| head -1`) makes the write fail instead of killing the
    // sweep part way: every index is still built, and the failure reported.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = mailndx::run(args, std::cout, std::cerr);
    return mailndx::finish_output(std::cout, std::cerr, status);
}
