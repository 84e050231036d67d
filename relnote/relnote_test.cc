// SPDX-License-Identifier: BSD-2-Clause
#include "atomic_file.h"
#include "relnote.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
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
        const char* cause; // the system's words for err_no, on the line after the message
    };
    const std::vector<open_case> cases = {
        {"no help directory", {"spool"}, {}, ENOENT, "No such file or directory"},
        {"version.hlp is a directory", {"spool/help/version.hlp"}, {}, EISDIR, "Is a directory"},
        {"spool is a file", {}, {"spool"}, ENOTDIR, "Not a directory"},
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
        EXPECT_EQ(r.err, "relnote: can't open version file './spool/help/version.hlp'\n"
                         "relnote: './spool/help/version.hlp': " +
                             std::string(c.cause) + "\n");
        EXPECT_EQ(tree(root.path), before);
    }
}

// A file system of 64 KiB mounted for the test alone, filled up but for the old page; a
// test that cannot mount one skips.
struct full_file_system {
    std::string path;
    bool mounted = false;
    explicit full_file_system(const std::string& at) : path(at) {
        fs::create_directories(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~full_file_system() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
    // Takes up every block that is left.
    void fill() {
        int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const std::string block(4096, 'f');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
};

TEST(Relnote, FullDiskIsReportedAndKeepsTheOldPage) {
    scratch_dir dir;
    full_file_system full(dir / "full");
    if (!full.mounted)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::string path = full.path + "/spool/help/version.hlp";
    write_file(path, "the page of an older release\r\n");
    full.fill();
    run_result r = relnote({full.path}, "");
    EXPECT_EQ(r.status, ENOSPC);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress + "relnote: can't write version file '" + path + "'\n" +
                         "relnote: '" + path + "': No space left on device\n");
    EXPECT_EQ(read_file(path), "the page of an older release\r\n");
    EXPECT_EQ(tree(full.path + "/spool"), (std::set<std::string>{"help", "help/version.hlp"}));
}

TEST(Relnote, FileSizeLimitIsReportedAndKeepsTheOldPage) {
    scratch_dir root;
    const std::string path = root / "spool/help/version.hlp";
    write_file(path, "the page of an older release\r\n");
    // One block (512 or 1024 bytes, by shell) is less than the page; with SIGXFSZ ignored
    // the write that passes the limit fails with EFBIG instead of killing the program.
    run_result r =
        run_program({"/bin/sh", "-c", "ulimit -f 1 && trap '' XFSZ && exec \"$0\" \"$@\"",
                     RELNOTE_PATH, root.path},
                    "");
    EXPECT_EQ(r.status, EFBIG);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, progress + "relnote: can't write version file '" + path + "'\n" +
                         "relnote: '" + path + "': File too large\n");
    // No part of the new page is left, neither in its place nor beside it.
    EXPECT_EQ(read_file(path), "the page of an older release\r\n");
    EXPECT_EQ(tree(root.path),
              (std::set<std::string>{"spool", "spool/help", "spool/help/version.hlp"}));
}

// Whatever is in the page's place, the new page replaces the entry itself: nothing is
// written through a link (where a less trusted account may have pointed it), another
// name of the same file keeps the old page, and a FIFO is not waited on.
TEST(Relnote, PageReplacesWhatIsInItsPlaceAndWritesThroughNothing) {
    struct place_case {
        const char* what;
        std::function<void(const std::string& root, const std::string& page)> make;
    };
    const std::vector<place_case> cases = {
        {"a link to a file outside",
         [](const std::string& root, const std::string& page) {
             write_file(root + "/outside", "not a page");
             fs::create_symlink("../../outside", page);
         }},
        {"a dangling link",
         [](const std::string&, const std::string& page) {
             fs::create_symlink("../../outside", page);
         }},
        {"a link to a directory",
         [](const std::string& root, const std::string& page) {
             fs::create_directory(root + "/outside");
             fs::create_symlink("../../outside", page);
         }},
        {"a link to a device",
         [](const std::string&, const std::string& page) {
             fs::create_symlink("/dev/full", page);
         }},
        {"a file with a second name",
         [](const std::string& root, const std::string& page) {
             write_file(root + "/outside", "not a page");
             fs::create_hard_link(root + "/outside", page);
         }},
        {"a FIFO", [](const std::string&,
                      const std::string& page) { ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir root;
        fs::create_directories(root / "spool/help");
        const std::string page = root / "spool/help/version.hlp";
        c.make(root.path, page);
        const auto before = dosfs::testing::snapshot(root.path);
        const std::string outside = before.count("outside") ? before.at("outside") : "none";
        dosfs::testing::run_options opts;
        opts.time_limit = 20; // a FIFO that is waited on would never end
        run_result r = run_program({RELNOTE_PATH, root.path}, "", opts);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, progress);
        // Read only what is a file: through a link to a device the read would never end.
        const bool is_file = fs::is_regular_file(fs::symlink_status(page));
        EXPECT_TRUE(is_file);
        if (is_file) {
            EXPECT_EQ(read_file(page), golden_page());
        }
        const auto after = dosfs::testing::snapshot(root.path);
        EXPECT_EQ(after.count("outside") ? after.at("outside") : "none", outside);
        std::set<std::string> want = {"spool", "spool/help", "spool/help/version.hlp"};
        if (outside != "none")
            want.insert("outside");
        EXPECT_EQ(tree(root.path), want);
    }
}

// The new page keeps the old one's mode, owner and group; a page made afresh gets the
// mode an open for writing gives.
TEST(Relnote, ModeAndOwnerOfTheOldPageAreKept) {
    scratch_dir root;
    const std::string path = root / "spool/help/version.hlp";
    const mode_t mask = ::umask(022);
    ::umask(mask);
    ASSERT_EQ(relnote({root.path}, "").status, ENOENT);
    fs::create_directories(root / "spool/help");
    ASSERT_EQ(relnote({root.path}, "").status, 0);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        ASSERT_EQ(::chown(path.c_str(), dosfs::testing::nobody_id, 4321), 0);
    }
    ASSERT_EQ(relnote({root.path}, "").status, 0);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root_user) {
        EXPECT_EQ(st.st_uid, dosfs::testing::nobody_id);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    EXPECT_EQ(read_file(path), golden_page());
}

// A page the caller may not write is refused as an open for writing refuses it, though
// the help directory would let the page be replaced.
TEST(Relnote, ReadOnlyPageIsAnOpenFailure) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    ::chmod(root.path.c_str(), 0755);
    ::chmod((root / "spool/help").c_str(), 0777);
    if (!dosfs::testing::permissions_hold_in(root.path, RELNOTE_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    const std::string path = root / "spool/help/version.hlp";
    write_file(path, "the page of an older release\r\n");
    ::chmod(path.c_str(), 0444);
    dosfs::testing::run_options opts;
    opts.unprivileged = true;
    run_result r = run_program({RELNOTE_PATH, root.path}, "", opts);
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "relnote: can't open version file '" + path + "'\nrelnote: '" + path +
                         "': Permission denied\n");
    EXPECT_EQ(read_file(path), "the page of an older release\r\n");
    EXPECT_EQ(tree(root.path),
              (std::set<std::string>{"spool", "spool/help", "spool/help/version.hlp"}));
}

// The temporary page of a run that was killed goes with the next run; one that a live
// run holds, or that is not relnote's, stays.
TEST(Relnote, TemporaryPagesOfKilledRunsGo) {
    scratch_dir root;
    write_file(root / "spool/help/.relnote.999.dead.tmp", "part of a page");
    write_file(root / "spool/help/.other.1.x.tmp", "not ours");
    const int help_fd = ::open((root / "spool/help").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(help_fd, 0);
    dosfs::atomic_file live;
    ASSERT_TRUE(dosfs::create_temp_at(live, help_fd, root / "spool/help", "relnote"));
    run_result r = relnote({root.path}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(root / "spool/help/version.hlp"), golden_page());
    EXPECT_EQ(tree(root.path),
              (std::set<std::string>{"spool", "spool/help", "spool/help/version.hlp",
                                     "spool/help/.other.1.x.tmp",
                                     fs::relative(live.temp_path, root.path).string()}));
    dosfs::discard(live);
    ::close(help_fd);
}

// Output that cannot be written, because the reader has gone (`relnote --help | head
// -c0`) or the disk is full, is reported with the failure's error number; the page is
// still written.
TEST(Relnote, OutputThatCannotBeWrittenIsReported) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    const std::string page = root / "spool/help/version.hlp";
    struct output_case {
        const char* to;
        int err_no;
    };
    const std::vector<output_case> targets = {{dosfs::testing::closed_pipe.c_str(), EPIPE},
                                              {"/dev/full", ENOSPC}};
    for (const auto& t : targets) {
        SCOPED_TRACE(t.to);
        dosfs::testing::run_options to_out;
        to_out.stdout_path = t.to;
        for (const std::string arg : {"--help", "--version"}) {
            SCOPED_TRACE(arg);
            run_result r = run_program({RELNOTE_PATH, arg}, "", to_out);
            EXPECT_EQ(r.status, t.err_no);
            EXPECT_EQ(r.err, "relnote: can't write to standard output\n");
        }
        // A usage error keeps its own status.
        run_result r = run_program({RELNOTE_PATH}, "", to_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "relnote: can't write to standard output\n");
        EXPECT_FALSE(file_exists(page));

        dosfs::testing::run_options to_err;
        to_err.stderr_path = t.to;
        r = run_program({RELNOTE_PATH, root.path}, "", to_err);
        EXPECT_EQ(r.status, t.err_no);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(page), golden_page());
        fs::remove(page);
    }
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
    // With another argument after it, --help is the root directory.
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

// A root written as mailndx takes it, -dROOT, fails to open as any missing root does; the
// hint after it is for a -d followed by a station's root, with its help directory, alone.
TEST(Relnote, RootGivenWithDashDIsHintedAtAfterTheOpenFailure) {
    scratch_dir dir;
    fs::create_directories(dir / "st/spool/help");
    fs::create_directories(dir / "bare/spool");
    const std::string st = dir.path + "/st";
    auto failure = [](const std::string& root) {
        const std::string path = root + "/spool/help/version.hlp";
        return "relnote: can't open version file '" + path + "'\nrelnote: '" + path +
               "': No such file or directory\n";
    };
    const struct {
        std::string root, hint; // hint: "" for none
    } cases[] = {
        {"-d" + st, st},
        {"-dst", "st"},
        {"-dst/", "st/"},
        {"-dnowhere", ""},
        {"-dbare", ""},
        // A root that begins with /d may be a real one, and -D is not how it is written.
        {"/d" + st, ""},
        {"-D" + st, ""},
        {"-d", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        run_result r = relnote({c.root}, dir.path);
        EXPECT_EQ(r.status, ENOENT);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, failure(c.root) + (c.hint.empty() ? ""
                                                           : "relnote: relnote takes the root "
                                                             "itself, without -d: relnote " +
                                                                 c.hint + "\n"));
        EXPECT_FALSE(file_exists(st + "/spool/help/version.hlp"));
    }
    // Where -dst is a root of its own, the page is written there, and nothing is hinted.
    fs::create_directories(dir / "-dst/spool/help");
    run_result r = relnote({"-dst"}, dir.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, progress);
    EXPECT_EQ(read_file(dir / "-dst/spool/help/version.hlp"), golden_page());
}

TEST(Relnote, RootLongerThanPathMaxIsAnOpenFailure) {
    const std::string root = "/" + std::string(5000, 'r');
    run_result r = relnote({root}, "");
    EXPECT_EQ(r.status, ENAMETOOLONG);
    EXPECT_EQ(r.out, "");
    const std::string path = root + "/spool/help/version.hlp";
    EXPECT_EQ(r.err, "relnote: can't open version file '" + path + "'\nrelnote: '" + path +
                         "': File name too long\n");
}

TEST(FinishOutput, OutputThatCannotBeWrittenIsReported) {
    struct {
        bool writable;
        int status, want;
        const char* err;
    } cases[] = {
        {true, relnote::exit_ok, relnote::exit_ok, ""},
        {true, relnote::exit_usage, relnote::exit_usage, ""},
        // No error number comes with a failed stream here: 255, never 0.
        {false, relnote::exit_ok, 255, "relnote: can't write to standard output\n"},
        {false, relnote::exit_usage, relnote::exit_usage,
         "relnote: can't write to standard output\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        out << relnote::version_text;
        if (!c.writable)
            out.setstate(std::ios::badbit);
        EXPECT_EQ(relnote::finish_output(out, err, c.status), c.want);
        EXPECT_EQ(err.str(), c.err);
    }
}

// A progress message that cannot be written does not stop the page; the status says so.
TEST(Run, ProgressThatCannotBeWrittenStillWritesThePage) {
    scratch_dir root;
    fs::create_directories(root / "spool/help");
    std::ostringstream out, err;
    err.setstate(std::ios::badbit);
    EXPECT_EQ(relnote::run({root.path}, out, err), 255);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "relnote: can't write to standard error\n");
    EXPECT_EQ(read_file(root / "spool/help/version.hlp"), golden_page());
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
