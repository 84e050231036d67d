// SPDX-License-Identifier: BSD-2-Clause
#include "ctldump.h"
#include "json_testing.h"
#include "test_util.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace ctldump;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Tests the program at two levels: in process, where run writes to string streams, and as the
// built executable, where exit status, exact output and untouched files can be seen. Control files
// are put together from rec and checked against short mailbox texts whose right index is known by
// counting bytes, or they are written by the built mailndx for an indexed_station. The JSON output
// goes through read_json, a real parser, and is compared with the plain output that table_as_lines
// turns into the same lines. The tests share only constant text and helpers: mailbox and control
// files live in scratch directories that a test makes for itself, so the tests can run in any
// order.
const std::string header = "record     offset       size  number  status\n";

// One control record's 14 bytes, little-endian.
std::string rec(std::int32_t offset, std::int32_t size, std::int32_t number = 0,
                std::uint16_t status = 0) {
    // The four fields go out in the order the decoder expects: offset, size, number, then the
    // status, 4 + 4 + 4 + 2 = 14 bytes. No range is checked, so the tests can also build records
    // that mailndx would never write, such as one with a negative offset.
    std::string b;
    // Appends the low n bytes of v, lowest first: 434 is 0x1b2 and gives b2 01 00 00. The value is
    // taken as unsigned so that the shift of a negative field is well defined and gives its two's
    // complement bytes: -1 becomes ff ff ff ff.
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            b.push_back(char((v >> (8 * i)) & 0xff));
    };
    put(std::uint32_t(offset), 4);
    put(std::uint32_t(size), 4);
    put(std::uint32_t(number), 4);
    // Two bytes only; with four the record would be 16 bytes long, and the length check in
    // load_control would refuse files made of one or two such records.
    put(status, 2);
    return b;
}

// What one run gave. ctldump_in fills it by position, so the order status, out, err must stay in
// step with its return statement.
struct result {
    int status;
    std::string out, err;
};

// Calls run directly, without starting a process. finish_output is not part of this path, so the
// status is the one run returns, and exit_output_failed cannot come up here; the tests of the
// built program and of finish_output cover that.
result ctldump_in(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int status = run(args, out, err);
    return {status, out.str(), err.str()};
}

// Runs the built executable with cwd as its working directory. Tests can therefore pass relative
// names such as spool/mail/m.txt and compare messages that quote them, without the scratch
// directory's own path in the expected text.
run_result ctldump_program(const std::vector<std::string>& args, const std::string& cwd,
                           const dosfs::testing::run_options& opts = {}) {
    std::vector<std::string> argv = {CTLDUMP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd, opts);
}

// Every file under dir with its bytes and modification time, to show that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    // Keyed by the path relative to dir and sorted by the map, so two snapshots compare equal
    // whatever order the directory iterator delivers the entries in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        // Directories and other entries have no bytes to compare but are still entered by name, so
        // that one created or removed by a run makes the snapshots differ.
        if (!e.is_regular_file()) {
            files[rel] = "(not a file)";
            continue;
        }
        auto t = dosfs::testing::mtime_of(e.path().string());
        // The time is joined to the bytes because a file rewritten with the same content would
        // otherwise pass as untouched. The text is only compared for equality, so the nanoseconds
        // need no zero padding.
        files[rel] = read_file(e.path().string()) + "@" + std::to_string(t.tv_sec) + "." +
                     std::to_string(t.tv_nsec);
    }
    return files;
}

// Shows the column widths with the widest 32-bit values, signed numbers and the three status
// words. Record 3 breaks two rules at once, and check_record notes both because its tests of the
// offset are independent. Its size of 2147483647 is not noted: a last record has no next offset to
// bound it. The hand-written record needs the explicit length 14, since its zero bytes would end a
// plain C string early.
TEST(Table, OneRowPerRecordUnderAHeader) {
    scratch_dir dir;
    // The second record spelled out byte by byte: 434, 388, -5536 (as the 16-bit number
    // 60000 is stored, sign-extended), status 0.
    write_file(dir / "x.ctl", rec(0, 420, 1042, 2) +
                                  std::string("\xb2\x01\0\0\x84\x01\0\0\x60\xea\xff\xff\0\0", 14) +
                                  rec(-1, 2147483647, -2147483647 - 1, 7));
    result r = ctldump_in({dir / "x.ctl"});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, header + "     1          0        420    1042  2 read\n"
                              "     2        434        388   -5536  0 new\n"
                              "     3         -1 2147483647 -2147483648  7 unknown\n");
    // With no mailbox to compare with, what the records show of themselves is noted.
    EXPECT_EQ(r.err, "ctldump: record 3: offset -1 is negative\n"
                     "ctldump: record 3: offset -1 is not after the offset of record 2 (434)\n");
}

// Zero bytes is a multiple of 14, so load_control accepts an empty file as a control file with no
// records. The table is then the header alone and the status is success.
TEST(Table, EmptyControlFileIsAHeaderAlone) {
    scratch_dir dir;
    write_file(dir / "x.ctl", "");
    result r = ctldump_in({dir / "x.ctl"});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, header);
}

TEST(Table, LengthNotAMultipleOfTheRecordSizeIsRefused) {
    // Lengths just beside one and two records, 14 and 28, and a single byte: the remainder test
    // must catch one byte too few as well as one too many.
    for (std::size_t length : {1, 13, 15, 27, 29}) {
        SCOPED_TRACE(length);
        scratch_dir dir;
        write_file(dir / "x.ctl", std::string(length, '\0'));
        result r = ctldump_in({dir / "x.ctl"});
        EXPECT_EQ(r.status, exit_problem);
        // The length is checked before anything is printed, so a refused file leaves standard
        // output empty and not with a header or the rows of its whole records.
        EXPECT_EQ(r.out, "");
        // The slash binds tighter than the plus signs, so dir / "x.ctl" is made into a path first
        // and then joined to the message.
        EXPECT_EQ(r.err, "ctldump: '" + dir / "x.ctl" + "' is not a control file: its length, " +
                             std::to_string(length) + " bytes, is not a multiple of 14\n");
    }
}

// A mailbox of two messages, and what mailndx writes for it: a message's size is its
// bytes less one for each line (the CR of each CR LF).
const std::string two_messages = "From a\r\n"     // 0
                                 "Subject: x\r\n" // 8
                                 "\r\n"           // 20
                                 "From b\r\n"     // 22
                                 "body\r\n";      // 30, ends at 36

// Mail with numbers: "Received: " arms the search for the number, which a later line
// with "AA" gives; "Status: R" marks a message read outside an area.
const std::string numbered = "From a\r\n"         // 0
                             "Received: by x\r\n" // 8
                             "\tid AA17\r\n"      // 24
                             "Status: RO\r\n"     // 34
                             "\r\n"               // 46
                             "From b\r\n"         // 48
                             "Received: by y\r\n" // 56
                             "\tid AA18\r\n"      // 72
                             "\r\n"               // 82
                             "body\r\n";          // 84, ends at 90

// One index to hold against one mailbox. The problems are the exact lines wanted, in the order
// printed, without the summary; an empty list means that the index must fit.
struct check_case {
    const char* what;
    std::string mailbox;
    std::string index;
    std::vector<std::string> problems;
};

