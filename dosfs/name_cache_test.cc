// SPDX-License-Identifier: BSD-2-Clause
#include "name_cache.h"
#include "test_util.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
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

TEST(FindFile, KnownMissingLooksAfreshBeforeSayingSo) {
    // Another process makes a file in another letter case after the listing was cached.
    scratch_dir dir;
    write_file(dir / "a.txt", "1");
    name_cache cache;
    EXPECT_TRUE(known_missing(cache, dir / "x.txt"));
    write_file(dir / "X.TXT", "1");
    EXPECT_FALSE(known_missing(cache, dir / "x.txt"));
    // The cache kept the fresh listing.
    EXPECT_TRUE(listed(cache, dir / "x.txt"));
}

TEST(RemoveFile, KeepsTheCacheCurrent) {
    scratch_dir dir;
    write_file(dir / "Ham.txt", "1");
    name_cache cache;
    EXPECT_EQ(find_file(cache, dir / "HAM.TXT"), dir / "Ham.txt");
    std::string err;
    EXPECT_EQ(remove_file(cache, dir / "Ham.txt", err), remove_result::removed);
    EXPECT_FALSE(listed(cache, dir / "ham.txt"));
    EXPECT_EQ(remove_file(cache, dir / "Ham.txt", err), remove_result::missing);
}

// A directory bound to a descriptor is listed, searched and removed from through it: the
// directory swapped for a link to another changes nothing that the cache finds or does.
TEST(FindFile, BoundDirectoryIsReachedThroughItsDescriptor) {
    scratch_dir dir;
    write_file(dir / "d/GENERAL.TXT", "1");
    write_file(dir / "d/old.ctl", "1");
    write_file(dir / "elsewhere/general.txt", "not this");
    write_file(dir / "elsewhere/old.ctl", "not this");
    write_file(dir / "elsewhere/new.txt", "not this");
    int fd = ::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    name_cache cache;
    bind_directory(cache, dir / "d", fd);
    std::filesystem::rename(dir / "d", dir / "d.real");
    std::filesystem::create_directory_symlink("elsewhere", dir / "d");
    EXPECT_EQ(find_file(cache, dir / "d/general.txt"), dir / "d/GENERAL.TXT");
    std::string found;
    EXPECT_TRUE(find_known(cache, dir / "d/NEW.TXT", found));
    EXPECT_EQ(found, dir / "d/NEW.TXT");
    EXPECT_TRUE(known_missing(cache, dir / "d/new.txt"));
    EXPECT_FALSE(known_missing(cache, dir / "d/general.txt"));
    std::string err;
    EXPECT_EQ(remove_file(cache, dir / "d/old.ctl", err), remove_result::removed);
    EXPECT_EQ(remove_file(cache, dir / "d/old.ctl", err), remove_result::missing);
    ::close(fd);
    EXPECT_EQ(dosfs::testing::snapshot(dir / "d.real"),
              (std::map<std::string, std::string>{{"GENERAL.TXT", "file 1"}}));
    EXPECT_EQ(dosfs::testing::snapshot(dir / "elsewhere").size(), 3u);

    // A directory that could not be reached holds nothing that can be found; where it is
    // not known to be missing, no name in it is known to be missing either.
    name_cache unreached;
    bind_directory(unreached, dir / "d.real", -1, ENOENT);
    bind_directory(unreached, dir / "elsewhere", -1, EACCES);
    EXPECT_EQ(find_file(unreached, dir / "d.real/general.txt"), dir / "d.real/general.txt");
    EXPECT_TRUE(known_missing(unreached, dir / "d.real/GENERAL.TXT"));
    EXPECT_FALSE(find_known(unreached, dir / "elsewhere/general.txt", found));
    EXPECT_FALSE(known_missing(unreached, dir / "elsewhere/nothing.txt"));
    EXPECT_EQ(remove_file(unreached, dir / "elsewhere/old.ctl", err), remove_result::missing);
    EXPECT_EQ(dosfs::testing::snapshot(dir / "elsewhere").size(), 3u);
}

// A cache that must reach every directory through a descriptor looks at no directory by
// its path: a lookup under another spelling of the bound directory ("d/." for "d") finds
// nothing, knows nothing missing and removes nothing, where a look by the path would have
// found the file; the directory is noted for the caller to report, and nothing is printed.
TEST(NameCache, DirectoryNotBoundIsAFailureWhereOnlyDescriptorsMayBeUsed) {
    scratch_dir dir;
    write_file(dir / "d/GENERAL.TXT", "1");
    write_file(dir / "d/OLD.CTL", "2");
    int fd = ::open((dir / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    name_cache cache;
    cache.bound_only = true;
    bind_directory(cache, dir / "d", fd);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Through the descriptor, as bound.
    EXPECT_EQ(find_file(cache, dir / "d/general.txt"), dir / "d/GENERAL.TXT");
    EXPECT_TRUE(cache.unbound.empty());
    // Under another spelling.
    const std::string other = dir / "d/.";
    EXPECT_EQ(find_file(cache, other + "/general.txt"), other + "/general.txt");
    std::string found;
    EXPECT_FALSE(find_known(cache, other + "/GENERAL.TXT", found));
    EXPECT_FALSE(known_missing(cache, other + "/nothing.txt"));
    EXPECT_TRUE(names_alike(cache, other + "/general.txt").empty());
    std::string err;
    EXPECT_EQ(remove_file(cache, other + "/OLD.CTL", err), remove_result::failed);
    EXPECT_EQ(err, "unlink(" + other + "/OLD.CTL): " + std::strerror(unbound_errno));
    remember_listing(cache, other, std::vector<dir_entry>{{"GENERAL.TXT", true}});
    EXPECT_FALSE(listed(cache, other + "/general.txt"));
    EXPECT_EQ(cache.unbound, other);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(
        dosfs::testing::snapshot(dir / "d"),
        (std::map<std::string, std::string>{{"GENERAL.TXT", "file 1"}, {"OLD.CTL", "file 2"}}));
    // Bound after all, it is looked into through its descriptor.
    bind_directory(cache, other, fd);
    EXPECT_EQ(find_file(cache, other + "/general.txt"), other + "/GENERAL.TXT");
    ::close(fd);
}
