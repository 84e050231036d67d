// SPDX-License-Identifier: BSD-2-Clause
// The cause that follows a failure on standard error, for failures that only a failing
// system call makes: strace makes one call fail with a chosen errno, and the programs
// must name that errno, not one of their own.
#include "test_util.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::under_strace;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace {

struct failing_call {
    const char* what;
    std::vector<std::string> strace; // the options that make the call fail
    std::vector<std::string> argv;   // the program and its arguments; ROOT the scratch root
    std::string out, err;            // ROOT the scratch root
    int status;
};

std::string placed(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find("ROOT")) != std::string::npos;)
        text.replace(at, 4, root);
    return text;
}

TEST(Causes, NameTheErrnoOfTheCallThatFailed) {
    const std::string mail = "ROOT/spool/mail/";
    const std::vector<failing_call> calls = {
        {"mailndx: a read of the mailbox",
         {"-P", mail + "a.txt", "-e", "inject=read:error=ENOLINK"},
         {MAILNDX_PATH, "-dROOT", "a"},
         "Building Control Files for: '" + mail + "a.txt'\nCan't read file '" + mail + "a.txt'\n",
         "mailndx: '" + mail + "a.txt': Link has been severed\n",
         2},
        {"mailndx: the sync of the control directory",
         {"-e", "inject=fsync:error=EIO"},
         {MAILNDX_PATH, "-dROOT", "a"},
         "Building Control Files for: '" + mail + "a.txt'\nCan't sync directory '" + mail +
             "control'\n",
         "mailndx: '" + mail + "control': Input/output error\n",
         2},
        {"objprune: a read of the source",
         {"-P", "ROOT/src.c", "-e", "inject=read:error=ENOLINK"},
         {OBJPRUNE_PATH, "config.h", "ROOT/src.c"},
         "objprune: can't open ROOT/src.c\n",
         "objprune: 'ROOT/src.c': Link has been severed\n",
         2},
        {"relnote: the sync of the new page",
         {"-e", "inject=fdatasync:error=ENOLINK"},
         {RELNOTE_PATH, "ROOT"},
         "",
         "Creating new QIRN 1.11b16 VersionFile....\n"
         "relnote: can't write version file 'ROOT/spool/help/version.hlp'\n"
         "relnote: 'ROOT/spool/help/version.hlp': Link has been severed\n",
         ENOLINK},
    };
    for (const failing_call& c : calls) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        fs::create_directories(dir / "spool/mail/control");
        fs::create_directories(dir / "spool/help");
        write_file(dir / "spool/mail/a.txt", "From a\r\n");
        write_file(dir / "src.c", "#include \"config.h\"\r\n");
        std::vector<std::string> options, argv;
        for (const std::string& o : c.strace)
            options.push_back(placed(o, dir.path));
        for (const std::string& a : c.argv)
            argv.push_back(placed(a, dir.path));
        const run_result r = run_program(under_strace(options, argv), "");
        EXPECT_EQ(r.out, placed(c.out, dir.path));
        EXPECT_EQ(r.err, placed(c.err, dir.path));
        EXPECT_EQ(r.status, c.status);
    }
}

// An object file that is there and cannot be deleted (a directory others made read-only,
// a read-only file system, an immutable file): the "deleted" line stays as callers read
// it, the cause follows on standard error, the status is a failure, and the sources after
// it are still done.
TEST(Causes, ObjpruneNamesTheDeletionThatFailed) {
    const struct {
        const char* name;
        int value;
    } causes[] = {{"EACCES", EACCES}, {"EROFS", EROFS}, {"EPERM", EPERM}};
    for (const auto& cause : causes) {
        SCOPED_TRACE(cause.name);
        scratch_dir dir;
        for (const char* stem : {"a", "b"}) {
            write_file(dir / (std::string(stem) + ".c"), "#include \"config.h\"\r\n");
            write_file(dir / (std::string(stem) + ".obj"), "");
        }
        // The first deletion of the run, that of a.obj, fails.
        const run_result r = run_program(
            under_strace({"-e", std::string("inject=unlinkat:error=") + cause.name + ":when=1"},
                         {OBJPRUNE_PATH, "config.h", "a.c", "b.c"}),
            dir.path);
        EXPECT_EQ(r.out, "a.c: deleted a.obj ...\nb.c: deleted b.obj ...\n");
        EXPECT_EQ(r.err, "objprune: can't delete 'a.obj': " +
                             std::string(std::strerror(cause.value)) + "\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(fs::exists(dir / "a.obj"));
        EXPECT_FALSE(fs::exists(dir / "b.obj"));
    }
}

} // namespace
