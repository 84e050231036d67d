// SPDX-License-Identifier: BSD-2-Clause
#include "ctldump.h"

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // A reader that goes early (`| head -1`) makes the write fail instead of killing the
    // program, so the failure is reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = ctldump::run(args, std::cout, std::cerr);
    return ctldump::finish_output(std::cout, std::cerr, status);
}
