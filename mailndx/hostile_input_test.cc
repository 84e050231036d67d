// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx on input no station should write but any station may hold: random
// bytes, NULs, a line of 100 MB, CR-only text, Ctrl-Z, endless digits, a mailbox over 2 GiB,
// names with blanks, quotes, line feeds, a leading '-' or bytes that are not UTF-8, and
// paths longer than PATH_MAX. No crash, no hang, the usual message; and every index is the
// one the reference reader builds.
#include "exit_status.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "run_state.h"
#include "test_util.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

// Bytes a mailbox is made of, weighted towards what the builder looks at.
std::string random_mailbox(std::mt19937& rng, std::size_t size) {
    static const std::vector<std::string> tokens = {
        "From ",
        "Received: ",
        "AA",
        "Status: R",
        "\r\n",
        "\n",
        "\r",
        std::string(1, '\0'),
        " ",
        "-",
        "+",
        "12345",
        "99999999",
        "x",
        "From AA1\r\n",
        "\xff\xfe",
        "\x80",
    };
    std::string m;
    while (m.size() < size) {
        unsigned pick = rng() % 100;
        if (pick < 60)
            m += tokens[rng() % tokens.size()];
        else if (pick < 99) {
            unsigned byte = rng() % 256;
            m.push_back(char(byte == 0x1a ? 'z' : byte));
        } else if (rng() % 8 == 0)
            m.push_back('\x1a'); // rare, or nothing after it would be read
        else
            m += std::string(rng() % 700, char('a' + rng() % 26)); // long lines
    }
    return m;
}

TEST(HostileInput, RandomMailboxesGetTheReferenceIndex) {
    std::mt19937 rng(20240621);
    station s;
    std::vector<std::pair<std::string, std::string>> boxes;
    std::string areas;
    for (int i = 0; i < 24; ++i) {
        // Sizes from nothing to past the reader's block of 256 KiB.
        std::size_t size = i % 6 == 5 ? 300000 + rng() % 300000 : rng() % 5000;
        std::string name = "box" + std::to_string(i);
        boxes.push_back({name, random_mailbox(rng, size)});
        write_file(s.mail(name + ".txt"), boxes.back().second);
        if (i % 3 == 0)
            areas += name + "\r\n";
    }
    write_file(s.root + "/spool/areas.sys", areas);
    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.status, exit_ok);
    for (const auto& [name, bytes] : boxes) {
        SCOPED_TRACE(name);
        if (bytes.empty()) {
            EXPECT_FALSE(file_exists(s.mail(name + ".txt")));
            continue;
        }
        EXPECT_NE(r.out.find(s.building(name + ".txt")), std::string::npos);
        EXPECT_EQ(read_file(s.ctl(name + ".ctl")),
                  reference::records(bytes, reference::lists_area(areas, name)));
    }
}

TEST(HostileInput, OddTextGetsTheReferenceIndex) {
    using namespace std::string_literals;
    std::string cr_only = "From a\rReceived: x\rAA12\r";
    for (int i = 0; i < 200; ++i)
        cr_only += "From b\rStatus: R\r";
    std::string nuls(3000, '\0');
    nuls.replace(1000, 5, "From ");
    std::string empty_lines = "From a\r\n";
    for (int i = 0; i < 100000; ++i)
        empty_lines += i % 2 ? "\r\n" : "\n";
    std::string all_from;
    for (int i = 0; i < 20000; ++i)
        all_from += "From " + std::to_string(i) + "\r\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"CR-only text: one line of pieces", cr_only},
        {"NUL bytes", "\0From a\r\n\0\0\r\nFrom \0\r\n"s + nuls},
        {"Ctrl-Z in the middle", "From a\r\nReceived: x\r\n\x1a"
                                 "AA5\r\nFrom b\r\n"},
        {"Ctrl-Z after a CR", "From a\r\nx\r\x1a\n"},
        {"10,000 digits after AA",
         "From a\r\nReceived: x\r\nid AA" + std::string(10000, '7') + "\r\nFrom b\r\n"},
        {"10,000 digits after a sign", "From a\r\nReceived: x\r\nAA -" + std::string(10000, '9')},
        {"AA split by a piece end",
         "From a\r\nReceived: x\r\n" + std::string(254, 'y') + "AA42\r\n"},
        {"100,000 empty lines", empty_lines},
        {"every line starts a message", all_from},
        {"text ending in CR", "From a\r\nx\r"},
    };
    station s;
    for (std::size_t i = 0; i < cases.size(); ++i)
        write_file(s.mail("m" + std::to_string(i) + ".txt"), cases[i].second);
    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.status, exit_ok);
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(read_file(s.ctl("m" + std::to_string(i) + ".ctl")),
                  reference::records(cases[i].second, false))
            << cases[i].first;
}

