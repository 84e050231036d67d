// SPDX-License-Identifier: BSD-2-Clause
// mailndx --check: what it prints and its exit status for control files that fit, were
// tampered with, are stale, out of date, missing, without a mailbox or shared by case
// twins, and for files it cannot read; that it agrees with the builder on every kind of
// text and on a large spool; and that it changes nothing.
#include "area_record.h"
#include "check.h"
#include "cli.h"
#include "json_testing.h"
#include "json_text.h"
#include "mailndx_testing.h"
#include "spool_gen.h"
#include "sweep.h"
#include "test_util.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using dosfs::testing::read_file;
using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

// Read from the clock once and shared by the tests. The offsets the cases add to it, from ten
// minutes earlier to one minute later, still fall in the past, so a stamp made from it is older
// than whatever a test writes afterwards.
const std::int64_t long_ago = std::time(nullptr) - 3600;

// With a one-digit n and no extra, a message is 44 bytes (9 + 16 + 9 + 2 + 8), the figure behind
// the offsets that the cases expect. extra goes in as header lines ahead of the blank line, so it
// must end its own lines with CR LF; otherwise the blank line would be used up in ending it.
std::string message(int n, const char* extra = "") {
    return "From n" + std::to_string(n) + "\r\nReceived: by x\r\n\tid AA" + std::to_string(n) +
           "\r\n" + extra + "\r\nbody " + std::to_string(n) + "\r\n";
}

// Numbers run from from to from + count - 1, with nothing between the messages: messages(1, 3)
// starts them at offsets 0, 44 and 88. From number 10 on each message is longer, so these offsets
// hold for small numbers only.
std::string messages(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += message(i);
    return text;
}

// The temporary stream is closed at the end of the statement, so the text is in the file on
// return. The write also moves the mailbox's stamp to now, which the out of date cases rely on.
void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// A mailbox whose stamp has long settled, and its index as a sweep builds it.
void indexed(const station& s, const std::string& name, const std::string& text) {
    // The stamp is set after the write, which would otherwise replace it, and before the build, so
    // that the index is made from a mailbox that no longer changes.
    write_file(s.mail(name), text);
    set_mtime(s.mail(name), long_ago);
    std::ostringstream out, err;
    // A failed assertion leaves only this helper: the calling test goes on, and its later
    // expectations may fail as well.
    ASSERT_EQ(run({"-d" + s.root, name}, out, err), exit_ok) << out.str() << err.str();
}

// The station swept, its mailboxes' stamps long settled.
void swept(const station& s) {
    // The control directory lies inside the mail directory, so the loop takes regular files only.
    for (const auto& e : fs::directory_iterator(s.mail("")))
        if (e.is_regular_file())
            set_mtime(e.path().string(), long_ago);
    std::ostringstream out, err;
    ASSERT_EQ(run({"-d" + s.root}, out, err), exit_ok) << out.str() << err.str();
}

// The control file's bytes with the 4-byte field at byte at set to value; its stamp as it
// was, so that the sweep still takes it for up to date.
void set_field(const std::string& path, std::size_t at, std::int32_t value) {
    // The field must lie wholly inside the file, at + 4 <= its size, since bytes are replaced and
    // none are added. Within a record the cases use 0 for the offset, 4 for the size and 8 for the
    // number; record n, counted from 1, starts at (n - 1) * record_size.
    std::string bytes = read_file(path);
    // Taken before the write, which moves the modification time to now.
    const struct timespec stamp = dosfs::testing::mtime_of(path);
    // Lowest byte first: 17 is stored as 11 00 00 00 in hexadecimal. The cast to unsigned keeps
    // the shifts well defined for a negative value too.
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = char((std::uint32_t(value) >> (8 * i)) & 0xff);
    write_file(path, bytes);
    set_mtime(path, stamp.tv_sec, stamp.tv_nsec);
}

// The station open to all, so that the user nobody reads it as the station's account
// would; the files the test closes stay closed to it.
void open_to_all(const station& s) {
    // Results are ignored on purpose of the cases that remove the mail or control directory: a
    // chmod of a missing one simply fails. Search permission on each level is needed as well as
    // read, or no file below could be reached.
    for (const std::string& dir : {s.root, s.root + "/spool", s.mail(""), s.ctl("")})
        ::chmod(dir.c_str(), 0777);
}

// text with MAIL/, CTL/ and ROOT/ written as the run names them.
std::string placed(std::string text, const station& s) {
    // Expected texts and arguments are written before the station exists, so its path is filled in
    // here. The form -dROOT has its own entry because no slash follows it, and the ROOT/ mark
    // would not match.
    for (const auto& [mark, with] : {std::pair<std::string, std::string>{"MAIL/", s.mail("")},
                                     {"CTL/", s.ctl("")},
                                     {"ROOT/", s.root + "/"},
                                     {"-dROOT", "-d" + s.root}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), with);
    return text;
}

// Every entry under root with its kind, mode, size, stamps and, for a file that can be
// read and is not huge, its bytes: two that are equal saw no change.
std::map<std::string, std::string> entries_of(const std::string& root) {
    // Keyed by path relative to root, so the order in which the directories are walked does not
    // matter when two results are compared.
    std::map<std::string, std::string> seen;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // lstat describes a link itself and not its target, so a link swapped for a file would
        // show as a change of mode.
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        std::string& line = seen[fs::relative(e.path(), root).string()];
        // The change time is included because a write followed by a restored modification time
        // still moves it. The access time is left out, since merely reading a file may move it.
        line = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        // Two kinds of file are told by their stat fields alone: those a case closed with mode 0,
        // and those of 16 MiB (1 << 24) or more, such as the mailbox of over 2 GiB, which would
        // otherwise be loaded into memory.
        if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) && st.st_size < (1 << 24))
            line += " " + read_file(e.path().string());
    }
    return seen;
}

