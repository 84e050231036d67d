// SPDX-License-Identifier: BSD-2-Clause
// The area list is an input of every index: after any change of it, the next sweep leaves
// every index the reference build of its mailbox under the list as it then stands, and a
// sweep whose list says what it said builds nothing on its account. The built program on
// a scratch station, on one core and on all.
#include "area_record.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "test_util.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using dosfs::testing::read_file;
using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
using mailndx::testing::station;
namespace fs = std::filesystem;

namespace {

// Three mailboxes: gen and news hold a message marked read, ham none (it reads alike in an
// area and out of one).
const std::string gen_text = "From a@b Sat Feb  4 12:00:00 1995\r\nReceived: from x\r\n\tid "
                             "AA7\r\nStatus: R\r\n\r\nhi\r\n";
const std::string news_text = "From c@d\r\nStatus: RO\r\n\r\nnews\r\nFrom e@f\r\n\r\nmore\r\n";
const std::string ham_text = "From g@h\r\nReceived: y\r\nAA9\r\n\r\nunread\r\n";

void make_mailboxes(const station& s) {
    write_file(s.mail("gen.txt"), gen_text);
    write_file(s.mail("news.txt"), news_text);
    write_file(s.mail("ham.txt"), ham_text);
    for (const char* n : {"gen.txt", "news.txt", "ham.txt"})
        set_mtime(s.mail(n), 1000000000);
}

std::string areas_path(const station& s) {
    return s.root + "/spool/areas.sys";
}

std::vector<std::string> sweep_argv(const station& s, bool one_core) {
    const std::vector<std::string> argv = {MAILNDX_PATH, "-d" + s.root};
    if (!one_core)
        return argv;
    // taskset, found on the path.
    std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    confined.insert(confined.begin(), "/usr/bin/env");
    return confined;
}

run_result sweep(const station& s, bool one_core, const run_options& opts = {}) {
    return run_program(sweep_argv(s, one_core), "", opts);
}

// The names the list at path gives, as the reference reads it; none where it cannot be
// read by the account that sweeps.
std::string list_now(const station& s, bool unreadable = false) {
    if (unreadable || !fs::exists(areas_path(s)))
        return "";
    return read_file(areas_path(s));
}

// Every index is the reference build of its mailbox under the list text.
void expect_every_index_fits(const station& s, const std::string& list, const std::string& when) {
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"gen", gen_text},
                                     {"news", news_text},
                                     {"ham", ham_text}}) {
        const bool area = reference::lists_area(list, name);
        EXPECT_EQ(read_file(s.ctl(name + ".ctl")), reference::records(text, area))
            << when << ": " << name << (area ? ", an area" : ", no area");
    }
}

// The account the program runs as in these tests: the user nobody where the test is root,
// so that a list of mode 000 cannot be read.
run_options as_station() {
    run_options o;
    o.unprivileged = true;
    return o;
}

void open_to_all(const station& s) {
    for (const std::string& dir : {s.root, s.root + "/spool", s.mail(""), s.ctl("")})
        ::chmod(dir.c_str(), 0777);
    for (const auto& e : fs::directory_iterator(s.mail("")))
        if (e.is_regular_file())
            ::chmod(e.path().c_str(), 0666);
}

struct change {
    const char* what;
    const char* before; // the list the first sweep finds; nullptr: none
    std::function<void(const station&)> make;
    bool unreadable_after = false;
};

void write_list(const station& s, const std::string& text) {
    write_file(areas_path(s), text);
    ::chmod(areas_path(s).c_str(), 0666);
}

const std::vector<change> changes = {
    {"a list made where there was none", nullptr,
     [](const station& s) { write_list(s, "gen  General area\r\n"); }},
    {"rewritten in place", "news\r\n",
     [](const station& s) { write_list(s, "gen\tGeneral\r\nham\r\n"); }},
    {"replaced by a rename", "gen\r\n",
     [](const station& s) {
         write_file(s.root + "/spool/areas.new", "news the news\r\n");
         ::chmod((s.root + "/spool/areas.new").c_str(), 0666);
         ASSERT_EQ(::rename((s.root + "/spool/areas.new").c_str(), areas_path(s).c_str()), 0);
     }},
    {"restored with an older stamp", "gen\r\nnews\r\n",
     [](const station& s) {
         write_list(s, "news\r\n");
         set_mtime(areas_path(s), 900000000);
     }},
    {"removed", "gen\r\nnews\r\n", [](const station& s) { fs::remove(areas_path(s)); }},
    {"its stem named in another case", "GEN\r\n",
     [](const station& s) { write_list(s, "; no areas today\r\n"); }},
    {"made unreadable", "gen\r\nnews\r\n",
     [](const station& s) { ASSERT_EQ(::chmod(areas_path(s).c_str(), 0), 0); }, true},
};

} // namespace

