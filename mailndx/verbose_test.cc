// SPDX-License-Identifier: BSD-2-Clause
// What the built mailndx prints for each command line: the long options in their orders
// and combinations, --verbose and --quiet on a station with something of every kind, the
// causes that follow failures on standard error, and the sweep of the shipped unit.
#include "cli.h"
#include "mailndx_testing.h"
#include "sweep.h"
#include "test_util.h"
#include "verbose.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

constexpr std::int64_t long_ago = 1000000000;

// A station that nobody may change as its owner would: its directories open to all.
void open_to_all(const station& s) {
    ::chmod(s.root.c_str(), 0755);
    ::chmod((s.root + "/spool").c_str(), 0755);
    ::chmod(s.mail("").c_str(), 0777);
    ::chmod(s.ctl("").c_str(), 0777);
}

// Something of every kind for the sweep: a mailbox a killed sweep left aside, an empty
// mailbox with an index, an empty one just made, one that a writer holds, a stale one,
// one that does not open, one up to date, an orphaned index and a killed run's
// temporary file.
void make_busy(const station& s) {
    write_file(s.mail(".mailndx.back.txt.999999999.gone"), "From late\r\n");
    write_file(s.mail("empty.txt"), "");
    set_mtime(s.mail("empty.txt"), long_ago);
    write_file(s.ctl("empty.ctl"), "index");
    write_file(s.mail("fresh.txt"), "");
    write_file(s.mail("held.txt"), "");
    set_mtime(s.mail("held.txt"), long_ago);
    write_file(s.ctl("held.ctl"), std::string(record_size, '\0'));
    set_mtime(s.ctl("held.ctl"), long_ago);
    write_file(s.mail("stale.txt"), "From a\r\n");
    set_mtime(s.mail("stale.txt"), long_ago);
    write_file(s.mail("unreadable.txt"), "From u\r\n");
    ::chmod(s.mail("unreadable.txt").c_str(), 0);
    write_file(s.mail("UPTODATE.TXT"), "From a\r\n");
    set_mtime(s.mail("UPTODATE.TXT"), long_ago);
    write_file(s.ctl("uptodate.ctl"), "index");
    set_mtime(s.ctl("uptodate.ctl"), long_ago);
    write_file(s.ctl("orphan.ctl"), "index");
    write_file(s.ctl(".mailndx.1.dead.tmp"), "partial");
    index_after_mail(s);
}

// No mailbox at all.
void make_empty(const station&) {}

// Two stale mailboxes, the first with a directory in its control file's place.
void make_failing(const station& s) {
    write_file(s.mail("a.txt"), "From a\r\n");
    write_file(s.mail("b.txt"), "From b\r\n");
    fs::create_directory(s.ctl("a.ctl"));
    ::chmod(s.ctl("a.ctl").c_str(), 0777);
}

// text with MAIL/ and CTL/ written as the run names the two directories, and the root
// directory for ROOT in -dROOT and in 'ROOT/.
std::string placed(std::string text, const std::string& mail, const std::string& root) {
    auto put = [&](const std::string& mark, const std::string& with) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), with);
    };
    put("MAIL/", mail + "/");
    put("CTL/", mail + "/control/");
    put("-dROOT", "-d" + root);
    put("'ROOT/", "'" + root + "/");
    return text;
}

// The summary's time, which no test can know, written T: " in 0.41 s" at a line's end.
std::string timeless(std::string err) {
    const std::string digits = "0123456789";
    for (std::size_t at = err.find(" in "); at != std::string::npos;
         at = err.find(" in ", at + 1)) {
        const std::size_t whole = err.find_first_not_of(digits, at + 4);
        if (whole == at + 4 || whole == std::string::npos || err[whole] != '.')
            continue;
        const std::size_t end = err.find_first_not_of(digits, whole + 1);
        if (end == whole + 3 && err.compare(end, 3, " s\n") == 0)
            err.replace(at + 4, end - at - 4, "T");
    }
    return err;
}

run_options as_nobody() {
    run_options o;
    o.unprivileged = true;
    return o;
}

// Every entry under root with its kind, size and stamp, read without opening any file:
// one of them may not be readable.
std::map<std::string, std::string> entries_of(const std::string& root) {
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        seen[fs::relative(e.path(), root).string()] =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return seen;
}

