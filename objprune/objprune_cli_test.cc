// SPDX-License-Identifier: BSD-2-Clause
// Runs the built objprune in a scratch directory and checks exactly what it prints, its
// exit status and the files it leaves behind.
#include "exit_status.h"
#include "objprune.h"
#include "pool_shapes_testing.h"
#include "test_util.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace objprune;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

namespace fs = std::filesystem;

namespace {

// Each test runs in every shape of the pool (pool_shapes_testing.h), and prints, deletes
// and returns the same in each.
class Objprune : public ::testing::TestWithParam<objprune::testing::pool_shape_case> {
  protected:
    dosfs::testing::run_result run_objprune(const std::vector<std::string>& args,
                                            const std::string& cwd,
                                            const dosfs::testing::run_options& opts = {}) {
        return objprune::testing::run_shaped(GetParam(), args, cwd, opts);
    }
};

// Every entry under root, relative and sorted, directories marked with a trailing '/'.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    // The iterator's order is unspecified, so the list is sorted before it is compared. The sort
    // goes by byte value, which puts capitals first: an expected list has to say X.OBJ before
    // a.obj, and a directory such as src/ before src/x.c.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.push_back(e.is_directory() ? rel + "/" : rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

using names = std::vector<std::string>;

} // namespace

TEST_P(Objprune, OnlyTheSourceThatMentionsTheStringLosesItsObject) {
    scratch_dir dir;
    write_file(dir / "main.c", "#include <stdio.h>\r\nint main(void) { return 0; }\r\n");
    write_file(dir / "util.c", "#include <stdio.h>\r\n#include \"config.h\"\r\n");
    write_file(dir / "main.obj", "M");
    write_file(dir / "util.obj", "U");
    auto r = run_objprune({"config.h", "main.c", "util.c"}, dir.path);
    EXPECT_EQ(r.out, "util.c: deleted util.obj ...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"main.c", "main.obj", "util.c"}));
}

TEST_P(Objprune, OneMessagePerFileHoweverOftenTheStringOccurs) {
    scratch_dir dir;
    write_file(dir / "a.c", "config.h config.h\r\nconfig.h\r\n/* config.h */\r\n");
    write_file(dir / "b.c", "config.h\r\n");
    write_file(dir / "a.obj", "A");
    auto r = run_objprune({"config.h", "a.c", "b.c"}, dir.path);
    // b.obj never existed: the message is printed all the same.
    EXPECT_EQ(r.out, "a.c: deleted a.obj ...\nb.c: deleted b.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"a.c", "b.c"}));
}

TEST_P(Objprune, MatchStraddlingTwoPiecesIsNotFound) {
    scratch_dir dir;
    // The first piece holds 511 characters: "config.h" from 503 on fits, from 504 it does not.
    write_file(dir / "fits.c", std::string(503, ' ') + "config.h\r\n");
    write_file(dir / "straddles.c", std::string(504, ' ') + "config.h\r\n");
    write_file(dir / "fits.obj", "F");
    write_file(dir / "straddles.obj", "S");
    auto r = run_objprune({"config.h", "fits.c", "straddles.c"}, dir.path);
    EXPECT_EQ(r.out, "fits.c: deleted fits.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"fits.c", "straddles.c", "straddles.obj"}));
}

TEST_P(Objprune, MatchingIsCaseSensitive) {
    scratch_dir dir;
    write_file(dir / "upper.c", "#include \"CONFIG.H\"\r\n");
    write_file(dir / "upper.obj", "U");
    auto r = run_objprune({"config.h", "upper.c"}, dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"upper.c", "upper.obj"}));
}

TEST_P(Objprune, ArgumentsWithoutAnExtensionArePassedOver) {
    scratch_dir dir;
    write_file(dir / "Makefile", "util.obj: config.h\r\n");
    write_file(dir / "Makefile.obj", "M");
    write_file(dir / "src.d/Makefile", "config.h\r\n");
    write_file(dir / "src.obj", "S");
    auto r = run_objprune({"config.h", "Makefile", "src.d/Makefile"}, dir.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path),
              (names{"Makefile", "Makefile.obj", "src.d/", "src.d/Makefile", "src.obj"}));
}