// Expected summaries come from check_summary itself, so the cases below test the counts and not
// the wording. The wording is held fixed by the literal strings in SummaryCountsInThePlural.
std::string summary(unsigned fits, unsigned out_of_date, unsigned misfits, unsigned missing,
                    unsigned twins, unsigned unreadable, unsigned orphans) {
    check_tally t;
    t.fits = fits;
    t.out_of_date = out_of_date;
    t.misfits = misfits;
    t.missing = missing;
    t.twins = twins;
    t.unreadable = unreadable;
    t.orphans = orphans;
    return check_summary(t) + "\n";
}

// Runs the built program as a process of its own, where run() is called inside the test, so real
// streams and a real exit status are seen. args is a copy, because the marks in it are replaced in
// place and the program's path is put in front.
run_result check_program(const station& s, std::vector<std::string> args, const run_options& opts) {
    for (std::string& a : args)
        a = placed(a, s);
    args.insert(args.begin(), MAILNDX_PATH);
    return run_program(args, "", opts);
}

// Root passes over permission bits: a file of mode 0 would still open for it, and the cases that
// expect "Permission denied" would fail.
run_options as_nobody() {
    run_options o;
    o.unprivileged = true;
    return o;
}

TEST(Check, SummaryCountsInThePlural) {
    // Only a count of exactly 1 takes the singular, so zero reads as "0 mailboxes".
    EXPECT_EQ(summary(0, 0, 0, 0, 0, 0, 0),
              "Checked 0 mailboxes: 0 fit, 0 out of date, 0 do not fit, 0 without a control "
              "file, 0 case twins, 0 unreadable; 0 control files without a mailbox\n");
    EXPECT_EQ(summary(1, 0, 0, 0, 0, 0, 1),
              "Checked 1 mailbox: 1 fits, 0 out of date, 0 do not fit, 0 without a control "
              "file, 0 case twins, 0 unreadable; 1 control file without a mailbox\n");
    // The mailbox total is 9 + 1 + 1 + 1 + 2 + 1 = 15. The last argument, 2 control files without
    // a mailbox, is not part of it, as those are not mailboxes.
    EXPECT_EQ(summary(9, 1, 1, 1, 2, 1, 2),
              "Checked 15 mailboxes: 9 fit, 1 out of date, 1 does not fit, 1 without a control "
              "file, 2 case twins, 1 unreadable; 2 control files without a mailbox\n");
}

// Out of date leaves the status at exit_ok, since the next sweep mends it, while what no reading
// could settle outranks what was found wrong.
TEST(Check, StatusOfEachFinding) {
    struct {
        const char* what;
        // Fills in a tally that starts at zero, so a case names only the counts it is about.
        std::function<void(check_tally&)> find;
        int status;
    } cases[] = {
        {"nothing", [](check_tally&) {}, exit_ok},
        {"fits", [](check_tally& t) { t.fits = 3; }, exit_ok},
        {"out of date", [](check_tally& t) { t.out_of_date = 2; }, exit_ok},
        {"does not fit", [](check_tally& t) { t.misfits = 1; }, exit_failed},
        {"missing", [](check_tally& t) { t.missing = 1; }, exit_failed},
        {"case twins", [](check_tally& t) { t.twins = 2; }, exit_failed},
        {"orphan", [](check_tally& t) { t.orphans = 1; }, exit_failed},
        {"unreadable", [](check_tally& t) { t.unreadable = 1; }, exit_unreadable},
        {"a directory unread", [](check_tally& t) { t.read_failed = true; }, exit_unreadable},
        {"unreadable beside a misfit",
         [](check_tally& t) {
             // Both counts are set to fix the order of the tests in check_status: an incomplete
             // check is told even though misfits were found.
             t.unreadable = 1;
             t.misfits = 4;
         },
         exit_unreadable},
    };
    for (const auto& c : cases) {
        check_tally t;
        c.find(t);
        EXPECT_EQ(check_status(t), c.status) << c.what;
    }
}

// Reads the outputs of --check --json with a real JSON parser, strictly: every line one
// object ending in a newline, no key twice, no NaN, the fields of each kind of object in
// their order and of their types, a name's lossy string and its bytes in agreement, and
// the summary last. Prints for each object "object KIND", "detail ...", "cause ..." when
// there is one, "name FIELD BYTES" for each name it gives (the bytes as the file system
// holds them) and for the summary its status; then a NUL after each output.
const std::string check_json_reader = std::string(dosfs::testing::strict_json_python) + R"(
names = ["mailbox", "control", "kept_in", "directory"]
finding = ["kind", "mailbox", "control", "twins", "kept_in", "directory", "detail", "cause",
           "mailbox_bytes", "control_bytes", "twins_bytes", "kept_in_bytes", "directory_bytes"]
summary = ["kind", "mailboxes", "fits", "out_of_date", "does_not_fit", "no_control_file",
           "case_twins", "unreadable", "orphans", "complete", "status", "detail"]
