// SPDX-License-Identifier: BSD-2-Clause
#include "relnote.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

const std::string progress = "Creating new QIRN 1.11b16 VersionFile....\n";
const std::string syntax = "relnote: syntax error - no QIRN root directory given\n";

std::string golden_page() {
    return read_file(std::string(RELNOTE_TESTDATA) + "/version.hlp");
}

run_result relnote(std::vector<std::string> args, const std::string& cwd) {
    args.insert(args.begin(), RELNOTE_PATH);
    return run_program(args, cwd);
}

// Every path under dir, relative to it, so a test can tell what a run created.
std::set<std::string> tree(const std::string& dir) {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        paths.insert(fs::relative(e.path(), dir).string());
    return paths;
}

TEST(Relnote, WritesThePageByteForByte) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    run_result r = relnote({root.path}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress);
    EXPECT_EQ(read_file(root / "spool/help/version.hlp"), golden_page());
}

// A check of the page's shape that does not lean on the expected-bytes file: the station's
// reader wants CR LF lines, and the columns of lines 9-14 keep their trailing blanks.
TEST(Relnote, PageIsTwentyOneCrLfLinesWithTheColumnsBlanks) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    ASSERT_EQ(relnote({root.path}, "").status, 0);
    std::string page = read_file(root / "spool/help/version.hlp");

    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < page.size()) {
        std::size_t end = page.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "text after the last line end";
        lines.push_back(page.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 21u);
    const std::set<std::size_t> blank_ended = {9, 10, 11, 13, 14};
    for (std::size_t n = 1; n <= lines.size(); ++n) {
        const std::string& line = lines[n - 1];
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << "line " << n;
        ASSERT_FALSE(line.empty()) << "line " << n;
        EXPECT_EQ(line.back() == ' ', blank_ended.count(n) == 1) << "line " << n;
    }
}

TEST(Relnote, RootIsTheFirstArgumentAloneAndNothingElseIsMade) {
    const std::vector<std::vector<std::string>> cases = {
        {"."},
        {".", "extra"},
        {".", "", "-d", "/nonexistent/root"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        scratch_dir root;
        fs::create_directories(root / "spool/help");
        run_result r = relnote(args, root.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, progress);
        EXPECT_EQ(read_file(root / "spool/help/version.hlp"), golden_page());
        EXPECT_EQ(tree(root.path),
                  (std::set<std::string>{"spool", "spool/help", "spool/help/version.hlp"}));
    }
}

TEST(Relnote, LaterRunsReplaceTheFileWithTheSameBytes) {
    scratch_dir root;
    // An old page longer than the new one: none of its tail may survive.
    write_file(root / "spool/help/version.hlp", std::string(3000, 'x') + "\r\n");
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        run_result r = relnote({root.path}, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, progress);
        EXPECT_EQ(read_file(root / "spool/help/version.hlp"), golden_page());
    }
}

TEST(Relnote, NoArgumentIsASyntaxErrorThatTouchesNothing) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    run_result r = relnote({}, root.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, syntax);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(root.path), (std::set<std::string>{"spool", "spool/help"}));
}

TEST(Relnote, FileThatCannotBeOpenedIsReportedWithItsErrorNumber) {
    struct open_case {
        const char* name;
        std::vector<std::string> dirs;
        std::vector<std::string> files;
        int err_no;
    };
    const std::vector<open_case> cases = {
        {"no help directory", {"spool"}, {}, ENOENT},
        {"version.hlp is a directory", {"spool/help/version.hlp"}, {}, EISDIR},
        {"spool is a file", {}, {"spool"}, ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir root;
        for (const auto& d : c.dirs)
            fs::create_directories(root / d);
        for (const auto& f : c.files)
            write_file(root / f, "");
        const std::set<std::string> before = tree(root.path);

        run_result r = relnote({"."}, root.path);
        EXPECT_EQ(r.status, c.err_no);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "relnote: can't open version file './spool/help/version.hlp'\n");
        EXPECT_EQ(tree(root.path), before);
    }
}