TEST(CommandLine, EachCommandLinePrintsExactlyThis) {
    const std::string building_busy = "Building Control Files for: 'MAIL/back.txt'\n"
                                      "Building Control Files for: 'MAIL/fresh.txt'\n"
                                      "Building Control Files for: 'MAIL/stale.txt'\n";
    const std::string verbose_busy = "put back mailbox 'MAIL/back.txt'\n"
                                     "Building Control Files for: 'MAIL/back.txt'\n"
                                     "deleted empty mailbox 'MAIL/empty.txt'\n"
                                     "Building Control Files for: 'MAIL/fresh.txt'\n"
                                     "passed over mailbox 'MAIL/held.txt' (held by a writer)\n"
                                     "Building Control Files for: 'MAIL/stale.txt'\n"
                                     "passed over mailbox 'MAIL/unreadable.txt' (unreadable)\n"
                                     "deleted stale temporary file 'CTL/.mailndx.1.dead.tmp'\n"
                                     "deleted control file 'CTL/empty.ctl' (no mailbox)\n"
                                     "deleted control file 'CTL/orphan.ctl' (no mailbox)\n";
    const std::string summary_busy =
        "mailndx: 3 built, 1 empty mailbox, 2 control files and 1 stale temporary file deleted, "
        "0 failed in T s\n";
    const std::string dry_busy = "would put back mailbox 'MAIL/back.txt'\n"
                                 "would build 'MAIL/back.txt'\n"
                                 "would delete empty mailbox 'MAIL/empty.txt'\n"
                                 "would build 'MAIL/fresh.txt'\n"
                                 "would build 'MAIL/stale.txt'\n"
                                 "would delete stale temporary file 'CTL/.mailndx.1.dead.tmp'\n"
                                 "would delete control file 'CTL/empty.ctl' (no mailbox)\n"
                                 "would delete control file 'CTL/orphan.ctl' (no mailbox)\n";
    const std::string failing = "Building Control Files for: 'MAIL/a.txt'\n"
                                "Can't write control file 'CTL/a.ctl'\n"
                                "Building Control Files for: 'MAIL/b.txt'\n";
    const std::string cause_a = "mailndx: 'CTL/a.ctl': Is a directory\n";
    struct row {
        std::vector<std::string> args;
        std::function<void(const station&)> make = make_busy;
        std::string out, err;
        int status = exit_ok;
        bool changes = true;  // false: the station must be left exactly as it was
        bool in_root = false; // run from the root directory, not with -d
    };
    const row usage = {{}, make_busy, usage_text, "", exit_usage, false};
    // A usage error names its cause on a line of its own, on standard error, before the
    // usage text, which stays as it was.
    auto usage_of = [&](std::vector<std::string> args, std::string cause) {
        row r = usage;
        r.args = std::move(args);
        r.err = "mailndx: " + cause + "\n";
        return r;
    };
    auto late = [](const std::string& option) {
        return "'" + option + "' comes after the operands: options come first";
    };
    const std::vector<row> rows = {
        {{"-dROOT"}, make_busy, building_busy, "", exit_ok},
        {{"--quiet", "-dROOT"}, make_busy, "", "", exit_ok},
        {{"--verbose", "-dROOT"}, make_busy, verbose_busy, summary_busy, exit_ok},
        {{"--dry-run", "-dROOT"}, make_busy, dry_busy, "", exit_ok, false},
        // The dry run names everything it would do already.
        {{"--dry-run", "--verbose", "-dROOT"}, make_busy, dry_busy, "", exit_ok, false},
        {{"--verbose", "--dry-run", "-dROOT"}, make_busy, dry_busy, "", exit_ok, false},
        // -- ends the long options; what follows is the DOS command line.
        {{"--", "-dROOT"}, make_busy, building_busy, "", exit_ok},
        {{"--verbose", "--", "-dROOT"}, make_busy, verbose_busy, summary_busy, exit_ok},
        {{"--"}, make_busy, building_busy, "", exit_ok, true, true},
        {{"--quiet"}, make_busy, "", "", exit_ok, true, true},
        // After the DOS command line begins, one of the long options is the usage error:
        // the run does not sweep or build a mailbox of that name instead of what was asked.
        usage_of({"-dROOT", "--verbose"}, late("--verbose")),
        usage_of({"-dROOT", "stale", "--verbose"}, late("--verbose")),
        usage_of({"-dROOT", "stale", "--quiet"}, late("--quiet")),
        usage_of({"-dROOT", "--dry-run", "stale"}, late("--dry-run")),
        usage_of({"--verbose", "-dROOT", "stale", "--check"}, late("--check")),
        usage_of({"-dROOT", "stale", "--help"}, late("--help")),
        usage_of({"-dROOT", "--version"}, late("--version")),
        usage_of({"stale", "--dry-run"}, late("--dry-run")),
        // A name that merely begins with "--" is a mailbox's name still, and so is all that
        // follows a "--", before the DOS command line or among the mailboxes.
        {{"-dROOT", "--verbosely"},
         make_busy,
         "Can't open file 'MAIL/--verbosely.txt'\n",
         "mailndx: 'MAIL/--verbosely.txt': No such file or directory\n",
         exit_failed},
        {{"--", "-dROOT", "--verbose"},
         make_busy,
         "Can't open file 'MAIL/--verbose.txt'\n",
         "mailndx: 'MAIL/--verbose.txt': No such file or directory\n",
         exit_failed},
        {{"-dROOT", "stale", "--", "--verbose"},
         make_busy,
         "Building Control Files for: 'MAIL/stale.txt'\n"
         "Can't open file 'MAIL/--.txt'\n"
         "Can't open file 'MAIL/--verbose.txt'\n",
         "mailndx: 'MAIL/--.txt': No such file or directory\n"
         "mailndx: 'MAIL/--verbose.txt': No such file or directory\n",
         exit_failed},
        {{"--verbose", "-dROOT", "stale"},
         make_busy,
         "Building Control Files for: 'MAIL/stale.txt'\n",
         "mailndx: 1 built, 0 empty mailboxes and 0 control files deleted, 0 failed in T s\n",
         exit_ok},
        {{"--quiet", "-dROOT", "stale", "nosuch"},
         make_busy,
         "Can't open file 'MAIL/nosuch.txt'\n",
         "mailndx: 'MAIL/nosuch.txt': No such file or directory\n",
         exit_failed},
        // Failures are printed, quiet or not.
        {{"-dROOT"}, make_failing, failing, cause_a, exit_failed},
        {{"--quiet", "-dROOT"},
         make_failing,
         "Can't write control file 'CTL/a.ctl'\n",
         cause_a,
         exit_failed},
        {{"--verbose", "-dROOT"},
         make_failing,
         failing,
         cause_a +
             "mailndx: 1 built, 0 empty mailboxes and 0 control files deleted, 1 failed in T s\n",
         exit_failed},
        // A spool without mail is no failure: --quiet leaves its message out.
        {{"-dROOT"}, make_empty, no_mail, "", exit_ok},
        {{"--quiet", "-dROOT"}, make_empty, "", "", exit_ok},
        {{"--verbose", "-dROOT"},
         make_empty,
         no_mail,
         "mailndx: 0 built, 0 empty mailboxes and 0 control files deleted, 0 failed in T s\n",
         exit_ok},
        {{"--help"}, make_busy, help_text, "", exit_ok, false},
        {{"--version"}, make_busy, version_text, "", exit_ok, false},
        usage_of({"--verbose", "--quiet", "-dROOT"},
                 "'--verbose' and '--quiet' do not go together"),
        usage_of({"--quiet", "--verbose", "-dROOT"},
                 "'--quiet' and '--verbose' do not go together"),
        usage_of({"--dry-run", "--quiet", "-dROOT"},
                 "'--dry-run' and '--quiet' do not go together"),
        usage_of({"--quiet", "--dry-run", "-dROOT"},
                 "'--quiet' and '--dry-run' do not go together"),
        usage_of({"--verbose", "--verbose", "-dROOT"}, "'--verbose' given twice"),
        usage_of({"--quiet", "--quiet", "-dROOT"}, "'--quiet' given twice"),
        usage_of({"--help", "--verbose"}, "'--help' takes no other argument"),
        usage_of({"--verbose", "--help"}, "'--help' takes no other argument"),
        usage_of({"--version", "--quiet"}, "'--version' takes no other argument"),
        usage_of({"--help", "--"}, "'--help' takes no other argument"),
        usage_of({"--help", "general"}, "'--help' takes no other argument"),
        usage_of({"--VERBOSE", "-dROOT"}, "unknown option '--VERBOSE'"),
        usage_of({"--verbose=1", "-dROOT"}, "unknown option '--verbose=1'"),
        usage_of({"--bogus", "-dROOT"}, "unknown option '--bogus'"),
        usage_of({"--frobnicate"}, "unknown option '--frobnicate'"),
        usage_of({"--check", "--dry-run", "-dROOT"},
                 "'--check' and '--dry-run' do not go together"),
        usage_of({"--dry-run", "--check", "-dROOT"},
                 "'--dry-run' and '--check' do not go together"),
        usage_of({"--verbose", "--", "--quiet", "-dROOT"}, "unknown option '--quiet'"),
        usage_of({"--verbose", "-x"}, "unknown option '-x'"),
        usage_of({"/x", "stale"}, "unknown option '/x'"),
        // The directory of -d comes without a blank.
        usage_of({"-d", "/srv/qirn"}, "'-d' takes its directory without a blank: -d/srv/qirn"),
        usage_of({"--verbose", "/D", "/srv/qirn", "stale"},
                 "'/D' takes its directory without a blank: /D/srv/qirn"),
        usage_of({"-d"}, "'-d' needs its directory: -ddirname"),
    };
    for (const row& c : rows) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("mailndx" + line);
        station s;
        open_to_all(s);
        if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
            GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
        c.make(s);
        // The station belongs to the account that sweeps it, as a station does; the
        // indexes count as put in place after that change of owner.
        if (::geteuid() == 0) {
            dosfs::testing::give_away(s.root + "/spool");
            index_after_mail(s);
        }
        // The test is the writer that holds held.txt.
        const int held = ::open(s.mail("held.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_TRUE(held < 0 || ::flock(held, LOCK_EX) == 0);
        const auto before = entries_of(s.root);
        std::vector<std::string> argv = {MAILNDX_PATH};
        for (const std::string& a : c.args)
            argv.push_back(placed(a, "", s.root));
        const run_result r = run_program(argv, c.in_root ? s.root : "", as_nobody());
        if (held >= 0)
            ::close(held);
        const std::string mail = c.in_root ? "./spool/mail" : s.root + "/spool/mail";
        EXPECT_EQ(r.out, placed(c.out, mail, s.root));
        EXPECT_EQ(timeless(r.err), placed(c.err, mail, s.root));
        EXPECT_EQ(r.status, c.status);
        if (!c.changes) {
            EXPECT_EQ(entries_of(s.root), before);
        }
    }
}

// The index of case twins that the run may not restamp, another account's, goes: that
// deletion has its line too.
TEST(Verbose, IndexOfCaseTwinsThatCannotBeRestampedIsNamedAsItGoes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the index to another account than the run's";
    station s;
    open_to_all(s);
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    for (const char* twin : {"BOX.TXT", "box.txt"}) {
        write_file(s.mail(twin), "From a\r\n");
        set_mtime(s.mail(twin), long_ago);
    }
    write_file(s.ctl("box.ctl"), "index of one of them");
    const run_result r = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "", as_nobody());
    EXPECT_EQ(r.out, "deleted control file '" + s.ctl("box.ctl") + "' (case twins)\n");
    EXPECT_EQ(timeless(r.err), "mailndx: '" + s.mail("BOX.TXT") + "' and '" + s.mail("box.txt") +
                                   "' share control file '" + s.ctl("box.ctl") +
                                   "'; neither is indexed until one is left\n"
                                   "mailndx: 0 built, 0 empty mailboxes and 1 control file "
                                   "deleted, 1 failed in T s\n");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_FALSE(dosfs::testing::file_exists(s.ctl("box.ctl")));
}

