// SPDX-License-Identifier: BSD-2-Clause
#include "objprune.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = objprune::run(args, std::cout, std::cerr);
    return objprune::finish_output(std::cout, std::cerr, status);
}