TEST(AreaChange, EachKindOfChangeIsMendedByTheNextSweep) {
    {
        // Every sweep runs as the station's account: the user nobody, for root.
        station probe;
        open_to_all(probe);
        if (!dosfs::testing::permissions_hold_in(probe.root, MAILNDX_PATH))
            GTEST_SKIP() << "the user nobody cannot run mailndx from here";
    }
    for (bool one_core : {true, false}) {
        for (const change& c : changes) {
            SCOPED_TRACE(std::string(c.what) + (one_core ? ", one core" : ", all cores"));
            station s;
            make_mailboxes(s);
            if (c.before)
                write_list(s, c.before);
            open_to_all(s);
            run_result r = sweep(s, one_core, as_station());
            ASSERT_EQ(r.status, 0) << r.out << r.err;
            expect_every_index_fits(s, list_now(s), "after the first sweep");
            c.make(s);
            const std::string list = list_now(s, c.unreadable_after);
            r = sweep(s, one_core, as_station());
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            expect_every_index_fits(s, list, "after the sweep that followed the change");
            // The change is mended for good: the sweep after builds nothing.
            r = sweep(s, one_core, as_station());
            EXPECT_EQ(r.out, "");
            expect_every_index_fits(s, list, "after one more sweep");
            if (c.unreadable_after) {
                // Readable again: the list is back.
                ASSERT_EQ(::chmod(areas_path(s).c_str(), 0666), 0);
                r = sweep(s, one_core, as_station());
                EXPECT_EQ(r.status, 0) << r.out << r.err;
                expect_every_index_fits(s, list_now(s), "after the list was readable again");
            }
        }
    }
}

TEST(AreaChange, ReproducerFitsAfterOneSweep) {
    station s;
    write_file(s.mail("gen.txt"), gen_text);
    set_mtime(s.mail("gen.txt"), 1000000000);
    EXPECT_EQ(mailndx::testing::mailndx_run(s, {}).out, s.building("gen.txt"));
    write_file(areas_path(s), "gen  General area\r\n");
    EXPECT_EQ(mailndx::testing::mailndx_run(s, {}).out, s.building("gen.txt"));
    EXPECT_EQ(mailndx::testing::mailndx_run(s, {}).out, "");
    EXPECT_EQ(read_file(s.ctl("gen.ctl")), reference::records(gen_text, true));
    const run_result r = run_program({MAILNDX_PATH, "--check", "-d" + s.root}, "");
    EXPECT_EQ(r.status, 0) << r.out;
}

// L0 at a sweep, L1 for a named build of gen, L0 again with a new stamp: the record shows
// the list unchanged, yet gen's index holds L1's reading.
TEST(AreaChange, ListChangedAndBackWithANamedBuildBetween) {
    for (bool one_core : {true, false}) {
        SCOPED_TRACE(one_core ? "one core" : "all cores");
        station s;
        make_mailboxes(s);
        const std::string l0 = "news\r\n", l1 = "news\r\ngen\r\n";
        write_file(areas_path(s), l0);
        ASSERT_EQ(sweep(s, one_core).status, 0);
        write_file(areas_path(s), l1);
        EXPECT_EQ(mailndx::testing::mailndx_run(s, {"gen"}).out, s.building("gen.txt"));
        EXPECT_EQ(read_file(s.ctl("gen.ctl")), reference::records(gen_text, true));
        write_file(areas_path(s), l0);
        const run_result r = sweep(s, one_core);
        EXPECT_EQ(r.out, s.building("gen.txt"));
        expect_every_index_fits(s, l0, "after the sweep");
    }
}

// A named build of a mailbox of another station reads the list of the run's root: the
// next sweep of the mailbox's own station mends it.
TEST(AreaChange, NamedBuildFromAnotherStationIsMendedByItsOwnSweep) {
    station home, other;
    make_mailboxes(home);
    write_file(areas_path(home), "gen\r\n");
    ASSERT_EQ(sweep(home, false).status, 0);
    expect_every_index_fits(home, "gen\r\n", "after the home sweep");
    // The other station has no list: gen is built as no area.
    const run_result named =
        run_program({MAILNDX_PATH, "-d" + other.root, home.mail("gen.txt")}, "");
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(read_file(home.ctl("gen.ctl")), reference::records(gen_text, false));
    const run_result r = sweep(home, false);
    EXPECT_EQ(r.out, home.building("gen.txt"));
    expect_every_index_fits(home, "gen\r\n", "after the next home sweep");
}