TEST(Summary, CountsInThePluralAndTheTimeInHundredths) {
    run_tally t;
    EXPECT_EQ(summary_line(t, 0),
              "0 built, 0 empty mailboxes and 0 control files deleted, 0 failed in 0.00 s");
    t = {1, 1, 1, 1};
    EXPECT_EQ(summary_line(t, 0.414),
              "1 built, 1 empty mailbox and 1 control file deleted, 1 failed in 0.41 s");
    t = {12, 3, 2, 0};
    EXPECT_EQ(summary_line(t, 0.405),
              "12 built, 3 empty mailboxes and 2 control files deleted, 0 failed in 0.41 s");
    EXPECT_EQ(summary_line(t, 61.999),
              "12 built, 3 empty mailboxes and 2 control files deleted, 0 failed in 62.00 s");
    EXPECT_EQ(summary_line(t, 1.05),
              "12 built, 3 empty mailboxes and 2 control files deleted, 0 failed in 1.05 s");
    // The stale temporary files a sweep removed are counted where there were some.
    t = {0, 0, 0, 0, 1};
    EXPECT_EQ(summary_line(t, 0),
              "0 built, 0 empty mailboxes, 0 control files and 1 stale temporary file deleted, 0 "
              "failed in 0.00 s");
    t = {12, 3, 2, 1, 4};
    EXPECT_EQ(summary_line(t, 0.405),
              "12 built, 3 empty mailboxes, 2 control files and 4 stale temporary files deleted, 1 "
              "failed in 0.41 s");
}

