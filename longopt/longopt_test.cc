// SPDX-License-Identifier: BSD-2-Clause
#include "longopt.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace longopt {
namespace {

// Flags as a program would have them: two that stand with others, one that stands alone.
struct flags {
    bool dry_run = false, verbose = false, help = false;
    std::string shown() const {
        return std::string(dry_run ? "d" : "-") + (verbose ? "v" : "-") + (help ? "h" : "-");
    }
};

bool read(const std::vector<std::string>& args, flags& f, std::size_t& first) {
    const flag_option known[] = {
        {"--dry-run", &f.dry_run}, {"--verbose", &f.verbose}, {"--help", &f.help, true}};
    return read_flags(args, known, first);
}

TEST(LongOptions, ReadUpToTheFirstArgumentThatIsNone) {
    struct {
        std::vector<std::string> args;
        bool ok;
        std::size_t first; // where the rest begins, when ok
        const char* set;   // the flags set, when ok
    } cases[] = {
        {{}, true, 0, "---"},
        {{"x"}, true, 0, "---"},
        {{"--dry-run", "x"}, true, 1, "d--"},
        {{"--verbose", "--dry-run"}, true, 2, "dv-"},
        // Only the first arguments: one further on is the program's.
        {{"-dx", "--verbose"}, true, 0, "---"},
        {{"--dry-run", "x", "--verbose"}, true, 1, "d--"},
        // "--" ends them, and is not the program's.
        {{"--", "--verbose"}, true, 1, "---"},
        {{"--verbose", "--", "--x"}, true, 2, "-v-"},
        {{"--help"}, true, 1, "--h"},
        // Usage errors: not known, given twice, a prefix, alone beside anything.
        {{"--x"}, false, 0, ""},
        {{"--dry"}, false, 0, ""},
        {{"---dry-run"}, false, 0, ""},
        {{"--verbose", "--verbose"}, false, 0, ""},
        {{"--help", "--help"}, false, 0, ""},
        {{"--help", "x"}, false, 0, ""},
        {{"--help", "--"}, false, 0, ""},
        {{"--verbose", "--help"}, false, 0, ""},
        {{"x", "--help"}, true, 0, "---"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& a : c.args)
            shown += " '" + a + "'";
        SCOPED_TRACE(shown);
        flags f;
        std::size_t first = 99;
        EXPECT_EQ(read(c.args, f, first), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(f.shown(), c.set);
        }
    }
}

} // namespace
} // namespace longopt