TEST(HostileInput, OneLineOf100MB) {
    station s;
    // A hole reads as NUL bytes: a single line of 100 MiB, with no line end.
    const std::uint64_t line = 100ull << 20;
    write_file(s.mail("big.txt"), "From a\r\n");
    fs::resize_file(s.mail("big.txt"), 8 + line);
    run_result r = mailndx_run(s, {"big"});
    EXPECT_EQ(r.out, s.building("big.txt"));
    EXPECT_EQ(r.status, exit_ok);
    // One message; the line counts once per piece of 255.
    std::uint64_t pieces = 1 + (line + 254) / 255;
    std::string want;
    reference::put_le(want, 0, 4);
    reference::put_le(want, 8 + line - pieces, 4);
    reference::put_le(want, 0, 6);
    EXPECT_EQ(read_file(s.ctl("big.ctl")), want);
}

TEST(HostileInput, SparseMailboxOver2GiBKeepsItsOldIndex) {
    station s;
    write_file(s.mail("huge.txt"), "From a\r\n");
    fs::resize_file(s.mail("huge.txt"), 3ull << 30);
    write_file(s.ctl("huge.ctl"), "old index");
    set_mtime(s.ctl("huge.ctl"), 1000000000);
    write_file(s.mail("small.txt"), "From a\r\n");
    const std::string too_large = "Can't index file '" + s.mail("huge.txt") + "': over 2 GiB\n";

    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.out, too_large + s.building("small.txt"));
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(read_file(s.ctl("huge.ctl")), "old index");
    EXPECT_TRUE(file_exists(s.ctl("small.ctl")));

    r = mailndx_run(s, {"huge"});
    EXPECT_EQ(r.out, too_large);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(read_file(s.ctl("huge.ctl")), "old index");
    EXPECT_EQ(s.temps(), std::vector<std::string>{});
}

TEST(HostileInput, NamesAreTakenAsTheyAre) {
    // The shell hands such names over whole; the sweep finds them in the directory.
    const std::vector<std::string> names = {
        "with blank", "it's", "\"quoted\"", "line\nfeed", "-dash", "\xe9t\xe9\xff", "tab\there",
    };
    station s;
    std::string want_sweep, want_named;
    for (const auto& n : names)
        write_file(s.mail(n + ".txt"), "From " + n + "\r\n");
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end(),
              [](const std::string& a, const std::string& b) { return a + ".txt" < b + ".txt"; });
    for (const auto& n : sorted)
        want_sweep += s.building(n + ".txt");
    for (const auto& n : names)
        want_named += s.building(n + ".txt");

    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.out, want_sweep);
    EXPECT_EQ(r.status, exit_ok);
    for (const auto& n : names)
        EXPECT_EQ(read_file(s.ctl(n + ".ctl")), reference::records("From " + n + "\r\n", false))
            << n;

    // Named after the option, a leading '-' is a name like any other.
    r = mailndx_run(s, names);
    EXPECT_EQ(r.out, want_named);
    EXPECT_EQ(r.status, exit_ok);
}

TEST(HostileInput, PathsLongerThanPathMax) {
    station s;
    const std::string long_dir = s.root + "/" + std::string(5000, 'd');
    const std::string long_name(300, 'n'); // longer than a file name may be
    struct long_case {
        const char* what;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<long_case> cases = {
        {"a name longer than a file name may be",
         {"-d" + s.root, long_name},
         s.cant_open(long_name + ".txt")},
        {"a directory part longer than PATH_MAX",
         {"-d" + s.root, long_dir + "/x"},
         "Can't create control file '" + long_dir + "/control/x.ctl'\n"},
        {"a root longer than PATH_MAX", {"-d" + long_dir}, no_mail},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {MAILNDX_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        run_result r = run_program(argv, "");
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, exit_failed);
        EXPECT_EQ(s.control_entries(), std::vector<std::string>{});
    }
}

TEST(HostileInput, StationDeeperThanPathMaxWorksFromItsRoot) {
    // Only relative paths reach such a station: run from its root, mailndx builds as
    // anywhere else. The tree is made one directory at a time, from inside.
    scratch_dir dir;
    const std::string part(200, 'p');
    int back = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(back, 0);
    ASSERT_EQ(::chdir(dir.path.c_str()), 0);
    std::size_t depth = 0;
    for (; depth < 25 && ::mkdir(part.c_str(), 0755) == 0 && ::chdir(part.c_str()) == 0; ++depth) {
    }
    run_result r;
    std::string index;
    if (depth == 25) {
        fs::create_directories("spool/mail/control");
        write_file("spool/mail/a.txt", "From a\r\n");
        r = run_program({MAILNDX_PATH}, "");
        index = read_file("spool/mail/control/a.ctl");
    }
    ASSERT_EQ(::fchdir(back), 0);
    ::close(back);
    // The scratch directory's own removal goes by full paths; rm goes from inside.
    run_program({"/bin/rm", "-rf", dir / part}, "");
    ASSERT_EQ(depth, 25u);
    EXPECT_EQ(r.out, "Building Control Files for: './spool/mail/a.txt'\n");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(index, reference::records("From a\r\n", false));
}

} // namespace
} // namespace mailndx::testing
