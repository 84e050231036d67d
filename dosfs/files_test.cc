// SPDX-License-Identifier: BSD-2-Clause
#include "files.h"
#include "test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string_view>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::file_exists;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;

// Runs the file helpers on tables of literal cases and on real files made in a scratch directory.
// The matcher is checked once for its answers and once for the steps it counts, since a slow
// matcher could still answer right. The directory tests make their entries first, links and
// subdirectories among them, then compare what the helper returns and leaves behind. No test uses
// another's files, but inside a test the order counts, as when a removal is repeated on a name
// already gone.
TEST(Wildcard, Matches) {
    // Case is ignored on both sides, a star may take nothing, and ? takes exactly one byte, even
    // one above 0x7f as in the last row.
    struct {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"*.txt", "general.txt", true},
        {"*.txt", "GENERAL.TXT", true},
        {"*.txt", "x.Txt", true},
        {"*.txt", "general.txt.bak", false},
        {"*.txt", "a.b.txt", true},
        {"*.txt", ".txt", true},
        {"*.ctl", "general.txt", false},
        {"?.c", "x.c", true},
        {"?.c", "xy.c", false},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "aXbY", false},
        {"**", "abc", true},
        {"*a", "bbbba", true},
        {"*.TXT", "ham.txt", true},
        {"x?z", "x\xe9z", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
}

// A long name costs steps in proportion to its length, never more: against patterns of
// many stars and near-misses, where a matcher that tries every way the stars could
// split the name takes exponential time, the match takes at most a step for each pair of
// a pattern position and a name position, and twice the name takes twice the steps, give
// or take a constant of the pattern's.
TEST(Wildcard, StepsGrowInProportionToTheNameLength) {
    struct {
        std::string_view pattern;
        bool match; // against a name of nothing but a's
    } cases[] = {
        {"*a*a*a*a*a*a*a*a*b", false}, {"*aaaaaaaab", false}, {"a*?*?*?*?*b", false},
        {"*a*a*a*a*a*a*a*a*", true},   {"*.txt", false},      {"*", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern));
        // Pattern positions, the one past the end included. For *.txt that is 6, so a name of 16
        // allows at most 6 * 17 = 102 steps.
        const std::size_t m = c.pattern.size() + 1;
        std::size_t before = 0;
        for (std::size_t length = 16; length <= 16384; length *= 2) {
            std::size_t steps = 0;
            EXPECT_EQ(wildcard_match(c.pattern, std::string(length, 'a'), steps), c.match);
            EXPECT_LE(steps, m * (length + 1)) << length;
            // The first length has nothing to compare with, so doubling is checked from 32 on.
            if (before) {
                EXPECT_LE(steps, 2 * before + m * m) << length;
            }
            before = steps;
        }
    }
}

TEST(SelectFiles, NormalFilesOnlySortedIgnoringCase) {
    scratch_dir dir;
    write_file(dir / "b.txt", "x");
    write_file(dir / "A.TXT", "x");
    write_file(dir / "c.ctl", "x");
    write_file(dir / ".hidden.txt", "x");
    std::filesystem::create_directory(dir / "sub.txt");
    ASSERT_EQ(::symlink("A.TXT", (dir / "link.txt").c_str()), 0);
    // The link above resolves to a regular file and is selected; this one resolves to nothing and
    // is left out although its name matches.
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling.txt").c_str()), 0);
    std::vector<dir_entry> entries;
    int err_no = 0;
    ASSERT_TRUE(list_dir(dir.path, entries, err_no));
    std::vector<std::string> names;
    select_files(entries, "*.txt", names);
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt", "link.txt"}));

    std::vector<dir_entry> none;
    EXPECT_FALSE(list_dir(dir / "missing", none, err_no));
    EXPECT_EQ(err_no, ENOENT);
    EXPECT_TRUE(none.empty());
}

TEST(RemoveFile, OnlyRegularFiles) {
    scratch_dir dir;
    write_file(dir / "f", "x");
    std::filesystem::create_directory(dir / "d");
    ASSERT_EQ(::symlink("f", (dir / "l").c_str()), 0);
    std::string err;
    EXPECT_EQ(remove_file(dir / "f", err), remove_result::removed);
    EXPECT_FALSE(file_exists(dir / "f"));
    EXPECT_EQ(remove_file(dir / "f", err), remove_result::missing);
    EXPECT_EQ(remove_file(dir / "d", err), remove_result::not_file);
    EXPECT_TRUE(file_exists(dir / "d"));
    // The target f is gone by now, so not_file instead of missing shows that the link itself is
    // examined.
    EXPECT_EQ(remove_file(dir / "l", err), remove_result::not_file);
    EXPECT_TRUE(file_exists(dir / "l"));
}

TEST(Stamp, LaterComparesNanoseconds) {
    // Seconds decide first and nanoseconds only break a tie; equal stamps are not later.
    EXPECT_TRUE(later({10, 1}, {10, 0}));
    EXPECT_FALSE(later({10, 0}, {10, 0}));
    EXPECT_FALSE(later({9, 999999999}, {10, 0}));
    EXPECT_TRUE(later({11, 0}, {10, 999999999}));

    scratch_dir dir;
    write_file(dir / "f", "abc");
    dosfs::testing::set_mtime(dir / "f", 1000000000, 123456789);
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    // Holds only where the scratch directory's file system stores whole nanoseconds.
    EXPECT_EQ(stamp_of(st), (stamp{1000000000, 123456789}));
}

TEST(SplitPath, Parts) {
    std::string d, n;
    split_path("a/b/c", d, n);
    EXPECT_EQ(d, "a/b");
    EXPECT_EQ(n, "c");
    split_path("c", d, n);
    EXPECT_EQ(d, ".");
    EXPECT_EQ(n, "c");
    split_path("/c", d, n);
    EXPECT_EQ(d, "/");
    EXPECT_EQ(n, "c");
}
