// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"
#include "test_util.h"

#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

TEST(AreaList, NameOfAPiece) {
    struct {
        const char* piece;
        const char* name;
    } cases[] = {
        {"general\n", "general"},
        {"general", "general"},
        {"ham\tHam radio talk\n", "ham"},
        {"ham radio\n", "ham"},
        {"x \tthe x area\n", "x"},
        {"9cm\n", "9cm"},
        {" general\n", ""},
        {"#general\n", ""},
        {";general\n", ""},
        {"\tgeneral\n", ""},
        {"\n", ""},
        {"", ""},
        {"\xe9t\xe9\n", ""},
        {"a\rb\n", "a\rb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(area_name_of(c.piece), c.name) << '"' << c.piece << '"';
}

TEST(AreaList, SameAreaFoldsAsciiOnly) {
    EXPECT_TRUE(same_area("general", "GENERAL"));
    EXPECT_TRUE(same_area("General", "gEnErAl"));
    EXPECT_FALSE(same_area("gen", "general"));
    EXPECT_FALSE(same_area("general", "gen"));
    EXPECT_FALSE(same_area("\xe9", "\xc9"));
    EXPECT_TRUE(same_area("a-1", "A-1"));
}

TEST(AreaList, LooksUpTheStationsList) {
    scratch_dir root;
    // The run reaches the spool once, when it is first asked.
    std::filesystem::create_directories(root / "spool");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    EXPECT_FALSE(is_area(run, "general")) << "no list names no area";

    write_file(root / "spool/areas.sys", "; areas of this station\r\n"
                                         "general\tGeneral talk\r\n"
                                         " ham\r\n"
                                         "#swap\r\n"
                                         "gen\r\n" +
                                             std::string(99, 'z') + "tail rest\r\n");
    struct {
        const char* mailbox;
        bool area;
    } cases[] = {
        {"general", true}, {"GENERAL", true}, {"General", true}, {"ham", false}, {"swap", false},
        {"gen", true},     {"gene", false},   {"tail", true},    {"zzz", false}, {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_area(run, c.mailbox), c.area) << c.mailbox;
    EXPECT_EQ(out.str(), "");
}

TEST(AreaList, FoundWhateverItsLetterCase) {
    scratch_dir root;
    write_file(root / "spool/AREAS.SYS", "general\r\n");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    EXPECT_TRUE(is_area(run, "general"));
}

// A list unchanged for a while is kept between builds; every change to it is still seen
// by the next build, whether the list is rewritten in place with the same length, replaced
// by another file, or made unreadable.
// A clock some seconds ahead: every list read is settled by it, and so is kept.
dosfs::stamp clock_ahead() {
    dosfs::stamp now = dosfs::clock_now();
    return {now.sec + 10, now.nsec};
}

TEST(AreaList, EveryChangeIsSeenByTheNextBuild) {
    scratch_dir dir;
    const std::string list = dir / "areas.sys";
    write_file(list, "alpha\r\n");
    // Only a list changed more than a few seconds before it is read is kept.
    EXPECT_TRUE(is_area_at(list, "alpha", clock_ahead));
    EXPECT_TRUE(is_area_at(list, "ALPHA", clock_ahead));
    EXPECT_FALSE(is_area_at(list, "bravo", clock_ahead));

    write_file(list, "bravo\r\n"); // in place, same length
    EXPECT_TRUE(is_area_at(list, "bravo", clock_ahead));
    EXPECT_FALSE(is_area_at(list, "alpha", clock_ahead));

    write_file(dir / "new", "alpha\r\n");
    ASSERT_EQ(::rename((dir / "new").c_str(), list.c_str()), 0);
    EXPECT_TRUE(is_area_at(list, "alpha", clock_ahead));

    if (::geteuid() != 0) { // root reads it whatever its mode
        ASSERT_EQ(::chmod(list.c_str(), 0), 0);
        EXPECT_FALSE(is_area_at(list, "alpha", clock_ahead));
    }
    ASSERT_EQ(::unlink(list.c_str()), 0);
    EXPECT_FALSE(is_area_at(list, "alpha", clock_ahead));
}