kinds = ["fits", "out-of-date", "out-of-date-area-list", "does-not-fit", "no-control-file",
         "case-twins", "unreadable", "orphan", "kept-aside"]
def raw_name(text, hexed):
    if text is None:
        assert hexed is None
        return None
    assert type(text) is str, text
    if hexed is None:
        return text.encode("utf-8")
    raw = bytes.fromhex(hexed)
    assert hexed == raw.hex(), hexed
    try:
        raw.decode("utf-8")
        assert False, "bytes given for a UTF-8 name: " + hexed
    except UnicodeDecodeError:
        pass
    assert lossy(raw) == text, (raw, text)
    return raw
out = sys.stdout.buffer
for path in sys.argv[1:]:
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    assert data.endswith("\n"), repr(data)
    lines = data.split("\n")[:-1]
    for at, line in enumerate(lines):
        assert line and line == line.strip(), repr(line)
        o = json.loads(line, object_pairs_hook=pairs, parse_constant=no_constant)
        assert type(o) is dict and type(o["detail"]) is str, o
        out.write(("object " + o["kind"] + "\ndetail " + o["detail"] + "\n").encode("utf-8"))
        if at == len(lines) - 1:
            assert list(o) == summary and o["kind"] == "summary", o
            assert all(type(o[k]) is int for k in summary[1:9] + ["status"]), o
            assert o["mailboxes"] == sum(o[k] for k in summary[2:8]), o
            assert type(o["complete"]) is bool and o["complete"] == (o["status"] != 3), o
            out.write(b"status %d\n" % o["status"])
            continue
        assert list(o) == finding and o["kind"] in kinds, o
        assert o["cause"] is None or type(o["cause"]) is str, o
        assert type(o["twins"]) is list and type(o["twins_bytes"]) is list, o
        assert len(o["twins"]) == len(o["twins_bytes"]), o
        assert (o["kind"] == "case-twins") == (len(o["twins"]) > 1), o
        if o["cause"] is not None:
            out.write(("cause " + o["cause"] + "\n").encode("utf-8"))
        # A file that could not be read or indexed: its line names the one file.
        if o["detail"].startswith("Can't "):
            assert any(o[n] is not None and "'" + o[n] + "'" in o["detail"] for n in names), o
        # The names not in UTF-8, as the file system holds them, in byte order.
        raws = set()
        for n in names:
            raw = raw_name(o[n], o[n + "_bytes"])
            # Each name the line speaks of stands quoted in it.
            if raw is not None and not o["detail"].startswith("Can't "):
                assert "'" + o[n] + "'" in o["detail"], (n, o)
            if o[n + "_bytes"] is not None:
                raws.add(raw)
        for t, b in zip(o["twins"], o["twins_bytes"]):
            assert "'" + t + "'" in o["detail"], (t, o)
            if b is not None:
                raws.add(raw_name(t, b))
        for raw in sorted(raws):
            out.write(b"name " + raw + b"\n")
    out.write(b"\0")
)";

// What check_json_reader prints of each of outputs, in order: Python is started once.
std::vector<std::string> read_check_json(const std::vector<std::string>& outputs) {
    dosfs::testing::scratch_dir tmp;
    std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c", check_json_reader};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        argv.push_back(tmp / (std::to_string(i) + ".json"));
        write_file(argv.back(), outputs[i]);
    }
    const run_result r = run_program(argv, tmp.path);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> read;
    for (std::size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
        read.push_back(r.out.substr(at, end - at));
    EXPECT_EQ(read.size(), outputs.size()) << r.out;
    read.resize(outputs.size());
    return read;
}

// The kind of finding that a line of --check tells, by its words.
std::string kind_of_line(const std::string& line) {
    const std::pair<const char*, const char*> words[] = {
        {"' is out of date (area list changed) for '", "out-of-date-area-list"},
        {"' is out of date for '", "out-of-date"},
        {"' does not fit '", "does-not-fit"},
        {"Can't index file '", "does-not-fit"},
        {"' is missing", "no-control-file"},
        {"Case twins '", "case-twins"},
        {"Can't ", "unreadable"},
        {"' has no mailbox", "orphan"},
        {"' is kept in '", "kept-aside"},
        {"' fits '", "fits"},
        {"Checked ", "summary"},
    };
    for (const auto& [w, kind] : words)
        if (line.find(w) != std::string::npos)
            return kind;
    return "unknown: " + line;
}

// text with each byte that is no part of a UTF-8 character as U+FFFD, as the JSON strings
// give it.
std::string lossy(const std::string& text) {
    std::string quoted = json_string(text);
    quoted = quoted.substr(1, quoted.size() - 2);
    for (std::size_t at; (at = quoted.find("\\ufffd")) != std::string::npos;)
        quoted.replace(at, 6, "\xef\xbf\xbd");
    return quoted;
}

