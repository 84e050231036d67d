// SPDX-License-Identifier: BSD-2-Clause
#include "open_file.h"
#include "test_util.h"
#include "walk.h"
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
using dosfs::testing::child_status;
using dosfs::testing::give;
using dosfs::testing::make_link;
using dosfs::testing::make_owned_dir;
using dosfs::testing::shared_gid;
using dosfs::testing::walk_fixture;

namespace {

// Checks which steps a directory walk takes and which it refuses, by the owner and mode of the
// directory stepped from and of what is reached. The bare rule, step_safe, is tried on stat
// records made up in memory, where owner, group and mode are set and the rest is zero, so it needs
// no files and no root. The walks and opens are then tried on real trees, where walk_dir or
// walk_at yields a walk_result that is compared with a stat of the expected place, turned into a
// message by refusal_text or passed on to reopen_regular. A walk_result is handed to close_walk
// before its variable is used again. The tests that build a walk_fixture need root and are skipped
// without it.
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
    // One step: the directory stepped from, what is reached, and whether a link led there. The
    // last two fields are the expected answers for the two uses, not inputs.
    struct step_case {
        const char* what;
        struct stat dir, reached;
        bool through_link, for_writing, for_reading;
    };
    // The type bits count as much as the permissions: from the same 0775 directory of root's, a
    // reading run may take a 0644 regular file but not a 0644 FIFO.
    const mode_t dir = S_IFDIR, file = S_IFREG, fifo = S_IFIFO;
    // Two groups are needed to tell whose read bit counts. In a 0775 directory of group g, a 0640
    // file of group g can be read by those who may write the directory, so a reading run takes it;
    // the same file with group h cannot, and is refused.
    constexpr gid_t g = 4321, h = 4322; // the tree's group, and another
    // Neighbouring rows mostly change one thing, so a failing row points at the part of the rule
    // that moved. Take root's 0640 file of group g: from a 0775 directory it is read, as the group
    // may read it, but from a 0777 one it is refused, as others may write the directory and yet
    // not read the file.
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
        // Both stats have the same type, so swapping them would compile and turn answers round:
        // from root's 0755 directory into nobody's is allowed, from nobody's into root's is not.
        EXPECT_EQ(step_safe(c.dir, c.reached, c.through_link, walk_for::writing), c.for_writing)
            << c.what << ", writing";
        // Reading is not simply the looser use. A station's own 0600 file in its 2775 directory is
        // fine for a run that writes, but refused to one that reads, because the group that may
        // write there could not read it.
        EXPECT_EQ(step_safe(c.dir, c.reached, c.through_link, walk_for::reading), c.for_reading)
            << c.what << ", reading";
    }
}

// The use is left out of these calls, and the answers are those for a run that writes: realsub in
// the shared directory is refused here and reached by the reading walk further down.
TEST(WalkDir, EachStepIsHeldToTheRule) {
    // Comes before the fixture, so that a run without root leaves the test before any tree is
    // built.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another account";
    walk_fixture f;
    struct walk_case {
        std::string path;
        int err_no;          // 0: reached
        std::string reached; // the directory reached, or the refused step's directory
        std::string name;    // the refused step's name
    };
    // A refusal is expected at the first bad step, not at the end of the path: station/to_root/sub
    // stops at to_root, and sub plays no part. The directory is spelled as it was walked, so a
    // refusal after own/.. names station/own/.. and not station.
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
        // ELOOP, ENOTDIR and ENOENT are failed walks but not refusals by the rule, so the flag
        // must be false for them and true for EACCES alone.
        EXPECT_EQ(r.refused, c.err_no == EACCES);
        if (c.err_no == 0) {
            // Stops the test here on a failure, since the fstat below needs an open descriptor.
            ASSERT_GE(r.fd, 0);
            struct stat want;
            // Compares the files themselves and not their spelling, as own/deeper/.. and own are
            // one directory. The stat has to succeed first, because want holds nothing until then.
            ASSERT_EQ(::stat(c.reached.c_str(), &want), 0);
            EXPECT_TRUE(same_file(r.st, want));
            // The descriptor is asked separately: r.st could match while r.fd stood open on
            // something else.
            struct stat by_fd;
            ASSERT_EQ(::fstat(r.fd, &by_fd), 0);
            EXPECT_TRUE(same_file(by_fd, want));
        } else {
            EXPECT_EQ(r.fd, -1);
            // The place is filled in for plain failures as well as refusals: for station/missing
            // the directory is station and the name is missing.
            EXPECT_EQ(r.dir, c.reached);
            EXPECT_EQ(r.name, c.name);
        }
        // Runs after failed walks too, where r.fd is -1.
        close_walk(r);
    }
}