// Each index against a fresh build of its mailbox, as mailndx builds it: two_messages
// gives {0, 19, 0, 0} and {22, 12, 0, 0}; numbered {0, 43, 17, 2} and {48, 37, 18, 0}.
const std::vector<check_case>& check_cases() {
    // The first line is 8 bytes and the x's take 255, so "From b" stands at 8 + 255 = 263, where a
    // new piece of the long line begins. The first message spans 263 bytes read as two pieces, and
    // with one byte less for each piece its size is 261; the second is 8 - 1 = 7.
    static const std::string long_line = "From a\r\n" + std::string(255, 'x') + "From b\r\n";
    // Static, so that the list is built once and the reference returned stays valid after the
    // call. It must follow long_line, which its initializer copies.
    static const std::vector<check_case> cases = {
        {"the index mailndx writes", two_messages, rec(0, 19) + rec(22, 12), {}},
        {"the index mailndx writes, numbers and status",
         numbered,
         rec(0, 43, 17, 2) + rec(48, 37, 18),
         {}},
        {"empty mailbox, one empty record", "", rec(0, 0), {}},
        // What a look at each record on its own passes, and a fresh build does not.
        {"a message appended after the build",
         two_messages + "From c\r\nnew\r\n",
         rec(0, 19) + rec(22, 12),
         {"record 3 is missing"}},
        {"a number that is not the message's",
         numbered,
         rec(0, 43, 17, 2) + rec(48, 37, 17),
         {"record 2: number 17, a fresh build has 18"}},
        {"a read message shown as new",
         numbered,
         rec(0, 43, 17) + rec(48, 37, 18),
         {"record 1: status 0, a fresh build has 2"}},
        {"sizes smaller than their spans",
         two_messages,
         rec(0, 1) + rec(22, 0),
         {"record 1: size 1, a fresh build has 19", "record 2: size 0, a fresh build has 12"}},
        {"no records", two_messages, "", {"records 1 to 2 are missing"}},
        {"offset inside a line",
         two_messages,
         rec(0, 19) + rec(25, 9),
         {"record 2: offset 25, a fresh build has 22", "record 2: size 9, a fresh build has 12"}},
        {"offset at a line that is not a From line",
         two_messages,
         rec(0, 7) + rec(8, 12),
         {"record 1: size 7, a fresh build has 19", "record 2: offset 8, a fresh build has 22"}},
        {"offset at the end of the file",
         two_messages,
         rec(0, 19) + rec(36, 0),
         {"record 2: offset 36, a fresh build has 22", "record 2: size 0, a fresh build has 12"}},
        {"offset past the end of the file",
         two_messages,
         rec(0, 19) + rec(22, 12) + rec(900, 1),
         {"record 3 is not in a fresh build"}},
        {"negative offset",
         two_messages,
         rec(-22, 19) + rec(22, 12),
         {"record 1: offset -22, a fresh build has 0"}},
        {"offsets in the wrong order",
         two_messages,
         rec(22, 12) + rec(0, 19),
         {"record 1: offset 22, a fresh build has 0", "record 1: size 12, a fresh build has 19",
          "record 2: offset 0, a fresh build has 22", "record 2: size 19, a fresh build has 12"}},
        {"the same offset twice",
         two_messages,
         rec(0, 19) + rec(22, 6) + rec(22, 6),
         {"record 2: size 6, a fresh build has 12", "record 3 is not in a fresh build"}},
        {"size past the next offset",
         two_messages,
         rec(0, 23) + rec(22, 12),
         {"record 1: size 23, a fresh build has 19"}},
        {"size past the end of the text",
         two_messages,
         rec(0, 19) + rec(22, 15),
         {"record 2: size 15, a fresh build has 12"}},
        {"size of an empty mailbox", "", rec(0, 1), {"record 1: size 1, a fresh build has 0"}},
        {"negative size",
         two_messages,
         rec(0, -1) + rec(22, 12),
         {"record 1: size -1, a fresh build has 19"}},
        // A Ctrl-Z ends the text: what follows it is no message and no room for one.
        {"size past a Ctrl-Z",
         "From a\r\nx\r\n\x1a"
         "From b\r\n",
         rec(0, 12),
         {"record 1: size 12, a fresh build has 9"}},
        {"offset past a Ctrl-Z",
         "From a\r\nx\r\n\x1a"
         "From b\r\n",
         rec(0, 9) + rec(12, 6),
         {"record 2 is not in a fresh build"}},
        // Lines are read in pieces of 255 characters, so a "From " after the first 255
        // characters of a line starts a message, as mailndx sees it.
        {"From in the second piece of a long line", long_line, rec(0, 261) + rec(263, 7), {}},
        {"offset after the first piece of a line",
         long_line,
         rec(0, 8) + rec(10, 7),
         {"record 1: size 8, a fresh build has 261", "record 2: offset 10, a fresh build has 263"}},
        {"several problems, each reported",
         two_messages,
         rec(22, 40) + rec(5, -3),
         {"record 1: offset 22, a fresh build has 0", "record 1: size 40, a fresh build has 19",
          "record 2: offset 5, a fresh build has 22", "record 2: size -3, a fresh build has 12"}},
    };
    return cases;
}

// Runs the list of cases through the station's layout, with the control file in control below the
// mailbox's directory. No area list is written, so a "Status: R" line counts as read in these
// builds. The findings are compared as a whole, which also catches a problem reported twice or an
// extra line.
TEST(Check, EachDifferenceFromAFreshBuildIsReportedOnce) {
    for (const check_case& c : check_cases()) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "spool/mail/m.txt", c.mailbox);
        write_file(dir / "spool/mail/control/m.ctl", c.index);
        const std::string mail = dir / "spool/mail/m.txt";
        result r = ctldump_in({dir / "spool/mail/control/m.ctl", mail});
        // The table, shown by the tests above, and then the findings.
        std::size_t after_table = 0;
        // Steps past one newline for the header and one for each record, hence the <=: an index of
        // 28 bytes has 2 rows, the loop runs 3 times, and after_table ends on the first byte of
        // the findings. For an empty index it runs once and skips the header alone.
        for (std::size_t i = 0; i <= c.index.size() / record_size; ++i)
            after_table = r.out.find('\n', after_table) + 1;
        std::string want;
        for (const std::string& p : c.problems)
            want += p + "\n";
        // The summary always comes last and counts the lines above it, with the singular for
        // exactly one. A range such as "records 1 to 2 are missing" is one line and so counts as
        // one problem.
        if (c.problems.empty())
            want += "index fits '" + mail + "'\n";
        else
            want += "index does not fit '" + mail + "': " + std::to_string(c.problems.size()) +
                    (c.problems.size() == 1 ? " problem\n" : " problems\n");
        EXPECT_EQ(r.out.substr(0, header.size()), header);
        EXPECT_EQ(r.out.substr(after_table), want);
        EXPECT_EQ(r.status, c.problems.empty() ? exit_ok : exit_problem);
        // Empty even for negative or disordered offsets: once a mailbox is given, run leaves out
        // implausible_records, and the faults show only as differences from the fresh build on
        // standard output.
        EXPECT_EQ(r.err, "");
    }
}

