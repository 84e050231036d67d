// SPDX-License-Identifier: BSD-2-Clause
// The shapes of objprune's pool that its command-line tests run under: the program as
// shipped, on every core and confined to one, and the test build (objprune_shaped) on one
// thread, on many with a window of a few sources (and reading ahead, as it does where the
// sources come from the disk), and searching each window backwards,
// so that every test holds whatever the threads and whatever the order of the searches.
#pragma once

#include "test_util.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace objprune::testing {

struct pool_shape_case {
    const char* name;
    const char* program;
    bool one_core = false;
    std::vector<std::pair<std::string, std::string>> environment = {};
};

inline std::vector<pool_shape_case> pool_shape_cases() {
    return {
        {"program", OBJPRUNE_PATH},
        {"program_on_one_core", OBJPRUNE_PATH, true},
        {"one_thread", OBJPRUNE_SHAPED_PATH, false, {{"OBJPRUNE_TEST_THREADS", "1"}}},
        {"many_threads",
         OBJPRUNE_SHAPED_PATH,
         false,
         {{"OBJPRUNE_TEST_THREADS", "8"}, {"OBJPRUNE_TEST_WINDOW", "3"}}},
        {"many_threads_reading_ahead",
         OBJPRUNE_SHAPED_PATH,
         false,
         {{"OBJPRUNE_TEST_THREADS", "8"},
          {"OBJPRUNE_TEST_WINDOW", "4"},
          {"OBJPRUNE_TEST_READ_AHEAD", "1"}}},
        {"backwards",
         OBJPRUNE_SHAPED_PATH,
         false,
         {{"OBJPRUNE_TEST_BACKWARDS", "1"}, {"OBJPRUNE_TEST_WINDOW", "64"}}},
    };
}

inline void PrintTo(const pool_shape_case& c, std::ostream* os) {
    *os << c.name;
}

inline std::string pool_shape_name(const ::testing::TestParamInfo<pool_shape_case>& info) {
    return info.param.name;
}

// Runs objprune with args in cwd, in the shape c.
inline dosfs::testing::run_result run_shaped(const pool_shape_case& c,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd,
                                             dosfs::testing::run_options opts = {}) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.environment.insert(opts.environment.end(), c.environment.begin(), c.environment.end());
    if (c.one_core) {
        argv = dosfs::testing::on_one_core(argv);
        argv.insert(argv.begin(), "/usr/bin/env"); // which finds taskset
    }
    return dosfs::testing::run_program(argv, cwd, opts);
}

} // namespace objprune::testing
