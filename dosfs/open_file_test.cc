// SPDX-License-Identifier: BSD-2-Clause
#include "open_file.h"
#include "test_util.h"
#include "walk_testing.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::nobody_id;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
namespace fs = std::filesystem;
using dosfs::testing::give;
using dosfs::testing::make_link;
using dosfs::testing::make_owned_dir;
using dosfs::testing::shared_gid;
using dosfs::testing::walk_fixture;

namespace {

TEST(OpenRegularAt, OnlyARegularFileIsOpenedAndALinkOnlyWhenAllowed) {
    scratch_dir s;
    write_file(s / "file", "x");
    fs::create_symlink("file", s / "link");
    fs::create_directory(s / "dir");
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0644), 0);
    int dir_fd = ::open(s.path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct open_case {
        const char* name;
        bool follow;
        int err_no;
    };
    const std::vector<open_case> cases = {
        {"file", false, 0},    {"link", true, 0},      {"link", false, ELOOP},
        {"dir", true, EINVAL}, {"fifo", true, EINVAL}, {"missing", true, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
        struct stat st;
        int err_no = 0;
        int fd = open_regular_at(dir_fd, s.path, c.name, {.refuse_links = !c.follow}, st, err_no);
        EXPECT_EQ(fd >= 0, c.err_no == 0);
        if (fd >= 0)
            ::close(fd);
        else
            EXPECT_EQ(err_no, c.err_no);
    }
    ::close(dir_fd);
}

// A mailbox or list is opened in one step where it is no link; a link in a checked run is
// followed only where every step to its target is safe, and what it leads to is opened
// only when it is a regular file. An unchecked run follows a link as the kernel does.
TEST(OpenFileAt, LinkFollowedOnlyWhereTheStepIsSafe) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account";
    walk_fixture f;
    write_file(f.root_dir + "/secret", "root's");
    ::chmod((f.root_dir + "/secret").c_str(), 0600);
    make_link(f.root_dir + "/secret", f.station + "/to_secret", nobody_id);
    make_link("file", f.station + "/to_file", nobody_id);
    ASSERT_EQ(::mkfifo((f.station + "/fifo").c_str(), 0644), 0);
    give(f.station + "/fifo", nobody_id);
    make_link("fifo", f.station + "/to_fifo", nobody_id);
    int dir_fd = ::open(f.station.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct open_case {
        const char* name;
        bool checked;
        int err_no;
        bool refused;
        std::string has; // what a read gives
    };
    const std::vector<open_case> cases = {
        {"file", true, 0, false, "x"},         {"to_file", true, 0, false, "x"},
        {"to_secret", true, EACCES, true, ""}, {"to_secret", false, 0, false, "root's"},
        {"fifo", true, EINVAL, false, ""},     {"to_fifo", true, EINVAL, false, ""},
        {"to_fifo", false, EINVAL, false, ""}, {"own", true, EINVAL, false, ""},
        {"missing", true, ENOENT, false, ""},  {"loop", true, ELOOP, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.checked ? ", checked" : ""));
        struct stat st;
        int err_no = 0;
        open_refusal refusal;
        refusal.refused = true;
        int fd = open_regular_at(dir_fd, f.station, c.name, {.checked = c.checked}, st, err_no,
                                 &refusal);
        EXPECT_EQ(refusal.refused, c.refused);
        if (c.err_no != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err_no, c.err_no);
            continue;
        }
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), c.has);
        ::close(fd);
    }
    ::close(dir_fd);
}

