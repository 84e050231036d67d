// SPDX-License-Identifier: BSD-2-Clause
// The built objprune on hostile input and under faults: random bytes, NULs, a line of
// 100 MB, CR-only text, Ctrl-Z, names with blanks, quotes, line feeds, a leading '-' or
// bytes that are not UTF-8, paths longer than PATH_MAX, a FIFO or a device for a source, and
// standard output that cannot be written. A source loses its object exactly when the reference
// reader finds the string in one of its pieces; nothing else is ever deleted.
#include "exit_status.h"
#include "pool_shapes_testing.h"
#include "reference.h"
#include "test_util.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>

using namespace objprune;
using dosfs::testing::file_exists;
using dosfs::testing::run_options;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Each test runs in every shape of the pool (pool_shapes_testing.h).
using shape_case = objprune::testing::pool_shape_case;

class ObjpruneHostile : public ::testing::TestWithParam<shape_case> {
  protected:
    run_result objprune_run(const std::vector<std::string>& args, const std::string& cwd,
                            const run_options& opts = {}) {
        return objprune::testing::run_shaped(GetParam(), args, cwd, opts);
    }
};
class ObjpruneFaults : public ObjpruneHostile {};

std::string random_source(std::mt19937& rng, std::size_t size) {
    static const std::vector<std::string> tokens = {
        "config.h",           "config", ".h",   "\r\n",      "\n", "\r",
        std::string(1, '\0'), "\x1a",   "\xff", "#include ", " ",
    };
    std::string s;
    while (s.size() < size) {
        if (rng() % 10 < 3)
            s += tokens[rng() % tokens.size()];
        else if (rng() % 50 == 0)
            s += std::string(rng() % 1500, 'a'); // lines longer than a piece
        else
            s.push_back(char(rng() % 256));
    }
    return s;
}

TEST_P(ObjpruneHostile, RandomSourcesLoseTheirObjectExactlyWhenTheyMention) {
    std::mt19937 rng(7);
    scratch_dir dir;
    std::vector<std::string> args = {"config.h"};
    std::string want;
    std::vector<bool> mentions;
    for (int i = 0; i < 40; ++i) {
        std::string name = "s" + std::to_string(i);
        std::string text = random_source(rng, rng() % (i % 10 == 9 ? 200000 : 3000));
        write_file(dir / (name + ".c"), text);
        write_file(dir / (name + ".obj"), "object");
        args.push_back(name + ".c");
        mentions.push_back(reference::mentions(text, "config.h"));
        if (mentions.back())
            want += name + ".c: deleted " + name + ".obj ...\n";
    }
    run_result r = objprune_run(args, dir.path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, exit_ok);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(file_exists(dir / ("s" + std::to_string(i) + ".obj")), !mentions[std::size_t(i)])
            << i;
}

TEST_P(ObjpruneHostile, OddTextIsSearchedPieceByPiece) {
    using namespace std::string_literals;
    struct text_case {
        const char* what;
        std::string text;
        bool found;
    };
    const std::vector<text_case> cases = {
        {"after NUL bytes in its line", "\0\0int x; \0config.h\r\n"s, true},
        {"CR-only text within a piece", "a\rb\rconfig.h\r", true},
        {"CR-only text across a piece end", std::string(506, '\r') + "config.h", false},
        {"after a Ctrl-Z",
         "int x;\r\n\x1a"
         "config.h\r\n",
         false},
        {"split by a CR LF", "config\r\n.h\r\n", false},
        {"bytes that are not UTF-8 around it",
         "\xff\xfe"
         "config.h\x80\r\n",
         true},
    };
    scratch_dir dir;
    std::vector<std::string> args = {"config.h"};
    std::string want;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string name = "t" + std::to_string(i);
        write_file(dir / (name + ".c"), cases[i].text);
        args.push_back(name + ".c");
        ASSERT_EQ(reference::mentions(cases[i].text, "config.h"), cases[i].found) << cases[i].what;
        if (cases[i].found)
            want += name + ".c: deleted " + name + ".obj ...\n";
    }
    run_result r = objprune_run(args, dir.path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, exit_ok);
}

TEST_P(ObjpruneHostile, OneLineOf100MB) {
    scratch_dir dir;
    // Holes read as NUL bytes: 100 MiB of them in one line, then the string, which starts
    // a piece of its own or straddles two.
    const std::uint64_t whole_pieces = (100ull << 20) / 511 * 511;
    for (auto [name, at] : {std::pair<const char*, std::uint64_t>{"starts.c", whole_pieces},
                            {"straddles.c", whole_pieces - 3}}) {
        write_file(dir / name, "");
        fs::resize_file(dir / name, at);
        std::ofstream(dir / name, std::ios::binary | std::ios::app) << "config.h\r\n";
    }
    run_result r = objprune_run({"config.h", "starts.c", "straddles.c"}, dir.path);
    EXPECT_EQ(r.out, "starts.c: deleted starts.obj ...\n");
    EXPECT_EQ(r.status, exit_ok);
}

