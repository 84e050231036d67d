// SPDX-License-Identifier: BSD-2-Clause
#include "atomic_file.h"
#include "test_util.h"
#include "walk_testing.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace dosfs;
using dosfs::testing::child_status;
using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

namespace {

// A directory held open as the programs hold the directories they write in: the atomic
// file's steps are reached through it.
struct held_dir {
    int fd;
    explicit held_dir(const std::string& path)
        : fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
    ~held_dir() {
        if (fd >= 0)
            ::close(fd);
    }
    held_dir(const held_dir&) = delete;
    held_dir& operator=(const held_dir&) = delete;
};

// The stale temporary files of the tests' tag removed from dir, as a program removes them:
// from a listing made through its descriptor.
int remove_stale(const std::string& dir) {
    held_dir d(dir);
    std::vector<dir_entry> entries;
    int err_no = 0;
    list_dir_at(d.fd, entries, err_no);
    return remove_stale_temps_at(d.fd, dir, entries, "test", clock_now());
}

int count_temps(const std::string& dir) {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp"))
            ++n;
    return n;
}
} // namespace

TEST(AtomicFile, CommitReplacesWholeAndStamps) {
    scratch_dir dir;
    held_dir d(dir.path);
    write_file(dir / "t.ctl", "old");
    ::chmod((dir / "t.ctl").c_str(), 0640);
    atomic_file f;
    ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
    EXPECT_TRUE(std::filesystem::path(f.temp_path).filename().string().starts_with(".test."));
    // Small writes are buffered, a large one goes out beside what is buffered: the file
    // holds them all in order.
    write_bytes(f, "new ");
    write_bytes(f, std::string(200000, 'x'));
    write_bytes(f, "then ");
    write_bytes(f, std::string(70000, 'y'));
    write_bytes(f, std::string(70000, 'z'));
    write_bytes(f, "end");
    EXPECT_EQ(read_file(dir / "t.ctl"), "old");
    stamp when{1234567890, 987654321};
    ASSERT_TRUE(commit_at(f, "t.ctl", &when)) << f.error;
    EXPECT_TRUE(read_file(dir / "t.ctl") == "new " + std::string(200000, 'x') + "then " +
                                                std::string(70000, 'y') + std::string(70000, 'z') +
                                                "end");
    auto ts = dosfs::testing::mtime_of(dir / "t.ctl");
    EXPECT_EQ(ts.tv_sec, 1234567890);
    EXPECT_EQ(ts.tv_nsec, 987654321);
    struct stat st;
    ::stat((dir / "t.ctl").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, SymlinkTargetIsReplacedNotFollowed) {
    scratch_dir dir;
    held_dir d(dir.path);
    write_file(dir / "elsewhere", "keep");
    ASSERT_EQ(::symlink("elsewhere", (dir / "t.ctl").c_str()), 0);
    atomic_file f;
    ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
    write_bytes(f, "new");
    ASSERT_TRUE(commit_at(f, "t.ctl", nullptr));
    EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "t.ctl"));
    EXPECT_EQ(read_file(dir / "t.ctl"), "new");
}

TEST(AtomicFile, FailedRenameKeepsTargetAndRemovesTemp) {
    scratch_dir dir;
    held_dir d(dir.path);
    std::filesystem::create_directory(dir / "t.ctl");
    write_file(dir / "t.ctl/inside", "x");
    atomic_file f;
    ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
    write_bytes(f, "new");
    EXPECT_FALSE(commit_at(f, "t.ctl", nullptr));
    EXPECT_NE(f.error.find("rename("), std::string::npos) << f.error;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t.ctl"));
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, CreateFailsInMissingDirectory) {
    scratch_dir dir;
    // Reached, then removed: nothing can be made in it.
    std::filesystem::create_directory(dir / "missing");
    held_dir d(dir / "missing");
    std::filesystem::remove(dir / "missing");
    atomic_file f;
    EXPECT_FALSE(create_temp_at(f, d.fd, dir / "missing", "test"));
    EXPECT_NE(f.error.find("open("), std::string::npos) << f.error;
    EXPECT_EQ(f.err_no, ENOENT);
}