// Without the mailbox, the faults the records show on their own are noted on standard
// error after the table, and the status is 0.
TEST(Check, RecordsAloneAreNotedWithoutAMailbox) {
    // The wanted notes follow from check_record. A size is held against the next offset only when
    // that offset lies further on: in the last case record 1 has offset 22 and size 40, but the
    // next offset is 5, so its size goes unmentioned and only record 2 is noted, twice. With
    // offsets 0 and 22 the span is 22 bytes, so a size of 23 is one too many.
    struct {
        const char* what;
        std::string index;
        std::string noted;
    } cases[] = {
        {"as mailndx writes them", rec(0, 19) + rec(22, 12), ""},
        {"a last size of any length", rec(0, 19) + rec(22, 2000000), ""},
        {"a negative offset", rec(-22, 19) + rec(22, 12),
         "ctldump: record 1: offset -22 is negative\n"},
        {"offsets in the wrong order", rec(22, 12) + rec(0, 19),
         "ctldump: record 2: offset 0 is not after the offset of record 1 (22)\n"},
        {"the same offset twice", rec(0, 19) + rec(22, 6) + rec(22, 6),
         "ctldump: record 3: offset 22 is not after the offset of record 2 (22)\n"},
        {"size past the next offset", rec(0, 23) + rec(22, 12),
         "ctldump: record 1: size 23 is larger than the 22 bytes to the next offset\n"},
        {"negative size", rec(0, -1) + rec(22, 12), "ctldump: record 1: size -1 is negative\n"},
        {"several", rec(22, 40) + rec(5, -3),
         "ctldump: record 2: offset 5 is not after the offset of record 1 (22)\n"
         "ctldump: record 2: size -3 is negative\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "m.ctl", c.index);
        // The notes go to standard error in either form, so the same text is wanted with and
        // without JSON.
        for (bool json : {false, true}) {
            std::vector<std::string> args = {dir / "m.ctl"};
            if (json)
                args.insert(args.begin(), "--json");
            // The option was put in front of the file name because run looks for it in the first
            // place only; anywhere else it is a usage error.
            result r = ctldump_in(args);
            EXPECT_EQ(r.status, exit_ok);
            // The table has a header line above the rows and the JSON output has none: two records
            // give 3 lines in the one and 2 in the other.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
                      std::ptrdiff_t(c.index.size() / record_size + (json ? 0 : 1)));
            EXPECT_EQ(r.err, c.noted);
        }
    }
}

// The area list is found as the station's layout places it, above the mailbox's directory,
// whatever the letter case of its name: in an area, "Status: R" marks nothing.
TEST(Check, TheAreaListAboveTheMailboxDirectory) {
    // The two indexes differ in a single field, the status of record 1: 2 when "Status: RO" counts
    // as read, 0 when the mailbox is an area and the line marks nothing. Whether an index fits
    // therefore shows directly whether the list was found and took the mailbox for an area.
    const std::string read_first = rec(0, 43, 17, 2) + rec(48, 37, 18);
    const std::string in_area = rec(0, 43, 17) + rec(48, 37, 18);
    // The mailbox is m.txt, so the name looked up is "m", the file name up to its first dot. The
    // list is sought one directory above the mailbox, as spool/areas.sys. Names must match as a
    // whole, so "mm" and "xm" do not list it, while letter case does not matter. A directory
    // standing where the list should be counts as no list.
    struct {
        const char* what;
        std::string list_path, list; // under the scratch directory; none when empty
        std::string index;
        bool fits;
    } cases[] = {
        {"no area list", "", "", read_first, true},
        {"an area list that names it", "spool/areas.sys", "; areas\r\nM\tthe m area\r\n", in_area,
         true},
        {"an area list in capitals", "spool/AREAS.SYS", "m\r\n", in_area, true},
        {"the index of an area where none is listed", "", "", in_area, false},
        {"an area list that names it, a read status", "spool/areas.sys", "m\r\n", read_first,
         false},
        {"an area list that names another", "spool/areas.sys", "mm\r\nxm\r\n", read_first, true},
        {"an area list beside the mailbox is not the station's", "spool/mail/areas.sys", "m\r\n",
         read_first, true},
        {"a directory in the area list's place", "spool/areas.sys/x", "m\r\n", read_first, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "spool/mail/m.txt", numbered);
        write_file(dir / "spool/mail/control/m.ctl", c.index);
        // An empty path means that no list is written at all, which is not the same case as a list
        // that names nothing.
        if (!c.list_path.empty())
            write_file(dir / c.list_path, c.list);
        result r = ctldump_in({dir / "spool/mail/control/m.ctl", dir / "spool/mail/m.txt"});
        // A wrong area decision appears only as the exit status here; the output is added to the
        // failure message to show which field differed.
        EXPECT_EQ(r.status, c.fits ? exit_ok : exit_problem) << r.out;
        // This tells a misfit from a file that could not be read: both end in exit_problem, but
        // only the latter writes to standard error.
        EXPECT_EQ(r.err, "");
    }
}

