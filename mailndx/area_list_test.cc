// SPDX-License-Identifier: BSD-2-Clause
#include "area_list.h"
#include "files.h"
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

namespace {

// Whether the station's list names mailbox, the list read anew as the next sweep reads it.
bool is_area_afresh(run_state& run, const std::string& mailbox) {
    forget_areas(run);
    const std::shared_ptr<const area_names> areas = run_areas(run);
    return areas && names_area(*areas, mailbox);
}

} // namespace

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
    EXPECT_FALSE(is_area_afresh(run, "general")) << "no list names no area";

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
        EXPECT_EQ(is_area_afresh(run, c.mailbox), c.area) << c.mailbox;
    EXPECT_EQ(out.str(), "");
}

TEST(AreaList, FoundWhateverItsLetterCase) {
    scratch_dir root;
    write_file(root / "spool/AREAS.SYS", "general\r\n");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    EXPECT_TRUE(is_area_afresh(run, "general"));
}

// A run reads the list at its first build and a sweep at its own; every change to it is
// seen by the next, whether the list is rewritten in place with the same length, replaced
// by another file, or made unreadable.
TEST(AreaList, EveryChangeIsSeenByTheNextBuild) {
    scratch_dir root;
    const std::string list = root / "spool/areas.sys";
    write_file(list, "alpha\r\n");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    // What the next sweep of the run (or the next run) reads.
    auto next = [&] {
        forget_areas(run);
        return run_areas(run);
    };
    auto areas = next();
    ASSERT_TRUE(areas);
    EXPECT_TRUE(names_area(*areas, "alpha"));
    EXPECT_TRUE(names_area(*areas, "ALPHA"));
    EXPECT_FALSE(names_area(*areas, "bravo"));

    write_file(list, "bravo\r\n"); // in place, same length
    areas = next();
    ASSERT_TRUE(areas);
    EXPECT_TRUE(names_area(*areas, "bravo"));
    EXPECT_FALSE(names_area(*areas, "alpha"));

    write_file(root / "spool/new", "alpha\r\n");
    ASSERT_EQ(::rename((root / "spool/new").c_str(), list.c_str()), 0);
    areas = next();
    ASSERT_TRUE(areas);
    EXPECT_TRUE(names_area(*areas, "alpha"));

    if (::geteuid() != 0) { // root reads it whatever its mode
        ASSERT_EQ(::chmod(list.c_str(), 0), 0);
        EXPECT_FALSE(next());
    }
    ASSERT_EQ(::unlink(list.c_str()), 0);
    EXPECT_FALSE(next());
    ASSERT_EQ(::mkdir(list.c_str(), 0755), 0);
    EXPECT_FALSE(next()) << "a directory names no area";
}

// Within a run (or a sweep) the list is read once: every build shares what was read.
TEST(AreaList, ARunReadsTheListOnce) {
    scratch_dir root;
    const std::string list = root / "spool/areas.sys";
    write_file(list, "alpha\r\n");
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    const auto first = run_areas(run);
    ASSERT_TRUE(first);
    write_file(list, "bravo\r\n");
    EXPECT_EQ(run_areas(run), first);
    EXPECT_TRUE(names_area(*run_areas(run), "alpha"));
    forget_areas(run);
    EXPECT_TRUE(names_area(*run_areas(run), "bravo"));
    // One that names no area is not asked again either.
    ASSERT_EQ(::unlink(list.c_str()), 0);
    forget_areas(run);
    EXPECT_FALSE(run_areas(run));
    write_file(list, "alpha\r\n");
    EXPECT_FALSE(run_areas(run));
}

// The lookup finds each name of a large list, in any order and letter case, and nothing
// else: no prefix, no longer name, no name of a line that is no entry.
TEST(AreaList, LookupOfALargeList) {
    scratch_dir root;
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back("Area" + std::to_string(i * 7919 % 3001));
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += names[i] + (i % 3 ? "\tsome words\r\n" : "\r\n") + (i % 5 ? "" : names[i] + "\r\n");
    text += " indented\r\n#hash\r\n";
    write_file(root / "spool/areas.sys", text);
    std::ostringstream out;
    run_state run(out);
    run.root = root.path;
    const auto areas = run_areas(run);
    ASSERT_TRUE(areas);
    EXPECT_EQ(areas->count, names.size()) << "each name once";
    for (const std::string& n : names) {
        EXPECT_TRUE(names_area(*areas, n));
        EXPECT_TRUE(names_area(*areas, dosfs::fold_name(n)));
        EXPECT_FALSE(names_area(*areas, n + "_")) << n;
        EXPECT_FALSE(names_area(*areas, n.substr(0, n.size() - 1) + "x")) << n;
    }
    for (const char* n : {"", "area", "Area", "indented", "#hash", "hash", "some", "zzzz"})
        EXPECT_EQ(names_area(*areas, n), false) << n;
}
