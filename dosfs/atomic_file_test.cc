// SPDX-License-Identifier: BSD-2-Clause
#include "atomic_file.h"
#include "test_util.h"

#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace dosfs;
using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

namespace {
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
    write_file(dir / "t.ctl", "old");
    ::chmod((dir / "t.ctl").c_str(), 0640);
    atomic_file f;
    ASSERT_TRUE(create_temp(f, dir.path, "test"));
    EXPECT_TRUE(std::filesystem::path(f.temp_path).filename().string().starts_with(".test."));
    write_bytes(f, "new ");
    write_bytes(f, std::string(200000, 'x'));
    EXPECT_EQ(read_file(dir / "t.ctl"), "old");
    stamp when{1234567890, 987654321};
    ASSERT_TRUE(commit(f, dir / "t.ctl", &when)) << f.error;
    EXPECT_EQ(read_file(dir / "t.ctl"), "new " + std::string(200000, 'x'));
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
    write_file(dir / "elsewhere", "keep");
    ASSERT_EQ(::symlink("elsewhere", (dir / "t.ctl").c_str()), 0);
    atomic_file f;
    ASSERT_TRUE(create_temp(f, dir.path, "test"));
    write_bytes(f, "new");
    ASSERT_TRUE(commit(f, dir / "t.ctl", nullptr));
    EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "t.ctl"));
    EXPECT_EQ(read_file(dir / "t.ctl"), "new");
}

TEST(AtomicFile, FailedRenameKeepsTargetAndRemovesTemp) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "t.ctl");
    write_file(dir / "t.ctl/inside", "x");
    atomic_file f;
    ASSERT_TRUE(create_temp(f, dir.path, "test"));
    write_bytes(f, "new");
    EXPECT_FALSE(commit(f, dir / "t.ctl", nullptr));
    EXPECT_NE(f.error.find("rename("), std::string::npos) << f.error;
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t.ctl"));
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, CreateFailsInMissingDirectory) {
    scratch_dir dir;
    atomic_file f;
    EXPECT_FALSE(create_temp(f, dir / "missing", "test"));
    EXPECT_NE(f.error.find("open("), std::string::npos) << f.error;
    EXPECT_EQ(f.err_no, ENOENT);
}

TEST(AtomicFile, WriteFailureIsReportedAtCommit) {
    scratch_dir dir;
    write_file(dir / "t.ctl", "old");
    atomic_file f;
    ASSERT_TRUE(create_temp(f, dir.path, "test"));
    // Swap in a descriptor that refuses writes.
    int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    ::dup2(full, f.fd);
    ::close(full);
    write_bytes(f, std::string(100, 'x'));
    EXPECT_FALSE(commit(f, dir / "t.ctl", nullptr));
    EXPECT_NE(f.error.find("write("), std::string::npos) << f.error;
    EXPECT_EQ(f.err_no, ENOSPC);
    EXPECT_EQ(read_file(dir / "t.ctl"), "old");
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, DestructorDiscardsUncommitted) {
    scratch_dir dir;
    {
        atomic_file f;
        ASSERT_TRUE(create_temp(f, dir.path, "test"));
        write_bytes(f, "x");
    }
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(AtomicFile, StaleTempsRemovedOnlyWhenNoWriterHoldsThem) {
    scratch_dir dir;
    // Left by a killed run: nobody holds its lock.
    write_file(dir / ".test.999.dead.tmp", "partial");
    // Names that are not ours stay.
    write_file(dir / ".other.1.x.tmp", "x");
    write_file(dir / "test.ctl", "x");
    atomic_file live;
    ASSERT_TRUE(create_temp(live, dir.path, "test"));
    EXPECT_EQ(remove_stale_temps(dir.path, "test"), 1);
    EXPECT_FALSE(file_exists(dir / ".test.999.dead.tmp"));
    EXPECT_TRUE(file_exists(live.temp_path));
    EXPECT_TRUE(file_exists(dir / ".other.1.x.tmp"));
    EXPECT_TRUE(file_exists(dir / "test.ctl"));
    write_bytes(live, "done");
    EXPECT_TRUE(commit(live, dir / "t.ctl", nullptr));
}

TEST(AtomicFile, GroupSyncFailureKeepsOnlyThatTarget) {
    scratch_dir dir;
    const std::string names[] = {"a.ctl", "b.ctl", "c.ctl"};
    atomic_file files[3];
    for (int i = 0; i < 3; ++i) {
        write_file(dir / names[i], "old");
        ASSERT_TRUE(create_temp(files[i], dir.path, "test"));
        write_bytes(files[i], "new " + names[i]);
        ASSERT_TRUE(finish(files[i], dir / names[i], nullptr)) << files[i].error;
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
    EXPECT_TRUE(install(files[0], dir / names[0])) << files[0].error;
    EXPECT_FALSE(install(files[1], dir / names[1]));
    EXPECT_NE(files[1].error.find("fdatasync("), std::string::npos) << files[1].error;
    EXPECT_TRUE(install(files[2], dir / names[2])) << files[2].error;
    EXPECT_EQ(read_file(dir / "a.ctl"), "new a.ctl");
    EXPECT_EQ(read_file(dir / "b.ctl"), "old");
    EXPECT_EQ(read_file(dir / "c.ctl"), "new c.ctl");
    EXPECT_EQ(count_temps(dir.path), 0);
}

TEST(DirSyncs, EachDirectoryOnceAndFailuresNamed) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "a");
    dir_syncs syncs;
    sync_later(syncs, dir / "a/x.ctl");
    sync_later(syncs, dir / "a/y.ctl");
    sync_later(syncs, dir / "b/x.ctl"); // no such directory
    EXPECT_EQ(syncs.dirs, (std::vector<std::string>{dir / "a", dir / "b"}));
    std::vector<std::string> failed;
    EXPECT_FALSE(sync_dirs(syncs, failed));
    EXPECT_EQ(failed, std::vector<std::string>{dir / "b"});
    EXPECT_TRUE(syncs.dirs.empty());
    failed.clear();
    EXPECT_TRUE(sync_dirs(syncs, failed));
    EXPECT_TRUE(failed.empty());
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
            bool done = create_temp(f, dir.path, "test");
            write_bytes(f, "new");
            done = done && commit(f, target, nullptr);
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