// A name of the mailboxes' pattern that is no regular file is passed over, and --verbose
// says so and why, before the builds; the default output says nothing of it.
TEST(Verbose, NameThatIsNoRegularFileIsPassedOverWithWhy) {
    station s;
    open_to_all(s);
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    write_file(s.mail("a.txt"), "From a\r\n");
    fs::create_directory(s.mail("dir.txt"));
    ASSERT_EQ(::mkfifo(s.mail("fifo.txt").c_str(), 0666), 0);
    fs::create_symlink("/dev/null", s.mail("null.txt")); // a device, through a link
    write_file(s.mail("z.txt"), "From z\r\n");
    if (::geteuid() == 0)
        dosfs::testing::give_away(s.root + "/spool");
    const run_result plain =
        run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "", as_nobody());
    EXPECT_EQ(plain.out,
              "would build '" + s.mail("a.txt") + "'\nwould build '" + s.mail("z.txt") + "'\n");
    const run_result r = run_program({MAILNDX_PATH, "--verbose", "-d" + s.root}, "", as_nobody());
    EXPECT_EQ(r.out, "passed over mailbox '" + s.mail("dir.txt") +
                         "' (not a regular file: a directory)\n"
                         "passed over mailbox '" +
                         s.mail("fifo.txt") +
                         "' (not a regular file: a FIFO)\n"
                         "passed over mailbox '" +
                         s.mail("null.txt") +
                         "' (not a regular file: a character device)\n"
                         "Building Control Files for: '" +
                         s.mail("a.txt") +
                         "'\n"
                         "Building Control Files for: '" +
                         s.mail("z.txt") + "'\n");
    EXPECT_EQ(timeless(r.err),
              "mailndx: 2 built, 0 empty mailboxes and 0 control files deleted, 0 failed in T s\n");
    EXPECT_EQ(r.status, exit_ok);
}