// What check_json_reader should print of a run with --json, from the run without it: for
// each line, its kind and its words, the cause that followed it on standard error, and the
// summary with the exit status (--quiet drops the summary's line, not its object).
std::string json_as_told(const run_result& text, const std::string& summary) {
    std::istringstream lines(text.out);
    std::string told, line;
    while (std::getline(lines, line)) {
        if (line.starts_with("Checked "))
            break;
        told += "object " + kind_of_line(line) + "\ndetail " + lossy(line) + "\n";
        // The names quoted in the line, and the first of them.
        std::vector<std::string> quoted;
        // (past the one of "Can't")
        for (std::size_t at = line.find('\'', line.starts_with("Can't ") ? 6 : 0), end;
             at != std::string::npos && (end = line.find('\'', at + 1)) != std::string::npos;
             at = line.find('\'', end + 1))
            quoted.push_back(line.substr(at + 1, end - at - 1));
        // The cause of a file that could not be read, from the err line of that file.
        const std::string mark = quoted.empty() ? "" : "mailndx: '" + quoted[0] + "': ";
        const std::size_t at = text.err.find(mark);
        if (line.starts_with("Can't ") && at != std::string::npos) {
            const std::size_t from = at + mark.size();
            told += "cause " + text.err.substr(from, text.err.find('\n', from) - from) + "\n";
        }
        std::set<std::string> not_utf8;
        for (const std::string& q : quoted)
            if (!is_utf8(q))
                not_utf8.insert(q);
        for (const std::string& n : not_utf8)
            told += "name " + n + "\n";
    }
    return told + "object summary\ndetail " + lossy(summary) + "\nstatus " +
           std::to_string(text.status) + "\n";
}

// A spool with one mailbox of each kind the check tells apart: one that fits, one out of
// date, one that does not fit, one without its control file, case twins and an orphan.
void make_each_kind(const station& s) {
    indexed(s, "fits.txt", messages(1, 2));
    indexed(s, "later.txt", messages(1, 2));
    // The index was built from two messages, so this third one makes the stored and fresh indexes
    // differ, and the new stamp makes the difference one that a sweep will mend.
    append(s.mail("later.txt"), message(3));
    indexed(s, "bad.txt", messages(1, 2));
    // Byte 4 is the size field of the first record, hence the expected "record 1: size 1, a fresh
    // build has 39".
    set_field(s.ctl("bad.ctl"), 4, 1);
    write_file(s.mail("new.txt"), message(1));
    write_file(s.mail("twin.txt"), message(1));
    write_file(s.mail("Twin.txt"), message(1));
    write_file(s.ctl("orphan.ctl"), "");
    index_after_mail(s);
}