TEST(AtomicFile, WriteFailureIsReportedAtCommit) {
    // Bytes held in the buffer, and a span large enough to be written beside it.
    for (std::size_t large : {std::size_t(0), std::size_t(200000)}) {
        SCOPED_TRACE(large);
        scratch_dir dir;
        held_dir d(dir.path);
        write_file(dir / "t.ctl", "old");
        atomic_file f;
        ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
        // Swap in a descriptor that refuses writes.
        int full = ::open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        ::dup2(full, f.fd);
        ::close(full);
        write_bytes(f, std::string(100, 'x'));
        write_bytes(f, std::string(large, 'y'));
        EXPECT_FALSE(commit_at(f, "t.ctl", nullptr));
        EXPECT_NE(f.error.find("write("), std::string::npos) << f.error;
        EXPECT_EQ(f.err_no, ENOSPC);
        EXPECT_EQ(read_file(dir / "t.ctl"), "old");
        EXPECT_EQ(count_temps(dir.path), 0);
    }
}

TEST(AtomicFile, DestructorDiscardsUncommitted) {
    scratch_dir dir;
    held_dir d(dir.path);
    {
        atomic_file f;
        ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
        write_bytes(f, "x");
    }
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, StaleTempsRemovedOnlyWhenNoWriterHoldsThem) {
    scratch_dir dir;
    held_dir d(dir.path);
    // Left by a killed run: nobody holds its lock.
    write_file(dir / ".test.999.dead.tmp", "partial");
    // Names that are not ours stay.
    write_file(dir / ".other.1.x.tmp", "x");
    write_file(dir / "test.ctl", "x");
    atomic_file live;
    ASSERT_TRUE(create_temp_at(live, d.fd, dir.path, "test"));
    EXPECT_EQ(remove_stale(dir.path), 1);
    EXPECT_FALSE(file_exists(dir / ".test.999.dead.tmp"));
    EXPECT_TRUE(file_exists(live.temp_path));
    EXPECT_TRUE(file_exists(dir / ".other.1.x.tmp"));
    EXPECT_TRUE(file_exists(dir / "test.ctl"));
    write_bytes(live, "done");
    EXPECT_TRUE(commit_at(live, "t.ctl", nullptr));
}

TEST(AtomicFile, GroupSyncFailureKeepsOnlyThatTarget) {
    scratch_dir dir;
    held_dir d(dir.path);
    const std::string names[] = {"a.ctl", "b.ctl", "c.ctl"};
    atomic_file files[3];
    for (int i = 0; i < 3; ++i) {
        write_file(dir / names[i], "old");
        ASSERT_TRUE(create_temp_at(files[i], d.fd, dir.path, "test"));
        write_bytes(files[i], "new " + names[i]);
        ASSERT_TRUE(finish_at(files[i], names[i], nullptr)) << files[i].error;
    }
    // The middle file's data can never be known to be on disk: a pipe takes no fdatasync.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::dup2(pipe_fds[1], files[1].fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    for (atomic_file& f : files)
        start_sync(f);
    for (atomic_file& f : files)
        sync_data(f);
    EXPECT_TRUE(install_at(files[0], names[0])) << files[0].error;
    EXPECT_FALSE(install_at(files[1], names[1]));
    EXPECT_NE(files[1].error.find("fdatasync("), std::string::npos) << files[1].error;
    EXPECT_TRUE(install_at(files[2], names[2])) << files[2].error;
    EXPECT_EQ(read_file(dir / "a.ctl"), "new a.ctl");
    EXPECT_EQ(read_file(dir / "b.ctl"), "old");
    EXPECT_EQ(read_file(dir / "c.ctl"), "new c.ctl");
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(DirSyncs, EachDirectoryOnceAndFailuresNamed) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "a");
    held_dir a(dir / "a");
    dir_syncs syncs;
    sync_later_at(syncs, dir / "a", a.fd);
    sync_later_at(syncs, dir / "a", a.fd);
    sync_later_at(syncs, dir / "b", -1); // no such directory: not reached
    EXPECT_EQ(syncs.dirs, (std::vector<std::string>{dir / "a", dir / "b"}));
    std::vector<std::string> failed;
    EXPECT_FALSE(sync_dirs(syncs, failed));
    EXPECT_EQ(failed, std::vector<std::string>{dir / "b"});
    EXPECT_TRUE(syncs.dirs.empty());
    failed.clear();
    EXPECT_TRUE(sync_dirs(syncs, failed));
    EXPECT_TRUE(failed.empty());
}

