// SPDX-License-Identifier: BSD-2-Clause
#include "relnote.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return relnote::run(args, std::cout, std::cerr);
}
