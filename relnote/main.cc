// SPDX-License-Identifier: BSD-2-Clause
#include "relnote.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A reader that goes early makes the write fail instead of killing the program before
    // the page is written; the failure is reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = relnote::run(args, std::cout, std::cerr);
    return relnote::finish_output(std::cout, std::cerr, status);
}