// A directory that was not reached is never opened by its path to be synced, though one of
// that name is there: its sync fails, and the directories reached are synced all the same.
TEST(DirSyncs, DirectoryNotReachedIsNeverOpenedByItsPath) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "a");
    std::filesystem::create_directory(dir / "c");
    held_dir a(dir / "a");
    dir_syncs syncs;
    sync_later_at(syncs, dir / "c", -1);
    sync_later_at(syncs, dir / "a", a.fd);
    std::vector<failed_sync> failed;
    EXPECT_FALSE(sync_dirs(syncs, failed));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].dir, dir / "c");
    EXPECT_EQ(failed[0].err_no, EBADF);
}

// A file rebuilt by a user who is not its owner cannot keep the owner, but keeps the
// group when that user is one of it, so that the station's account can still read the
// file through its group. Runs as the user nobody in a child process; needs root.
TEST(AtomicFile, AnotherUserKeepsTheGroupWhereItMay) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr gid_t station_group = 4321;
    struct group_case {
        const char* what;
        std::vector<gid_t> groups; // nobody's groups besides its own
        gid_t want_gid;
    };
    const std::vector<group_case> cases = {
        {"one of the file's group", {station_group}, station_group},
        {"not of the file's group", {}, dosfs::testing::nobody_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        held_dir d(dir.path);
        ::chmod(dir.path.c_str(), 0777);
        const std::string target = dir / "t.ctl";
        write_file(target, "old");
        ASSERT_EQ(::chown(target.c_str(), 0, station_group), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0660), 0);

        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::setgroups(c.groups.size(), c.groups.data()) != 0 ||
                ::setgid(dosfs::testing::nobody_id) != 0 ||
                ::setuid(dosfs::testing::nobody_id) != 0 ||
                ::access(dir.path.c_str(), W_OK | X_OK) != 0)
                ::_exit(3);
            atomic_file f;
            bool done = create_temp_at(f, d.fd, dir.path, "test");
            write_bytes(f, "new");
            done = done && commit_at(f, "t.ctl", nullptr);
            ::_exit(done ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 3)
            GTEST_SKIP() << "the user nobody cannot reach a scratch directory here";
        ASSERT_EQ(WEXITSTATUS(status), 0);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(read_file(target), "new");
        EXPECT_EQ(st.st_uid, dosfs::testing::nobody_id);
        EXPECT_EQ(st.st_gid, c.want_gid);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
    }
}

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

} // namespace

