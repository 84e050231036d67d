// SPDX-License-Identifier: BSD-2-Clause
#include "empty_removal.h"
#include "test_util.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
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
namespace {

// A directory open for the removals, and what is in it apart from the names given.
struct removal_dir {
    // The order of the members matters: fd opens dir.path, so dir must be constructed first. The
    // destructor body closes fd before any member is destroyed.
    scratch_dir dir;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    name_cache cache;
    ~removal_dir() { ::close(fd); }
    // Hidden names are listed too, so a file left aside under its .gone name shows up in a
    // comparison.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(dir.path))
            out.push_back(e.path().filename().string());
        // directory_iterator gives entries in no set order; sorting lets two listings be compared
        // with ==.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Stamps of 1000000000 in the tests lie well before this, so the age of the file never decides
// there. The two cases at the boundary use cutoff.sec itself.
const stamp cutoff{2000000000, 0};

} // namespace

// Each case makes x in a fresh directory, runs one removal and checks both the result and the
// names left, so that a file wrongly moved aside fails even when the result is right.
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
             // later() is strict: a stamp equal to the cutoff is not later than it, and the file
             // may go.
             set_mtime(p, cutoff.sec);
         },
         empty_result::removed},
        {"empty, stamped 1 ns after the cutoff",
         [](const std::string& p) {
             write_file(p, "");
             // The seconds are equal, so later() falls through to the nanoseconds, 1 > 0, and the
             // file stays.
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
             // The removal opens with O_NOFOLLOW, so the open of the link fails and nothing
             // further is tried. The target is old and empty, and would qualify if the link were
             // followed.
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
        // Listed after make, so that the link's target counts as well. For the missing file both
        // listings are empty.
        auto before = d.names();
        empty_removal r = remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag");
        EXPECT_EQ(r.result, c.result);
        // An empty listing shows that x is gone and that no hidden name stayed behind.
        if (c.result == empty_result::removed) {
            EXPECT_EQ(d.names(), std::vector<std::string>{});
        } else {
            EXPECT_EQ(d.names(), before);
        }
    }
}

// An flock lock belongs to the open file, not to the process, so a lock taken here conflicts with
// the removal's own open of x although both run in one process.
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
    // The close gave up the lock and the last other descriptor, so both the lock trial and the
    // lease now succeed and the same call deletes the file.
    EXPECT_EQ(remove_empty_file(d.cache, d.dir.path, d.fd, "x", cutoff, "tag").result,
              empty_result::removed);
}

namespace {

// The change time cannot be set by a program as the modification time can, which makes it a
// witness of a rename that was later undone.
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
    EXPECT_NE(look_at_empty_file(d.fd, "x", cutoff), empty_look::deletable);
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
            const bool told = look_at_empty_file(d.fd, "x", cutoff) != empty_look::deletable;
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
        bool alone; // the caller holds the locks of every removal
        empty_result result;
        const char* kept_as;
    } cases[] = {
        {"nothing in its place", false, false, false, empty_result::put_back, "x.txt"},
        {"a new file in its place", true, false, false, empty_result::set_aside, "x.txt.recovered"},
        {"made by a process still running", false, true, false, empty_result::untouched, ""},
        // A process that has the id now is no removal: no removal runs beside the caller.
        {"its process id in use, found alone", false, true, true, empty_result::put_back, "x.txt"},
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
        auto found = recover_removals(d.cache, d.dir.path, d.fd, entries, "tag", cutoff, c.alone);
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
