// SPDX-License-Identifier: BSD-2-Clause
// objprune with its sources searched ahead on the pool's threads: what an earlier
// argument's deletion makes of a later one, the order of every line, a FIFO that is never
// read and the descriptors held, each in every shape of the pool and against a run on one
// thread.
#include "exit_status.h"
#include "pool_shapes_testing.h"
#include "test_util.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace objprune;
using dosfs::testing::run_options;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
using objprune::testing::pool_shape_case;
using objprune::testing::run_shaped;
namespace fs = std::filesystem;

namespace {

std::vector<pool_shape_case> shapes() {
    std::vector<pool_shape_case> all = objprune::testing::pool_shape_cases();
    all.push_back({"many_threads_wide_window",
                   OBJPRUNE_SHAPED_PATH,
                   false,
                   {{"OBJPRUNE_TEST_THREADS", "8"}, {"OBJPRUNE_TEST_WINDOW", "64"}}});
    return all;
}

const pool_shape_case one_thread = {
    "one_thread", OBJPRUNE_SHAPED_PATH, false, {{"OBJPRUNE_TEST_THREADS", "1"}}};

class ObjprunePool : public ::testing::TestWithParam<pool_shape_case> {};

const std::string mentions = "#include \"config.h\"\r\n";

// Names of what is left in root, sorted, links marked with "@".
std::vector<std::string> left(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& [name, what] : snapshot(root))
        names.push_back(what.starts_with("link") ? name + "@" : name);
    return names;
}

} // namespace

TEST_P(ObjprunePool, EarlierDeletionsChangeWhatLaterArgumentsAre) {
    struct row {
        const char* what;
        std::function<void(const scratch_dir&)> make;
        std::vector<std::string> args;
        std::string out, err;
        int status;
        std::vector<std::string> left;
    };
    const auto a_c = [](const scratch_dir& d) {
        write_file(d / "a.c", mentions);
        write_file(d / "a.obj", "O");
    };
    // a.obj mentions the string too, as an object of a header's name may.
    const auto a_c_and_its_object_mentioning = [](const scratch_dir& d) {
        write_file(d / "a.c", mentions);
        write_file(d / "a.obj", "config.h");
    };
    const std::vector<row> rows = {
        {"a source named twice",
         a_c,
         {"--verbose", "config.h", "a.c", "a.c"},
         "a.c: deleted a.obj ...\na.c: deleted a.obj ...\nno object file 'a.obj'\n",
         "",
         exit_ok,
         {"a.c"}},
        {"a source named twice, dry run",
         a_c,
         {"--dry-run", "--verbose", "config.h", "a.c", "a.c"},
         "would delete 'a.obj'\nno object file 'a.obj'\n",
         "",
         exit_ok,
         {"a.c", "a.obj"}},
        {"two sources sharing one object",
         [](const scratch_dir& d) {
             write_file(d / "a.c", mentions);
             write_file(d / "a.cpp", mentions);
             write_file(d / "a.obj", "O");
         },
         {"--verbose", "config.h", "a.c", "a.cpp"},
         "a.c: deleted a.obj ...\na.cpp: deleted a.obj ...\nno object file 'a.obj'\n",
         "",
         exit_ok,
         {"a.c", "a.cpp"}},
        {"a later argument that is an earlier one's object",
         a_c_and_its_object_mentioning,
         {"config.h", "a.c", "a.obj"},
         "a.c: deleted a.obj ...\nobjprune: can't open a.obj\n",
         "objprune: 'a.obj': No such file or directory\n",
         exit_unreadable,
         {"a.c"}},
        {"a later argument that is an earlier one's object in other letters",
         [](const scratch_dir& d) {
             write_file(d / "x.c", mentions);
             write_file(d / "X.OBJ", "config.h");
         },
         {"config.h", "x.c", "X.OBJ"},
         "x.c: deleted x.obj ...\nobjprune: can't open X.OBJ\n",
         "objprune: 'X.OBJ': No such file or directory\n",
         exit_unreadable,
         {"x.c"}},
        {"an earlier one's object named after a source of another directory",
         [](const scratch_dir& d) {
             write_file(d / "a.c", mentions);
             write_file(d / "a.obj", "config.h");
             write_file(d / "sub/b.c", mentions);
             write_file(d / "sub/b.obj", "O");
         },
         {"config.h", "a.c", "sub/b.c", "a.obj"},
         "a.c: deleted a.obj ...\nsub/b.c: deleted sub/b.obj ...\nobjprune: can't open a.obj\n",
         "objprune: 'a.obj': No such file or directory\n",
         exit_unreadable,
         {"a.c", "sub", "sub/b.c"}},
        // The dry run deletes nothing: the object it named is searched as it is.
        {"a later argument that is an earlier one's object, dry run",
         a_c_and_its_object_mentioning,
         {"--dry-run", "--verbose", "config.h", "a.c", "a.obj"},
         "would delete 'a.obj'\nno object file 'a.obj'\n",
         "",
         exit_ok,
         {"a.c", "a.obj"}},
        {"a later source that links to an earlier one's object",
         [&](const scratch_dir& d) {
             a_c_and_its_object_mentioning(d);
             fs::create_symlink("a.obj", d / "x.c");
             write_file(d / "x.obj", "X");
         },
         {"config.h", "a.c", "x.c"},
         "a.c: deleted a.obj ...\nobjprune: can't open x.c\n",
         "objprune: 'x.c': No such file or directory\n",
         exit_unreadable,
         {"a.c", "x.c@", "x.obj"}},
        // The file searched is still there under the later name: its finding stands.
        {"a later source that is a second name of an earlier one's object",
         [&](const scratch_dir& d) {
             a_c_and_its_object_mentioning(d);
             fs::create_hard_link(d / "a.obj", d / "x.c");
             write_file(d / "x.obj", "X");
         },
         {"config.h", "a.c", "x.c"},
         "a.c: deleted a.obj ...\nx.c: deleted x.obj ...\n",
         "",
         exit_ok,
         {"a.c", "x.c"}},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.make(dir);
        const run_result r = run_shaped(GetParam(), c.args, dir.path);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(left(dir.path), c.left);
    }
}