TEST(CommandLine, UsageHelpAndVersion) {
    // Files such as a.ctl do not exist, and need not: run checks the arguments before it opens
    // anything, so a usage error wins over a missing file. The help and version options count only
    // as the sole argument; beside another one they are refused like any name that begins with a
    // dash, the bare "-" included.
    struct {
        std::vector<std::string> args;
        int status;
        std::string_view out, err;
    } cases[] = {
        {{"--help"}, exit_ok, help_text, ""},
        {{"--version"}, exit_ok, version_text, ""},
        {{}, exit_usage, "", usage_text},
        {{"a.ctl", "a.txt", "b"}, exit_usage, "", usage_text},
        {{"-x"}, exit_usage, "", usage_text},
        {{"--help", "a.ctl"}, exit_usage, "", usage_text},
        {{"a.ctl", "--version"}, exit_usage, "", usage_text},
        {{"a.ctl", "-"}, exit_usage, "", usage_text},
        // --json comes first, once, and names at least the control file.
        {{"--json"}, exit_usage, "", usage_text},
        {{"--json", "--help"}, exit_usage, "", usage_text},
        {{"--json", "--json", "a.ctl"}, exit_usage, "", usage_text},
        {{"a.ctl", "--json"}, exit_usage, "", usage_text},
        {{"a.ctl", "a.txt", "--json"}, exit_usage, "", usage_text},
        {{"--json", "a.ctl", "a.txt", "b"}, exit_usage, "", usage_text},
    };
    for (const auto& c : cases) {
        result r = ctldump_in(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    // Pins the text itself, since the case above compares the output with the same constant and
    // would pass whatever that constant said.
    EXPECT_EQ(version_text, "ctldump " + std::string(QIRN_VERSION) + "\n");
}

// A control file that cannot be opened leaves standard output empty, while a failing mailbox
// leaves the table already printed. The fault is the same in kind, but run reaches the mailbox
// only after the table, and the wanted output of the cases shows that order.
TEST(Files, WhatCannotBeReadIsReported) {
    scratch_dir dir;
    fs::create_directories(dir / "dir.ctl");
    write_file(dir / "m.ctl", rec(0, 0));
    // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // for ever and hang the test. ASSERT, because without the FIFO its case would meet a missing
    // file and fail for a misleading reason.
    ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
    struct {
        std::vector<std::string> args;
        std::string out, err;
    } cases[] = {
        {{dir / "missing.ctl"},
         "",
         "ctldump: can't open '" + dir / "missing.ctl" + "': No such file or directory\n"},
        {{dir / "dir.ctl"},
         "",
         "ctldump: can't open '" + dir / "dir.ctl" + "': not a regular file\n"},
        // The table comes first; the mailbox is opened only for the check.
        {{dir / "m.ctl", dir / "missing.txt"},
         header + "     1          0          0       0  0 new\n",
         "ctldump: can't open '" + dir / "missing.txt" + "': No such file or directory\n"},
        {{dir / "m.ctl", dir / "fifo.txt"},
         header + "     1          0          0       0  0 new\n",
         "ctldump: can't open '" + dir / "fifo.txt" + "': not a regular file\n"},
    };
    for (const auto& c : cases) {
        result r = ctldump_in(c.args);
        EXPECT_EQ(r.status, exit_problem) << c.args.back();
        EXPECT_EQ(r.out, c.out) << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
}

// Both names are asked for in small letters while the disk has capitals. The summary must quote
// the mailbox as it was given, not as it was found: run hands the argument itself to report_check.
// One match is no pair of twins, so nothing is said of sharing a control file.
TEST(Files, NamesAreFoundWhateverTheirLetterCase) {
    scratch_dir dir;
    write_file(dir / "GENERAL.TXT", two_messages);
    write_file(dir / "GENERAL.ctl", rec(0, 19) + rec(22, 12));
    result r = ctldump_in({dir / "general.ctl", dir / "general.txt"});
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.ends_with("index fits '" + dir / "general.txt" + "'\n")) << r.out;
}

// A station with mailboxes of every shape, indexed by the built mailndx.
struct indexed_station {
    // The directory must be made before the constructor body fills it, and it goes away with the
    // object, so a test has to keep its station alive while it uses the files. The result of the
    // build is kept for the tests to check, since ASSERT macros return from the function and
    // cannot be used in a constructor.
    scratch_dir root;
    run_result built;
    indexed_station() {
        // Works on a copy, so that adding mailboxes, building indexes and damaging them leaves the
        // sample itself unchanged.
        fs::copy(SAMPLE_STATION, root.path, fs::copy_options::recursive);
        const std::string mail = root / "spool/mail/";
        // Text stands before the first "From " line here, so the first message does not begin at
        // the first byte of the file.
        write_file(mail + "leadin.txt", "text before any message\r\n\r\nFrom a\r\nhi\r\n");
        // Has lines longer than the 255 characters read at a time. "From b" comes after 600 x's,
        // that is 90 characters into the third piece and not at the start of one, and the last
        // line has no line end.
        write_file(mail + "long.txt", "From a\r\n" + std::string(600, 'x') + "From b\r\n" +
                                          std::string(300, 'y') + "\r\nFrom c\r\nend");
        // The literal is split after \x1a because a hex escape takes in as many hex digits as
        // follow, and the F of "From" is one; joined together it would no longer be a Ctrl-Z
        // followed by "From b".
        write_file(mail + "ctrlz.txt", "From a\r\nx\r\n\x1a"
                                       "From b\r\njunk\r\n");
        // Lines ending in LF alone, and a CR in the middle of a line that ends none: the builder
        // and the checker must count these sizes alike.
        write_file(mail + "unix.txt", "From a\nline\n\nFrom b\nbare\rcr\n");
        // The sample's empty mailbox has been left alone long enough for the sweep to delete it.
        set_mtime(mail + "swap.txt", 1000000000);
        // Must come last: mailndx has to see the added mailboxes and the changed time, and a
        // mailbox written after it would have no index.
        built = run_program({MAILNDX_PATH}, root.path);
    }
    std::string ctl(const std::string& name) const { return root / ("spool/mail/control/" + name); }
};

// Checks the two programs against each other: whatever mailndx writes, ctldump must find to fit.
// No expected offsets are spelled out, so a failure here means that the index written and the
// fresh build in memory differ for that mailbox.
TEST(Program, IndexesBuiltByMailndxFit) {
    indexed_station s;
    ASSERT_EQ(s.built.status, 0) << s.built.out;
    int checked = 0;
    for (const auto& e : fs::directory_iterator(s.root / "spool/mail")) {
        // The control directory lies among the mailboxes and is passed over.
        if (!e.is_regular_file())
            continue;
        std::string name = e.path().filename().string();
        // Replaces the last three characters, so GENERAL.TXT leads to GENERAL.ctl. This holds only
        // for mailboxes with an extension of three letters; one added to the station under another
        // kind of name would be looked for in the wrong place.
        std::string ctl = "spool/mail/control/" + name.substr(0, name.size() - 3) + "ctl";
        run_result r = ctldump_program({ctl, "spool/mail/" + name}, s.root.path);
        SCOPED_TRACE(name);
        EXPECT_EQ(r.status, exit_ok) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        std::size_t rows = read_file(s.root / ctl).size() / record_size;
        EXPECT_EQ(r.out.substr(0, header.size()), header);
        // One line for each record, one for the header and one for the summary. A problem line
        // would raise the count, so an exact match also shows that none was printed.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), std::ptrdiff_t(rows + 2));
        EXPECT_TRUE(r.out.ends_with("index fits 'spool/mail/" + name + "'\n")) << r.out;
        ++checked;
    }
    // Guards against a loop that finds nothing to check and so passes. Adding a mailbox to the
    // station changes this number, and with it the count in the JSON test further down.
    EXPECT_EQ(checked, 7); // GENERAL, ham and w1xyz of the sample, and the four above
}

// Damages the index of one sample mailbox in ways that keep its length, so that only the
// comparison with a fresh build can tell, and then cuts a byte off, which the length check refuses
// before any table appears.
TEST(Program, HandDamagedIndexesFail) {
    indexed_station s;
    ASSERT_EQ(s.built.status, 0) << s.built.out;
    const std::string good = read_file(s.ctl("GENERAL.ctl"));
    // The cases name records 0 to 2 and cut the index at bytes 14 and 28, so they rely on exactly
    // three records.
    ASSERT_EQ(good.size(), 3 * record_size);
    // Returns a copy of the good index with delta added to one 32-bit field, given by its byte
    // position in the record: 0 for the offset, 4 for the size, 8 for the number. It must not be
    // used at 12, where only the two bytes of the status are left in the record.
    auto with_field = [&](std::size_t record, std::size_t field, std::int32_t delta) {
        std::string b = good;
        std::size_t at = record * record_size + field;
        std::uint32_t v = 0;
        // Reads from the highest byte down to put the little-endian value together. The cast
        // matters where char is signed: a byte such as 0xb0 would otherwise be widened to
        // 0xffffffb0 and overwrite the bytes already gathered.
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(b[at + std::size_t(i)]);
        // Unsigned addition wraps modulo 2 to the 32nd, so a negative delta would subtract as
        // expected and no sum can overflow.
        v += std::uint32_t(delta);
        for (int i = 0; i < 4; ++i)
            b[at + std::size_t(i)] = char((v >> (8 * i)) & 0xff);
        return b;
    };
    struct {
        // Only the start of the first finding is given, as the full text depends on the sample's
        // sizes. The swapped records are the exception: the sample's second message begins at 432,
        // and that offset now stands in record 1.
        const char* what;
        std::string index;
        std::string problem; // the first line after the table
    } cases[] = {
        {"an offset moved into its line", with_field(1, 0, 3), "record 2: offset "},
        {"a size grown", with_field(0, 4, 40), "record 1: size "},
        {"a last size grown", with_field(2, 4, 40), "record 3: size "},
        {"two records swapped", good.substr(14, 14) + good.substr(0, 14) + good.substr(28),
         "record 1: offset 432, a fresh build has 0\n"},
        {"an offset past the end", with_field(2, 0, 100000), "record 3: offset "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Overwrites the whole file from a copy of the good index, so one case's damage does not
        // carry over into the next.
        write_file(s.ctl("GENERAL.ctl"), c.index);
        run_result r = ctldump_program({"spool/mail/control/GENERAL.ctl", "spool/mail/GENERAL.TXT"},
                                       s.root.path);
        EXPECT_EQ(r.status, exit_problem);
        EXPECT_EQ(r.err, "");
        // Starts behind the header, so three steps, one for each row, reach the first finding.
        std::size_t after_table = header.size();
        for (int i = 0; i < 3; ++i)
            after_table = r.out.find('\n', after_table) + 1;
        EXPECT_EQ(r.out.substr(after_table, c.problem.size()), c.problem) << r.out;
        EXPECT_TRUE(r.out.ends_with(" problem\n") || r.out.ends_with(" problems\n")) << r.out;
    }
    // One byte short of three records: 42 - 1 = 41, which leaves a remainder of 13.
    write_file(s.ctl("GENERAL.ctl"), good.substr(0, good.size() - 1));
    run_result r =
        ctldump_program({"spool/mail/control/GENERAL.ctl", "spool/mail/GENERAL.TXT"}, s.root.path);
    EXPECT_EQ(r.status, exit_problem);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ctldump: 'spool/mail/control/GENERAL.ctl' is not a control file: its "
                     "length, 41 bytes, is not a multiple of 14\n");
}

// Gives the full output of the built program once, literally. The differences come record by
// record and, within a record, in the order size, number, status. A record with two wrong fields
// takes two lines, and the summary counts lines: two records, 4 problems.
TEST(Program, ExactOutputAndNothingWritten) {
    scratch_dir dir;
    write_file(dir / "spool/mail/m.txt", two_messages);
    write_file(dir / "spool/mail/control/m.ctl", rec(0, 19, 7, 2) + rec(22, 15, 8));
    // Taken after the last file is written and compared again after the check and once more at the
    // end, so that the help, version and usage runs are covered too.
    const auto before = snapshot(dir.path);
    run_result r = ctldump_program({"spool/mail/control/m.ctl", "spool/mail/m.txt"}, dir.path);
    EXPECT_EQ(r.status, exit_problem);
    EXPECT_EQ(r.out, header + "     1          0         19       7  2 read\n"
                              "     2         22         15       8  0 new\n"
                              "record 1: number 7, a fresh build has 0\n"
                              "record 1: status 2, a fresh build has 0\n"
                              "record 2: size 15, a fresh build has 12\n"
                              "record 2: number 8, a fresh build has 0\n"
                              "index does not fit 'spool/mail/m.txt': 4 problems\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(snapshot(dir.path), before);
    for (const char* arg : {"--help", "--version"}) {
        r = ctldump_program({arg}, dir.path);
        EXPECT_EQ(r.status, exit_ok);
        // The comparison needs a std::string on one side; two char pointers would compare
        // addresses and not the text.
        EXPECT_EQ(r.out, arg == std::string("--help") ? help_text : version_text);
        EXPECT_EQ(r.err, "");
    }
    r = ctldump_program({"-x"}, dir.path);
    EXPECT_EQ(r.status, exit_usage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, usage_text);
    EXPECT_EQ(snapshot(dir.path), before);
}

// Bytes that are not valid UTF-8 are replaced one for one, not sequence by sequence: the two bytes
// e2 82 of a character cut short give two U+FFFD, and an x after them is kept. The case with
// control characters needs an explicit length and a separately added NUL, because a plain literal
// would stop at its first zero byte.
TEST(Json, StringsAreQuotedAndValidWhateverTheBytes) {
    struct {
        std::string text, quoted;
    } cases[] = {
        {"", R"("")"},
        {"spool/mail/x.txt", R"("spool/mail/x.txt")"},
        {R"(a"b\c)", R"("a\"b\\c")"},
        {"offset 5 is not the start of a line beginning \"From \"",
         R"("offset 5 is not the start of a line beginning \"From \"")"},
        // Control characters as \u escapes; DEL is no control character to JSON.
        {std::string("\t\n\r\x1f\x7f", 5) + std::string(1, '\0'),
         "\"\\u0009\\u000a\\u000d\\u001f\x7f\\u0000\""},
        // UTF-8 characters of 2, 3 and 4 bytes stand as they are.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xbb", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xbb\""},
        // Each byte that is no part of a character is U+FFFD: a code-page letter, a stray
        // continuation byte, an overlong form, a surrogate, a value past U+10FFFF, and a
        // sequence cut short by the end or by an ASCII byte.
        {"x\x82.txt", R"("x\ufffd.txt")"},
        {"\x80", R"("\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\xe2\x82", R"("\ufffd\ufffd")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json_string(c.text), c.quoted) << testing::PrintToString(c.text);
}

// Fixes the objects byte for byte, key order included. An unknown status such as 7 is printed as
// stored with read false, and a number keeps its sign. The check's detail is the same sentence as
// the summary line of the plain output. The mailbox_bytes key is null here because the name is
// valid UTF-8.
TEST(Json, ObjectsOfTheRecordsAndTheCheck) {
    scratch_dir dir;
    write_file(dir / "spool/mail/m.txt", two_messages);
    write_file(dir / "odd.ctl", rec(0, 19, 1042, 2) + rec(22, 12, -5536, 7));
    write_file(dir / "fits.ctl", rec(0, 19) + rec(22, 12));
    write_file(dir / "bad.ctl", rec(0, 19, 7) + rec(5, 15, 8));
    // Used with and without the mailbox. Alone it gives no output whatever, as the JSON form has
    // no header; against two messages it gives just the check object, with one problem covering
    // both missing records.
    write_file(dir / "empty.ctl", "");
    const std::string odd_records =
        "{\"record\":1,\"offset\":0,\"size\":19,\"number\":1042,\"read\":true,\"status\":2}\n"
        "{\"record\":2,\"offset\":22,\"size\":12,\"number\":-5536,\"read\":false,\"status\":7}\n";
    const std::string fits_records =
        "{\"record\":1,\"offset\":0,\"size\":19,\"number\":0,\"read\":false,\"status\":0}\n"
        "{\"record\":2,\"offset\":22,\"size\":12,\"number\":0,\"read\":false,\"status\":0}\n";
    // Pasted into the expected JSON as it is, which is right only while the scratch path holds no
    // character that JSON would escape.
    const std::string m = dir / "spool/mail/m.txt";
    struct {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    } cases[] = {
        {{"--json", dir / "odd.ctl"}, exit_ok, odd_records, ""},
        {{"--json", dir / "fits.ctl", m},
         exit_ok,
         fits_records + "{\"check\":\"fits\",\"mailbox\":\"" + m +
             "\",\"problems\":[],\"detail\":\"index fits '" + m +
             "'\",\"area\":false,\"fresh_records\":2,\"mailbox_bytes\":null}\n",
         ""},
        {{"--json", dir / "odd.ctl", m},
         exit_problem,
         odd_records + "{\"check\":\"does-not-fit\",\"mailbox\":\"" + m +
             "\",\"problems\":[\"record 1: number 1042, a fresh build has 0\",\"record 1: "
             "status 2, a fresh build has 0\",\"record 2: number -5536, a fresh build has "
             "0\",\"record 2: status 7, a fresh build has 0\"],\"detail\":\"index does not fit '" +
             m + "': 4 problems\",\"area\":false,\"fresh_records\":2,\"mailbox_bytes\":null}\n",
         ""},
        {{"--json", dir / "bad.ctl", m},
         exit_problem,
         "{\"record\":1,\"offset\":0,\"size\":19,\"number\":7,\"read\":false,\"status\":0}\n"
         "{\"record\":2,\"offset\":5,\"size\":15,\"number\":8,\"read\":false,\"status\":0}\n"
         "{\"check\":\"does-not-fit\",\"mailbox\":\"" +
             m +
             "\",\"problems\":[\"record 1: number 7, a fresh build has 0\",\"record 2: offset 5, "
             "a fresh build has 22\",\"record 2: size 15, a fresh build has 12\",\"record 2: "
             "number 8, a fresh build has 0\"],\"detail\":\"index does not fit '" +
             m + "': 4 problems\",\"area\":false,\"fresh_records\":2,\"mailbox_bytes\":null}\n",
         ""},
        {{"--json", dir / "empty.ctl"}, exit_ok, "", ""},
        {{"--json", dir / "empty.ctl", m},
         exit_problem,
         "{\"check\":\"does-not-fit\",\"mailbox\":\"" + m +
             "\",\"problems\":[\"records 1 to 2 are missing\"],\"detail\":\"index does not fit '" +
             m + "': 1 problem\",\"area\":false,\"fresh_records\":2,\"mailbox_bytes\":null}\n",
         ""},
        // Errors stay on standard error, as without --json; no check object follows.
        {{"--json", dir / "fits.ctl", dir / "missing.txt"},
         exit_problem,
         fits_records,
         "ctldump: can't open '" + dir / "missing.txt" + "': No such file or directory\n"},
        {{"--json", dir / "missing.ctl"},
         exit_problem,
         "",
         "ctldump: can't open '" + dir / "missing.ctl" + "': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        result r = ctldump_in(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

// Reads each file named by an argument, the --json output of a run, with Python's own
// parser, strictly: each line one object, no duplicate key, no NaN or Infinity, the keys
// in their order and of their types. Prints each record as a row of the table gives it
// ("record 1 0 418 1042 2") and the check as the mailbox, the problems and the summary,
// text as UTF-8, and a NUL after each file.
const std::string json_reader = std::string(dosfs::testing::strict_json_python) + R"(
for path in sys.argv[1:]:
    out = []
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    assert data == "" or data.endswith("\n"), repr(data)
    for line in data.splitlines():
        assert line and line == line.strip(), repr(line)
        o = json.loads(line, object_pairs_hook=pairs, parse_constant=no_constant)
        if "record" in o:
            assert list(o) == ["record", "offset", "size", "number", "read", "status"], o
            assert all(type(o[k]) is int for k in o if k != "read"), o
            assert type(o["read"]) is bool and o["read"] == (o["status"] == 2), o
            out.append("record %d %d %d %d %d" % (o["record"], o["offset"], o["size"],
                                                  o["number"], o["status"]))
        else:
            assert list(o) == ["check", "mailbox", "problems", "detail", "area",
                               "fresh_records", "mailbox_bytes"], o
            assert o["check"] in ("fits", "does-not-fit"), o
            assert type(o["area"]) is bool and type(o["fresh_records"]) is int, o
            # An index that fits has the records of a fresh build.
            assert o["check"] != "fits" or o["fresh_records"] == len(out), o
            assert (o["check"] == "fits") == (o["problems"] == []), o
            assert type(o["mailbox"]) is str and type(o["detail"]) is str, o
            assert all(type(p) is str for p in o["problems"]), o
            out.append("mailbox " + o["mailbox"])
            # A name not in UTF-8 has its bytes beside its lossy string, null otherwise.
            if o["mailbox_bytes"] is not None:
                raw = bytes.fromhex(o["mailbox_bytes"])
                assert raw.hex() == o["mailbox_bytes"], o
                assert lossy(raw) == o["mailbox"], o
                out.append("bytes " + raw.decode("latin-1"))
            out += ["problem " + p for p in o["problems"]]
            out.append("detail " + o["detail"])
    for l in out:
        if l.startswith("bytes "):
            sys.stdout.buffer.write(b"bytes " + l[6:].encode("latin-1") + b"\n")
        else:
            sys.stdout.buffer.write((l + "\n").encode("utf-8"))
    sys.stdout.buffer.write(b"\0")
)";

// What json_reader prints of each of outputs, in order: Python is started once for all.
std::vector<std::string> read_json(const std::vector<std::string>& outputs) {
    // Holds the outputs as files, named by their index, while Python reads them. The arguments are
    // added in the same order, and that order alone links a result to its output.
    scratch_dir tmp;
    std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c", json_reader};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        argv.push_back(tmp / (std::to_string(i) + ".json"));
        write_file(argv.back(), outputs[i]);
    }
    run_result r = run_program(argv, tmp.path);
    // EXPECT and not ASSERT, as the latter returns without a value and cannot be used in a
    // function that returns one. The parser's own assertions end it with a failing status, and its
    // error text is shown.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> read;
    // The reader prints a NUL after each file, so splitting there keeps an output without any
    // lines as an empty string in its place; splitting at lines could not show where one file ends
    // and the next begins.
    for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
        read.push_back(r.out.substr(at, end - at));
    EXPECT_EQ(read.size(), outputs.size()) << r.out;
    // Pads or cuts the list to the expected length after a failure has been recorded, so that
    // callers can index it by output even when Python stopped half way.
    read.resize(outputs.size());
    return read;
}

// The lines json_reader prints, made from the output of a run without --json: its rows,
// then the mailbox named, the problems and the summary.
std::string table_as_lines(const std::string& table, const std::string& mail) {
    // The mailbox's name must be valid UTF-8 for this comparison: for another name the reader
    // prints an additional line of bytes, which the plain output has no counterpart for. The
    // header is dropped unread, so callers that care about it check it themselves.
    std::istringstream in(table);
    std::string line, records, problems, check;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        // A row begins with its right-aligned number; a problem with a word.
        const bool row = !line.empty() && (line[0] == ' ' || (line[0] >= '0' && line[0] <= '9'));
        if (line.starts_with("index ")) {
            // The summary line closes the check, and by then the problems have been gathered,
            // which is why they can be set between the mailbox and the detail here. In a run
            // without a mailbox no such line comes, and the result is the rows alone.
            check = "mailbox " + mail + "\n" + problems + "detail " + line + "\n";
        } else if (!row) {
            problems += "problem " + line + "\n";
        } else {
            // Splitting at white space undoes the column padding: "     1          0         19
            // 7  2 read" becomes "record 1 0 19 7 2". The status word at the end is left unread,
            // because the JSON has only the number.
            std::istringstream row(line);
            std::string record, offset, size, number, status;
            row >> record >> offset >> size >> number >> status;
            records +=
                "record " + record + " " + offset + " " + size + " " + number + " " + status + "\n";
        }
    }
    return records + check;
}

// Every control file of a station indexed by the built mailndx, as built and damaged, read
// back by a real JSON parser: the objects say what the table and the check's lines say.
TEST(Program, JsonReadByAParserAgreesWithTheTable) {
    // The two output forms come from separate functions, print_table and print_json and the two
    // branches of report_check; this holds them to the same content over fitting, changed and
    // shortened indexes.
    indexed_station s;
    ASSERT_EQ(s.built.status, 0) << s.built.out;
    // One index run in both forms. The mail stays empty for runs without a mailbox.
    struct run {
        std::string what, mail;
        run_result table, json;
    };
    std::vector<run> runs;
    for (const auto& m : fs::directory_iterator(s.root / "spool/mail")) {
        if (!m.is_regular_file())
            continue;
        const std::string name = m.path().filename().string();
        const std::string mail = "spool/mail/" + name;
        const std::string ctl = "spool/mail/control/" + name.substr(0, name.size() - 3) + "ctl";
        const std::string good = read_file(s.root / ctl);
        // The index is about to have its first byte changed and its last record cut off, so at
        // least one whole record must be there.
        ASSERT_GE(good.size(), record_size) << ctl;
        std::string moved = good; // the first record's offset moved into its line
        // Changes only the lowest byte of the little-endian offset, without a carry; any change
        // there is enough to make it differ from a fresh build.
        moved[0] = char(moved[0] + 1);
        // The third index lacks its last record. For a mailbox of a single message that leaves an
        // empty control file, which is still a valid one.
        for (const std::string& index : {good, moved, good.substr(0, good.size() - record_size)}) {
            const std::string what = ctl + ", " + std::to_string(index.size()) + " bytes";
            write_file(s.root / ctl, index);
            runs.push_back({what, mail, ctldump_program({ctl, mail}, s.root.path),
                            ctldump_program({"--json", ctl, mail}, s.root.path)});
            // Without the mailbox, the records alone.
            runs.push_back({what + ", no mailbox", "", ctldump_program({ctl}, s.root.path),
                            ctldump_program({"--json", ctl}, s.root.path)});
        }
        // Puts the good index back, so the station is left as mailndx built it once this mailbox
        // is done.
        write_file(s.root / ctl, good);
    }
    // Seven mailboxes, three indexes for each, with and without the mailbox: 7 * 3 * 2 = 42. The
    // count shows that the loop reached them.
    EXPECT_EQ(runs.size(), 7u * 6); // GENERAL, ham and w1xyz of the sample, and four more
    std::vector<std::string> outputs;
    for (const run& r : runs)
        outputs.push_back(r.json.out);
    const std::vector<std::string> read = read_json(outputs);
    int misfits = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const run& r = runs[i];
        SCOPED_TRACE(r.what);
        // ASSERT, because table_as_lines throws the first line away without looking at it.
        ASSERT_EQ(r.table.out.substr(0, header.size()), header);
        EXPECT_EQ(r.json.status, r.table.status);
        // Holds for the moved offset without a mailbox as well. A message's size is below its span
        // by a byte for each line, so moving its start one byte on still leaves room: a span of 22
        // becomes 21, and a size of 19 gives no note.
        EXPECT_EQ(r.json.err, "");
        EXPECT_EQ(read[i], table_as_lines(r.table.out, r.mail));
        // Only runs with a mailbox can add to this; a run on the records alone ends with success
        // whatever they show.
        misfits += r.table.status == exit_problem;
    }
    EXPECT_GE(misfits, 7); // each moved offset at least
}

// A mailbox name with a quote, a backslash, a tab, a letter of a DOS code page and one in
// UTF-8 is still valid JSON, and reads back as the name with U+FFFD for the DOS letter.
std::string message(int n) {
    // The digits after "AA" give the message its number, n. Messages with numbers of the same
    // length have the same byte count, so an index of messages 1 and 2 agrees with one of messages
    // 5 and 6 in offsets and sizes and differs in the numbers alone.
    return "From n" + std::to_string(n) + "\r\nReceived: by x\r\n\tid AA" + std::to_string(n) +
           "\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

// Indexes that a look at each record on its own takes for good, and that do not fit: the
// index of a mailbox that mail came to after its build, one tampered with, the index of
// the other of two case twins; and the files that are not there. Each built by the built
// mailndx, checked by the built ctldump, as text and as JSON read by a JSON parser.
TEST(Program, IndexesThatDoNotFitAreToldFromAFreshBuild) {
    // A case changes the station after its indexes have been built and then names the pair to
    // check. An err that is not empty means that the run must stop with that message and give no
    // verdict; otherwise the problems decide between fitting and not. The area flag is what the
    // JSON must report for the mailbox.
    struct program_case {
        const char* what;
        std::function<void(const std::string& root)> make; // after x.txt and BOX.TXT are built
        std::string control, mail;                         // under spool/mail
        std::vector<std::string> problems;                 // none: the index fits
        std::string err;
        bool area = false;
    };
    // Builds the indexes of the named mailboxes in the station at root. The ASSERT returns from
    // the lambda only: a failed build is recorded as a failure, but the calling test goes on.
    auto mailndx = [](const std::string& root, const std::vector<std::string>& names) {
        std::vector<std::string> argv = {MAILNDX_PATH, "-d" + root};
        argv.insert(argv.end(), names.begin(), names.end());
        ASSERT_EQ(run_program(argv, root).status, 0);
    };
    const std::vector<program_case> cases = {
        {"as built", [](const std::string&) {}, "control/x.ctl", "x.txt", {}, ""},
        {"a message appended after the build",
         [](const std::string& root) {
             // Appends in binary mode so that the CR LF pairs stay as they are. The stream is a
             // temporary, closed at the end of the statement and thus before ctldump reads the
             // file. The two indexed messages keep their offsets, so the third one is the only
             // difference.
             std::ofstream(root + "/spool/mail/x.txt", std::ios::app | std::ios::binary)
                 << message(3);
         },
         "control/x.ctl",
         "x.txt",
         {"record 3 is missing"},
         ""},
        {"a number tampered with",
         [](const std::string& root) {
             std::string index = read_file(root + "/spool/mail/control/x.ctl");
             // Byte 14 + 8 = 22 is the low byte of the second record's number. The number there is
             // 2, its higher bytes are zero, and so the whole field now reads 9.
             index[record_size + 8] = 9;
             write_file(root + "/spool/mail/control/x.ctl", index);
         },
         "control/x.ctl",
         "x.txt",
         {"record 2: number 9, a fresh build has 2"},
         ""},
        {"the index of the other case twin",
         [](const std::string& root) {
             // Makes a second mailbox whose name differs from BOX.TXT in letter case alone, which
             // needs a file system that tells the two apart. The index was built from BOX.TXT, so
             // checking it against box.txt gives the line about the twins first and then the two
             // differing numbers.
             write_file(root + "/spool/mail/box.txt", message(5) + message(6));
         },
         "control/BOX.ctl",
         "box.txt",
         {"case twins 'spool/mail/BOX.TXT' and 'spool/mail/box.txt' share control file "
          "'spool/mail/control/BOX.ctl'",
          "record 1: number 1, a fresh build has 5", "record 2: number 2, a fresh build has 6"},
         ""},
        {"the index of a case twin of the same text",
         [](const std::string& root) {
             // With the same text in both twins the index fits byte for byte, yet the check still
             // fails: sharing a control file is a problem in itself, whatever the contents.
             write_file(root + "/spool/mail/box.txt", read_file(root + "/spool/mail/BOX.TXT"));
         },
         "control/BOX.ctl",
         "BOX.TXT",
         {"case twins 'spool/mail/BOX.TXT' and 'spool/mail/box.txt' share control file "
          "'spool/mail/control/BOX.ctl'"},
         ""},
        {"an area's index",
         [&](const std::string& root) {
             write_file(root + "/spool/areas.sys", "X\r\n");
             // Puts a message with a read status in front, the one thing that makes an area's
             // index differ from an ordinary one. The old text is read while the arguments are
             // evaluated, before write_file replaces the file.
             write_file(root + "/spool/mail/x.txt",
                        "From a\r\nStatus: R\r\n\r\n" + read_file(root + "/spool/mail/x.txt"));
             // Indexes the mailbox again with the list in place, so the status of record 1 is 0,
             // as ctldump's own build of an area gives it.
             mailndx(root, {"x"});
         },
         "control/x.ctl",
         "x.txt",
         {},
         "",
         true},
        {"an area's index after the area list dropped it",
         [&](const std::string& root) {
             write_file(root + "/spool/areas.sys", "X\r\n");
             write_file(root + "/spool/mail/x.txt",
                        "From a\r\nStatus: R\r\n\r\n" + read_file(root + "/spool/mail/x.txt"));
             mailndx(root, {"x"});
             // Must follow the build. The index then has status 0 from the time when x was listed,
             // and a fresh build, which no longer finds x in the list, reads "Status: R" as 2.
             write_file(root + "/spool/areas.sys", "Y\r\n");
         },
         "control/x.ctl",
         "x.txt",
         {"record 1: status 0, a fresh build has 2"},
         ""},
        {"no control file",
         [](const std::string& root) { fs::remove(root + "/spool/mail/control/x.ctl"); },
         "control/x.ctl",
         "x.txt",
         {},
         "ctldump: can't open 'spool/mail/control/x.ctl': No such file or directory\n"},
        {"no mailbox",
         [](const std::string& root) { fs::remove(root + "/spool/mail/x.txt"); },
         "control/x.ctl",
         "x.txt",
         {},
         "ctldump: can't open 'spool/mail/x.txt': No such file or directory\n"},
    };
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir root;
        write_file(root / "spool/mail/x.txt", message(1) + message(2));
        write_file(root / "spool/mail/BOX.TXT", message(1) + message(2));
        fs::create_directories(root / "spool/mail/control");
        mailndx(root.path, {"x", "BOX.TXT"});
        c.make(root.path);
        const std::string control = "spool/mail/" + c.control, mail = "spool/mail/" + c.mail;
        // Taken after the case has made its changes, so that only what the two ctldump runs do
        // could alter it.
        const auto before = snapshot(root.path);
        const run_result text = ctldump_program({control, mail}, root.path);
        const run_result json = ctldump_program({"--json", control, mail}, root.path);
        EXPECT_EQ(snapshot(root.path), before);
        EXPECT_EQ(text.err, c.err);
        EXPECT_EQ(json.err, c.err);
        if (!c.err.empty()) {
            EXPECT_EQ(text.status, exit_problem);
            EXPECT_EQ(json.status, exit_problem);
            // When the mailbox is what is missing, the record objects have already been printed;
            // the absence of a check object is how a reader of the JSON knows that no verdict was
            // reached.
            EXPECT_EQ(json.out.find("\"check\""), std::string::npos) << json.out;
            continue;
        }
        std::string want;
        for (const std::string& p : c.problems)
            want += p + "\n";
        want += c.problems.empty()
                    ? "index fits '" + mail + "'\n"
                    : "index does not fit '" + mail + "': " + std::to_string(c.problems.size()) +
                          (c.problems.size() == 1 ? " problem\n" : " problems\n");
        // Counted from the control file as it is now, since the position of the findings depends
        // on the rows printed from it.
        const std::size_t rows = read_file(root / control).size() / record_size;
        std::size_t after_table = 0;
        for (std::size_t i = 0; i <= rows; ++i)
            after_table = text.out.find('\n', after_table) + 1;
        EXPECT_EQ(text.out.substr(after_table), want);
        EXPECT_EQ(text.status, c.problems.empty() ? exit_ok : exit_problem);
        EXPECT_EQ(json.status, text.status);
        EXPECT_EQ(read_json({json.out})[0], table_as_lines(text.out, mail));
        const std::string check = json.out.substr(json.out.rfind("{\"check\""));
        // The plain output does not say whether the mailbox is an area, so the comparison with the
        // table cannot cover this key. It is looked up in the last object, which rfind has cut
        // out.
        EXPECT_NE(check.find(c.area ? ",\"area\":true," : ",\"area\":false,"), std::string::npos)
            << check;
    }
}

// Takes a name that needs both kinds of care, escapes for the quote, backslash and tab, and a
// replacement for the byte 0x82, which is no UTF-8, through the built program and back through a
// parser.
TEST(Program, JsonNamesAMailboxOfAnyName) {
    scratch_dir dir;
    const std::string name = "q\"b\\c\t\x82t\xc3\xa9.txt";
    write_file(dir / name, two_messages);
    write_file(dir / "m.ctl", rec(0, 19) + rec(22, 12));
    run_result r = ctldump_program({"--json", "m.ctl", name}, dir.path);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.err, "");
    // The bytes ef bf bd are U+FFFD in UTF-8 and stand for the one byte 0x82; the valid pair c3 a9
    // is kept. The detail quotes the name as well and is lossy in the same way, so only the
    // separate bytes give the true name back.
    const std::string shown = "q\"b\\c\t\xef\xbf\xbdt\xc3\xa9.txt";
    // The string is lossy; the bytes beside it are the name as given.
    EXPECT_EQ(read_json({r.out})[0], "record 1 0 19 0 0\nrecord 2 22 12 0 0\nmailbox " + shown +
                                         "\nbytes " + name + "\ndetail index fits '" + shown +
                                         "'\n");
}

// A failed write may replace a success but must not hide a problem already found: exit_ok becomes
// exit_output_failed, while exit_problem stays. The message appears in both cases.
TEST(FinishOutput, OutputThatCannotBeWrittenIsReported) {
    struct {
        bool writable;
        int status, want;
        const char* err;
    } cases[] = {
        {true, exit_ok, exit_ok, ""},
        {true, exit_problem, exit_problem, ""},
        {false, exit_ok, exit_output_failed, "ctldump: can't write to standard output\n"},
        {false, exit_problem, exit_problem, "ctldump: can't write to standard output\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        out << header;
        // A stream already marked bad fails its flush, which stands in for a full disk without
        // needing one.
        if (!c.writable)
            out.setstate(std::ios::badbit);
        EXPECT_EQ(finish_output(out, err, c.status), c.want);
        EXPECT_EQ(err.str(), c.err);
    }
}

// A table or a finding that cannot be written is reported on standard error, whether the
// reader has gone (a closed pipe, as from `| head -1`) or the disk is full, and the exit
// status says so; a problem found keeps its own status.
TEST(Program, OutputThatCannotBeWrittenIsReported) {
    // Repeats the rule with the real program and real failures. The fitting index, the table alone
    // and the help and version texts would each have ended in success and so turn into
    // exit_output_failed; bad.ctl keeps the status of its misfit.
    scratch_dir dir;
    write_file(dir / "spool/mail/m.txt", two_messages);
    write_file(dir / "spool/mail/control/m.ctl", rec(0, 19) + rec(22, 12));
    write_file(dir / "spool/mail/control/bad.ctl", rec(0, 19, 7, 2) + rec(22, 15, 8));
    struct output_case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<output_case> cases = {
        {{"spool/mail/control/m.ctl"}, exit_output_failed},
        {{"spool/mail/control/m.ctl", "spool/mail/m.txt"}, exit_output_failed},
        {{"spool/mail/control/bad.ctl", "spool/mail/m.txt"}, exit_problem},
        {{"--json", "spool/mail/control/m.ctl", "spool/mail/m.txt"}, exit_output_failed},
        {{"--help"}, exit_output_failed},
        {{"--version"}, exit_output_failed},
    };
    // The device /dev/full takes an open but fails writes as a full disk does, and the closed pipe
    // has no reader left. The program must report both in the same words and with the same
    // statuses.
    for (const std::string& to : {dosfs::testing::closed_pipe, std::string("/dev/full")}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(to + " " + c.args[0]);
            dosfs::testing::run_options opts;
            opts.stdout_path = to;
            run_result r = ctldump_program(c.args, dir.path, opts);
            EXPECT_EQ(r.status, c.status);
            // The exact text shows that the message is printed once, and that a misfit, whose
            // findings went to the lost output, adds nothing of its own to standard error.
            EXPECT_EQ(r.err, "ctldump: can't write to standard output\n");
        }
    }
}

} // namespace