TEST_P(Objprune, StemIsCutAtTheFirstDotOfTheFileName) {
    scratch_dir dir;
    write_file(dir / "x.y.c", "config.h\r\n");
    write_file(dir / "x.obj", "X");
    write_file(dir / "x.y.obj", "Y");
    auto r = run_objprune({"config.h", "x.y.c"}, dir.path);
    EXPECT_EQ(r.out, "x.y.c: deleted x.obj ...\n");
    EXPECT_EQ(tree(dir.path), (names{"x.y.c", "x.y.obj"}));
}

TEST_P(Objprune, DotInTheDirectoryPartDoesNotCutTheStem) {
    scratch_dir dir;
    write_file(dir / "src/x.c", "config.h\r\n");
    write_file(dir / "src/x.obj", "X");
    // Cut at the first '.' of the whole argument, ../src/x.c would name .obj here.
    write_file(dir / "build/.obj", "decoy");
    write_file(dir / "build/x.obj", "decoy");
    auto r = run_objprune({"config.h", "../src/x.c"}, dir / "build");
    EXPECT_EQ(r.out, "../src/x.c: deleted ../src/x.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"build/", "build/.obj", "build/x.obj", "src/", "src/x.c"}));
}

TEST_P(Objprune, ObjectFileIsFoundWhateverItsLetterCase) {
    scratch_dir dir;
    write_file(dir / "x.c", "config.h\r\n");
    write_file(dir / "X.OBJ", "X");
    write_file(dir / "sub/Y.C", "config.h\r\n");
    write_file(dir / "sub/y.Obj", "Y");
    auto r = run_objprune({"config.h", "x.c", "sub/Y.C"}, dir.path);
    EXPECT_EQ(r.out, "x.c: deleted x.obj ...\nsub/Y.C: deleted sub/Y.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"sub/", "sub/Y.C", "x.c"}));
}

TEST_P(Objprune, DirectoryNamedLikeTheObjectFileIsLeftAlone) {
    scratch_dir dir;
    write_file(dir / "x.c", "config.h\r\n");
    write_file(dir / "x.obj/keep", "K");
    write_file(dir / "y.c", "config.h\r\n");
    fs::create_directory(dir / "Y.OBJ");
    auto r = run_objprune({"config.h", "x.c", "y.c"}, dir.path);
    EXPECT_EQ(r.out, "x.c: deleted x.obj ...\ny.c: deleted y.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"Y.OBJ/", "x.c", "x.obj/", "x.obj/keep", "y.c"}));
}

TEST_P(Objprune, TooFewArgumentsPrintTheUsage) {
    const std::vector<std::vector<std::string>> cases = {{}, {"a.c"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        scratch_dir dir;
        write_file(dir / "a.c", "a.c\r\n");
        write_file(dir / "a.obj", "A");
        auto r = run_objprune(args, dir.path);
        EXPECT_EQ(r.out, "objprune: no files given!\n"
                         "usage: objprune searchstr <file> [<file> ...]\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, exit_usage);
        EXPECT_EQ(tree(dir.path), (names{"a.c", "a.obj"}));
    }
}

TEST_P(Objprune, HelpAndVersionOnlyAsTheSoleArgument) {
    scratch_dir dir;
    write_file(dir / "a.c", "--help --version\r\n");
    write_file(dir / "a.obj", "A");
    for (const std::string arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        auto r = run_objprune({arg}, dir.path);
        EXPECT_EQ(r.out, arg == "--help" ? help_text : version_text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(tree(dir.path), (names{"a.c", "a.obj"}));
    }
    // Followed by a file, --help is the usage error; as a search string it comes after --.
    auto r = run_objprune({"--help", "a.c"}, dir.path);
    EXPECT_EQ(r.out, "objprune: no files given!\n"
                     "usage: objprune searchstr <file> [<file> ...]\n");
    EXPECT_EQ(r.status, exit_usage);
    EXPECT_EQ(tree(dir.path), (names{"a.c", "a.obj"}));
    r = run_objprune({"--", "--help", "a.c"}, dir.path);
    EXPECT_EQ(r.out, "a.c: deleted a.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(tree(dir.path), (names{"a.c"}));
    EXPECT_EQ(version_text, "objprune " + std::string(QIRN_VERSION) + "\n");
}

TEST_P(Objprune, UnreadableFilesAreReportedAndTheRunGoesOn) {
    scratch_dir dir;
    fs::create_directory(dir / "dir.c");
    write_file(dir / "dir.obj", "D");
    write_file(dir / "good.c", "config.h\r\n");
    write_file(dir / "good.obj", "G");
    auto r = run_objprune({"config.h", "missing.c", "dir.c", "good.c"}, dir.path);
    EXPECT_EQ(r.out, "objprune: can't open missing.c\n"
                     "objprune: can't open dir.c\n"
                     "good.c: deleted good.obj ...\n");
    EXPECT_EQ(r.err, "objprune: 'missing.c': No such file or directory\n"
                     "objprune: 'dir.c': Is a directory\n");
    EXPECT_EQ(r.status, exit_unreadable);
    EXPECT_EQ(tree(dir.path), (names{"dir.c/", "dir.obj", "good.c"}));
}

// A source its owner may not read. Run as root, which reads every file, the built
// objprune runs as the user nobody, who owns the files as the test's user does otherwise.
TEST_P(Objprune, FileWithoutReadPermissionIsReported) {
    scratch_dir dir;
    ::chmod(dir.path.c_str(), 0777);
    if (!dosfs::testing::permissions_hold_in(dir.path, GetParam().program))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    write_file(dir / "locked.c", "config.h\r\n");
    write_file(dir / "locked.obj", "L");
    write_file(dir / "open.c", "config.h\r\n");
    write_file(dir / "open.obj", "O");
    if (::geteuid() == 0) {
        const uid_t nobody = dosfs::testing::nobody_id;
        for (const char* name : {"locked.c", "locked.obj", "open.c", "open.obj"})
            ASSERT_EQ(::chown((dir / name).c_str(), nobody, nobody), 0) << name;
    }
    fs::permissions(dir / "locked.c", fs::perms::none);
    dosfs::testing::run_options opts;
    opts.unprivileged = true;
    auto r = run_objprune({"config.h", "locked.c", "open.c"}, dir.path, opts);
    EXPECT_EQ(r.out, "objprune: can't open locked.c\nopen.c: deleted open.obj ...\n");
    EXPECT_EQ(r.err, "objprune: 'locked.c': " + std::string(std::strerror(EACCES)) + "\n");
    EXPECT_EQ(r.status, exit_unreadable);
    EXPECT_EQ(tree(dir.path), (names{"locked.c", "locked.obj", "open.c"}));
}

TEST_P(Objprune, PatternsAreTakenAsTheShellPassedThem) {
    scratch_dir dir;
    write_file(dir / "a.c", "config.h\r\n");
    write_file(dir / "a.obj", "A");
    auto r = run_objprune({"config.h", "*.c", "?.c"}, dir.path);
    EXPECT_EQ(r.out, "objprune: can't open *.c\nobjprune: can't open ?.c\n");
    EXPECT_EQ(r.status, exit_unreadable);
    EXPECT_EQ(tree(dir.path), (names{"a.c", "a.obj"}));
}

TEST_P(Objprune, LongArgumentsAreHandledWhole) {
    scratch_dir dir;
    // Longer than any 511-character buffer, in components the file system allows.
    std::string sub =
        std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f');
    std::string arg = sub + "/x.c";
    write_file(dir / arg, "config.h\r\n");
    write_file(dir / (sub + "/x.obj"), "X");
    auto r = run_objprune({"config.h", arg}, dir.path);
    EXPECT_EQ(r.out, arg + ": deleted " + sub + "/x.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_FALSE(dosfs::testing::file_exists(dir / (sub + "/x.obj")));
    EXPECT_TRUE(dosfs::testing::file_exists(dir / arg));
}

namespace {

// Sources that mention config.h, with and without their object files (x.c's in capitals),
// a second source of a.obj, one that does not mention it, one that mentions --dry-run,
// and a directory and a FIFO where sources should be.
void make_sources(const scratch_dir& dir) {
    for (const char* source : {"a.c", "a.cpp", "b.c", "x.c"})
        write_file(dir / source, "#include \"config.h\"\r\n");
    // n.c has an object but no mention, so n.obj is left by every row of the table that uses these
    // files.
    write_file(dir / "n.c", "int n;\r\n");
    write_file(dir / "dash.c", "/* --dry-run */\r\n");
    for (const char* object : {"a.obj", "X.OBJ", "n.obj", "dash.obj"})
        write_file(dir / object, "O");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here,
    // so a run that opened f.c like a plain file would hang rather than fail.
    fs::create_directory(dir / "d.c");
    ::mkfifo((dir / "f.c").c_str(), 0644);
}

// The object files left, sorted.
names objects_left(const std::string& root) {
    // Directories drop out because tree() ends their names with a slash. Only the two spellings
    // make_sources creates are recognised, so an object added there as .Obj would go uncounted.
    names left;
    for (const std::string& e : tree(root))
        if (e.size() > 4 && (e.ends_with(".obj") || e.ends_with(".OBJ")))
            left.push_back(e);
    return left;
}

} // namespace

TEST_P(Objprune, EachCommandLinePrintsExactlyThis) {
    const std::string usage_out = "objprune: no files given!\n"
                                  "usage: objprune searchstr <file> [<file> ...]\n";
    const names all = {"X.OBJ", "a.obj", "dash.obj", "n.obj"};
    const std::vector<std::string> sources = {"a.c", "a.cpp", "b.c", "x.c", "n.c"};
    auto with_sources = [&](std::vector<std::string> args) {
        args.insert(args.end(), sources.begin(), sources.end());
        return args;
    };
    struct row {
        std::vector<std::string> args;
        std::string out, err;
        int status;
        names left; // the object files after the run
    };
    // Too few arguments are told by the usage text itself; any other usage error names its
    // cause on a line of its own, on standard error, and the usage text stays as it was.
    auto usage_of = [&](std::vector<std::string> args, std::string cause = "") {
        return row{std::move(args), usage_out, cause.empty() ? "" : "objprune: " + cause + "\n",
                   exit_usage, all};
    };
    auto late = [](const std::string& option) {
        return "'" + option + "' comes after the operands: options come first";
    };
    const std::string deleted = "a.c: deleted a.obj ...\n"
                                "a.cpp: deleted a.obj ...\n"
                                "b.c: deleted b.obj ...\n"
                                "x.c: deleted x.obj ...\n";
    const std::string would = "would delete 'a.obj'\n"
                              "would delete 'X.OBJ'\n";
    // a.cpp finds a.obj gone, as the run before it left it; b.obj never was.
    const std::string would_verbose = "would delete 'a.obj'\n"
                                      "no object file 'a.obj'\n"
                                      "no object file 'b.obj'\n"
                                      "would delete 'X.OBJ'\n";
    const std::string unreadable_out = "objprune: can't open d.c\n"
                                       "objprune: can't open f.c\n"
                                       "objprune: can't open missing.c\n";
    const std::string causes = "objprune: 'd.c': Is a directory\n"
                               "objprune: 'f.c': not a regular file\n"
                               "objprune: 'missing.c': No such file or directory\n";
    const std::vector<row> rows = {
        {with_sources({"config.h"}), deleted, "", exit_ok, {"dash.obj", "n.obj"}},
        {with_sources({"--verbose", "config.h"}),
         "a.c: deleted a.obj ...\n"
         "a.cpp: deleted a.obj ...\n"
         "no object file 'a.obj'\n"
         "b.c: deleted b.obj ...\n"
         "no object file 'b.obj'\n"
         "x.c: deleted x.obj ...\n",
         "",
         exit_ok,
         {"dash.obj", "n.obj"}},
        {with_sources({"--dry-run", "config.h"}), would, "", exit_ok, all},
        {with_sources({"--dry-run", "--verbose", "config.h"}), would_verbose, "", exit_ok, all},
        {with_sources({"--verbose", "--dry-run", "config.h"}), would_verbose, "", exit_ok, all},
        {with_sources({"--", "config.h"}), deleted, "", exit_ok, {"dash.obj", "n.obj"}},
        {{"config.h", "d.c", "f.c", "missing.c", "a.c"},
         unreadable_out + "a.c: deleted a.obj ...\n",
         causes,
         exit_unreadable,
         {"X.OBJ", "dash.obj", "n.obj"}},
        // The dry run fails as the run does, with its messages.
        {{"--dry-run", "config.h", "d.c", "f.c", "missing.c", "a.c"},
         unreadable_out + "would delete 'a.obj'\n",
         causes,
         exit_unreadable,
         all},
        // A searchstr that begins with -- comes after --; one with a single - needs none.
        {{"--", "--dry-run", "dash.c"},
         "dash.c: deleted dash.obj ...\n",
         "",
         exit_ok,
         {"X.OBJ", "a.obj", "n.obj"}},
        {{"--dry-run", "--", "--dry-run", "dash.c"}, "would delete 'dash.obj'\n", "", exit_ok, all},
        {{"-", "dash.c"},
         "dash.c: deleted dash.obj ...\n",
         "",
         exit_ok,
         {"X.OBJ", "a.obj", "n.obj"}},
        {{"--help"}, std::string(help_text), "", exit_ok, all},
        {{"--version"}, std::string(version_text), "", exit_ok, all},
        usage_of({"--dry-run", "dash.c"}),
        usage_of({"--dry-run", "--dry-run", "a.c"}, "'--dry-run' given twice"),
        usage_of({"--verbose", "--verbose", "config.h", "a.c"}, "'--verbose' given twice"),
        usage_of({"--quiet", "config.h", "a.c"}, "unknown option '--quiet'"),
        usage_of({"--bogus", "config.h", "a.c"}, "unknown option '--bogus'"),
        usage_of({"--help", "a.c"}, "'--help' takes no other argument"),
        usage_of({"--dry-run", "--help"}, "'--help' takes no other argument"),
        usage_of({"--version", "--"}, "'--version' takes no other argument"),
        usage_of({"--"}),
        usage_of({"--", "config.h"}),
        usage_of({"--dry-run"}),
        // One of the options after searchstr would be taken for a file, and the run would
        // delete what --dry-run was to keep: the usage error, and nothing is deleted.
        usage_of(with_sources({"config.h", "--dry-run"}), late("--dry-run")),
        usage_of({"config.h", "a.c", "x.c", "--dry-run"}, late("--dry-run")),
        usage_of({"--verbose", "config.h", "a.c", "--verbose"}, late("--verbose")),
        usage_of({"config.h", "a.c", "--help"}, late("--help")),
        usage_of({"config.h", "--version", "a.c"}, late("--version")),
        // After a "--" among the files, a name is a name, and so is one that is no option
        // of objprune's; neither has an extension, so both are passed over.
        {{"config.h", "a.c", "--", "--dry-run", "--quiet"},
         "a.c: deleted a.obj ...\n",
         "",
         exit_ok,
         {"X.OBJ", "dash.obj", "n.obj"}},
        // A searchstr with a single '-' is searched for, as the DOS program did.
        {{"-d", "dash.c", "a.c"},
         "dash.c: deleted dash.obj ...\n",
         "",
         exit_ok,
         {"X.OBJ", "a.obj", "n.obj"}},
    };
    for (const row& c : rows) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("objprune" + line);
        scratch_dir dir;
        make_sources(dir);
        const auto r = run_objprune(c.args, dir.path);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(objects_left(dir.path), c.left);
        // Sources are never touched.
        EXPECT_TRUE(dosfs::testing::file_exists(dir / "a.c"));
    }
}

// A source that the caller may not read is named with the system's reason.
TEST_P(Objprune, SourceThatMayNotBeReadIsNamedWithItsCause) {
    scratch_dir dir;
    ::chmod(dir.path.c_str(), 0755);
    if (!dosfs::testing::permissions_hold_in(dir.path, GetParam().program))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    write_file(dir / "locked.c", "config.h\r\n");
    write_file(dir / "locked.obj", "L");
    ::chmod((dir / "locked.c").c_str(), 0);
    dosfs::testing::run_options opts;
    opts.unprivileged = true;
    for (const char* dry : {"", "--dry-run"}) {
        std::vector<std::string> args;
        if (*dry)
            args.push_back(dry);
        args.insert(args.end(), {"config.h", "locked.c"});
        auto r = run_objprune(args, dir.path, opts);
        EXPECT_EQ(r.out, "objprune: can't open locked.c\n");
        EXPECT_EQ(r.err, "objprune: 'locked.c': Permission denied\n");
        EXPECT_EQ(r.status, exit_unreadable);
        EXPECT_EQ(tree(dir.path), (names{"locked.c", "locked.obj"}));
    }
}

// A directory or a FIFO that the caller may not read is told by what it is, as one that it
// may read is: no regular file, and never "Permission denied".
TEST_P(Objprune, SourceThatIsNoFileIsToldSoEvenWhereItMayNotBeRead) {
    scratch_dir dir;
    ::chmod(dir.path.c_str(), 0777);
    if (!dosfs::testing::permissions_hold_in(dir.path, GetParam().program))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    fs::create_directory(dir / "d.c");
    ASSERT_EQ(::mkfifo((dir / "f.c").c_str(), 0644), 0);
    write_file(dir / "d.obj", "D");
    write_file(dir / "f.obj", "F");
    write_file(dir / "locked.c", "config.h\r\n");
    write_file(dir / "locked.obj", "L");
    if (::geteuid() == 0) {
        const uid_t nobody = dosfs::testing::nobody_id;
        for (const char* name : {"d.c", "f.c", "d.obj", "f.obj", "locked.c", "locked.obj"})
            ASSERT_EQ(::chown((dir / name).c_str(), nobody, nobody), 0) << name;
    }
    for (const char* name : {"d.c", "f.c", "locked.c"})
        ASSERT_EQ(::chmod((dir / name).c_str(), 0), 0) << name;
    dosfs::testing::run_options opts;
    opts.unprivileged = true;
    auto r = run_objprune({"config.h", "d.c", "f.c", "locked.c"}, dir.path, opts);
    EXPECT_EQ(r.out, "objprune: can't open d.c\n"
                     "objprune: can't open f.c\n"
                     "objprune: can't open locked.c\n");
    EXPECT_EQ(r.err, "objprune: 'd.c': Is a directory\n"
                     "objprune: 'f.c': not a regular file\n"
                     "objprune: 'locked.c': Permission denied\n");
    EXPECT_EQ(r.status, exit_unreadable);
    fs::permissions(dir / "d.c", fs::perms::owner_all);
    EXPECT_EQ(tree(dir.path), (names{"d.c/", "d.obj", "f.c", "f.obj", "locked.c", "locked.obj"}));
}

INSTANTIATE_TEST_SUITE_P(Pool, Objprune, ::testing::ValuesIn(objprune::testing::pool_shape_cases()),
                         objprune::testing::pool_shape_name);