// A FIFO named as a source, with bytes waiting in it that mention the string: none of
// them is read, whichever thread opens it.
TEST_P(ObjprunePool, FifoWithBytesWaitingIsNeverRead) {
    scratch_dir dir;
    ASSERT_EQ(::mkfifo((dir / "f.c").c_str(), 0644), 0);
    const int fifo = ::open((dir / "f.c").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    ASSERT_EQ(::write(fifo, mentions.data(), mentions.size()), ssize_t(mentions.size()));
    write_file(dir / "f.obj", "F");
    write_file(dir / "a.c", mentions);
    write_file(dir / "a.obj", "A");
    run_options opts;
    opts.time_limit = 20;
    const run_result r = run_shaped(GetParam(), {"config.h", "f.c", "a.c", "f.c"}, dir.path, opts);
    EXPECT_EQ(r.out,
              "objprune: can't open f.c\na.c: deleted a.obj ...\nobjprune: can't open f.c\n");
    EXPECT_EQ(r.err, "objprune: 'f.c': not a regular file\nobjprune: 'f.c': not a regular file\n");
    EXPECT_EQ(r.status, exit_unreadable);
    std::string waiting(mentions.size() + 1, '\0');
    EXPECT_EQ(::read(fifo, waiting.data(), waiting.size()), ssize_t(mentions.size()));
    waiting.resize(mentions.size());
    EXPECT_EQ(waiting, mentions);
    ::close(fifo);
    EXPECT_EQ(left(dir.path), (std::vector<std::string>{"a.c", "f.c", "f.obj"}));
}

// Many sources in directories that take turns, among them sources named again, objects of
// earlier ones, links to them, missing names and directories: every line, the status and
// the files left are those of a run on one thread.
TEST_P(ObjprunePool, ManySourcesComeOutAsOnOneThread) {
    const auto make = [](const scratch_dir& d, std::vector<std::string>& args) {
        std::mt19937 rng(28);
        args = {"--verbose", "config.h"};
        const char* dirs[] = {"", "p/", "q/", "p/r/"};
        for (int n = 0; n < 90; ++n)
            for (const char* at : dirs) {
                const std::string stem = std::string(at) + "s" + std::to_string(n);
                write_file(d / (stem + ".c"), n % 3 ? mentions : "int x;\r\n");
                write_file(d / (stem + ".obj"), n % 2 ? "config.h" : "O");
            }
        for (int i = 0; i < 240; ++i) {
            const std::string at = dirs[rng() % 4];
            const std::string stem = at + "s" + std::to_string(rng() % 90);
            switch (rng() % 8) {
            case 0: // the object of an earlier source, mentioning the string
                args.push_back(stem + ".obj");
                break;
            case 1: // a link to the object of a source, maybe an earlier one
                if (!fs::is_symlink(d / (stem + ".h")))
                    fs::create_symlink(fs::path(stem + ".obj").filename(), d / (stem + ".h"));
                args.push_back(stem + ".h");
                break;
            case 2:
                args.push_back(at + "missing" + std::to_string(i) + ".c");
                break;
            default:
                args.push_back(stem + ".c");
            }
        }
        fs::create_directory(d / "p/dir.c");
        args.push_back("p/dir.c");
    };
    scratch_dir expected_dir, dir;
    std::vector<std::string> args;
    make(expected_dir, args);
    make(dir, args);
    const run_result expected = run_shaped(one_thread, args, expected_dir.path);
    ASSERT_NE(expected.out.find("can't open"), std::string::npos);
    ASSERT_NE(expected.out.find("no object file"), std::string::npos);
    const run_result r = run_shaped(GetParam(), args, dir.path);
    EXPECT_EQ(r.out, expected.out);
    EXPECT_EQ(r.err, expected.err);
    EXPECT_EQ(r.status, expected.status);
    EXPECT_EQ(snapshot(dir.path), snapshot(expected_dir.path));
}

INSTANTIATE_TEST_SUITE_P(Pool, ObjprunePool, ::testing::ValuesIn(shapes()),
                         objprune::testing::pool_shape_name);

// Thousands of sources, each in another directory than the one before: many threads with
// few descriptors to spare come out as one thread does, for the sources searched ahead
// and the directories they hold stay within the window.
TEST(ObjprunePoolLimits, DirectoriesHeldStayWithinFewDescriptors) {
    scratch_dir dir;
    std::vector<std::string> args = {"config.h"};
    for (int i = 0; i < 2000; ++i) {
        const std::string stem = (i % 2 ? "d1/s" : "d0/s") + std::to_string(i);
        write_file(dir / (stem + ".c"), i % 7 ? "int x;\r\n" : mentions);
        write_file(dir / (stem + ".obj"), "O");
        args.push_back(stem + ".c");
    }
    std::string want;
    for (int i = 0; i < 2000; i += 7)
        want += std::string(i % 2 ? "d1/s" : "d0/s") + std::to_string(i) + ".c: deleted " +
                (i % 2 ? "d1/s" : "d0/s") + std::to_string(i) + ".obj ...\n";
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -n 48 && exec \"$0\" \"$@\"",
                                     OBJPRUNE_SHAPED_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    run_options opts;
    opts.environment = {{"OBJPRUNE_TEST_THREADS", "8"}};
    const run_result r = dosfs::testing::run_program(argv, dir.path, opts);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(snapshot(dir.path).size(), 2 + 2000 + 2000 - (2000 + 6) / 7);
}