// Given the directory's status, an open judges the name itself as walk_at does and tells
// a failure as walk_at and reopen_regular tell it, in one open where the name is a file:
// a file of another account in the station's directory is refused with the walk's words,
// and what is no regular file gives EINVAL with what it is.
TEST(OpenFileAt, WithTheDirectorysStatusTheNameIsJudgedAsByTheWalk) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account";
    walk_fixture f;
    write_file(f.root_dir + "/secret", "root's");
    make_link(f.root_dir + "/secret", f.station + "/to_secret", nobody_id);
    make_link("file", f.station + "/to_file", nobody_id);
    write_file(f.station + "/roots_file", "root's");
    ASSERT_EQ(::mkfifo((f.station + "/fifo").c_str(), 0644), 0);
    give(f.station + "/fifo", nobody_id);
    ASSERT_EQ(::mkfifo((f.station + "/roots_fifo").c_str(), 0644), 0);
    make_link("fifo", f.station + "/to_fifo", nobody_id);
    make_link("missing", f.station + "/dangling", nobody_id);
    int dir_fd = ::open(f.station.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat dir_st;
    ASSERT_EQ(::fstat(dir_fd, &dir_st), 0);
    int judged = 0;
    for (const char* name :
         {"file", "to_file", "to_secret", "roots_file", "fifo", "roots_fifo", "to_fifo", "own",
          "to_own", "rootsub", "to_root", "missing", "dangling", "loop"}) {
        for (bool checked : {true, false}) {
            SCOPED_TRACE(std::string(name) + (checked ? ", checked" : ""));
            // What the walk and the reopen say.
            walk_result w = walk_at(dir_fd, f.station, name, false, checked);
            int want_err = w.err_no;
            if (w.fd >= 0) {
                const int fd = reopen_regular(w);
                want_err = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                    ::close(fd);
            }
            const std::string want_refusal = refusal_text(w);
            const bool want_dir = S_ISDIR(w.st.st_mode);
            close_walk(w);
            struct stat st = {};
            int err_no = 0;
            open_refusal why;
            const int fd = open_regular_at(
                dir_fd, f.station, name, {.checked = checked, .dir_st = &dir_st}, st, err_no, &why);
            const bool refused = why.refused;
            const std::string& refusal = why.text;
            EXPECT_EQ(fd >= 0, want_err == 0);
            EXPECT_EQ(err_no, want_err);
            EXPECT_EQ(refused, !want_refusal.empty());
            EXPECT_EQ(refusal, want_refusal);
            if (fd >= 0 || err_no == EINVAL) {
                EXPECT_EQ(S_ISDIR(st.st_mode), want_dir);
            }
            if (fd >= 0)
                ::close(fd);
            judged += refused;
        }
    }
    // The table means something only when the walk refuses some names and not others.
    EXPECT_GE(judged, 4);
    ::close(dir_fd);
}

} // namespace

namespace {

// A status the caller already has is taken for the file's where the name opens in one
// step, so that the open asks nothing more; a link that a checked open walks, or a name
// that does not open, is told as without it.
TEST(OpenRegularAt, StatusAlreadySeenIsTakenWhereTheNameOpensInOneStep) {
    scratch_dir s;
    write_file(s / "file", "x");
    fs::create_symlink("file", s / "link");
    int dir_fd = ::open(s.path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat seen = {};
    seen.st_mode = S_IFREG | 0644;
    seen.st_size = 12345; // no file here has it
    struct see_case {
        const char* name;
        bool checked;
        bool taken; // st is seen
        int err_no;
    };
    for (const see_case& c : std::vector<see_case>{
             {"file", false, true, 0},
             {"file", true, true, 0},
             {"link", false, true, 0},
             {"link", true, false, 0},
             {"missing", true, false, ENOENT},
         }) {
        SCOPED_TRACE(std::string(c.name) + (c.checked ? ", checked" : ""));
        struct stat st = {};
        int err_no = 0;
        const int fd = open_regular_at(dir_fd, s.path, c.name,
                                       {.checked = c.checked, .seen = &seen}, st, err_no);
        EXPECT_EQ(err_no, c.err_no);
        EXPECT_EQ(fd >= 0, c.err_no == 0);
        if (fd >= 0) {
            EXPECT_EQ(st.st_size, c.taken ? 12345 : 1);
            ::close(fd);
        }
    }
    ::close(dir_fd);
}

} // namespace