// Each failure message is followed on standard error by the file it concerns and the
// system's words for what went wrong.
TEST(Causes, FollowEachFailureOnStandardError) {
    enum class who { self, nobody };
    struct cause_case {
        const char* what;
        std::function<void(const station&)> make;
        std::vector<std::string> names; // none: a sweep
        who as;
        std::string out, err; // MAIL/ and CTL/ for the directories
    };
    const std::vector<cause_case> cases = {
        {"no mail directory",
         [](const station& s) { fs::remove_all(s.mail("")); },
         {},
         who::self,
         no_mail,
         "mailndx: 'ROOT/spool/mail': No such file or directory\n"},
        {"a mail directory that cannot be read",
         [](const station& s) { ::chmod(s.mail("").c_str(), 0333); },
         {},
         who::nobody,
         no_mail,
         "mailndx: 'ROOT/spool/mail': Permission denied\n"},
        {"a directory for a mailbox, named",
         [](const station& s) { fs::create_directory(s.mail("x.txt")); },
         {"x"},
         who::self,
         "Can't open file 'MAIL/x.txt'\n",
         "mailndx: 'MAIL/x.txt': Is a directory\n"},
        {"a mailbox that may not be read, named",
         [](const station& s) {
             write_file(s.mail("x.txt"), "From a\r\n");
             ::chmod(s.mail("x.txt").c_str(), 0);
         },
         {"x"},
         who::nobody,
         "Can't open file 'MAIL/x.txt'\n",
         "mailndx: 'MAIL/x.txt': Permission denied\n"},
        {"a mailbox found in another letter case that may not be read, named",
         [](const station& s) {
             write_file(s.mail("X.TXT"), "From a\r\n");
             ::chmod(s.mail("X.TXT").c_str(), 0);
         },
         {"x"},
         who::nobody,
         "Can't open file 'MAIL/x.txt'\n",
         "mailndx: 'MAIL/X.TXT': Permission denied\n"},
        {"a read-only control directory, sweep",
         [](const station& s) {
             write_file(s.mail("x.txt"), "From a\r\n");
             ::chmod(s.ctl("").c_str(), 0555);
         },
         {},
         who::nobody,
         "Can't create control file 'CTL/x.ctl'\n",
         "mailndx: 'CTL/x.ctl': Permission denied\n"},
    };
    for (const cause_case& c : cases) {
        SCOPED_TRACE(c.what);
        station s;
        open_to_all(s);
        if (c.as == who::nobody && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
            std::cout << "skipped: " << c.what << ": permission bits cannot be made to hold\n";
            continue;
        }
        c.make(s);
        // The station belongs to the account that sweeps it, as a station does.
        if (::geteuid() == 0)
            dosfs::testing::give_away(s.root + "/spool");
        run_options opts;
        opts.unprivileged = c.as == who::nobody;
        const run_result r = mailndx_run(s, c.names, opts);
        const std::string mail = s.root + "/spool/mail";
        EXPECT_EQ(r.out, placed(c.out, mail, s.root));
        EXPECT_EQ(r.err, placed(c.err, mail, s.root));
        EXPECT_EQ(r.status, exit_failed);
    }
}

