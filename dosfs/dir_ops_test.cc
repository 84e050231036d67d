// SPDX-License-Identifier: BSD-2-Clause
#include "dir_ops.h"
#include "name_cache.h"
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
    write_file(s / "elsewhere/x.obj", "not this");
    write_file(s / "elsewhere/keep", "not this");
    int dir_fd = ::open((s / "d").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    fs::rename(s / "d", s / "d.real");
    fs::create_directory_symlink("elsewhere", s / "d");

    name_cache names;
    bind_directory(names, "d", dir_fd);
    EXPECT_EQ(find_file(names, "d/x.obj"), "d/x.OBJ");
    std::string err;
    EXPECT_EQ(remove_file_at(dir_fd, "x.OBJ", "d/x.OBJ", err), remove_result::removed);
    note_removed(names, "d/x.OBJ");
    EXPECT_EQ(find_file(names, "d/x.obj"), "d/x.obj");
    EXPECT_EQ(remove_file_at(dir_fd, "x.obj", "d/x.obj", err), remove_result::missing);
    int err_no = 0;
    EXPECT_TRUE(rename_at(dir_fd, "keep", dir_fd, "kept", false, err_no));
    write_file(s / "d.real/other", "o");
    EXPECT_FALSE(rename_at(dir_fd, "kept", dir_fd, "other", false, err_no));
    EXPECT_EQ(err_no, EEXIST);
    EXPECT_TRUE(rename_at(dir_fd, "kept", dir_fd, "other", true, err_no));
    EXPECT_TRUE(sync_dir_at(dir_fd, err_no));
    ::close(dir_fd);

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

// A directory is synced through a descriptor open for reading as through one that only
// holds its path; no descriptor at all is a failure, said as such.
TEST(DirectoryDescriptors, SyncTakesEitherKindOfDescriptor) {
    scratch_dir s;
    for (const int flags : {O_PATH | O_DIRECTORY, O_RDONLY | O_DIRECTORY}) {
        const int fd = ::open(s.path.c_str(), flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int err_no = -1;
        EXPECT_TRUE(sync_dir_at(fd, err_no)) << flags;
        EXPECT_EQ(err_no, 0);
        ::close(fd);
    }
    int err_no = 0;
    EXPECT_FALSE(sync_dir_at(-1, err_no));
    EXPECT_EQ(err_no, EBADF);
}