// A station of each kind, checked by the built mailndx as the station's account would run
// it: exactly this on each stream, this status, and not a byte or a stamp changed.
TEST(Check, EachKindOfControlFile) {
    const std::string a_fits = "Control file 'CTL/a.ctl' fits 'MAIL/a.txt'\n";
    struct check_case {
        const char* what;
        std::function<void(const station&)> make;
        std::vector<std::string> args; // after --check -dROOT
        std::string out, err;
        int status;
    };
    const std::vector<check_case> cases = {
        {"indexes a sweep built",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             indexed(s, "b.txt", "");
         },
         {},
         summary(2, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"a number tampered with, the stamp kept",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             set_field(s.ctl("a.ctl"), record_size + 8, 17);
             index_after_mail(s);
         },
         {},
         "Control file 'CTL/a.ctl' does not fit 'MAIL/a.txt': record 2: number 17, a fresh "
         "build has 2\n" +
             summary(0, 0, 1, 0, 0, 0, 0),
         "",
         exit_failed},
        {"an offset and a size tampered with",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             set_field(s.ctl("a.ctl"), 2 * record_size, 3);
             set_field(s.ctl("a.ctl"), 2 * record_size + 4, 0);
             index_after_mail(s);
         },
         {},
         "Control file 'CTL/a.ctl' does not fit 'MAIL/a.txt': record 3: offset 3, a fresh "
         "build has 88, and 1 more difference\n" +
             summary(0, 0, 1, 0, 0, 0, 0),
         "",
         exit_failed},
        {"stale: mail came in, then the index was restamped after it",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             append(s.mail("a.txt"), message(4));
             set_mtime(s.mail("a.txt"), long_ago);
             set_mtime(s.ctl("a.ctl"), long_ago + 60);
             index_after_mail(s);
         },
         {},
         "Control file 'CTL/a.ctl' does not fit 'MAIL/a.txt': 3 records, a fresh build has 4\n" +
             summary(0, 0, 1, 0, 0, 0, 0),
         "",
         exit_failed},
        {"stale: an area's index after the area list dropped it",
         [](const station& s) {
             write_file(s.root + "/spool/areas.sys", "news\r\n");
             indexed(s, "news.txt", message(1, "Status: R\r\n") + message(2));
             fs::remove(s.root + "/spool/areas.sys");
         },
         {},
         "Control file 'CTL/news.ctl' is out of date (area list changed) for 'MAIL/news.txt': "
         "the next sweep builds it again\n" +
             summary(0, 1, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"out of date: a plain mailbox's index after the area list named it",
         [](const station& s) {
             indexed(s, "news.txt", message(1, "Status: R\r\n") + message(2));
             write_file(s.root + "/spool/areas.sys", "news\r\n");
         },
         {"--quiet"},
         "",
         "",
         exit_ok},
        {"stale: an index whose reading the last sweep's record covers, made by another list",
         [](const station& s) {
             write_file(s.root + "/spool/areas.sys", "news\r\n");
             indexed(s, "news.txt", message(1, "Status: R\r\n") + message(2));
             fs::remove(s.root + "/spool/areas.sys");
             // A record, made once the index is older than a coarse stamp's margin, that
             // says every index older than now holds the reading of no list: no sweep
             // weighs this one again.
             std::this_thread::sleep_for(std::chrono::milliseconds(3100));
             mailndx::area_record r;
             r.valid = true;
             r.reader = ::geteuid() == 0 ? dosfs::testing::nobody_id : ::geteuid();
             r.id.err_no = ENOENT;
             r.id_trusted = true;
             r.checked_at = dosfs::clock_now();
             const int fd = ::open(s.ctl("").c_str(), O_RDONLY | O_DIRECTORY);
             int err_no = 0;
             ASSERT_TRUE(mailndx::write_area_record(fd, r, err_no));
             ::close(fd);
             ASSERT_EQ(::chmod(s.ctl(".mailndx.areas").c_str(), 0644), 0);
         },
         {},
         "Control file 'CTL/news.ctl' does not fit 'MAIL/news.txt': record 1: status 0, a "
         "fresh build has 2\n" +
             summary(0, 0, 1, 0, 0, 0, 0),
         "",
         exit_failed},
        {"an area's index with the area list that made it",
         [](const station& s) {
             write_file(s.root + "/spool/AREAS.SYS", "; areas\r\nNEWS\tthe news\r\n");
             indexed(s, "news.txt", message(1, "Status: R\r\n") + message(2));
         },
         {},
         summary(1, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"out of date: mail came in after the build",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             append(s.mail("a.txt"), message(4));
         },
         {},
         "Control file 'CTL/a.ctl' is out of date for 'MAIL/a.txt': the next sweep builds it "
         "again\n" +
             summary(0, 1, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"out of date: an older mailbox put over the indexed name",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             write_file(s.mail("a.txt"), messages(5, 2));
             set_mtime(s.mail("a.txt"), long_ago - 600);
         },
         {},
         "Control file 'CTL/a.ctl' is out of date for 'MAIL/a.txt': the next sweep builds it "
         "again\n" +
             summary(0, 1, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"out of date and fitting all the same",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 3));
             set_mtime(s.mail("a.txt"), long_ago + 60);
         },
         {},
         summary(1, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"missing",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 1));
             write_file(s.mail("b.txt"), messages(1, 2));
         },
         {},
         "Control file 'CTL/b.ctl' of 'MAIL/b.txt' is missing\n" + summary(1, 0, 0, 1, 0, 0, 0),
         "",
         exit_failed},
        {"no mailbox",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 1));
             write_file(s.ctl("gone.ctl"), std::string(record_size, '\0'));
         },
         {},
         "Control file 'CTL/gone.ctl' has no mailbox\n" + summary(1, 0, 0, 0, 0, 0, 1),
         "",
         exit_failed},
        {"a second control file in another letter case",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 1));
             write_file(s.ctl("A.CTL"), read_file(s.ctl("a.ctl")));
         },
         {},
         "Control file 'CTL/A.CTL' has no mailbox\n" + summary(1, 0, 0, 0, 0, 0, 1),
         "",
         exit_failed},
        {"a control file in another letter case, alone",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 2));
             fs::rename(s.ctl("a.ctl"), s.ctl("A.CTL"));
         },
         {"--verbose"},
         "Control file 'CTL/A.CTL' fits 'MAIL/a.txt'\n" + summary(1, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"case twins, with the index of one of them",
         [](const station& s) {
             indexed(s, "box.txt", messages(1, 1));
             write_file(s.mail("BOX.TXT"), messages(1, 2));
         },
         {},
         "Case twins 'MAIL/BOX.TXT' and 'MAIL/box.txt' share control file 'CTL/box.ctl'\n" +
             summary(0, 0, 0, 0, 2, 0, 0),
         "",
         exit_failed},
        {"a mixed-case extension, shown as DOS lists it",
         [](const station& s) {
             write_file(s.mail("x.Txt"), messages(1, 2));
             swept(s);
         },
         {"--verbose"},
         "Control file 'CTL/x.ctl' fits 'MAIL/x.TXT'\n" + summary(1, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"a mailbox that a killed sweep kept aside",
         [](const station& s) {
             indexed(s, "back.txt", messages(1, 1));
             fs::rename(s.mail("back.txt"), s.mail(".mailndx.back.txt.999999999.gone"));
         },
         {},
         "Mailbox 'MAIL/back.txt' is kept in 'MAIL/.mailndx.back.txt.999999999.gone': the next "
         "sweep puts it back\n" +
             summary(0, 1, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        {"a mailbox that does not open",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 1));
             ::chmod(s.mail("a.txt").c_str(), 0);
         },
         {},
         "Can't open file 'MAIL/a.txt'\n" + summary(0, 0, 0, 0, 0, 1, 0),
         "mailndx: 'MAIL/a.txt': Permission denied\n",
         exit_unreadable},
        {"a control file that does not open",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 1));
             ::chmod(s.ctl("a.ctl").c_str(), 0);
         },
         {},
         "Can't read control file 'CTL/a.ctl'\n" + summary(0, 0, 0, 0, 0, 1, 0),
         "mailndx: 'CTL/a.ctl': Permission denied\n",
         exit_unreadable},
        {"a directory in a control file's place",
         [](const station& s) {
             write_file(s.mail("a.txt"), messages(1, 1));
             fs::create_directory(s.ctl("a.ctl"));
         },
         {},
         "Can't read control file 'CTL/a.ctl'\n" + summary(0, 0, 0, 0, 0, 1, 0),
         "mailndx: 'CTL/a.ctl': Is a directory\n",
         exit_unreadable},
        {"a mailbox over 2 GiB",
         [](const station& s) {
             write_file(s.mail("big.txt"), "From a\r\n");
             fs::resize_file(s.mail("big.txt"), std::uintmax_t(max_offset) + 1);
             write_file(s.ctl("big.ctl"), "");
         },
         {},
         "Can't index file 'MAIL/big.txt': over 2 GiB\n" + summary(0, 0, 1, 0, 0, 0, 0),
         "",
         exit_failed},
        {"no control directory",
         [](const station& s) {
             write_file(s.mail("a.txt"), messages(1, 1));
             fs::remove_all(s.ctl(""));
         },
         {},
         "Can't read directory 'MAIL/control'\n"
         "Control file 'CTL/a.ctl' of 'MAIL/a.txt' is missing\n" +
             summary(0, 0, 0, 1, 0, 0, 0),
         "mailndx: 'MAIL/control': No such file or directory\n",
         exit_unreadable},
        {"no mail directory",
         [](const station& s) { fs::remove_all(s.mail("")); },
         {},
         "Can't read directory 'ROOT/spool/mail'\n" + summary(0, 0, 0, 0, 0, 0, 0),
         "mailndx: 'ROOT/spool/mail': No such file or directory\n",
         exit_unreadable},
        {"names in a DOS code page",
         [](const station& s) {
             write_file(s.mail("caf\xe9.txt"), message(1));
             write_file(s.ctl("\x82t\xe9.ctl"), "");
             write_file(s.mail("r\xe9\xe9.txt"), message(1));
             write_file(s.mail("R\xe9\xe9.txt"), message(2));
         },
         {},
         "Case twins 'MAIL/R\xe9\xe9.txt' and 'MAIL/r\xe9\xe9.txt' share control file "
         "'CTL/R\xe9\xe9.ctl'\n"
         "Control file 'CTL/caf\xe9.ctl' of 'MAIL/caf\xe9.txt' is missing\n"
         "Control file 'CTL/\x82t\xe9.ctl' has no mailbox\n" +
             summary(0, 0, 0, 1, 2, 0, 1),
         "",
         exit_failed},
        {"a spool without mail",
         [](const station&) {},
         {},
         summary(0, 0, 0, 0, 0, 0, 0),
         "",
         exit_ok},
        // Each kind at once, in the order of the sweep: kept-aside mailboxes, case twins,
        // the mailboxes by name, then the control files without a mailbox.
        {"each kind at once, quiet",
         make_each_kind,
         {"--quiet"},
         "Case twins 'MAIL/Twin.txt' and 'MAIL/twin.txt' share control file 'CTL/Twin.ctl'\n"
         "Control file 'CTL/bad.ctl' does not fit 'MAIL/bad.txt': record 1: size 1, a fresh "
         "build has 39\n"
         "Control file 'CTL/new.ctl' of 'MAIL/new.txt' is missing\n"
         "Control file 'CTL/orphan.ctl' has no mailbox\n",
         "",
         exit_failed},
        {"each kind at once, verbose",
         make_each_kind,
         {"--verbose"},
         "Case twins 'MAIL/Twin.txt' and 'MAIL/twin.txt' share control file 'CTL/Twin.ctl'\n"
         "Control file 'CTL/bad.ctl' does not fit 'MAIL/bad.txt': record 1: size 1, a fresh "
         "build has 39\n"
         "Control file 'CTL/fits.ctl' fits 'MAIL/fits.txt'\n"
         "Control file 'CTL/later.ctl' is out of date for 'MAIL/later.txt': the next sweep "
         "builds it again\n"
         "Control file 'CTL/new.ctl' of 'MAIL/new.txt' is missing\n"
         "Control file 'CTL/orphan.ctl' has no mailbox\n" +
             summary(1, 1, 1, 1, 2, 0, 1),
         "",
         exit_failed},
        // Named, only those are checked, in the order given, and no control file is
        // sought without its mailbox.
        {"mailboxes named",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 2));
             indexed(s, "b.txt", messages(1, 2));
             append(s.mail("b.txt"), message(3));
             write_file(s.ctl("orphan.ctl"), "");
         },
         {"-dROOT", "b", "MAIL/a.txt", "nosuch"},
         "Control file 'CTL/b.ctl' is out of date for 'MAIL/b.txt': the next sweep builds it "
         "again\n"
         "Can't open file 'MAIL/nosuch.txt'\n" +
             summary(1, 1, 0, 0, 0, 1, 0),
         "mailndx: 'MAIL/nosuch.txt': No such file or directory\n",
         exit_unreadable},
        {"a case twin named",
         [](const station& s) {
             indexed(s, "a.txt", messages(1, 2));
             write_file(s.mail("box.txt"), message(1));
             write_file(s.mail("Box.TXT"), message(2));
         },
         {"-dROOT", "a", "BOX", "a"},
         "Case twins 'MAIL/Box.TXT' and 'MAIL/box.txt' share control file 'CTL/BOX.ctl'\n" +
             summary(2, 0, 0, 0, 2, 0, 0),
         "",
         exit_failed},
    };
    struct json_run {
        std::string what;
        run_result run;
        std::string told; // what the parser should read of it
    };
    std::vector<json_run> json_runs;
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.what);
        station s;
        c.make(s);
        open_to_all(s);
        if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
            GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
        const auto before = entries_of(s.root);
        std::vector<std::string> args = {"--check"};
        std::vector<std::string> rest = c.args;
        // The options first, then the DOS command line: -dROOT unless the case names it.
        std::size_t options = 0;
        while (options < rest.size() && rest[options].starts_with("--"))
            ++options;
        args.insert(args.end(), rest.begin(), rest.begin() + std::ptrdiff_t(options));
        if (options == rest.size())
            args.push_back("-dROOT");
        args.insert(args.end(), rest.begin() + std::ptrdiff_t(options), rest.end());
        const run_result r = check_program(s, args, as_nobody());
        EXPECT_EQ(r.out, placed(c.out, s));
        EXPECT_EQ(r.err, placed(c.err, s));
        EXPECT_EQ(r.status, c.status);
        // With --json, the same findings as objects, the same causes on standard error and
        // the same status; the summary's object even when quiet.
        std::vector<std::string> json_args = args;
        json_args.insert(json_args.begin() + 1, "--json");
        const run_result j = check_program(s, json_args, as_nobody());
        std::vector<std::string> loud;
        for (const std::string& a : args)
            if (a != "--quiet")
                loud.push_back(a);
        const std::string all = check_program(s, loud, as_nobody()).out;
        const std::string last = all.substr(all.rfind('\n', all.size() - 2) + 1);
        json_runs.push_back({c.what, j, json_as_told(r, last.substr(0, last.size() - 1))});
        EXPECT_EQ(j.err, r.err);
        EXPECT_EQ(j.status, r.status);
        EXPECT_EQ(entries_of(s.root), before);
    }
    const std::vector<std::string> outputs = [&] {
        std::vector<std::string> o;
        for (const json_run& j : json_runs)
            o.push_back(j.run.out);
        return o;
    }();
    const std::vector<std::string> read = read_check_json(outputs);
    for (std::size_t i = 0; i < json_runs.size(); ++i)
        EXPECT_EQ(read[i], json_runs[i].told) << json_runs[i].what << "\n" << json_runs[i].run.out;
}

