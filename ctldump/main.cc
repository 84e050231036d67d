// SPDX-License-Identifier: BSD-2-Clause
#include "ctldump.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int status = ctldump::run(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
}
