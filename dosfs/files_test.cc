// SPDX-License-Identifier: BSD-2-Clause
#include "files.h"
#include "test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::file_exists;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

TEST(Wildcard, Matches) {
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

TEST(Wildcard, LongNamesStayFast) {
    // Many stars against a long near-miss must not take exponential time.
    std::string name(5000, 'a');
    EXPECT_FALSE(wildcard_match("*a*a*a*a*a*a*a*a*b", name));
}

TEST(SearchDir, NormalFilesOnlySortedIgnoringCase) {
    scratch_dir dir;
    write_file(dir / "b.txt", "x");
    write_file(dir / "A.TXT", "x");
    write_file(dir / "c.ctl", "x");
    write_file(dir / ".hidden.txt", "x");
    std::filesystem::create_directory(dir / "sub.txt");
    ASSERT_EQ(::symlink("A.TXT", (dir / "link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling.txt").c_str()), 0);
    std::vector<std::string> names;
    ASSERT_TRUE(search_dir(dir.path, "*.txt", names));
    EXPECT_EQ(names, (std::vector<std::string>{"A.TXT", "b.txt", "link.txt"}));

    std::vector<std::string> none;
    EXPECT_FALSE(search_dir(dir / "missing", "*.txt", none));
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
    EXPECT_EQ(remove_file(dir / "l", err), remove_result::not_file);
    EXPECT_TRUE(file_exists(dir / "l"));
}

TEST(Stamp, LaterComparesNanoseconds) {
    EXPECT_TRUE(later({10, 1}, {10, 0}));
    EXPECT_FALSE(later({10, 0}, {10, 0}));
    EXPECT_FALSE(later({9, 999999999}, {10, 0}));
    EXPECT_TRUE(later({11, 0}, {10, 999999999}));

    scratch_dir dir;
    write_file(dir / "f", "abc");
    dosfs::testing::set_mtime(dir / "f", 1000000000, 123456789);
    file_info info;
    ASSERT_TRUE(stat_file(dir / "f", info));
    EXPECT_TRUE(info.regular);
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.mtime, (stamp{1000000000, 123456789}));
    EXPECT_FALSE(stat_file(dir / "missing", info));
}

TEST(FindFile, ExactFirstThenIgnoringCase) {
    scratch_dir dir;
    write_file(dir / "GENERAL.ctl", "1");
    write_file(dir / "Ham.txt", "1");
    write_file(dir / "both.txt", "1");
    write_file(dir / "BOTH.txt", "1");
    name_cache cache;
    EXPECT_EQ(find_file(cache, dir / "GENERAL.ctl"), dir / "GENERAL.ctl");
    EXPECT_EQ(find_file(cache, dir / "general.ctl"), dir / "GENERAL.ctl");
    EXPECT_EQ(find_file(cache, dir / "HAM.TXT"), dir / "Ham.txt");
    EXPECT_EQ(find_file(cache, dir / "both.txt"), dir / "both.txt");
    EXPECT_EQ(find_file(cache, dir / "Both.txt"), dir / "BOTH.txt"); // sorted: upper first
    EXPECT_EQ(find_file(cache, dir / "new.ctl"), dir / "new.ctl");
    EXPECT_EQ(find_file(cache, dir / "nodir/x.txt"), dir / "nodir/x.txt");

    // The cache learns what its owner creates and removes.
    write_file(dir / "Later.ctl", "1");
    note_created(cache, dir / "Later.ctl");
    EXPECT_EQ(find_file(cache, dir / "LATER.CTL"), dir / "Later.ctl");
    std::filesystem::remove(dir / "Ham.txt");
    note_removed(cache, dir / "Ham.txt");
    EXPECT_EQ(find_file(cache, dir / "HAM.TXT"), dir / "HAM.TXT");
    // A name removed behind the cache's back is not returned either.
    std::filesystem::remove(dir / "GENERAL.ctl");
    EXPECT_EQ(find_file(cache, dir / "general.ctl"), dir / "general.ctl");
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

TEST(FindFile, KnownMissingOnlyWhenTheDirectoryWasRead) {
    scratch_dir dir;
    write_file(dir / "GENERAL.TXT", "1");
    write_file(dir / "afile", "1");
    name_cache cache;
    EXPECT_FALSE(known_missing(cache, dir / "GENERAL.TXT"));
    EXPECT_FALSE(known_missing(cache, dir / "general.txt"));
    EXPECT_TRUE(known_missing(cache, dir / "other.txt"));
    // A directory that is not there holds nothing.
    EXPECT_TRUE(known_missing(cache, dir / "nodir/x.txt"));
    EXPECT_TRUE(known_missing(cache, dir / "afile/x.txt"));
    std::string found;
    EXPECT_TRUE(find_known(cache, dir / "general.txt", found));
    EXPECT_EQ(found, dir / "GENERAL.TXT");
    EXPECT_TRUE(find_known(cache, dir / "new.txt", found));
    EXPECT_EQ(found, dir / "new.txt");
    // One that cannot be listed: Faults.UnlistableMailDirectoryDeletesNoIndex and
    // Faults.UnlistableControlDirectoryGetsNoSecondIndex.
}