TEST(Check, OptionsThatExcludeItAndOutputThatCannotBeWritten) {
    station s;
    indexed(s, "a.txt", messages(1, 2));
    const struct {
        std::vector<std::string> args;
        std::string cause;
    } usage_cases[] = {
        {{"--check", "--dry-run", "-dROOT"}, "'--check' and '--dry-run' do not go together"},
        {{"--dry-run", "--check", "-dROOT"}, "'--dry-run' and '--check' do not go together"},
        {{"--check", "--check", "-dROOT"}, "'--check' given twice"},
        {{"--check", "--quiet", "--verbose", "-dROOT"},
         "'--quiet' and '--verbose' do not go together"},
        {{"--check", "--help"}, "'--help' takes no other argument"},
        // Put after the mailboxes, the option would check a mailbox of its name instead.
        {{"--check", "-dROOT", "a", "--verbose"},
         "'--verbose' comes after the operands: options come first"},
        {{"-dROOT", "--check"}, "'--check' comes after the operands: options come first"},
        // --json is the check's report: without --check it is no option of a build.
        {{"--json", "-dROOT"}, "'--json' goes only with '--check'"},
        {{"--json", "--dry-run", "-dROOT"}, "'--json' goes only with '--check'"},
        {{"--check", "--json", "--json", "-dROOT"}, "'--json' given twice"},
        {{"--check", "--json", "--dry-run", "-dROOT"},
         "'--check' and '--dry-run' do not go together"},
        {{"--check", "-dROOT", "a", "--json"},
         "'--json' comes after the operands: options come first"},
    };
    for (const auto& c : usage_cases) {
        const run_result r = check_program(s, c.args, {});
        EXPECT_EQ(r.out, usage_text) << c.args[1];
        EXPECT_EQ(r.err, "mailndx: " + c.cause + "\n") << c.args[1];
        EXPECT_EQ(r.status, exit_usage) << c.args[1];
    }
    // A report that does not reach its reader leaves the check undone, whatever it found.
    for (const bool misfit : {false, true}) {
        if (misfit)
            write_file(s.ctl("orphan.ctl"), "");
        for (const std::string& to : {dosfs::testing::closed_pipe, std::string("/dev/full")}) {
            SCOPED_TRACE(to);
            run_options o;
            o.stdout_path = to;
            const run_result r = check_program(s, {"--check", "-dROOT"}, o);
            EXPECT_EQ(r.err, "Can't write to standard output\n");
            EXPECT_EQ(r.status, exit_unreadable);
        }
    }
}

