// SPDX-License-Identifier: BSD-2-Clause
#include "build.h"
#include "cli.h"
#include "mailndx_testing.h"
#include "station.h"
#include "sweep.h"
#include "test_util.h"

#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

using namespace mailndx;
using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
using mailndx::testing::decode_records;
using recs = std::vector<control_record>;

namespace mailndx::testing {
namespace {

// The three derived paths cut the name in different ways. Only a final .txt or .TXT is dropped for
// the control file, while the mailbox name ends at the first dot: x.y.txt gives x.y.ctl but
// mailbox x. A name that holds a separator brings its own directory, so the root is not put before
// it.
TEST(DerivePaths, NamesGiveMailAndControlPaths) {
    struct {
        const char* root;
        const char* name;
        const char* mail;
        const char* control;
        const char* mailbox;
    } cases[] = {
        {".", "general", "./spool/mail/general.txt", "./spool/mail/control/general.ctl", "general"},
        {"/q", "GENERAL.TXT", "/q/spool/mail/GENERAL.TXT", "/q/spool/mail/control/GENERAL.ctl",
         "GENERAL"},
        {"/q", "x.msg", "/q/spool/mail/x.msg.txt", "/q/spool/mail/control/x.msg.ctl", "x"},
        {"/elsewhere", "spool/mail/ham.txt", "spool/mail/ham.txt", "spool/mail/control/ham.ctl",
         "ham"},
        // Mixed case is no extension.
        {"r", "x.Txt", "r/spool/mail/x.Txt.txt", "r/spool/mail/control/x.Txt.ctl", "x"},
        // Only the end of the file name counts, never the directory part or the middle.
        {"/srv/qirn.txtfiles", "general", "/srv/qirn.txtfiles/spool/mail/general.txt",
         "/srv/qirn.txtfiles/spool/mail/control/general.ctl", "general"},
        {"r", "a.txt.bak", "r/spool/mail/a.txt.bak.txt", "r/spool/mail/control/a.txt.bak.ctl", "a"},
        {"r", "d.txt/ham", "d.txt/ham.txt", "d.txt/control/ham.ctl", "ham"},
        // A backslash separates only in a name without any slash.
        {"r", "spool\\mail\\ham.txt", "spool\\mail/ham.txt", "spool\\mail/control/ham.ctl", "ham"},
        {"r", "a/b\\c.txt", "a/b\\c.txt", "a/control/b\\c.ctl", "b\\c"},
        {"r", "x.y.txt", "r/spool/mail/x.y.txt", "r/spool/mail/control/x.y.ctl", "x"},
    };
    for (const auto& c : cases) {
        mailbox_paths p = derive_paths(c.root, c.name);
        EXPECT_EQ(p.mail, c.mail) << c.name;
        EXPECT_EQ(p.control, c.control) << c.name;
        EXPECT_EQ(p.mailbox, c.mailbox) << c.name;
    }
}

// A backslash found on disk is part of the file name. Splitting there, as derive_paths does for a
// typed name without a slash, would look in a directory that is not the mailbox's own, so
// other\x.txt stays whole in all three results.
TEST(DerivePaths, FoundNamesAreNeverSplit) {
    struct {
        const char* name;
        const char* mail;
        const char* control;
        const char* mailbox;
    } cases[] = {
        {"other\\x.txt", "r/spool/mail/other\\x.txt", "r/spool/mail/control/other\\x.ctl",
         "other\\x"},
        {"GENERAL.TXT", "r/spool/mail/GENERAL.TXT", "r/spool/mail/control/GENERAL.ctl", "GENERAL"},
        {"a\\b\\c.d.TXT", "r/spool/mail/a\\b\\c.d.TXT", "r/spool/mail/control/a\\b\\c.d.ctl",
         "a\\b\\c"},
    };
    for (const auto& c : cases) {
        mailbox_paths p = derive_found_paths("r", c.name);
        EXPECT_EQ(p.mail, c.mail) << c.name;
        EXPECT_EQ(p.control, c.control) << c.name;
        EXPECT_EQ(p.mailbox, c.mailbox) << c.name;
    }
}

TEST(IndexStamp, RacyStampsAreTakenJustBefore) {
    // The cases lie around this clock: a stamp exactly 3 s before it is kept, one a nanosecond
    // later is moved back by 1 ns. Moving back from nanosecond 0 has to borrow from the seconds,
    // so 1700000100.0 becomes 1700000099.999999999.
    const dosfs::stamp clock{1700000100, 500};
    struct {
        dosfs::stamp mail, want;
    } cases[] = {
        {{1600000000, 7}, {1600000000, 7}},         // long settled
        {{1700000097, 500}, {1700000097, 500}},     // exactly 3 s before: settled
        {{1700000097, 501}, {1700000097, 500}},     // 1 ns later: racy
        {{1700000100, 0}, {1700000099, 999999999}}, // racy, on a whole second
        {{1700000100, 500}, {1700000100, 499}},     // the clock's own tick
        {{1800000000, 123}, {1800000000, 122}},     // from the future
    };
    for (const auto& c : cases) {
        dosfs::stamp got = index_stamp(c.mail, clock);
        EXPECT_EQ(got, c.want) << c.mail.sec << "." << c.mail.nsec;
    }
}

// The modification-time rule of index_out_of_date: newer to the nanosecond, never by the
// date alone. An index whose change time is its own stamp (nothing changed since it was
// put in place, as far as it can tell) is out of date exactly where mail_is_newer says.
TEST(MailIsNewer, FullResolution) {
    // In the last case the index is 79260 s (22 h 1 min) younger than the mailbox. Comparing only
    // the time of day, or the day and month without the year, would call the mailbox newer.
    struct {
        dosfs::stamp mail, control;
        bool newer;
    } cases[] = {
        {{100, 1}, {100, 0}, true},
        {{100, 0}, {100, 0}, false},
        {{100, 0}, {100, 1}, false},
        {{161, 0}, {100, 0}, true},
        // 10:59 on 31 December against 09:00 on 1 January of the next year.
        {{1703761140 + 3 * 86400, 0}, {1703761140 + 3 * 86400 + 79260, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mail.sec) + "." + std::to_string(c.mail.nsec) + " against " +
                     std::to_string(c.control.sec) + "." + std::to_string(c.control.nsec));
        EXPECT_EQ(mail_is_newer(c.mail, c.control), c.newer);
        // Both structs start zeroed, so their device numbers are equal and the two files count as
        // being on one file system.
        struct stat mail = {}, control = {};
        mail.st_mtim = {time_t(c.mail.sec), long(c.mail.nsec)};
        mail.st_ctim = mail.st_mtim;
        control.st_mtim = {time_t(c.control.sec), long(c.control.nsec)};
        // With the index's change time equal to its modification time, the change-time rule has
        // nothing to tell. Otherwise the case of two equal stamps would come out as out of date,
        // since equal ticks count there, and the loop could not test the modification-time rule
        // alone.
        control.st_ctim = control.st_mtim;
        EXPECT_EQ(index_out_of_date(mail, control), c.newer);
    }
}

TEST(BuildControlFile, IndexOfAMailboxJustWrittenIsStampedJustBeforeIt) {
    scratch_dir root;
    write_file(root / "spool/mail/x.txt", "From a\r\n");
    std::filesystem::create_directories(root / "spool/mail/control");
    const std::int64_t now = std::time(nullptr);
    // The stamp must still be unsettled when the build reads its clock, that is, less than 3 s
    // old. The 250 ns then shows the step back as 249, with no borrow from the seconds.
    dosfs::testing::set_mtime(root / "spool/mail/x.txt", now, 250);
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    build_control_file(run, "x");
    auto ts = dosfs::testing::mtime_of(root / "spool/mail/control/x.ctl");
    EXPECT_EQ(ts.tv_sec, now);
    EXPECT_EQ(ts.tv_nsec, 249);
    // So a sweep builds it once more, and takes its stamp once it has settled.
    dosfs::testing::set_mtime(root / "spool/mail/x.txt", now - 60, 250);
    // The index is aged together with its mailbox but keeps its 1 ns lag. That lag alone makes the
    // sweep take the mailbox for out of date, and as the stamp is now settled the new index gets
    // all 250 ns.
    dosfs::testing::set_mtime(root / "spool/mail/control/x.ctl", now - 60, 249);
    // Emptied so that the comparison below sees the sweep's output alone, one building line for
    // the one mailbox.
    out.str("");
    EXPECT_EQ(mailndx::run({"-d" + root.path}, out), exit_ok);
    EXPECT_EQ(out.str(), "Building Control Files for: '" + root.path + "/spool/mail/x.txt'\n");
    ts = dosfs::testing::mtime_of(root / "spool/mail/control/x.ctl");
    EXPECT_EQ(ts.tv_sec, now - 60);
    EXPECT_EQ(ts.tv_nsec, 250);
}

// A run as root reaches the station through its descriptors alone: a lookup under another
// spelling of a directory it reached finds nothing by the path, and the run reports the
// directory as a failure, where a look by its path would have found the mailbox quietly.
TEST(ReachedByDescriptors, LookupUnderAnotherSpellingIsAFailureTheRunReports) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "a run as root reaches the station by descriptors alone";
    scratch_dir root;
    write_file(root / "spool/mail/GENERAL.TXT", "From a\r\n");
    std::filesystem::create_directories(root / "spool/mail/control");
    std::ostringstream out, err;
    {
        // The whole program is run first on streams of its own, to show that a normal sweep by
        // descriptors reports nothing. The outer err stays empty for the checks that follow.
        std::ostringstream run_out, run_err;
        EXPECT_EQ(mailndx::run({"-d" + root.path}, run_out, run_err), exit_ok);
        EXPECT_EQ(run_err.str(), "");
    }
    run_state run(out, err);
    run.root = root.path;
    ASSERT_TRUE(run.checked);
    // From here a lookup may use only directories bound to a descriptor. reach_mail_dirs must come
    // next, as it binds the mail directory under the spelling it is given.
    run.names.bound_only = run.checked;
    ASSERT_TRUE(reach_mail_dirs(run, root / "spool/mail"));
    std::string found;
    EXPECT_TRUE(dosfs::find_known(run.names, root / "spool/mail/general.txt", found));
    EXPECT_EQ(found, root / "spool/mail/GENERAL.TXT");
    EXPECT_TRUE(report_unbound(run));
    EXPECT_FALSE(run.failed);
    // The trailing dot names the same directory on disk but is another string, so no descriptor is
    // bound to it.
    const std::string other = root / "spool/mail/.";
    EXPECT_FALSE(dosfs::find_known(run.names, other + "/general.txt", found));
    // The failed lookup itself prints nothing and just returns false. The message and the failed
    // run come from report_unbound, so a caller that leaves out that call would take the miss for
    // a mailbox that is not there.
    EXPECT_EQ(err.str(), "");
    EXPECT_FALSE(report_unbound(run));
    EXPECT_TRUE(run.failed);
    EXPECT_EQ(err.str(), "mailndx: '" + other +
                             "' was looked into without the run's descriptor of it, and nothing in "
                             "it was looked at by its path\n");
}

TEST(NumberAfterAA, SixteenBitsWidenedWithSign) {
    // The expected numbers are the low 16 bits read as signed: 40000 - 65536 = -25536, and -32769
    // + 65536 = 32767. Ten thousand nines give -1, because 10 to the power 10000 is a multiple of
    // 65536. Text without a digit straight after the optional sign gives 0, as in "- 5".
    struct {
        std::string rest;
        std::int32_t number;
    } cases[] = {
        {"1234", 1234},
        {"  \t\r\n\v\f42", 42},
        {"+12x", 12},
        {"-5", -5},
        {"", 0},
        {"x12", 0},
        {"-", 0},
        {"- 5", 0},
        {"32767", 32767},
        {"32768", -32768},
        {"40000", -25536},
        {"65535", -1},
        {"65536", 0},
        {"65537", 1},
        {"-32769", 32767},
        {"007", 7},
        {std::string(10000, '9'), -1},
        {"12 34", 12},
        {"\n", 0},
    };
    // The text is cut to 20 characters in a failure message, or the case of 10000 digits would
    // flood it.
    for (const auto& c : cases)
        EXPECT_EQ(number_after_aa(c.rest), c.number) << '"' << c.rest.substr(0, 20) << '"';
}

TEST(AppendRecord, LittleEndianFourteenBytes) {
    std::string out;
    append_record(out, {0x01020304, 0x0a0b0c0d, -2, 2});
    // The length 14 is given because the last byte is NUL, which would end a plain C string early.
    // The layout is three four-byte fields and one of two bytes, so -2 fills its field as fe ff ff
    // ff.
    EXPECT_EQ(out, std::string("\x04\x03\x02\x01\x0d\x0c\x0b\x0a\xfe\xff\xff\xff\x02\x00", 14));
}

// The records of the control file of a mailbox holding bytes, as a named build makes it.
recs build(const std::string& bytes, const std::string& areas = "") {
    return decode_records(built_index(bytes, areas));
}

TEST(BuildControlFile, RecordsOfMailboxes) {
    using namespace std::string_literals;
    // AA17 stands on a line after the Received: line, and the second message has no number of its
    // own, so its record shows whether 17 is carried over.
    const std::string two_messages = "From a\r\n"      // 0..8
                                     "Received: x\r\n" // 8..21
                                     " id AA17;\r\n"   // 21..32
                                     "\r\n"            // 32..34
                                     "body\r\n"        // 34..40
                                     "From b\r\n"      // 40..48
                                     "Status: RO\r\n"  // 48..60
                                     "\r\n"            // 60..62
                                     "hi\r\n";         // 62..66
    struct {
        const char* what;
        // A std::string, since a mailbox may hold NUL bytes; the s suffix in the last case keeps
        // them. The Ctrl-Z case breaks its literal after \x1a because the F of From would be read
        // as one more hex digit.
        std::string bytes;
        // The fields are offset, size, number and read mark (2 when read). The size is the
        // message's bytes less one for each piece of a line: 40 bytes in 5 lines give 35. A line
        // of 300 makes two pieces, so 310 bytes less 3 give 307. The number carries on into later
        // messages until another is found, while the read mark starts afresh with each.
        recs records;
    } cases[] = {
        {"empty file: one empty record", "", {{0, 0, 0, 0}}},
        {"two messages, the second carries the number and is read",
         two_messages,
         {{0, 35, 17, 0}, {40, 22, 17, 2}}},
        {"lead-in before the first From line",
         "hello\r\nFrom a\r\nx\r\n",
         {{0, 6, 0, 0}, {7, 9, 0, 0}}},
        {"a lead-in of one bare line feed has size 0 and no record", "\nFrom a\n", {{1, 6, 0, 0}}},
        {"From must be capital and followed by a blank",
         "From a\r\nfrom b\r\nFrom\tc\r\n",
         {{0, 21, 0, 0}}},
        {"a line of 300 counts twice",
         "From a\r\n" + std::string(300, 'x') + "\r\n",
         {{0, 307, 0, 0}}},
        {"last line without line end", "From a\r\nbody", {{0, 10, 0, 0}}},
        {"Ctrl-Z ends the text",
         "From a\r\nx\r\n\x1a"
         "From b\r\n",
         {{0, 9, 0, 0}}},
        {"lone CR is a character", "From a\r\nx\ry\r\n", {{0, 11, 0, 0}}},
        {"LF-only text", "From a\nx\nFrom b\ny\n", {{0, 7, 0, 0}, {9, 7, 0, 0}}},
        {"the arming line is not searched",
         "From a\r\nReceived: by AA99\r\nx\r\nid AA5\r\n",
         {{0, 34, 5, 0}}},
        {"AA is searched only after Received: ",
         "From a\r\nid AA5\r\nReceived: x\r\nnone\r\n",
         {{0, 31, 0, 0}}},
        {"the search runs on into the next message's From line",
         "From a\r\nReceived: x\r\n\r\nFrom AA7 b\r\nFrom c\r\n",
         {{0, 20, 0, 0}, {23, 11, 7, 0}, {35, 7, 7, 0}}},
        {"one number per message: the first AA wins",
         "From a\r\nReceived: x\r\nAA1\r\nReceived: y\r\nAA2\r\n",
         {{0, 39, 1, 0}}},
        {"a second Received line while armed is itself searched",
         "From a\r\nReceived: x\r\nReceived: AA3\r\n",
         {{0, 33, 3, 0}}},
        {"numbers above 32767 are stored negative",
         "From a\r\nReceived: x\r\nid AA40000\r\n",
         {{0, 30, -25536, 0}}},
        {"Status: R is a prefix test and case-sensitive",
         "From a\r\nstatus: R\r\nFrom b\r\n Status: R\r\nFrom c\r\nStatus: O\r\n"
         "From d\r\nStatus: R\r\n",
         {{0, 17, 0, 0}, {19, 18, 0, 0}, {39, 17, 0, 0}, {58, 17, 0, 2}}},
        {"a message read state does not carry over",
         "From a\r\nStatus: R\r\nFrom b\r\n",
         {{0, 17, 0, 2}, {19, 7, 0, 0}}},
        {"NUL bytes do not hide what follows",
         "From a\r\nReceived: x\r\n\0 AA9\r\n"s,
         {{0, 25, 9, 0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build(c.bytes), c.records) << c.what;
}

TEST(BuildControlFile, ListedAreaIsNeverRead) {
    const std::string mail = "From a\r\nStatus: R\r\n";
    // The entry X matches whatever its letter case and ends at the tab, and it turns the read mark
    // from 2 to 0. In the next check neither a longer name with the same first letter nor a line
    // starting with a semicolon does so.
    EXPECT_EQ(build(mail, "general\r\nX\tthe x area\r\n"), (recs{{0, 17, 0, 0}}));
    EXPECT_EQ(build(mail, "xylophone\r\n; x\r\n"), (recs{{0, 17, 0, 2}}));
}

TEST(BuildControlFile, PieceCountIsNotSixteenBits) {
    // 40,000 lines in one message: a 16-bit piece count would wrap.
    std::string mail = "From a\r\n";
    for (int i = 0; i < 40000; ++i)
        mail += "a\r\n";
    // There are 120008 bytes in 40001 lines, so the size is 80007. A signed 16-bit count would
    // have wrapped to -25535 and given 145543.
    EXPECT_EQ(build(mail), (recs{{0, 8 + 120000 - 40001, 0, 0}}));
}

TEST(BuildControlFile, PrintsTheMailPathAndStampsTheIndex) {
    scratch_dir root;
    write_file(root / "spool/mail/x.txt", "From a\r\n");
    std::filesystem::create_directories(root / "spool/mail/control");
    // A stamp this old is settled, so the index must take it unchanged to the last nanosecond,
    // unlike that of a mailbox just written.
    dosfs::testing::set_mtime(root / "spool/mail/x.txt", 1700000000, 123456789);
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    build_control_file(run, "x");
    EXPECT_EQ(out.str(), "Building Control Files for: '" + root.path + "/spool/mail/x.txt'\n");
    auto ts = dosfs::testing::mtime_of(root / "spool/mail/control/x.ctl");
    EXPECT_EQ(ts.tv_sec, 1700000000);
    EXPECT_EQ(ts.tv_nsec, 123456789);
}

struct failure_case {
    const char* what;
    // Spoils the good mailbox and old index that the test has just laid out. Being a plain
    // function pointer it takes only lambdas without captures, which is why the root comes in as
    // an argument.
    void (*prepare)(const scratch_dir&);
    const char* name;
    std::string message; // with ROOT for the root directory
};

TEST(BuildControlFile, FailuresKeepTheOldIndex) {
    // As long as one record, but with bytes that no build of these mailboxes would produce, so a
    // rewritten index cannot pass for the old one.
    const std::string old_index(14, '\x07');
    const failure_case cases[] = {
        {"no control directory",
         [](const scratch_dir& r) { std::filesystem::remove_all(r / "spool/mail/control"); }, "x",
         "Can't create control file 'ROOT/spool/mail/control/x.ctl'\n"},
        {"no mailbox file",
         [](const scratch_dir& r) { std::filesystem::remove(r / "spool/mail/x.txt"); }, "x",
         "Can't open file 'ROOT/spool/mail/x.txt'\n"},
        {"mailbox is a directory",
         [](const scratch_dir& r) {
             std::filesystem::remove(r / "spool/mail/x.txt");
             // A directory can be opened for reading on POSIX systems, so this case needs a check
             // of the file's type and not just of the open.
             std::filesystem::create_directory(r / "spool/mail/x.txt");
         },
         "x", "Can't open file 'ROOT/spool/mail/x.txt'\n"},
        {"control path is a directory",
         [](const scratch_dir& r) {
             // A file cannot be renamed over a directory, so this failure shows only when the
             // finished index is put in place. That is why its expected output alone has the
             // building line before the error.
             std::filesystem::create_directory(r / "spool/mail/control/y.ctl");
             write_file(r / "spool/mail/y.txt", "From a\r\n");
         },
         "y",
         "Building Control Files for: 'ROOT/spool/mail/y.txt'\n"
         "Can't write control file 'ROOT/spool/mail/control/y.ctl'\n"},
        {"mailbox over 2 GiB",
         [](const scratch_dir& r) {
             // 2147483648 is 2 to the power 31, one more than a signed 32-bit value can hold, so
             // the limit is tested at the first size refused. Extending the file takes hardly any
             // disk space where the file system keeps sparse files.
             std::filesystem::resize_file(r / "spool/mail/x.txt", 2147483648ull);
         },
         "x", "Can't index file 'ROOT/spool/mail/x.txt': over 2 GiB\n"},
    };
    for (const auto& c : cases) {
        scratch_dir root;
        write_file(root / "spool/mail/x.txt", "From a\r\nbody\r\n");
        write_file(root / "spool/mail/control/x.ctl", old_index);
        c.prepare(root);
        std::ostringstream out;
        run_state run(out);
        run.root = root.path;
        build_control_file(run, c.name);
        std::string want = c.message;
        // Repeated because a message can hold ROOT twice, once in the building line and once in
        // the error.
        for (std::size_t at; (at = want.find("ROOT")) != std::string::npos;)
            want.replace(at, 4, root.path);
        EXPECT_EQ(out.str(), want) << c.what;
        EXPECT_TRUE(run.failed) << c.what;
        // The case without a control directory has removed the old index itself, so there is
        // nothing to compare there.
        if (file_exists(root / "spool/mail/control/x.ctl")) {
            EXPECT_EQ(read_file(root / "spool/mail/control/x.ctl"), old_index) << c.what;
        }
        // directory_iterator throws on a missing directory, hence the test first. A failed build
        // must also leave no temporary file behind in it.
        if (std::filesystem::exists(root / "spool/mail/control")) {
            for (auto& e : std::filesystem::directory_iterator(root / "spool/mail/control"))
                EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << c.what;
        }
    }
}

TEST(BuildControlFile, ReplacesTheIndexWhateverItsLetterCase) {
    scratch_dir root;
    write_file(root / "spool/mail/GENERAL.TXT", "From a\r\n");
    // The index has small letters and its mailbox capitals. The build has to replace the file
    // found under its own spelling, or a case-sensitive file system would end up with two indexes
    // for one mailbox.
    write_file(root / "spool/mail/control/general.ctl", "old");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    build_control_file(run, "GENERAL.TXT");
    EXPECT_FALSE(file_exists(root / "spool/mail/control/GENERAL.ctl"));
    EXPECT_EQ(decode_records(read_file(root / "spool/mail/control/general.ctl")),
              (recs{{0, 7, 0, 0}}));
    // And a mailbox named in small letters is found in capitals.
    build_control_file(run, "general");
    // Both builds write to the same stream, so both lines are expected. The second shows the path
    // as derived from the name given, general.txt, although the file opened is GENERAL.TXT.
    EXPECT_EQ(out.str(), "Building Control Files for: '" + root.path +
                             "/spool/mail/GENERAL.TXT'\n"
                             "Building Control Files for: '" +
                             root.path + "/spool/mail/general.txt'\n");
    EXPECT_FALSE(run.failed);
}

} // namespace
} // namespace mailndx::testing
