// SPDX-License-Identifier: BSD-2-Clause
#include "dir.h"
#include "test_util.h"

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

namespace {

struct stat made(uid_t uid, mode_t mode, gid_t gid = 0) {
    struct stat st = {};
    st.st_uid = uid;
    st.st_gid = gid;
    st.st_mode = mode;
    return st;
}

// The step rule by who may write the directory stepped from: its owner alone, its group or
// others, or they with the sticky bit; for a run that writes where it arrives and for one
// that only reads.
TEST(StepSafe, WhoMayWriteTheDirectoryDecidesWhatMayBeReachedFromIt) {
    struct step_case {
        const char* what;
        struct stat dir, reached;
        bool through_link, for_writing, for_reading;
    };
    const mode_t dir = S_IFDIR, file = S_IFREG, fifo = S_IFIFO;
    constexpr gid_t g = 4321, h = 4322; // the tree's group, and another
    const std::vector<step_case> cases = {
        // Only its owner may write it.
        {"root's 0755 directory, into another's", made(0, dir | 0755), made(nobody_id, dir | 0755),
         false, true, true},
        {"root's 0755 directory, through a link to another's", made(0, dir | 0755),
         made(nobody_id, dir | 0755), true, true, true},
        {"root's 0755 directory, into another's file", made(0, dir | 0755),
         made(nobody_id, file | 0644), false, true, true},
        {"a station's directory, into root's", made(nobody_id, dir | 0755), made(0, dir | 0755),
         false, false, false},
        {"a station's directory, through a link to root's", made(nobody_id, dir | 0755),
         made(0, dir | 0755), true, false, false},
        {"a station's directory, through a link to its own", made(nobody_id, dir | 0755),
         made(nobody_id, dir | 0700), true, true, true},
        {"a station's directory, into its own file", made(nobody_id, dir | 0700),
         made(nobody_id, file | 0600), false, true, true},
        {"the station's 0700 home, into its own directory", made(nobody_id, dir | 0700),
         made(nobody_id, dir | 0700), false, true, true},
        // Its group or others may write it, not sticky.
        {"root's directory its group may write, through a link to root's", made(0, dir | 0775, g),
         made(0, dir | 0700), true, false, false},
        {"root's directory its group may write, through a link to a file of root's",
         made(0, dir | 0775, g), made(0, file | 0644), true, false, false},
        {"root's directory its group may write, into another's", made(0, dir | 0775, g),
         made(nobody_id, dir | 0755), false, false, true},
        {"root's directory its group may write, into root's", made(0, dir | 0775, g),
         made(0, dir | 0755), false, false, true},
        {"root's directory others may write, into another's", made(0, dir | 0757),
         made(nobody_id, dir | 0755), false, false, true},
        {"a station's 2775 directory, through a link to its own file",
         made(nobody_id, dir | 02775, g), made(nobody_id, file | 0644), true, false, false},
        {"a station's 2775 directory, through a link to its own directory",
         made(nobody_id, dir | 02775, g), made(nobody_id, dir | 0755), true, false, false},
        {"a station's 2775 directory, into its own directory", made(nobody_id, dir | 02775, g),
         made(nobody_id, dir | 0700), false, true, true},
        {"a station's 2775 directory, into root's", made(nobody_id, dir | 02775, g),
         made(0, dir | 0755), false, false, false},
        {"a station's 2775 directory, into its own file all may read",
         made(nobody_id, dir | 02775, g), made(nobody_id, file | 0644, g), false, true, true},
        {"a station's 2775 directory, into its own 0600 file", made(nobody_id, dir | 02775, g),
         made(nobody_id, file | 0600, g), false, true, false},
        {"a station's 2775 directory, into a file of root's all may read",
         made(nobody_id, dir | 02775, g), made(0, file | 0644), false, false, true},
        {"a shared tree of root's, into root's 0644 source", made(0, dir | 0775, g),
         made(0, file | 0644), false, false, true},
        {"a shared tree of root's, into root's 0640 source of its group", made(0, dir | 0775, g),
         made(0, file | 0640, g), false, false, true},
        {"a shared tree of root's, into root's 0640 source of another group",
         made(0, dir | 0775, g), made(0, file | 0640, h), false, false, false},
        {"a shared tree of root's, into root's 0600 file", made(0, dir | 0775, g),
         made(0, file | 0600), false, false, false},
        {"root's directory others may write, into root's 0640 file of its group",
         made(0, dir | 0777, g), made(0, file | 0640, g), false, false, false},
        {"a shared tree of root's, into a FIFO all may read", made(0, dir | 0775, g),
         made(0, fifo | 0644), false, false, false},
        // Sticky.
        {"/tmp, into another's directory", made(0, dir | 01777), made(nobody_id, dir | 0700), false,
         true, true},
        {"/tmp, through a link to another's directory", made(0, dir | 01777),
         made(nobody_id, dir | 0700), true, false, false},
        {"/tmp, into another's file", made(0, dir | 01777), made(nobody_id, file | 0600), false,
         false, false},
        {"/tmp, into another's file all may read", made(0, dir | 01777),
         made(nobody_id, file | 0644), false, false, true},
        {"/tmp, through a link to root's directory", made(0, dir | 01777), made(0, dir | 0755),
         true, false, false},
        {"a station's sticky directory, into root's", made(nobody_id, dir | 01777),
         made(0, dir | 0755), false, false, false},
        {"a station's sticky directory, into its own", made(nobody_id, dir | 01777),
         made(nobody_id, dir | 0755), false, true, true},
        {"a station's sticky directory, through a link to its own", made(nobody_id, dir | 01777),
         made(nobody_id, dir | 0755), true, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_safe(c.dir, c.reached, c.through_link, walk_for::writing), c.for_writing)
            << c.what << ", writing";
        EXPECT_EQ(step_safe(c.dir, c.reached, c.through_link, walk_for::reading), c.for_reading)
            << c.what << ", reading";
    }
}

// Only the last component gets the owner and mode asked for. Parents that create_directories makes
// on the way stay with the account running the test and take their mode from the umask, so a
// caller that cares about them must set them itself.
void make_owned_dir(const std::string& path, uid_t uid, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    // The mode is set explicitly because the umask would cut write bits from a directory as it is
    // created, and the sticky bit has to be asked for.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Changes the owner of the name itself, even where it is a link. It throws where the helpers
// around it assert: a failed ASSERT only leaves the helper, while the exception ends the whole
// test.
void give(const std::string& path, uid_t uid) {
    if (::lchown(path.c_str(), uid, uid) != 0)
        throw std::runtime_error("cannot give away " + path);
}

void make_link(const std::string& target, const std::string& path, uid_t uid) {
    // The target is stored as spelled, so a relative one is resolved from the directory that holds
    // the link and not from the test's working directory.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    // It has to be lchown: chown would follow the link and give the target away, turning root's
    // directory into the station's and removing the very difference the tests look for. It would
    // also fail on the link that loops.
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

// The group that may write the shared directories of the tests: one no account is in.
constexpr gid_t shared_gid = 4321;

// A machine in small: root's directories, a sticky one as /tmp is, a shared tree of root's
// that a group may write, and a station's, with a mail directory its group may write.
struct walk_fixture {
    scratch_dir s;
    std::string root_dir, sticky, station, shared;
    struct stat shared_st = {};
    walk_fixture() {
        ::chmod(s.path.c_str(), 0755);
        root_dir = s / "rootdir";
        sticky = s / "sticky";
        station = s / "station";
        make_owned_dir(root_dir + "/sub", 0, 0755);
        make_owned_dir(sticky + "/theirs", nobody_id, 0755);
        ::chmod(sticky.c_str(), 01777);
        make_link("theirs", sticky + "/to_theirs", nobody_id);
        make_link("../rootdir", sticky + "/to_root", nobody_id);
        make_owned_dir(station, nobody_id, 0755);
        make_owned_dir(station + "/own/deeper", nobody_id, 0755);
        give(station + "/own", nobody_id);
        make_owned_dir(station + "/rootsub", 0, 0755);
        make_owned_dir(station + "/a", nobody_id, 0755);
        make_link(root_dir, station + "/to_root", nobody_id);
        make_link("../rootdir", station + "/to_root_relative", nobody_id);
        make_link("own", station + "/to_own", nobody_id);
        make_link(station + "/own", station + "/to_own_absolute", nobody_id);
        make_link("../own", station + "/a/up_to_own", nobody_id);
        make_link("../station/own", station + "/up_through_root", nobody_id);
        make_link("to_own", station + "/to_link_to_own", nobody_id);
        make_link("loop", station + "/loop", nobody_id);
        // Root's own link in the station's directory proves nothing: its target counts.
        make_link(root_dir, station + "/roots_link_to_root", 0);
        write_file(station + "/file", "x");
        give(station + "/file", nobody_id);
        make_owned_dir(station + "/mail/own", nobody_id, 0755);
        make_owned_dir(station + "/mail", nobody_id, 02775);
        make_link("own", station + "/mail/to_own", nobody_id);
        shared = s / "shared";
        make_owned_dir(shared + "/realsub", nobody_id, 0755);
        make_owned_dir(shared + "/rootsub", 0, 0755);
        make_owned_dir(shared, 0, 0775);
        if (::chown(shared.c_str(), 0, shared_gid) != 0)
            throw std::runtime_error("cannot give " + shared + " its group");
        make_link(root_dir, shared + "/to_rootsub", 0);
        write_file(shared + "/src.c", "root's source");
        ::chmod((shared + "/src.c").c_str(), 0644);
        write_file(shared + "/secret", "root's secret");
        ::chmod((shared + "/secret").c_str(), 0600);
        make_link("src.c", shared + "/to_src", nobody_id);
        ::stat(shared.c_str(), &shared_st);
    }
};

TEST(WalkDir, EachStepIsHeldToTheRule) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another account";
    walk_fixture f;
    struct walk_case {
        std::string path;
        int err_no;          // 0: reached
        std::string reached; // the directory reached, or the refused step's directory
        std::string name;    // the refused step's name
    };
    const std::vector<walk_case> cases = {
        {f.root_dir + "/sub", 0, f.root_dir + "/sub", ""},
        {f.sticky + "/theirs", 0, f.sticky + "/theirs", ""},
        {f.sticky + "/to_theirs", EACCES, f.sticky, "to_theirs"},
        {f.sticky + "/to_root/sub", EACCES, f.sticky, "to_root"},
        {f.station + "/own/deeper", 0, f.station + "/own/deeper", ""},
        {f.station + "/to_root", EACCES, f.station, "to_root"},
        // Refused at its first step, up from the station's directory into root's.
        {f.station + "/to_root_relative", EACCES, f.station, ".."},
        {f.station + "/roots_link_to_root", EACCES, f.station, "roots_link_to_root"},
        {f.station + "/to_root/sub", EACCES, f.station, "to_root"},
        {f.station + "/rootsub", EACCES, f.station, "rootsub"},
        {f.station + "/to_own/deeper", 0, f.station + "/own/deeper", ""},
        {f.station + "/to_own_absolute", 0, f.station + "/own", ""},
        {f.station + "/to_link_to_own", 0, f.station + "/own", ""},
        {f.station + "/a/up_to_own", 0, f.station + "/own", ""},
        // Up into root's directory, which the station's does not own, and back.
        {f.station + "/up_through_root", EACCES, f.station, ".."},
        {f.station + "/loop", ELOOP, f.station, "loop"},
        {f.station + "/file", ENOTDIR, f.station, "file"},
        {f.station + "/missing", ENOENT, f.station, "missing"},
        {f.station + "/own/", 0, f.station + "/own", ""},
        // From a directory that others than its owner may write: no link, and for a run
        // that writes no directory from root's.
        {f.shared + "/realsub", EACCES, f.shared, "realsub"},
        {f.shared + "/rootsub", EACCES, f.shared, "rootsub"},
        {f.shared + "/to_rootsub", EACCES, f.shared, "to_rootsub"},
        {f.station + "/mail/own", 0, f.station + "/mail/own", ""},
        {f.station + "/mail/to_own", EACCES, f.station + "/mail", "to_own"},
        // "." is no step; ".." is one, judged as any other.
        {f.station + "/./own/.", 0, f.station + "/own", ""},
        {f.station + "/mail/.", 0, f.station + "/mail", ""},
        {f.station + "/own/deeper/..", 0, f.station + "/own", ""},
        {f.station + "/own/../rootsub", EACCES, f.station + "/own/..", "rootsub"},
        {f.root_dir + "/../station/own", 0, f.station + "/own", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        walk_result r = walk_dir(c.path, true);
        EXPECT_EQ(r.err_no, c.err_no);
        EXPECT_EQ(r.refused, c.err_no == EACCES);
        if (c.err_no == 0) {
            ASSERT_GE(r.fd, 0);
            struct stat want;
            ASSERT_EQ(::stat(c.reached.c_str(), &want), 0);
            EXPECT_TRUE(same_file(r.st, want));
            struct stat by_fd;
            ASSERT_EQ(::fstat(r.fd, &by_fd), 0);
            EXPECT_TRUE(same_file(by_fd, want));
        } else {
            EXPECT_EQ(r.fd, -1);
            EXPECT_EQ(r.dir, c.reached);
            EXPECT_EQ(r.name, c.name);
        }
        close_walk(r);
    }
}

TEST(WalkDir, RefusalNamesTheDirectoryAndTheCause) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another account";
    walk_fixture f;
    walk_result r = walk_dir(f.station + "/to_root", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "' belongs to uid 65534 (nobody), and its " +
                                   "'to_root' is a link to a directory of uid 0 (root)");
    close_walk(r);
    r = walk_dir(f.station + "/rootsub", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "' belongs to uid 65534 (nobody), and its " +
                                   "'rootsub' is a directory of uid 0 (root)");
    close_walk(r);
    r = walk_dir(f.sticky + "/to_theirs", true);
    EXPECT_EQ(refusal_text(r), "'" + f.sticky + "' belongs to root and can be written by its " +
                                   "group and others, and its 'to_theirs' is a link to a " +
                                   "directory of uid 65534 (nobody); no link is followed from a "
                                   "directory that others may write (name what it leads to)");
    close_walk(r);
    // From a directory that others may write, the fix is told too.
    r = walk_dir(f.shared + "/to_rootsub", true);
    EXPECT_EQ(refusal_text(r), "'" + f.shared + "' belongs to root and can be written by its " +
                                   "group, and its 'to_rootsub' is a link to a directory of uid " +
                                   "0 (root); no link is followed from a directory that others " +
                                   "may write (chmod g-w,o-w '" + f.shared + "')");
    close_walk(r);
    r = walk_dir(f.shared + "/realsub", true);
    EXPECT_EQ(refusal_text(r), "'" + f.shared + "' belongs to root and can be written by its " +
                                   "group, and its 'realsub' is a directory of uid 65534 " +
                                   "(nobody); a run that writes takes no directory from a " +
                                   "directory of root's that others may write (chmod +t '" +
                                   f.shared + "', or chmod g-w,o-w '" + f.shared + "')");
    close_walk(r);
    r = walk_dir(f.station + "/mail/to_own", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "/mail' belongs to uid 65534 (nobody) and can " +
                                   "be written by its group, and its 'to_own' is a link to a " +
                                   "directory of uid 65534 (nobody); no link is followed from a " +
                                   "directory that others may write (chmod g-w,o-w '" + f.station +
                                   "/mail')");
    close_walk(r);
    int dir_fd = ::open(f.shared.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat st;
    int err_no = 0;
    std::string refusal;
    EXPECT_EQ(open_file_at(dir_fd, f.shared, "secret", true, st, err_no, nullptr, &refusal,
                           &f.shared_st, walk_for::reading),
              -1);
    EXPECT_EQ(refusal, "'" + f.shared + "' belongs to root and can be written by its group, and " +
                           "its 'secret' is a file of uid 0 (root); only a regular file that " +
                           "those who may write the directory may read is read from it " +
                           "(chmod g-w,o-w '" + f.shared + "')");
    ::close(dir_fd);
}

// Unchecked, the kernel resolves the path as any open does: links are followed whoever
// owns what they lead to.
TEST(WalkDir, UncheckedWalkIsAPlainOpen) {
    scratch_dir s;
    fs::create_directories(s / "real/sub");
    fs::create_directory_symlink("real", s / "link");
    // Two things a checked walk would judge are left to the kernel here, the link and the step
    // behind it. The test therefore runs under any account.
    walk_result r = walk_dir(s / "link/sub", false);
    ASSERT_GE(r.fd, 0);
    struct stat want;
    ASSERT_EQ(::stat((s / "real/sub").c_str(), &want), 0);
    EXPECT_TRUE(same_file(r.st, want));
    close_walk(r);
    r = walk_dir(s / "missing", false);
    EXPECT_EQ(r.err_no, ENOENT);
    EXPECT_EQ(r.fd, -1);
}

// A file reached by a walk: a link to it is read and its target walked and judged, and the
// file is opened for reading only once every step is known to be safe and only if it is a
// regular file, so that a device or a FIFO planted there is never opened.
TEST(WalkAt, FilesAreReachedByTheSameRuleAndOpenedOnlyWhenRegular) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account";
    walk_fixture f;
    // Root's file outside the station's directory, which the station can reach only by a link of
    // its own.
    write_file(f.root_dir + "/secret", "root's");
    ::chmod((f.root_dir + "/secret").c_str(), 0600);
    make_link(f.root_dir + "/secret", f.station + "/to_secret", nobody_id);
    make_link("file", f.station + "/to_file", nobody_id);
    // Deliberately not given away: root's file in the station's directory is refused without any
    // link, because the station could have moved it there.
    write_file(f.station + "/roots_file", "root's");
    ASSERT_EQ(::mkfifo((f.station + "/fifo").c_str(), 0644), 0);
    give(f.station + "/fifo", nobody_id);
    // O_PATH is enough, as the descriptor only serves as the starting point for names looked up
    // beneath it.
    int dir_fd = ::open(f.station.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct file_case {
        const char* name;
        int err_no;      // of the walk
        int open_errno;  // of reopen_regular, once reached
        std::string has; // what a read gives
    };
    // The walk and the reopen fail for different reasons. The fifo and own belong to the station,
    // so the walk reaches them with error 0, and reopen_regular then turns them down with EINVAL.
    // For the two EACCES rows there is nothing to reopen and the third member is not looked at.
    const std::vector<file_case> cases = {
        {"file", 0, 0, "x"},           {"to_file", 0, 0, "x"},  {"to_secret", EACCES, 0, ""},
        {"roots_file", EACCES, 0, ""}, {"fifo", 0, EINVAL, ""}, {"own", 0, EINVAL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        walk_result r = walk_at(dir_fd, f.station, c.name, false, true);
        EXPECT_EQ(r.err_no, c.err_no);
        if (r.fd >= 0) {
            int fd = reopen_regular(r);
            if (c.open_errno == 0) {
                ASSERT_GE(fd, 0);
                char buf[16];
                ssize_t n = ::read(fd, buf, sizeof buf);
                // A failed read gives -1, which as a size would be enormous. Clamped to 0 it
                // becomes an empty string, and the comparison fails instead of the program.
                EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), c.has);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.open_errno);
            }
        }
        // Closed only after the reopen, which needs the directory and name the walk recorded. That
        // directory may be dir_fd itself; owns_parent is then false and dir_fd stays open for the
        // next round.
        close_walk(r);
    }
    // A file that took the name after the walk is not the one reached.
    walk_result r = walk_at(dir_fd, f.station, "file", false, true);
    ASSERT_GE(r.fd, 0);
    // Renamed and not removed, so the old file keeps its inode and the new one cannot be given the
    // same number and pass for it.
    fs::rename(f.station + "/file", f.station + "/file.old");
    write_file(f.station + "/file", "new");
    // Cleared so that the ESTALE checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(reopen_regular(r), -1);
    EXPECT_EQ(errno, ESTALE);
    close_walk(r);
    ::close(dir_fd);
}

// The child's findings, one bit each, as its exit status: 0 when all hold.
int child_status(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 255, which no body here returns: the bits 2 to 32 add up to
    // 62 at most, well within the eight bits an exit status holds.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(BecomeUser, TakesTheUsersGroupsAndCannotGoBack) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    scratch_dir s;
    const std::string secret = s / "secret";
    write_file(secret, "root's");
    ::chmod(secret.c_str(), 0600);
    // The entry lies in storage that later getpwuid calls reuse. Its group is copied and its name
    // used before the search for an unknown id below asks again.
    struct passwd* pw = ::getpwuid(nobody_id);
    ASSERT_NE(pw, nullptr);
    const gid_t nobody_gid = pw->pw_gid;
    // With more than 64 groups getgrouplist returns -1 and the assertion stops the test. Otherwise
    // n becomes the number found, and the vector is cut to it.
    std::vector<gid_t> want(64);
    int n = int(want.size());
    ASSERT_GE(::getgrouplist(pw->pw_name, nobody_gid, want.data(), &n), 0);
    want.resize(std::size_t(n));
    std::set<gid_t> want_supplementary(want.begin(), want.end());
    // getgrouplist includes the primary group it was given, while the child's supplementary groups
    // are expected without it.
    want_supplementary.erase(nobody_gid);
    // A user id that the user database does not know.
    uid_t stranger = 4000000;
    while (::getpwuid(stranger))
        ++stranger;
    // Passed to become_user in both cases but expected as the primary group only for the id
    // without an entry. For nobody_id the database must win over it.
    constexpr gid_t dir_gid = 4321;

    struct become_case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::set<gid_t> groups;
    };
    const std::vector<become_case> cases = {
        {"a user of the database", nobody_id, nobody_gid, want_supplementary},
        {"a user id with no entry", stranger, dir_gid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = child_status([&] {
            std::string error;
            int err_no = 0;
            // Returns at once, since the checks after it say nothing about a switch that did not
            // happen.
            if (!become_user(c.uid, dir_gid, error, err_no))
                return 1;
            int bits = 0;
            uid_t ru, eu, su;
            gid_t rg, eg, sg;
            ::getresuid(&ru, &eu, &su);
            ::getresgid(&rg, &eg, &sg);
            // The saved id counts as much as the other two: left at 0, it would let the process
            // take root back.
            if (ru != c.uid || eu != c.uid || su != c.uid)
                bits |= 2;
            if (rg != c.gid || eg != c.gid || sg != c.gid)
                bits |= 4;
            std::vector<gid_t> now(256);
            int count = ::getgroups(int(now.size()), now.data());
            // The negative count is tested first, so the range is built only from a valid one. As
            // sets, the groups compare without regard to order or repeats.
            if (count < 0 || std::set<gid_t>(now.begin(), now.begin() + count) != c.groups)
                bits |= 8;
            // Two ways back are tried: setting only the effective id, with -1 leaving the others
            // as they are, and setuid. Either one succeeding sets the bit.
            if (::setresuid(uid_t(-1), 0, uid_t(-1)) == 0 || ::setuid(0) == 0)
                bits |= 16;
            // Reading root's 0600 file shows whether privilege outlived the change of ids, which
            // comparing the ids alone would not.
            if (::open(secret.c_str(), O_RDONLY) >= 0)
                bits |= 32;
            return bits;
        });
        EXPECT_EQ(status, 0);
    }
    // Without root the switch fails at its first step, and says which.
    int status = child_status([&] {
        std::string error;
        int err_no = 0;
        if (!become_user(nobody_id, nobody_gid, error, err_no))
            return 1;
        if (become_user(stranger, dir_gid, error, err_no))
            return 2;
        return error == "setgroups: Operation not permitted" && err_no == EPERM ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

TEST(OpenRegularAt, OnlyARegularFileIsOpenedAndALinkOnlyWhenAllowed) {
    scratch_dir s;
    write_file(s / "file", "x");
    fs::create_symlink("file", s / "link");
    fs::create_directory(s / "dir");
    // Nobody ever opens this FIFO for writing, so an open that waited for a writer would hang the
    // test.
    ASSERT_EQ(::mkfifo((s / "fifo").c_str(), 0644), 0);
    int dir_fd = ::open(s.path.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct open_case {
        const char* name;
        bool follow;
        int err_no;
    };
    // The same link gives a descriptor when following is allowed and ELOOP when it is not. The
    // directory and the FIFO are tried with following allowed, so their EINVAL comes from what
    // they are.
    const std::vector<open_case> cases = {
        {"file", false, 0},    {"link", true, 0},      {"link", false, ELOOP},
        {"dir", true, EINVAL}, {"fifo", true, EINVAL}, {"missing", true, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow ? " followed" : ""));
        int err_no = 0;
        int fd = open_regular_at(dir_fd, c.name, c.follow, err_no);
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
    // The link is harmless in ownership, as both ends are the station's, so what must stop the
    // open is the kind of file it leads to.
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
    // to_secret appears twice: checked, the step is refused, while unchecked the kernel follows
    // the link and root reads the 0600 file.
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
        // Starts as true, so the rows expecting false also prove that open_file_at sets it
        // whatever the outcome.
        bool refused = true;
        int fd = open_file_at(dir_fd, f.station, c.name, c.checked, st, err_no, &refused);
        EXPECT_EQ(refused, c.refused);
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
    // Both root's and no regular file, so two reasons to fail meet in it, and the open must settle
    // on the same one as the walk.
    ASSERT_EQ(::mkfifo((f.station + "/roots_fifo").c_str(), 0644), 0);
    make_link("fifo", f.station + "/to_fifo", nobody_id);
    make_link("missing", f.station + "/dangling", nobody_id);
    int dir_fd = ::open(f.station.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat dir_st;
    // Taken from the descriptor and not from the path, so the status surely belongs to the
    // directory the names are looked up in.
    ASSERT_EQ(::fstat(dir_fd, &dir_st), 0);
    int judged = 0;
    for (const char* name :
         {"file", "to_file", "to_secret", "roots_file", "fifo", "roots_fifo", "to_fifo", "own",
          "to_own", "rootsub", "to_root", "missing", "dangling", "loop"}) {
        for (bool checked : {true, false}) {
            SCOPED_TRACE(std::string(name) + (checked ? ", checked" : ""));
            // What the walk and the reopen say.
            walk_result w = walk_at(dir_fd, f.station, name, false, checked);
            // The expected error is worked out, not listed: the walk's own if it failed, else that
            // of the reopen, else 0. The fifo gives 0 from the walk and EINVAL from the reopen, so
            // EINVAL is wanted; to_secret, checked, gives EACCES straight away.
            int want_err = w.err_no;
            if (w.fd >= 0) {
                const int fd = reopen_regular(w);
                // errno is read before close can change it.
                want_err = fd >= 0 ? 0 : errno;
                if (fd >= 0)
                    ::close(fd);
            }
            // The words and the kind of file are taken out before close_walk gets to change w.
            const std::string want_refusal = refusal_text(w);
            const bool want_dir = S_ISDIR(w.st.st_mode);
            close_walk(w);
            struct stat st = {};
            int err_no = 0;
            bool refused = false;
            std::string refusal;
            const int fd = open_file_at(dir_fd, f.station, name, checked, st, err_no, &refused,
                                        &refusal, &dir_st);
            EXPECT_EQ(fd >= 0, want_err == 0);
            // Compared on success too, so an open that works must leave err_no at 0 even if an
            // earlier attempt inside it failed.
            EXPECT_EQ(err_no, want_err);
            EXPECT_EQ(refused, !want_refusal.empty());
            EXPECT_EQ(refusal, want_refusal);
            // Only an opened file or an EINVAL promises a status in st. After ENOENT or a refusal
            // it is not looked at.
            if (fd >= 0 || err_no == EINVAL) {
                EXPECT_EQ(S_ISDIR(st.st_mode), want_dir);
            }
            if (fd >= 0)
                ::close(fd);
            // Counts refusals over both modes. By the rule of ownership the checked round refuses
            // to_secret, roots_file, roots_fifo, rootsub and to_root.
            judged += refused;
        }
    }
    // The table means something only when the walk refuses some names and not others.
    EXPECT_GE(judged, 4);
    ::close(dir_fd);
}

// A walk for a run that only reads enters the real directories of root's tree that a group
// may write (a checkout made by root), and reads there only a regular file, no link, that
// the group could read themselves, whoever owns it. No link is followed from such a
// directory for it either. "." names the directory the walk stands in, and is no step.
TEST(WalkDir, AReadingWalkEntersRootsSharedTreeAndReadsWhatItsWritersCouldRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another account";
    walk_fixture f;
    struct walk_case {
        std::string path;
        int err_no;
        std::string name; // of the refused step
    };
    for (const walk_case& c : std::vector<walk_case>{
             {f.shared + "/realsub", 0, ""},
             {f.shared + "/rootsub", 0, ""},
             {f.shared + "/./rootsub/..", 0, ""},
             {f.shared + "/to_rootsub", EACCES, "to_rootsub"},
             {f.station + "/mail/to_own", EACCES, "to_own"},
             {f.sticky + "/to_root", EACCES, "to_root"},
             {f.station + "/rootsub", EACCES, "rootsub"},
         }) {
        SCOPED_TRACE(c.path);
        walk_result r = walk_dir(c.path, true, walk_for::reading);
        EXPECT_EQ(r.err_no, c.err_no);
        EXPECT_EQ(r.name, c.name);
        EXPECT_EQ(r.fd >= 0, c.err_no == 0);
        close_walk(r);
    }
    int dir_fd = ::open(f.shared.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct open_case {
        const char* name;
        walk_for use;
        int err_no;
        std::string has;
    };
    for (const open_case& c : std::vector<open_case>{
             {"src.c", walk_for::reading, 0, "root's source"},
             {"secret", walk_for::reading, EACCES, ""},
             {"to_src", walk_for::reading, EACCES, ""},
             {"rootsub", walk_for::reading, EINVAL, ""},
             {".", walk_for::reading, EINVAL, ""},
             {"src.c", walk_for::writing, EACCES, ""},
         }) {
        SCOPED_TRACE(std::string(c.name) + (c.use == walk_for::reading ? ", reading" : ""));
        struct stat st = {};
        int err_no = 0;
        bool refused = false;
        const int fd = open_file_at(dir_fd, f.shared, c.name, true, st, err_no, &refused, nullptr,
                                    &f.shared_st, c.use);
        EXPECT_EQ(err_no, c.err_no);
        EXPECT_EQ(refused, c.err_no == EACCES);
        if (fd >= 0) {
            char buf[32];
            ssize_t n = ::read(fd, buf, sizeof buf);
            EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), c.has);
            ::close(fd);
        }
    }
    ::close(dir_fd);
    // A bare name is walked from the working directory as it is, not by a step into it: a
    // run that writes reaches a shared directory of root's it stands in.
    const int status = child_status([&] {
        if (::chdir(f.shared.c_str()) != 0)
            return 1;
        walk_result r = walk_dir(".", true);
        struct stat st;
        const bool reached = r.fd >= 0 && ::stat(".", &st) == 0 && same_file(r.st, st);
        close_walk(r);
        return reached ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

// Each listing reads the directory from its start through a descriptor of its own: a dup
// of the caller's would share its read position, and a second listing would find nothing.
TEST(ListDirAt, EveryListingIsWhole) {
    scratch_dir s;
    write_file(s / "a.txt", "a");
    fs::create_symlink("a.txt", s / "b.txt");
    fs::create_directory(s / "c");
    int dir_fd = ::open(s.path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    for (int round = 0; round < 2; ++round) {
        std::vector<dir_entry> entries;
        int err_no = 0;
        ASSERT_TRUE(list_dir_at(dir_fd, entries, err_no));
        // Keyed by name because a directory lists its entries in no fixed order. Comparing whole
        // maps also fails on any extra entry, such as "." or "..". The link b.txt counts as
        // regular because its target is, and the directory c is listed but not as regular.
        std::map<std::string, bool> seen;
        for (const auto& e : entries)
            seen[e.name] = e.regular;
        EXPECT_EQ(seen,
                  (std::map<std::string, bool>{{"a.txt", true}, {"b.txt", true}, {"c", false}}))
            << "round " << round;
    }
    ::close(dir_fd);
}

TEST(DirectoryDescriptors, WorkOnTheDirectoryOpenedWhateverTakesItsName) {
    scratch_dir s;
    fs::create_directory(s / "d");
    fs::create_directory(s / "elsewhere");
    write_file(s / "d/x.OBJ", "x");
    write_file(s / "d/keep", "k");
    // Decoys under the same names, one spelled exactly as it is asked for below. Code that went by
    // the path would find these and change or remove them.
    write_file(s / "elsewhere/x.obj", "not this");
    write_file(s / "elsewhere/keep", "not this");
    int dir_fd = ::open((s / "d").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    fs::rename(s / "d", s / "d.real");
    // From here on the path d leads to elsewhere, while dir_fd still refers to the directory now
    // called d.real.
    fs::create_directory_symlink("elsewhere", s / "d");

    folded_names names;
    EXPECT_EQ(find_name_at(dir_fd, names, "x.obj"), "x.OBJ");
    std::string err;
    EXPECT_EQ(remove_file_at(dir_fd, "x.OBJ", "d/x.OBJ", err), remove_result::removed);
    // The names are listed once and kept, so a removal has to be passed on. With no match left,
    // the next search gives back the spelling it was asked for.
    forget_name(names, "x.OBJ");
    EXPECT_EQ(find_name_at(dir_fd, names, "x.obj"), "x.obj");
    // The path d/x.obj does exist now, through the link, so missing shows that the descriptor
    // decided and not the path.
    EXPECT_EQ(remove_file_at(dir_fd, "x.obj", "d/x.obj", err), remove_result::missing);
    int err_no = 0;
    EXPECT_TRUE(rename_at(dir_fd, "keep", dir_fd, "kept", false, err_no));
    write_file(s / "d.real/other", "o");
    // The refused rename must leave both files as they were: kept is still there for the next
    // call, which may replace.
    EXPECT_FALSE(rename_at(dir_fd, "kept", dir_fd, "other", false, err_no));
    EXPECT_EQ(err_no, EEXIST);
    EXPECT_TRUE(rename_at(dir_fd, "kept", dir_fd, "other", true, err_no));
    // fsync does not work on an O_PATH descriptor such as this one, so success shows that
    // sync_dir_at gets by with it.
    EXPECT_TRUE(sync_dir_at(dir_fd, err_no));
    ::close(dir_fd);

    // The k written to keep has gone by way of kept to other, replacing the o there, and x.OBJ is
    // gone.
    EXPECT_EQ(dosfs::testing::snapshot(s / "d.real"),
              (std::map<std::string, std::string>{{"other", "file k"}}));
    EXPECT_EQ(dosfs::testing::snapshot(s / "elsewhere"),
              (std::map<std::string, std::string>{{"keep", "file not this"},
                                                  {"x.obj", "file not this"}}));
}

// In a child process whose renameat2 fails with EINVAL, as on a file system that cannot
// rename without replacing, and whose unlinkat in the directory open as no_unlink_fd
// fails with EPERM: runs test, and returns its exit status, or 77 where such a process
// cannot be had.
int with_faulty_rename_and_unlink(int no_unlink_fd, int (*test)()) {
    pid_t pid = ::fork();
    if (pid < 0)
        return 100;
    if (pid == 0) {
        // The low word of the first argument, the directory's descriptor.
        const std::uint32_t first_arg =
            offsetof(struct seccomp_data, args[0]) +
            (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(std::uint32_t) : 0);
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unlinkat, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, first_arg),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, std::uint32_t(no_unlink_fd), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {sizeof filter / sizeof filter[0], filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(77);
        ::_exit(test());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 101;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int from_fd = -1, to_fd = -1;

// A link and an unlink, where the unlink fails: no rename, the file under its old name
// alone. 0 when so.
int rename_whose_unlink_fails() {
    int err_no = 0;
    if (rename_at(from_fd, "f", to_fd, "g", false, err_no))
        return 1;
    if (err_no != EPERM)
        return 2;
    struct stat st;
    if (::fstatat(from_fd, "f", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink != 1)
        return 3;
    return ::fstatat(to_fd, "g", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT ? 0 : 4;
}

TEST(RenameAt, UnlinkThatFailsUndoesTheLink) {
    scratch_dir s;
    fs::create_directory(s / "from");
    fs::create_directory(s / "to");
    write_file(s / "from/f", "mail");
    from_fd = ::open((s / "from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    to_fd = ::open((s / "to").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(from_fd, 0);
    ASSERT_GE(to_fd, 0);
    const int result = with_faulty_rename_and_unlink(from_fd, rename_whose_unlink_fails);
    ::close(from_fd);
    ::close(to_fd);
    if (result == 77)
        GTEST_SKIP() << "no seccomp filter can be had here";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(dosfs::testing::snapshot(s / "from"),
              (std::map<std::string, std::string>{{"f", "file mail"}}));
    EXPECT_EQ(dosfs::testing::snapshot(s / "to"), (std::map<std::string, std::string>{}));
}

} // namespace
