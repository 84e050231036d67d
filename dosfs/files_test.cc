// SPDX-License-Identifier: BSD-2-Clause
#include "files.h"
#include "test_util.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string_view>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::file_exists;
using dosfs::testing::nobody_id;
using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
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
        const std::size_t m = c.pattern.size() + 1;
        std::size_t before = 0;
        for (std::size_t length = 16; length <= 16384; length *= 2) {
            std::size_t steps = 0;
            EXPECT_EQ(wildcard_match(c.pattern, std::string(length, 'a'), steps), c.match);
            EXPECT_LE(steps, m * (length + 1)) << length;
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
    struct stat st;
    ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(stamp_of(st), (stamp{1000000000, 123456789}));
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

namespace {

// A directory open for the removals, and what is in it apart from the names given.
struct removal_dir {
    scratch_dir dir;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    name_cache cache;
    ~removal_dir() { ::close(fd); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

const stamp cutoff{2000000000, 0};

} // namespace

TEST(RemoveEmptyFile, OnlyAnEmptyRegularFileLeftAlone) {
    struct {
        const char* what;
        std::function<void(const std::string&)> make; // makes x at the path
        empty_result result;
    } cases[] = {
        {"empty, stamped before the cutoff",
         [](const std::string& p) {
             write_file(p, "");
             set_mtime(p, 1000000000);
         },
         empty_result::removed},
        {"empty, stamped at the cutoff",
         [](const std::string& p) {
             write_file(p, "");
             set_mtime(p, cutoff.sec);
         },
         empty_result::removed},
        {"empty, stamped 1 ns after the cutoff",
         [](const std::string& p) {
             write_file(p, "");
             set_mtime(p, cutoff.sec, 1);
         },
         empty_result::untouched},
        {"not empty",
         [](const std::string& p) {
             write_file(p, "From a\r\n");
             set_mtime(p, 1000000000);
         },
         empty_result::untouched},
        {"a link to an empty file",
         [](const std::string& p) {
             write_file(p + ".target", "");
             set_mtime(p + ".target", 1000000000);
             std::filesystem::create_symlink(p + ".target", p);
         },
         empty_result::untouched},
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); },
         empty_result::untouched},
        {"missing", [](const std::string&) {}, empty_result::untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        removal_dir d;
        c.make(d.dir / "x");
        auto before = d.names();
        empty_removal r = remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag");
        EXPECT_EQ(r.result, c.result);
        if (c.result == empty_result::removed) {
            EXPECT_EQ(d.names(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(d.names(), before);
        }
    }
}

TEST(RemoveEmptyFile, FileSomeoneHoldsLockedIsKept) {
    removal_dir d;
    write_file(d.dir / "x", "");
    set_mtime(d.dir / "x", 1000000000);
    int held = ::open((d.dir / "x").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    EXPECT_EQ(remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag").result,
              empty_result::untouched);
    EXPECT_EQ(d.names(), std::vector<std::string>{"x"});
    ::close(held);
    EXPECT_EQ(remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag").result,
              empty_result::removed);
}

namespace {

struct timespec ctime_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ctim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

} // namespace

TEST(RemoveEmptyFile, FileAWriterHasOpenIsLeftUntouched) {
    // The writer opened the file before the removal, and writes later. The lease that
    // tells of it is asked before anything moves: the file keeps its name, and its change
    // time, which a move aside and back would renew.
    removal_dir d;
    write_file(d.dir / "x", "");
    set_mtime(d.dir / "x", 1000000000);
    int writer = ::open((d.dir / "x").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    const struct timespec changed = ctime_of(d.dir / "x");
    empty_removal r = remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag");
    EXPECT_EQ(r.result, empty_result::untouched);
    EXPECT_EQ(d.names(), std::vector<std::string>{"x"});
    EXPECT_TRUE(same_time(ctime_of(d.dir / "x"), changed)) << "the file was moved";
    EXPECT_FALSE(empty_file_deletable(d.fd, "x", cutoff));
    EXPECT_EQ(::write(writer, "From a\r\n", 8), 8);
    ::close(writer);
    EXPECT_EQ(read_file(d.dir / "x"), "From a\r\n");
}

// A file of another owner, whose lease its owner alone may take, is in use for all this
// run can tell: left where it is, held open by a writer or not. The run is the user
// nobody in a directory of its own, as the station's account over a mailbox another
// account made.
TEST(RemoveEmptyFile, FileWhoseLeaseIsRefusedIsLeftUntouched) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the file to another owner";
    for (bool writer_open : {false, true}) {
        SCOPED_TRACE(writer_open ? "held open by a writer" : "open nowhere");
        removal_dir d;
        write_file(d.dir / "x", "");
        ASSERT_EQ(::chmod(d.dir.path.c_str(), 0777), 0);
        ASSERT_EQ(::chmod((d.dir / "x").c_str(), 0666), 0);
        set_mtime(d.dir / "x", 1000000000);
        int writer = writer_open ? ::open((d.dir / "x").c_str(), O_WRONLY | O_APPEND) : -1;
        const struct timespec changed = ctime_of(d.dir / "x");
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_id) != 0 ||
                ::setuid(nobody_id) != 0)
                ::_exit(3);
            name_cache cache;
            empty_removal r = remove_empty_file(cache, d.dir.path, d.fd, "x", cutoff, "tag");
            const bool told = !empty_file_deletable(d.fd, "x", cutoff);
            ::_exit(r.result == empty_result::untouched && told ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(d.names(), std::vector<std::string>{"x"});
        EXPECT_TRUE(same_time(ctime_of(d.dir / "x"), changed)) << "the file was moved";
        if (writer >= 0) {
            EXPECT_EQ(::write(writer, "From a\r\n", 8), 8);
            ::close(writer);
            EXPECT_EQ(read_file(d.dir / "x"), "From a\r\n");
        }
    }
}

TEST(RemoveEmptyFile, LeftoversOfAKilledRemovalAreRecovered) {
    // What a removal killed between its steps leaves: the file under its hidden name, with
    // whatever came in before the kill.
    struct {
        const char* what;
        bool new_file_took_the_name;
        bool held;
        empty_result result;
        const char* kept_as;
    } cases[] = {
        {"nothing in its place", false, false, empty_result::put_back, "x.txt"},
        {"a new file in its place", true, false, empty_result::set_aside, "x.txt.recovered"},
        {"made by a process still running", false, true, empty_result::untouched, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        removal_dir d;
        // No process has an id that large; this test's own process is running.
        const std::string hidden =
            ".tag.x.txt." + (c.held ? std::to_string(::getpid()) : "999999999") + ".gone";
        write_file(d.dir / hidden, "From late\r\n");
        if (c.new_file_took_the_name)
            write_file(d.dir / "x.txt", "From new\r\n");
        write_file(d.dir / ".tag.7.abc.tmp", "not a removal"); // another kind of file of tag
        write_file(d.dir / ".tag.y.txt.gone", "no process id: not a removal");
        std::vector<dir_entry> entries;
        int err_no = 0;
        ASSERT_TRUE(list_dir(d.dir.path, entries, err_no));
        remember_listing(d.cache, d.dir.path, entries);
        auto found = recover_removals(d.cache, d.dir.path, d.fd, entries, "tag");
        if (c.result == empty_result::untouched) {
            EXPECT_TRUE(found.empty());
            EXPECT_EQ(read_file(d.dir / hidden), "From late\r\n");
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, c.result);
        EXPECT_EQ(found[0].kept_as, c.kept_as);
        EXPECT_EQ(read_file(d.dir / c.kept_as), "From late\r\n");
        EXPECT_FALSE(file_exists(d.dir / hidden));
        EXPECT_TRUE(listed(d.cache, d.dir / c.kept_as));
        if (c.new_file_took_the_name) {
            EXPECT_EQ(read_file(d.dir / "x.txt"), "From new\r\n");
        }
        EXPECT_TRUE(file_exists(d.dir / ".tag.7.abc.tmp"));
        EXPECT_TRUE(file_exists(d.dir / ".tag.y.txt.gone"));
    }
}