// A file system mounted for the test alone, then made read-only; a test that cannot mount
// one skips.
struct read_only_mount {
    std::string path;
    bool mounted = false;
    explicit read_only_mount(const std::string& at) : path(at) {
        fs::create_directories(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    bool make_read_only() {
        return ::mount("tmpfs", path.c_str(), "tmpfs",
                       MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, "size=1m") == 0;
    }
    ~read_only_mount() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(Causes, ReadOnlyFileSystemIsNamed) {
    scratch_dir dir;
    read_only_mount ro(dir / "ro");
    if (!ro.mounted)
        GTEST_SKIP() << "cannot mount a file system here (needs root)";
    station s(ro.path + "/station");
    write_file(s.mail("GENERAL.TXT"), "From a\r\n");
    write_file(s.mail("empty.txt"), "");
    set_mtime(s.mail("empty.txt"), long_ago);
    write_file(s.ctl("orphan.ctl"), "index");
    ASSERT_TRUE(ro.make_read_only());
    const auto before = snapshot(s.root);
    const std::string create = "Can't create control file '" + s.ctl("GENERAL.ctl") + "'\n";
    const std::string cause = "mailndx: '" + s.ctl("GENERAL.ctl") + "': Read-only file system\n";

    // A sweep cannot take its lock on a read-only file system (the lock file must open for
    // writing), and it is never run unlocked.
    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "mailndx: can't lock the sweep: '" + s.ctl(lock_file) + "': Read-only file system\n");
    EXPECT_EQ(r.status, exit_failed);
    r = mailndx_run(s, {"GENERAL"});
    EXPECT_EQ(r.out, create);
    EXPECT_EQ(r.err, cause);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(snapshot(s.root), before);
}

// The shipped unit sweeps with --verbose, so that the journal holds a line for every file
// the sweep removed.
TEST(Unit, SweepsWithVerboseSoTheJournalNamesEveryDeletion) {
    std::ifstream unit(std::string(QIRN_SOURCE_DIR) + "/systemd/qirn-mailndx@.service");
    ASSERT_TRUE(unit) << "the unit is not where it should be";
    std::string exec;
    int execs = 0;
    for (std::string line; std::getline(unit, line);)
        if (line.starts_with("ExecStart=")) {
            exec = line.substr(10);
            ++execs;
        }
    ASSERT_EQ(execs, 1);
    std::istringstream words(exec);
    std::vector<std::string> argv;
    for (std::string w; words >> w;)
        argv.push_back(w);
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "/usr/bin/mailndx");
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--verbose"), argv.end()) << exec;

    // The same command line, the built program in the installed one's place and the
    // station's root in the instance's.
    station s;
    write_file(s.mail("empty.txt"), "");
    set_mtime(s.mail("empty.txt"), long_ago);
    write_file(s.ctl("orphan.ctl"), "index");
    argv[0] = MAILNDX_PATH;
    for (std::string& a : argv)
        for (std::size_t at; (at = a.find("%f")) != std::string::npos;)
            a.replace(at, 2, s.root);
    const run_result r = run_program(argv, "");
    EXPECT_EQ(r.out, "deleted empty mailbox '" + s.mail("empty.txt") +
                         "'\n"
                         "deleted control file '" +
                         s.ctl("orphan.ctl") + "' (no mailbox)\n");
    EXPECT_EQ(timeless(r.err),
              "mailndx: 0 built, 1 empty mailbox and 1 control file deleted, 0 failed in T s\n");
    EXPECT_EQ(r.status, exit_ok);
}

} // namespace
} // namespace mailndx::testing