// A list touched, or written again saying the same in another order with other comments,
// costs no build; and neither does a second sweep of a changed list.
TEST(AreaChange, UnchangedReadingCostsNoBuild) {
    const std::vector<std::pair<const char*, std::function<void(const station&)>>> same = {
        {"touched", [](const station& s) { set_mtime(areas_path(s), 1200000000); }},
        {"touched to now",
         [](const station& s) {
             ASSERT_EQ(::utimensat(AT_FDCWD, areas_path(s).c_str(), nullptr, 0), 0);
         }},
        {"the same names in another order, other comments",
         [](const station& s) {
             write_file(areas_path(s), "; the areas\r\nNEWS  news\r\ngen\r\n");
         }},
        {"replaced by a rename with the same text",
         [](const station& s) {
             write_file(s.root + "/spool/x.new", "gen\r\nnews\r\n");
             ASSERT_EQ(::rename((s.root + "/spool/x.new").c_str(), areas_path(s).c_str()), 0);
         }},
    };
    for (bool one_core : {true, false}) {
        for (const auto& [what, make] : same) {
            SCOPED_TRACE(std::string(what) + (one_core ? ", one core" : ", all cores"));
            station s;
            make_mailboxes(s);
            write_file(areas_path(s), "gen\r\nnews\r\n");
            ASSERT_EQ(sweep(s, one_core).status, 0);
            make(s);
            const run_result r = sweep(s, one_core);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.status, 0);
            expect_every_index_fits(s, "gen\r\nnews\r\n", "after the sweep");
        }
    }
}

// A dry run says what the sweep after a list change builds, and changes nothing, its
// record included; --check calls such an index out of date, not a misfit.
TEST(AreaChange, DryRunAndCheckTellWhatTheListPutOutOfDate) {
    station s;
    make_mailboxes(s);
    ASSERT_EQ(sweep(s, false).status, 0);
    const std::string record = read_file(s.ctl(mailndx::area_record_name));
    write_file(areas_path(s), "gen\r\nham\r\n");
    const run_result check = run_program({MAILNDX_PATH, "--check", "-d" + s.root}, "");
    EXPECT_EQ(check.out,
              "Control file '" + s.ctl("gen.ctl") + "' is out of date (area list changed) for '" +
                  s.mail("gen.txt") +
                  "': the next sweep builds it again\nChecked 3 mailboxes: 2 fit, 1 out of date, "
                  "0 do not fit, 0 without a control file, 0 case twins, 0 unreadable; 0 control "
                  "files without a mailbox\n");
    EXPECT_EQ(check.status, 0);
    const auto before = dosfs::testing::snapshot(s.root);
    const run_result dry = run_program({MAILNDX_PATH, "--dry-run", "-d" + s.root}, "");
    EXPECT_EQ(dry.out, "would build '" + s.mail("gen.txt") + "'\n");
    EXPECT_EQ(dosfs::testing::snapshot(s.root), before);
    EXPECT_EQ(read_file(s.ctl(mailndx::area_record_name)), record);
    EXPECT_EQ(sweep(s, false).out, s.building("gen.txt"));
    EXPECT_NE(read_file(s.ctl(mailndx::area_record_name)), record);
}

// The record is what lets a sweep pass over the indexes older than its last look: one
// that says every index holds the list's reading is taken at its word, and one cut short
// (a power cut after its unsynced write) is none, so the next sweep weighs every index.
TEST(AreaChange, RecordIsTakenAtItsWordOnlyWhole) {
    station s;
    make_mailboxes(s);
    write_file(areas_path(s), "gen\r\n");
    set_mtime(areas_path(s), 1000000000);
    ASSERT_EQ(sweep(s, false).status, 0);
    expect_every_index_fits(s, "gen\r\n", "after the first sweep");
    // gen's index as another list made it, and a record that covers it.
    write_file(s.ctl("gen.ctl"), reference::records(gen_text, false));
    set_mtime(s.ctl("gen.ctl"), 1000000000);
    mailndx::area_record r;
    r.valid = true;
    r.reader = ::geteuid();
    r.id = mailndx::area_list_id_at(AT_FDCWD, areas_path(s));
    r.id_trusted = true;
    r.reading = mailndx::reading_of(mailndx::read_area_list(AT_FDCWD, areas_path(s), false).get());
    // Made once gen's index is older than a coarse stamp's margin.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    r.checked_at = dosfs::clock_now();
    const int fd = ::open(s.ctl("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int err_no = 0;
    ASSERT_TRUE(mailndx::write_area_record(fd, r, err_no)) << err_no;
    ::close(fd);
    const std::string record = read_file(s.ctl(mailndx::area_record_name));
    EXPECT_EQ(sweep(s, false).out, "");
    // Cut short: no record.
    write_file(s.ctl(mailndx::area_record_name), record.substr(0, record.size() - 5));
    EXPECT_EQ(sweep(s, false).out, s.building("gen.txt"));
    expect_every_index_fits(s, "gen\r\n", "after the sweep");
}