// The messages are compared word for word, so a change of wording in refusal_text has to be made
// here as well.
TEST(WalkDir, RefusalNamesTheDirectoryAndTheCause) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give directories to another account";
    walk_fixture f;
    walk_result r = walk_dir(f.station + "/to_root", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "' belongs to uid 65534 (nobody), and its " +
                                   "'to_root' is a link to a directory of uid 0 (root)");
    close_walk(r);
    // The same owners as above but no link between them: the text must say that the name is a
    // directory, not a link to one.
    r = walk_dir(f.station + "/rootsub", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "' belongs to uid 65534 (nobody), and its " +
                                   "'rootsub' is a directory of uid 0 (root)");
    close_walk(r);
    // For the sticky directory the advice is to name the link's target, with no chmod offered.
    r = walk_dir(f.sticky + "/to_theirs", true);
    EXPECT_EQ(refusal_text(r), "'" + f.sticky + "' belongs to root and can be written by its " +
                                   "group and others, and its 'to_theirs' is a link to a " +
                                   "directory of uid 65534 (nobody); no link is followed from a "
                                   "directory that others may write (name what it leads to)");
    close_walk(r);
    // From a directory that others may write, the fix is told too.
    r = walk_dir(f.shared + "/to_rootsub", true);
    // The advice here is to take away the write bits. Setting the sticky bit is not offered, since
    // the rule refuses a link from a 01777 directory just the same.
    EXPECT_EQ(refusal_text(r), "'" + f.shared + "' belongs to root and can be written by its " +
                                   "group, and its 'to_rootsub' is a link to a directory of uid " +
                                   "0 (root); no link is followed from a directory that others " +
                                   "may write (chmod g-w,o-w '" + f.shared + "')");
    close_walk(r);
    // Two ways out are offered because both satisfy the rule for a real directory of another's:
    // StepSafe lets a writing run step into one from root's 01777 directory as well as from root's
    // 0755 one.
    r = walk_dir(f.shared + "/realsub", true);
    EXPECT_EQ(refusal_text(r), "'" + f.shared + "' belongs to root and can be written by its " +
                                   "group, and its 'realsub' is a directory of uid 65534 " +
                                   "(nobody); a run that writes takes no directory from a " +
                                   "directory of root's that others may write (chmod +t '" +
                                   f.shared + "', or chmod g-w,o-w '" + f.shared + "')");
    close_walk(r);
    // Directory and target have the same owner here, so the ownership is not the cause; the
    // group's right to write the directory is enough to refuse the link.
    r = walk_dir(f.station + "/mail/to_own", true);
    EXPECT_EQ(refusal_text(r), "'" + f.station + "/mail' belongs to uid 65534 (nobody) and can " +
                                   "be written by its group, and its 'to_own' is a link to a " +
                                   "directory of uid 65534 (nobody); no link is followed from a " +
                                   "directory that others may write (chmod g-w,o-w '" + f.station +
                                   "/mail')");
    close_walk(r);
    // O_PATH gives a descriptor that marks the directory without opening it for reading, which is
    // enough to look names up from it.
    int dir_fd = ::open(f.shared.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    struct stat st;
    int err_no = 0;
    open_refusal refusal;
    // A refused file is reported through open_refusal, with its text already made, and not through
    // a walk_result. The owner and mode of the directory come in as dir_st, taken from the
    // fixture.
    EXPECT_EQ(open_regular_at(dir_fd, f.shared, "secret",
                              {.checked = true, .use = walk_for::reading, .dir_st = &f.shared_st},
                              st, err_no, &refusal),
              -1);
    EXPECT_EQ(refusal.text,
              "'" + f.shared + "' belongs to root and can be written by its group, and " +
                  "its 'secret' is a file of uid 0 (root); only a regular file that " +
                  "those who may write the directory may read is read from it " +
                  "(chmod g-w,o-w '" + f.shared + "')");
    ::close(dir_fd);
}