// Mailboxes of every shape, built by the builder (the larger ones in chunks on several
// threads), fit when checked: the check's fresh build is the builder's.
TEST(Check, AgreesWithTheBuilderOnEveryKindOfText) {
    station s;
    write_file(s.root + "/spool/areas.sys", "area\r\n");
    // Two literals need their odd form. The one with \x1a is split because F is a hexadecimal
    // digit and would be read as part of the escape. The one with a NUL is given its length, 25,
    // because a string made from a plain literal would stop at the NUL.
    const std::map<std::string, std::string> texts = {
        {"empty.txt", ""},
        {"leadin.txt", "text before any message\r\n\r\n" + messages(1, 2)},
        {"long.txt", "From a\r\n" + std::string(600, 'x') + "From b\r\n" + std::string(300, 'y') +
                         "\r\nFrom c\r\nend"},
        {"ctrlz.txt", "From a\r\nx\r\n\x1a"
                      "From b\r\njunk\r\n"},
        {"unix.txt", "From a\nline\n\nFrom b\nbare\rcr\n"},
        {"nul.txt", std::string("From a\r\nReceived: \0AA12\r\n", 25) + message(3)},
        {"read.txt", message(1, "Status: RO\r\n") + message(2, "Status: U\r\n")},
        {"area.txt", message(1, "Status: RO\r\n") + message(2)},
        {"nonumber.txt", "From a\r\nSubject: AA5\r\n\r\nFrom b\r\nReceived: x\r\nno\r\nAA-7\r\n"},
        {"big.txt", spoolgen::make_mailbox(9u << 20, 5)},
        // More records than a chunk of the threaded scan holds.
        {"dense.txt", messages(1, 200000)},
    };
    std::vector<std::string> names;
    for (const auto& [name, text] : texts) {
        write_file(s.mail(name), text);
        set_mtime(s.mail(name), long_ago);
        // Drops ".txt", so the build and the second check below are given bare names, such as big
        // for big.txt.
        names.push_back(name.substr(0, name.size() - 4));
    }
    // The mailboxes are named for the build because a sweep of the whole spool would delete
    // empty.txt, and the summary is to count every text.
    std::vector<std::string> args = {"-d" + s.root};
    args.insert(args.end(), names.begin(), names.end());
    std::ostringstream out, err;
    ASSERT_EQ(run(args, out, err), exit_ok) << out.str() << err.str();
    const std::string checked = summary(unsigned(texts.size()), 0, 0, 0, 0, 0, 0);
    run_result r = check_program(s, {"--check", "-dROOT"}, {});
    EXPECT_EQ(r.out, checked);
    EXPECT_EQ(r.status, exit_ok) << r.err;
    // Turns the builder's command line into the check's: --check takes the place of the -d
    // argument, which goes back in behind it. The same mailboxes then pass through the named path
    // and must give the same summary as the whole spool did.
    args[0] = "--check";
    args.insert(args.begin() + 1, "-d" + s.root);
    r = check_program(s, args, {});
    EXPECT_EQ(r.out, checked);
    EXPECT_EQ(r.status, exit_ok) << r.err;
}