// No other account can open a temporary file, and so none can hold its lock, while it is
// written; it gets the mode a new file gets (or the old file's) only just before the
// rename.
TEST(AtomicFile, TemporaryFileIsTheOwnersAloneUntilItGetsItsMode) {
    for (mode_t mask : {mode_t(022), mode_t(027), mode_t(077), mode_t(0)}) {
        SCOPED_TRACE(mask);
        scratch_dir dir;
        held_dir d(dir.path);
        int status = child_status([&] {
            ::umask(mask);
            atomic_file f;
            if (!create_temp_at(f, d.fd, dir.path, "test"))
                return 1;
            struct stat st;
            if (::fstat(f.fd, &st) != 0 || (st.st_mode & 07777) != 0600)
                return 2;
            write_bytes(f, "new");
            if (!commit_at(f, "new.ctl", nullptr))
                return 3;
            int dir_fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY);
            atomic_file g;
            if (!create_temp_at(g, dir_fd, dir.path, "test") || ::fstat(g.fd, &st) != 0 ||
                (st.st_mode & 07777) != 0600 || !commit_at(g, "new.hlp", nullptr))
                return 4;
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(mode_of(dir / "new.ctl"), 0666 & ~mask);
        EXPECT_EQ(mode_of(dir / "new.hlp"), 0666 & ~mask);
        EXPECT_EQ(count_temps(dir.path), 0);
    }
}

TEST(AtomicFile, ProcessUmaskIsReadWithoutChangingIt) {
    EXPECT_EQ(child_status([] {
                  ::umask(0047);
                  return process_umask() == 0047 && process_umask() == 0047 ? 0 : 1;
              }),
              0);
}

// Made relative to a directory descriptor, the file is created, checked, renamed and
// cleaned up in the directory that was opened, whatever has taken its name since.
TEST(AtomicFile, DescriptorFormStaysInTheDirectoryOpened) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "control");
    std::filesystem::create_directory(dir / "elsewhere");
    write_file(dir / "control/t.ctl", "old");
    ::chmod((dir / "control/t.ctl").c_str(), 0640);
    write_file(dir / "control/.test.999.dead.tmp", "left by a killed run");
    write_file(dir / "elsewhere/t.ctl", "not this");
    write_file(dir / "elsewhere/.test.999.dead.tmp", "not this");
    int dir_fd = ::open((dir / "control").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd, 0);
    const auto elsewhere = dosfs::testing::snapshot(dir / "elsewhere");

    atomic_file f;
    ASSERT_TRUE(create_temp_at(f, dir_fd, dir / "control", "test")) << f.error;
    EXPECT_EQ(f.temp_path.rfind(dir / "control/.test.", 0), 0u) << f.temp_path;
    std::filesystem::rename(dir / "control", dir / "control.real");
    std::filesystem::create_directory_symlink("elsewhere", dir / "control");
    std::vector<dir_entry> entries;
    int err_no = 0;
    ASSERT_TRUE(list_dir_at(dir_fd, entries, err_no));
    EXPECT_EQ(remove_stale_temps_at(dir_fd, dir / "control", entries, "test", clock_now()), 1);
    write_bytes(f, "new");
    stamp when{1234567890, 5};
    ASSERT_TRUE(commit_at(f, "t.ctl", &when)) << f.error;
    ::close(dir_fd);

    EXPECT_EQ(dosfs::testing::snapshot(dir / "control.real"),
              (std::map<std::string, std::string>{{"t.ctl", "file new"}}));
    EXPECT_EQ(mode_of(dir / "control.real/t.ctl"), 0640u);
    EXPECT_EQ(dosfs::testing::mtime_of(dir / "control.real/t.ctl").tv_sec, 1234567890);
    EXPECT_EQ(dosfs::testing::snapshot(dir / "elsewhere"), elsewhere);
}

