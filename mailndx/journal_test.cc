// SPDX-License-Identifier: BSD-2-Clause
// Lines for the journal: where standard output or standard error is the stream that
// JOURNAL_STREAM names, each line written to it begins with its syslog priority; anywhere
// else the output is what it always was, byte for byte.
#include "cli.h"
#include "journal.h"
#include "mailndx_testing.h"
#include "run_state.h"
#include "sweep.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace mailndx;
using dosfs::testing::read_file;
using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
using mailndx::testing::station;

namespace {

// The value JOURNAL_STREAM has for the file at path.
std::string stream_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// text's lines, each with its line end.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// The priority digits that begin each line of text, and text without them; a line
// without a priority gives '-'.
std::string priorities(const std::string& text, std::string& bare) {
    std::string found;
    bare.clear();
    for (const std::string& l : lines_of(text)) {
        if (l.size() >= 3 && l[0] == '<' && l[2] == '>' && l[1] >= '0' && l[1] <= '7') {
            found += l[1];
            bare += l.substr(3);
        } else {
            found += '-';
            bare += l;
        }
    }
    return found;
}

// The summary's time, which differs from run to run.
std::string without_time(const std::string& text) {
    return std::regex_replace(text, std::regex(" in [0-9]+\\.[0-9]+ s\n"), " in T s\n");
}

// A station at a path of its own that can be made again afresh, so that two runs print
// the same paths.
struct fresh_station {
    scratch_dir dir;
    std::string root = dir / "station";
    void make() {
        std::filesystem::remove_all(root);
        station s(root);
        write_file(s.mail("a.txt"), "From a\r\nhello\r\n");
        write_file(s.mail("empty.txt"), "");
        write_file(s.ctl("gone.ctl"), "");
        std::filesystem::create_directory(s.mail("other"));
        write_file(s.mail("other/b.txt"), "From b\r\n");
    }
};

// A named build that fails beside one that works, with --verbose.
std::vector<std::string> failing_build(const fresh_station& st) {
    return {MAILNDX_PATH, "--verbose", "-d" + st.root, "a.txt", "missing.txt"};
}

// A sweep with --verbose that builds a mailbox, deletes an empty one and a control file
// without a mailbox: no failure.
std::vector<std::string> good_sweep(const fresh_station& st) {
    return {MAILNDX_PATH, "--verbose", "-d" + st.root};
}

// A named build whose control directory does not exist: "Can't create control file" on
// standard output, its cause on standard error.
std::vector<std::string> no_control_dir(const fresh_station& st) {
    return {MAILNDX_PATH, "-d" + st.root, "other/b.txt"};
}

using command = std::vector<std::string> (*)(const fresh_station&);

// Runs the command on the station made afresh.
run_result run_mailndx(fresh_station& st, command argv, run_options opts) {
    st.make();
    opts.time_limit = 60;
    return run_program(argv(st), "", opts);
}

} // namespace

// The shipped unit sends both streams to the journal: every line then carries its
// priority, failures and their causes 3, a summary that counts failures 4, one without
// 5, the rest 6. Taken off, what is left is the output without the journal, byte for
// byte.
TEST(Journal, BothStreamsToTheJournalCarryPriorities) {
    struct scenario {
        command argv;
        std::string want; // the priority of each line
    } cases[] = {
        {failing_build, "6334"},
        {good_sweep, "6665"},
        {no_control_dir, "33"},
    };
    for (const scenario& c : cases) {
        fresh_station st;
        run_options plain_opts;
        plain_opts.stderr_to_stdout = true;
        const run_result plain = run_mailndx(st, c.argv, plain_opts);

        scratch_dir capture;
        const std::string out = capture / "journal";
        write_file(out, "");
        run_options opts;
        opts.stdout_path = out;
        opts.stderr_to_stdout = true;
        opts.environment = {{"JOURNAL_STREAM", stream_of(out)}};
        const run_result journal = run_mailndx(st, c.argv, opts);
        EXPECT_EQ(journal.status, plain.status);
        std::string bare, plain_bare;
        EXPECT_EQ(priorities(read_file(out), bare), c.want) << read_file(out);
        EXPECT_EQ(without_time(bare), without_time(plain.out));
        // Without the journal no line has a priority.
        EXPECT_EQ(priorities(plain.out, plain_bare), std::string(c.want.size(), '-'));
    }
}

// Only the stream that is the journal's gets priorities; the other one's bytes stay as
// they are.
TEST(Journal, OnlyTheJournalsStreamCarriesPriorities) {
    for (const bool out_is_journal : {true, false}) {
        fresh_station st;
        const run_result plain = run_mailndx(st, failing_build, {});
        scratch_dir capture;
        const std::string out = capture / "out", err = capture / "err";
        write_file(out, "");
        write_file(err, "");
        run_options opts;
        opts.stdout_path = out;
        opts.stderr_path = err;
        opts.environment = {{"JOURNAL_STREAM", stream_of(out_is_journal ? out : err)}};
        const run_result r = run_mailndx(st, failing_build, opts);
        EXPECT_EQ(r.status, plain.status);
        std::string bare;
        if (out_is_journal) {
            EXPECT_EQ(priorities(read_file(out), bare), "63");
            EXPECT_EQ(bare, plain.out);
            EXPECT_EQ(without_time(read_file(err)), without_time(plain.err));
        } else {
            EXPECT_EQ(read_file(out), plain.out);
            EXPECT_EQ(priorities(read_file(err), bare), "34");
            EXPECT_EQ(without_time(bare), without_time(plain.err));
        }
    }
}

