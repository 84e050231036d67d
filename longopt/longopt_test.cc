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

bool read(const std::vector<std::string>& args, flags& f, std::size_t& first, usage_error& why) {
    const flag_option known[] = {
        {"--dry-run", &f.dry_run}, {"--verbose", &f.verbose}, {"--help", &f.help, true}};
    return read_flags(args, known, first, why);
}

std::string shown(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& a : args)
        text += " '" + a + "'";
    return text;
}

TEST(LongOptions, ReadUpToTheFirstArgumentThatIsNone) {
    struct {
        std::vector<std::string> args;
        bool ok;
        std::size_t first; // where the rest begins, when ok
        const char* set;   // the flags set, when ok; else the cause, as the line says it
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
        {{"--x"}, false, 0, "unknown option '--x'"},
        {{"--dry"}, false, 0, "unknown option '--dry'"},
        {{"---dry-run"}, false, 0, "unknown option '---dry-run'"},
        {{"--verbose", "--verbose"}, false, 0, "'--verbose' given twice"},
        {{"--help", "--help"}, false, 0, "'--help' given twice"},
        {{"--help", "x"}, false, 0, "'--help' takes no other argument"},
        {{"--help", "--"}, false, 0, "'--help' takes no other argument"},
        {{"--verbose", "--help"}, false, 0, "'--help' takes no other argument"},
        {{"--verbose", "--help", "--x"}, false, 0, "unknown option '--x'"},
        {{"x", "--help"}, true, 0, "---"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        flags f;
        std::size_t first = 99;
        usage_error why;
        EXPECT_EQ(read(c.args, f, first, why), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(f.shown(), c.set);
            EXPECT_EQ(why.what, usage_error::cause::none);
        } else {
            EXPECT_EQ(describe(why), c.set);
        }
    }
}

// Of two options that exclude each other, the cause names them as they were given; an
// argument after the options does not count.
TEST(LongOptions, OptionsGivenTogetherAreNamedInTheirOrder) {
    struct {
        std::vector<std::string> args;
        const char* cause; // "" when they were not both given
    } cases[] = {
        {{"--dry-run", "--verbose"}, "'--dry-run' and '--verbose' do not go together"},
        {{"--verbose", "--dry-run", "x"}, "'--verbose' and '--dry-run' do not go together"},
        {{"--verbose", "x", "--dry-run"}, ""},
        {{"--verbose", "--", "--dry-run"}, ""},
        {{"--dry-run"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        flags f;
        std::size_t first = 0;
        usage_error why;
        ASSERT_TRUE(read(c.args, f, first, why));
        const bool together = given_together(c.args, first, "--dry-run", "--verbose", why);
        EXPECT_EQ(together, *c.cause != '\0');
        if (together) {
            EXPECT_EQ(describe(why), c.cause);
        }
    }
}

// One of the program's options after the operands began is named; a name that only begins
// like one, or any name after a "--", is not.
TEST(LongOptions, OptionAfterTheOperandsIsFound) {
    struct {
        std::vector<std::string> args;
        const char* cause; // "" for none
    } cases[] = {
        {{"x", "--dry-run"}, "'--dry-run' comes after the operands: options come first"},
        {{"--verbose", "x", "y", "--help"},
         "'--help' comes after the operands: options come first"},
        {{"-dx", "--verbose", "--dry-run"},
         "'--verbose' comes after the operands: options come first"},
        {{"x", "--dry-run=1", "--dry", "-dry-run", "--DRY-RUN", "---dry-run"}, ""},
        {{"x", "--quiet"}, ""},
        {{"--", "x", "--dry-run"}, ""},
        {{"--verbose", "--", "--dry-run"}, ""},
        {{"x", "--", "--dry-run"}, ""},
        {{"x", "y", "--", "--help", "--verbose"}, ""},
        {{"x"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(shown(c.args));
        flags f;
        std::size_t first = 0;
        usage_error why;
        ASSERT_TRUE(read(c.args, f, first, why));
        const flag_option known[] = {
            {"--dry-run", &f.dry_run}, {"--verbose", &f.verbose}, {"--help", &f.help, true}};
        const bool late = late_option(c.args, known, first, why);
        EXPECT_EQ(late, *c.cause != '\0');
        if (late) {
            EXPECT_EQ(describe(why), c.cause);
        }
    }
}

} // namespace
} // namespace longopt