TEST(Relnote, FullDiskIsReportedNotIgnored) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    const std::string path = root / "spool/help/version.hlp";
    fs::create_symlink("/dev/full", path);
    run_result r = relnote({root.path}, "");
    EXPECT_EQ(r.status, ENOSPC);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress + "relnote: can't write version file '" + path + "'\n");
}

TEST(Relnote, FileSizeLimitIsReportedNotIgnored) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    const std::string path = root / "spool/help/version.hlp";
    // One block (512 or 1024 bytes, by shell) is less than the page; with SIGXFSZ ignored
    // the write that passes the limit fails with EFBIG instead of killing the program.
    run_result r =
        run_program({"/bin/sh", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"",
                     RELNOTE_PATH, root.path},
                    "");
    EXPECT_EQ(r.status, EFBIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress + "relnote: can't write version file '" + path + "'\n");
    const std::string page = golden_page(), cut = read_file(path);
    EXPECT_LT(cut.size(), page.size());
    EXPECT_EQ(cut, page.substr(0, cut.size()));
}

TEST(Relnote, HelpAndVersionOnlyAsTheSoleArgument) {
    scratch_dir root;
    // Roots named like the options, so that a run that took one as a root would show.
    fs::create_directories(root / "--help/spool/help");
    fs::create_directories(root / "--version/spool/help");
    const std::set<std::string> before = tree(root.path);
    for (const std::string arg : {"--help", "--version"}) {
        SCOPED_TRACE(arg);
        run_result r = relnote({arg}, root.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, arg == "--help" ? relnote::help_text : relnote::version_text);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(root.path), before);
    }
    // With another argument after it, --help is the root directory as before.
    run_result r = relnote({"--help", "x"}, root.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress);
    EXPECT_EQ(read_file(root / "--help/spool/help/version.hlp"), golden_page());
    EXPECT_EQ(relnote::version_text, "relnote " + std::string(QIRN_VERSION) + "\n");
}

TEST(Relnote, RootsAreTakenAsTheyAre) {
    // Blanks, quotes, a line feed, a leading '-', bytes that are not UTF-8, and a '%s'
    // that must not be read as a format.
    for (const std::string name :
         {"with blank", "it's \"q\"", "line\nfeed", "-d", "\xe9\xff", "%s%n"}) {
        SCOPED_TRACE(name);
        scratch_dir dir;
        fs::create_directories(dir / (name + "/spool/help"));
        run_result r = relnote({name}, dir.path);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, progress);
        EXPECT_EQ(read_file(dir / (name + "/spool/help/version.hlp")), golden_page());
    }
}

TEST(Relnote, RootLongerThanPathMaxIsAnOpenFailure) {
    const std::string root = "/" + std::string(5000, 'r');
    run_result r = relnote({root}, "");
    EXPECT_EQ(r.status, ENAMETOOLONG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "relnote: can't open version file '" + root + "/spool/help/version.hlp'\n");
}

TEST(FillIn, ReplacesEachMarkInTurn) {
    using relnote::fill_in;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {fill_in("%s/spool/help/version.hlp", {"."}), "./spool/help/version.hlp"},
        {fill_in("QIRN %s, compiled %s %s, containing:\n", {"V", "D", "T"}),
         "QIRN V, compiled D T, containing:\n"},
        {fill_in("%s/x", {"a%sb"}), "a%sb/x"}, // a value is never read as a format
        {fill_in("%s and %s", {"a"}), "a and %s"},
        {fill_in("%s", {"a", "b"}), "a"},
        {fill_in("[%s]", {""}), "[]"},
        {fill_in("100% %s%", {"x"}), "100% x%"},
        {fill_in("", {"a"}), ""},
    };
    for (const auto& [got, want] : cases)
        EXPECT_EQ(got, want);
}

TEST(ExitStatusFor, AFailureNeverExitsWithZero) {
    const std::vector<std::pair<int, int>> cases = {
        {1, 1}, {2, 2}, {28, 28}, {255, 255}, {256, 255}, {512, 255}, {0, 255}, {-1, 255},
    };
    for (auto [err_no, want] : cases)
        EXPECT_EQ(relnote::exit_status_for(err_no), want) << "errno " << err_no;
}

} // namespace