// A JOURNAL_STREAM that names another file, or is no device and inode at all, changes
// nothing: the output is what it is without the variable, byte for byte.
TEST(Journal, AnotherStreamChangesNothing) {
    scratch_dir capture;
    const std::string out = capture / "out", other = capture / "other";
    write_file(out, "");
    write_file(other, "");
    const std::string own = stream_of(out);
    const std::string dev = own.substr(0, own.find(':')), ino = own.substr(own.find(':') + 1);
    const std::string values[] = {
        stream_of(other),
        dev + ":" + std::to_string(std::stoull(ino) + 1),
        std::to_string(std::stoull(dev) + 1) + ":" + ino,
        own + ":",
        own + "x",
        " " + own,
        "+" + own,
        ":" + ino,
        dev + ":",
        dev,
        "",
        "journal",
    };
    fresh_station st;
    run_options plain_opts;
    plain_opts.stderr_to_stdout = true;
    const std::string plain = without_time(run_mailndx(st, failing_build, plain_opts).out);
    for (const std::string& v : values) {
        run_options opts;
        opts.stdout_path = out;
        opts.stderr_to_stdout = true;
        opts.environment = {{"JOURNAL_STREAM", v}};
        run_mailndx(st, failing_build, opts);
        EXPECT_EQ(without_time(read_file(out)), plain) << "JOURNAL_STREAM=" << v;
    }
}

// Output that cannot be written is a failure told on standard error, the journal's.
TEST(Journal, LostOutputIsAFailure) {
    fresh_station st;
    scratch_dir capture;
    const std::string err = capture / "err";
    write_file(err, "");
    run_options opts;
    opts.stdout_path = "/dev/full";
    opts.stderr_path = err;
    opts.environment = {{"JOURNAL_STREAM", stream_of(err)}};
    st.make();
    const run_result r = run_program({MAILNDX_PATH, "-d" + st.root, "a.txt"}, "", opts);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(read_file(err), "<3>Can't write to standard output\n");
}

// The older releases' directory lock, held by another, is a warning.
TEST(Journal, DirectoryLockHeldByAnotherIsAWarning) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    int older = ::open(s.ctl("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(older, LOCK_SH), 0);
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    run.out_journal = run.err_journal = true;
    run.dir_lock_wait = std::chrono::milliseconds(100);
    sweep_spool(run);
    ::close(older);
    EXPECT_EQ(out.str(), "<6>" + s.building("a.txt"));
    EXPECT_EQ(err.str(), "<4>mailndx: warning: '" + s.mail("control") +
                             "' is locked by another process (an older mailndx, or any account "
                             "that can open it); sweeping without that lock\n");
}

// The check: what makes it fail is told as a failure, its summary as a warning then and
// as a notice when all fits; a usage error is a failure too.
TEST(Journal, CheckAndUsageLines) {
    station s;
    write_file(s.mail("a.txt"), "From a\r\n");
    std::ostringstream built;
    ASSERT_EQ(run({"-d" + s.root}, built), exit_ok);
    mailndx::testing::index_after_mail(s);
    struct scenario {
        std::vector<std::string> args;
        bool orphan;
        std::string want; // priorities of standard output's lines
        int status;
    } cases[] = {
        {{"--check", "--verbose", "-d" + s.root}, false, "65", exit_ok},
        {{"--check", "-d" + s.root}, true, "34", exit_failed},
        {{"--frobnicate"}, false, "3", exit_usage},
        {{"--version"}, false, "6", exit_ok},
    };
    for (const scenario& c : cases) {
        if (c.orphan)
            write_file(s.ctl("gone.ctl"), "");
        std::ostringstream out, err, plain_out, plain_err;
        EXPECT_EQ(run(c.args, out, err, journal_streams{true, true}), c.status);
        EXPECT_EQ(run(c.args, plain_out, plain_err), c.status);
        std::string bare;
        EXPECT_EQ(priorities(out.str(), bare), c.want) << out.str();
        EXPECT_EQ(bare, plain_out.str());
        // Standard error holds only the usage error's cause, a failure.
        std::string bare_err;
        EXPECT_EQ(priorities(err.str(), bare_err), c.status == exit_usage ? "3" : "") << err.str();
        EXPECT_EQ(bare_err, plain_err.str());
    }
}

// The prefix goes at the start of every line of a message, and nowhere without the
// journal.
TEST(Journal, PrefixEachLine) {
    EXPECT_EQ(dosfs::for_stream("a\nb\n", dosfs::priority::failure, true), "<3>a\n<3>b\n");
    EXPECT_EQ(dosfs::for_stream("a\n\nb", dosfs::priority::notice, true), "<5>a\n<5>\n<5>b");
    EXPECT_EQ(dosfs::for_stream("", dosfs::priority::info, true), "");
    EXPECT_EQ(dosfs::for_stream("a\nb\n", dosfs::priority::failure, false), "a\nb\n");
}