// A spool of thousands of mailboxes, more than the check looks at in one go, swept and
// then spoiled here and there: the check names exactly the spoiled ones, in order.
TEST(Check, NamesExactlyWhatWasSpoiledInALargeSpool) {
    station s;
    ASSERT_TRUE(spoolgen::write_spool(s.root, 1200, 18));
    std::vector<std::string> mailboxes;
    for (const auto& e : fs::directory_iterator(s.mail(""))) {
        if (!e.is_regular_file())
            continue;
        set_mtime(e.path().string(), long_ago);
        mailboxes.push_back(e.path().filename().string());
    }
    // Directory order is arbitrary, while the report goes by name; want is put together in this
    // order and compared as one text.
    std::sort(mailboxes.begin(), mailboxes.end());
    std::ostringstream out, err;
    ASSERT_EQ(run({"--quiet", "-d" + s.root}, out, err), exit_ok) << out.str() << err.str();
    // The sweep deleted the empty ones.
    std::erase_if(mailboxes, [&](const std::string& m) { return !fs::exists(s.mail(m)); });
    // The check takes 1024 mailboxes at a time, so with more than that the report has to stay in
    // order across at least two windows.
    ASSERT_GT(mailboxes.size(), 1024u);
    run_result r = check_program(s, {"--check", "-dROOT"}, {});
    // All must fit before anything is spoiled, so that each line of the second report comes from
    // the loop below.
    EXPECT_EQ(r.out, summary(unsigned(mailboxes.size()), 0, 0, 0, 0, 0, 0));
    ASSERT_EQ(r.status, exit_ok);

    std::string want;
    unsigned spoiled = 0, later = 0, missing = 0;
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
        const std::string& m = mailboxes[i];
        const std::string ctl = m.substr(0, m.size() - 3) + "ctl";
        const std::string control = s.ctl(ctl);
        // Spoils mailboxes 3, 40, 77 and so on; the other two kinds start at 5 and 7 with steps of
        // 41 and 43. An index that meets two conditions gets the first only: 743 is both 20 * 37 +
        // 3 and 18 * 41 + 5, and is a misfit.
        if (i % 37 == 3) {
            set_field(control, 0, 1);
            want += "Control file '" + control + "' does not fit '" + s.mail(m) +
                    "': record 1: offset 1, a fresh build has 0\n";
            ++spoiled;
        } else if (i % 41 == 5) {
            append(s.mail(m), message(1));
            want += "Control file '" + control + "' is out of date for '" + s.mail(m) +
                    "': the next sweep builds it again\n";
            ++later;
        } else if (i % 43 == 7) {
            fs::remove(control);
            want += "Control file '" + control + "' of '" + s.mail(m) + "' is missing\n";
            ++missing;
        }
    }
    // Each control file spoiled was written long after its mailbox last changed: its
    // change time tells it for up to date.
    ASSERT_GT(spoiled, 20u);
    r = check_program(s, {"--check", "-dROOT"}, {});
    // A mailbox whose control file was removed is still a mailbox, so the four counts add up to
    // the number of mailboxes.
    EXPECT_EQ(r.out, want + summary(unsigned(mailboxes.size()) - spoiled - later - missing, later,
                                    spoiled, missing, 0, 0, 0));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exit_failed);
}

} // namespace
} // namespace mailndx::testing