// A temporary file that another process holds, with any lock, is in use: the check does
// not wait for it and leaves it.
TEST(AtomicFile, TemporaryFileHeldByAnotherProcessIsLeft) {
    scratch_dir dir;
    const std::string temp = dir / ".test.1.held.tmp";
    write_file(temp, "part");
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(temp.c_str(), O_RDONLY);
        char c = ::flock(fd, LOCK_SH) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(done[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(remove_stale(dir.path), 0);
    EXPECT_TRUE(file_exists(temp));
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    ::waitpid(pid, nullptr, 0);
    EXPECT_EQ(remove_stale(dir.path), 1);
    EXPECT_FALSE(file_exists(temp));
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        ::close(fd);
}

// A temporary file of another account that the run may not open to check (an earlier
// root run's) is removed once its change time is more than an hour old, and not before.
TEST(AtomicFile, TemporaryFileThatCannotBeCheckedGoesAfterAnHour) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    scratch_dir dir;
    ::chmod(dir.path.c_str(), 0755);
    const std::string control = dir / "control";
    std::filesystem::create_directory(control);
    ASSERT_EQ(::chown(control.c_str(), dosfs::testing::nobody_id, dosfs::testing::nobody_id), 0);
    const std::string roots = control + "/.test.1.root.tmp";
    write_file(roots, "root's");
    ::chmod(roots.c_str(), 0600);
    const std::string others = control + "/.test.1.other.tmp";
    write_file(others, "root's, readable");
    ::chmod(others.c_str(), 0644);
    struct stat st;
    ASSERT_EQ(::stat(roots.c_str(), &st), 0);
    const stamp changed{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    struct clock_case {
        const char* what;
        stamp now;
        int removed;
        bool roots_left;
    };
    const std::vector<clock_case> cases = {
        {"just made", clock_now(), 1, true},
        {"an hour old", stamp{changed.sec + stale_foreign_seconds, changed.nsec}, 0, true},
        {"more than an hour old", stamp{changed.sec + stale_foreign_seconds + 1, changed.nsec}, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = child_status([&] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(dosfs::testing::nobody_id) != 0 ||
                ::setuid(dosfs::testing::nobody_id) != 0)
                return 100;
            int fd = ::open(control.c_str(), O_PATH | O_DIRECTORY);
            std::vector<dir_entry> entries;
            int err_no = 0;
            if (fd < 0 || !list_dir_at(fd, entries, err_no))
                return 101;
            return remove_stale_temps_at(fd, control, entries, "test", c.now);
        });
        ASSERT_NE(status, 100) << "cannot act as the user nobody here";
        EXPECT_EQ(status, c.removed);
        EXPECT_EQ(file_exists(roots), c.roots_left);
        EXPECT_FALSE(file_exists(others));
    }
}

// A temporary file made without a lock is left to the caller's own lock: a cleanup finds
// it free, as it finds a killed run's. It is still the owner's alone until it gets its
// mode, and once installed its one descriptor is the installed file's.
TEST(AtomicFile, UnlockedTemporaryFileIsInstalledOnItsOneDescriptor) {
    for (mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE(mask);
        scratch_dir dir;
        int status = child_status([&] {
            ::umask(mask);
            int dir_fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            atomic_file f;
            if (!create_unlocked_temp_at(f, dir_fd, dir.path, "test", nullptr))
                return 1;
            struct stat st;
            if (f.lock_fd >= 0 || ::fstat(f.fd, &st) != 0 || (st.st_mode & 07777) != 0600 ||
                !same_file(st, f.made))
                return 2;
            write_bytes(f, "new");
            stamp when{1234567890, 5};
            if (!finish_at(f, "t.ctl", &when) || !sync_data(f) || !install_open_at(f, "t.ctl"))
                return 3;
            struct stat by_name;
            if (f.fd < 0 || ::fstat(f.fd, &st) != 0 ||
                ::stat((dir / "t.ctl").c_str(), &by_name) != 0 || !same_file(st, by_name))
                return 4;
            discard(f);
            if (read_file(dir / "t.ctl") != "new")
                return 5;
            // The next file in the directory is made like the first.
            atomic_file g;
            const struct stat made = f.made;
            if (!create_unlocked_temp_at(g, dir_fd, dir.path, "test", &made) ||
                g.made.st_uid != made.st_uid || g.made.st_gid != made.st_gid)
                return 6;
            std::vector<dir_entry> entries;
            int err_no = 0;
            list_dir_at(dir_fd, entries, err_no);
            std::vector<std::string> removed;
            if (remove_stale_temps_at(dir_fd, dir.path, entries, "test", clock_now(), &removed) !=
                    1 ||
                removed != std::vector<std::string>{g.temp_path})
                return 7;
            return 0;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(mode_of(dir / "t.ctl"), 0666 & ~mask);
        EXPECT_EQ(dosfs::testing::mtime_of(dir / "t.ctl").tv_sec, 1234567890);
        EXPECT_EQ(count_temps(dir.path), 0);
    }
}

// A locked temporary file holds its lock on an open file of its own, for reading: once it
// is in place nothing of it is open for writing, so a watcher of the directory is told of
// the written file's close under its temporary name, before the rename, and of no close
// of the installed file after it (a watcher would take that for another process's write).
// The lock still keeps a cleanup off it until the rename, and the file in place may still
// be stamped through the descriptor left.
TEST(AtomicFile, LockedTemporaryFileLeavesNothingOpenForWritingOnceInPlace) {
    if (::access("/proc/self/fd", X_OK) != 0)
        GTEST_SKIP() << "needs /proc";
    scratch_dir dir;
    held_dir d(dir.path);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
    atomic_file f;
    ASSERT_TRUE(create_temp_at(f, d.fd, dir.path, "test"));
    EXPECT_TRUE(f.lock_apart);
    EXPECT_EQ(::fcntl(f.lock_fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    const int other = ::open(f.temp_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0) << "the temporary file is not locked";
    ::close(other);
    EXPECT_EQ(remove_stale(dir.path), 0);
    const std::string temp = f.temp_name;
    write_bytes(f, "new");
    ASSERT_TRUE(finish_at(f, "t.ctl", nullptr));
    ASSERT_TRUE(sync_data(f));
    ASSERT_TRUE(install_open_at(f, "t.ctl"));
    EXPECT_EQ(::fcntl(f.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_TRUE(restamp(f, stamp{1234567890, 5}));
    discard(f);
    EXPECT_EQ(read_file(dir / "t.ctl"), "new");
    EXPECT_EQ(dosfs::testing::mtime_of(dir / "t.ctl").tv_sec, 1234567890);

    std::vector<std::string> told;
    std::vector<char> buffer(4096);
    const ssize_t got = ::read(watch, buffer.data(), buffer.size());
    for (ssize_t at = 0; got > 0 && at + ssize_t(sizeof(inotify_event)) <= got;) {
        inotify_event e;
        std::memcpy(&e, buffer.data() + at, sizeof e);
        told.push_back(std::string((e.mask & IN_CLOSE_WRITE) ? "close " : "rename ") +
                       std::string(buffer.data() + at + sizeof e,
                                   ::strnlen(buffer.data() + at + sizeof e, e.len)));
        at += ssize_t(sizeof e + e.len);
    }
    ::close(watch);
    EXPECT_EQ(told, (std::vector<std::string>{"close " + temp, "rename t.ctl"}));
}

// The caller's look at the target spares finish's own only where both lead to the same
// mode and owner: a regular file of ours with the mode a new file gets, or a link to one.
// A link to a file of another mode gives the new file the mode a new file gets, not the
// mode of the file it led to.
TEST(AtomicFile, LookAtTheTargetSparedOnlyWhereItTellsTheOutcome) {
    struct seen_case {
        const char* what;
        bool link;
        mode_t mode; // of the file the target is or leads to
    };
    const seen_case cases[] = {
        {"our file, the new mode", false, 0644},
        {"a link to our file of the new mode", true, 0644},
        {"our file of another mode", false, 0640},
        {"a link to our file of another mode", true, 0640},
    };
    for (const seen_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, mode_t> made;
        for (bool with_seen : {false, true}) {
            scratch_dir dir;
            write_file(dir / "real", "old");
            ::chmod((dir / "real").c_str(), c.mode);
            if (c.link)
                ASSERT_EQ(::symlink("real", (dir / "t.ctl").c_str()), 0);
            else
                std::filesystem::rename(dir / "real", dir / "t.ctl");
            struct stat seen;
            ASSERT_EQ(::stat((dir / "t.ctl").c_str(), &seen), 0);
            int dir_fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            atomic_file f;
            ASSERT_TRUE(create_unlocked_temp_at(f, dir_fd, dir.path, "test", nullptr));
            write_bytes(f, "new");
            const mode_t new_mode = 0666 & ~process_umask();
            ASSERT_TRUE(with_seen ? finish_seen_at(f, "t.ctl", nullptr, &seen, new_mode)
                                  : finish_at(f, "t.ctl", nullptr));
            ASSERT_TRUE(sync_data(f) && install_at(f, "t.ctl")) << f.error;
            ::close(dir_fd);
            EXPECT_FALSE(std::filesystem::is_symlink(dir / "t.ctl"));
            made[with_seen ? "seen" : "looked"] = mode_of(dir / "t.ctl");
        }
        EXPECT_EQ(made["seen"], made["looked"]);
        EXPECT_EQ(made["looked"], c.link ? 0666 & ~process_umask() : c.mode);
    }
}
