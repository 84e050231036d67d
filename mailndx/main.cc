// SPDX-License-Identifier: BSD-2-Clause
#include "sweep.h"

#include <iostream>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + 1, argv + argc);
    int status = mailndx::run(args, std::cout);
    return mailndx::finish_output(std::cout, std::cerr, status);
}