// Unchecked, the kernel resolves the path as any open does: links are followed whoever
// owns what they lead to.
TEST(WalkDir, UncheckedWalkIsAPlainOpen) {
    // Needs no root, as nothing here changes hands: the second argument of walk_dir, false, is
    // what turns the rule off.
    scratch_dir s;
    fs::create_directories(s / "real/sub");
    // The target is relative and so is resolved from the directory the link lies in, wherever the
    // scratch directory was made.
    fs::create_directory_symlink("real", s / "link");
    walk_result r = walk_dir(s / "link/sub", false);
    ASSERT_GE(r.fd, 0);
    struct stat want;
    // Asks for the directory by its real path, so that a match shows the link was followed.
    ASSERT_EQ(::stat((s / "real/sub").c_str(), &want), 0);
    EXPECT_TRUE(same_file(r.st, want));
    close_walk(r);
    // An unchecked walk still reports the kernel's error and leaves no descriptor.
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
    write_file(f.root_dir + "/secret", "root's");
    ::chmod((f.root_dir + "/secret").c_str(), 0600);
    // This link and the next both belong to nobody and lie in the same directory. What differs is
    // the target: one leads to root's file and is refused, the other to the station's own file and
    // is read.
    make_link(f.root_dir + "/secret", f.station + "/to_secret", nobody_id);
    make_link("file", f.station + "/to_file", nobody_id);
    // Made by root and not given away, so it stays a file of root's inside a directory of
    // nobody's.
    write_file(f.station + "/roots_file", "root's");
    // A plain open of a FIFO for reading waits for a writer, and none comes here, so opening it
    // before its type is known could hang the test.
    ASSERT_EQ(::mkfifo((f.station + "/fifo").c_str(), 0644), 0);
    // Given to nobody so that the walk itself succeeds and the type alone is left to stop the
    // open.
    give(f.station + "/fifo", nobody_id);
    int dir_fd = ::open(f.station.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    // Two stages with an error each. open_errno has a meaning only in rows whose err_no is 0; in
    // the refused rows nothing is reopened and it goes unchecked.
    struct file_case {
        const char* name;
        int err_no;      // of the walk
        int open_errno;  // of reopen_regular, once reached
        std::string has; // what a read gives
    };
    const std::vector<file_case> cases = {
        {"file", 0, 0, "x"},           {"to_file", 0, 0, "x"},  {"to_secret", EACCES, 0, ""},
        {"roots_file", EACCES, 0, ""}, {"fifo", 0, EINVAL, ""}, {"own", 0, EINVAL, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A file is a valid end for this walk, where walk_dir gives ENOTDIR for the same name.
        walk_result r = walk_at(dir_fd, f.station, c.name, false, true);
        EXPECT_EQ(r.err_no, c.err_no);
        if (r.fd >= 0) {
            // Yields a second descriptor, closed here on its own, apart from the one close_walk is
            // given.
            int fd = reopen_regular(r);
            if (c.open_errno == 0) {
                ASSERT_GE(fd, 0);
                char buf[16];
                ssize_t n = ::read(fd, buf, sizeof buf);
                // A failed read returns -1, which as a size would be enormous; the max makes it an
                // empty string, and the comparison with x then fails cleanly.
                EXPECT_EQ(std::string(buf, std::size_t(std::max<ssize_t>(n, 0))), c.has);
                ::close(fd);
            } else {
                EXPECT_EQ(fd, -1);
                // The reason for a failed reopen is in errno, not in the walk_result.
                EXPECT_EQ(errno, c.open_errno);
            }
        }
        close_walk(r);
    }
    // A file that took the name after the walk is not the one reached.
    walk_result r = walk_at(dir_fd, f.station, "file", false, true);
    ASSERT_GE(r.fd, 0);
    // The walk holds the old file, which lives on as file.old, while a new file takes its name. A
    // reopen that trusted the name would read "new"; it must notice the change and give ESTALE.
    fs::rename(f.station + "/file", f.station + "/file.old");
    write_file(f.station + "/file", "new");
    // Cleared so that an error left by an earlier call cannot pass for the expected one.
    errno = 0;
    EXPECT_EQ(reopen_regular(r), -1);
    EXPECT_EQ(errno, ESTALE);
    close_walk(r);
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
    // The first two rows are refused to a writing run in the test above and reached here. The
    // links stay refused for both uses, and so does root's directory inside the station's. The
    // vector is a temporary that the range for keeps alive until the loop ends.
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
        // Also requires the name to be empty after a walk that succeeded.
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
    // src.c stands twice, since the use alone decides it: a reading run gets its text, a writing
    // one EACCES. The two directories, rootsub and ".", give EINVAL, because they fail by their
    // type and not by the rule.
    for (const open_case& c : std::vector<open_case>{
             {"src.c", walk_for::reading, 0, "root's source"},
             {"secret", walk_for::reading, EACCES, ""},
             {"to_src", walk_for::reading, EACCES, ""},
             {"rootsub", walk_for::reading, EINVAL, ""},
             {".", walk_for::reading, EINVAL, ""},
             {"src.c", walk_for::writing, EACCES, ""},
         }) {
        // Marks the use in the trace, as the name alone would not tell the two src.c rows apart.
        SCOPED_TRACE(std::string(c.name) + (c.use == walk_for::reading ? ", reading" : ""));
        struct stat st = {};
        int err_no = 0;
        open_refusal refusal;
        const int fd = open_regular_at(dir_fd, f.shared, c.name,
                                       {.checked = true, .use = c.use, .dir_st = &f.shared_st}, st,
                                       err_no, &refusal);
        EXPECT_EQ(err_no, c.err_no);
        // EINVAL must leave the flag unset, so that a caller can tell a wrong type from a step the
        // rule forbids.
        EXPECT_EQ(refusal.refused, c.err_no == EACCES);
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
        // The results differ, 1 for a directory that could not be entered and 2 for a walk that
        // failed or ended elsewhere, so the status shows which part went wrong.
        if (::chdir(f.shared.c_str()) != 0)
            return 1;
        walk_result r = walk_dir(".", true);
        struct stat st;
        // The order matters: the stat fills st before same_file reads it, and neither runs when
        // the walk gave no descriptor.
        const bool reached = r.fd >= 0 && ::stat(".", &st) == 0 && same_file(r.st, st);
        close_walk(r);
        return reached ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