TEST_P(ObjpruneHostile, NamesAreTakenAsTheyAre) {
    const std::vector<std::string> stems = {
        "with blank", "it's", "\"quoted\"", "line\nfeed", "-dash", "\xe9t\xe9\xff", "*",
    };
    scratch_dir dir;
    std::vector<std::string> args = {"-config"}; // a leading '-' is a search string too
    std::string want;
    for (const auto& stem : stems) {
        write_file(dir / (stem + ".c"), "use -config\r\n");
        write_file(dir / (stem + ".obj"), "object");
        args.push_back(stem + ".c");
        want += stem + ".c: deleted " + stem + ".obj ...\n";
    }
    write_file(dir / "keep.obj", "not named");
    run_result r = objprune_run(args, dir.path);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, exit_ok);
    auto left = snapshot(dir.path);
    EXPECT_EQ(left.size(), stems.size() + 1);
    EXPECT_TRUE(left.count("keep.obj"));
}

TEST_P(ObjpruneHostile, PathsLongerThanPathMax) {
    scratch_dir dir;
    write_file(dir / "a.obj", "object");
    const std::string long_dir(5000, 'd');
    const std::string long_name = std::string(300, 'n') + ".c";
    run_result r = objprune_run({"config.h", long_dir + "/a.c", long_name}, dir.path);
    EXPECT_EQ(r.out, "objprune: can't open " + long_dir +
                         "/a.c\n"
                         "objprune: can't open " +
                         long_name + "\n");
    EXPECT_EQ(r.status, exit_unreadable);
    EXPECT_TRUE(file_exists(dir / "a.obj"));
}

// Only a regular file is read: a device would be read for ever and a FIFO may never end,
// so anything else is a source that cannot be opened, and its object stays.
TEST_P(ObjpruneHostile, SourceThatIsNoRegularFileCannotBeOpened) {
    struct odd_case {
        const char* what;
        std::function<void(const std::string&)> make; // makes the source at the path
    };
    const std::vector<odd_case> cases = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
        {"a link to a device that never ends",
         [](const std::string& p) { fs::create_symlink("/dev/zero", p); }},
        {"a link to a directory",
         [](const std::string& p) {
             fs::create_directory(p + ".d");
             fs::create_symlink(fs::path(p + ".d").filename(), p);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        c.make(dir / "odd.c");
        write_file(dir / "odd.obj", "object");
        write_file(dir / "good.c", "config.h\r\n");
        write_file(dir / "good.obj", "object");
        run_options opts;
        opts.time_limit = 20;
        run_result r = objprune_run({"config.h", "odd.c", "good.c"}, dir.path, opts);
        EXPECT_EQ(r.out, "objprune: can't open odd.c\ngood.c: deleted good.obj ...\n");
        EXPECT_EQ(r.status, exit_unreadable);
        EXPECT_TRUE(file_exists(dir / "odd.obj"));
        EXPECT_FALSE(file_exists(dir / "good.obj"));
    }
}

TEST_P(ObjpruneFaults, StandardOutputThatCannotBeWrittenIsReported) {
    scratch_dir dir;
    write_file(dir / "a.c", "config.h\r\n");
    write_file(dir / "a.obj", "object");
    run_options opts;
    opts.stdout_path = "/dev/full";
    run_result r = objprune_run({"config.h", "a.c"}, dir.path, opts);
    EXPECT_EQ(r.err, "objprune: can't write to standard output\n");
    EXPECT_EQ(r.status, exit_output_failed);
    EXPECT_FALSE(file_exists(dir / "a.obj"));
}

// A reader that goes early (`objprune ... | head -1`) must not stop the run part way: a
// source whose object stayed would not be compiled again. Every stale object goes, and the
// lost messages are reported.
TEST_P(ObjpruneFaults, ReaderThatHasGoneStopsNothing) {
    scratch_dir dir;
    std::vector<std::string> args = {"config.h"};
    // More messages than one buffer holds, so that the first write comes before the end.
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "s" + std::to_string(i);
        write_file(dir / (name + ".c"), "#include \"config.h\"\r\n");
        write_file(dir / (name + ".obj"), "object");
        args.push_back(name + ".c");
    }
    write_file(dir / "keep.c", "int x;\r\n");
    write_file(dir / "keep.obj", "object");
    args.push_back("keep.c");
    run_options opts;
    opts.stdout_path = dosfs::testing::closed_pipe;
    run_result r = objprune_run(args, dir.path, opts);
    EXPECT_EQ(r.err, "objprune: can't write to standard output\n");
    EXPECT_EQ(r.status, exit_output_failed);
    EXPECT_EQ(snapshot(dir.path).size(), 1002u); // the sources and keep.obj
    EXPECT_TRUE(file_exists(dir / "keep.obj"));
}

INSTANTIATE_TEST_SUITE_P(Pool, ObjpruneHostile,
                         ::testing::ValuesIn(objprune::testing::pool_shape_cases()),
                         objprune::testing::pool_shape_name);
INSTANTIATE_TEST_SUITE_P(Pool, ObjpruneFaults,
                         ::testing::ValuesIn(objprune::testing::pool_shape_cases()),
                         objprune::testing::pool_shape_name);

} // namespace
