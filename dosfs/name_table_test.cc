// SPDX-License-Identifier: BSD-2-Clause
#include "name_table.h"
#include "test_util.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

namespace {

// Names from a small alphabet, so that many fold alike and some differ only in bytes that
// do not fold (one above 0x7f, the letters just past 'z' and 'Z').
std::string random_name(std::mt19937& rng) {
    // Each byte that must not fold has its look-alike here: '{' and '[', like 0xe9 and 0xc9, are
    // 0x20 apart just as 'a' and 'A' are, so a fold that merely flipped that bit would join them
    // and fail.
    static const std::string alphabet = "aAbBzZ{[\xe9\xc9._0";
    // One to four characters: never an empty name, and short enough that the same name is often
    // drawn again, so adds meet duplicates and removes hit.
    std::uniform_int_distribution<int> len(1, 4), pick(0, int(alphabet.size()) - 1);
    std::string s;
    for (int i = len(rng); i > 0; --i)
        s.push_back(alphabet[std::size_t(pick(rng))]);
    return s;
}

// Keyed by fold_name and without any hash, so it checks the table by another route. The inner set
// keeps each group in order of name, as table_alike must return it.
std::map<std::string, std::set<std::string>> fold_model(const std::set<std::string>& names) {
    std::map<std::string, std::set<std::string>> m;
    for (const std::string& n : names)
        m[fold_name(n)].insert(n);
    return m;
}

// A plain scan of all names gives the expected answer of table_alike for any name, whether or not
// it is in the set.
std::vector<std::string> model_alike(const std::set<std::string>& names, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& n : names)
        if (fold_name(n) == fold_name(name))
            out.push_back(n); // std::set: in order of name
    return out;
}

} // namespace

TEST(FoldedTable, AnswersAsAMapOfFoldedNamesThroughAddsAndRemoves) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        folded_table t;
        std::set<std::string> model;
        // Odd seeds start with reserved room and even ones from an empty table, so both ways of
        // growing are run.
        if (seed % 2)
            reserve_table(t, 8, 20); // grows past what was reserved
        for (int step = 0; step < 600; ++step) {
            const std::string n = random_name(rng);
            // About one step in three removes. The name may not be there, and then both the table
            // and the model must stay as they are.
            if (rng() % 3 == 0) {
                remove_name(t, n);
                model.erase(n);
            } else {
                add_name(t, n);
                model.insert(n);
            }
            // Drawn apart from n, so lookups also ask for names never added and for groups whose
            // names are all gone.
            const std::string probe = random_name(rng);
            ASSERT_EQ(table_alike(t, probe), model_alike(model, probe)) << seed << " " << step;
            // A group emptied by removals stays in the table, yet first_alike must answer none for
            // it.
            ASSERT_EQ(first_alike(t, probe) != folded_table::none,
                      !model_alike(model, probe).empty());
        }
        // The folded form itself need not be a name in the table; it must still lead to its whole
        // group.
        for (const auto& [folded, names] : fold_model(model))
            EXPECT_EQ(table_alike(t, folded), std::vector<std::string>(names.begin(), names.end()));
    }
}

TEST(FoldedTable, ManyNamesEachFoundAndTheirTwinsTogether) {
    folded_table t;
    // No two of these fold alike, so each makes a group of its own and the slots must grow many
    // times without losing one.
    for (int i = 0; i < 20000; ++i)
        add_name(t, "u" + std::to_string(i) + ".txt");
    add_name(t, "U7.TXT");
    add_name(t, "u7.TXT");
    add_name(t, "u7.txt"); // there already
    // Capitals sort first as bytes ('U' is 0x55, 'u' 0x75), so the order is not that of adding:
    // u7.txt came first and ends last.
    EXPECT_EQ(table_alike(t, "U7.txt"), (std::vector<std::string>{"U7.TXT", "u7.TXT", "u7.txt"}));
    // 7 is no multiple of 97, so the group with three names is never met here and one name is the
    // whole answer.
    for (int i = 0; i < 20000; i += 97)
        EXPECT_EQ(table_alike(t, "U" + std::to_string(i) + ".TXT"),
                  std::vector<std::string>{"u" + std::to_string(i) + ".txt"});
    EXPECT_EQ(first_alike(t, "u20000.txt"), folded_table::none);
    // A table never added to has no slots at all; lookup and removal must cope with that before
    // any probing.
    folded_table empty;
    EXPECT_EQ(first_alike(empty, "x"), folded_table::none);
    remove_name(empty, "x");
    remove_name(t, "none such");
    EXPECT_TRUE(table_alike(empty, "x").empty());
    // A name that goes and comes back is found again, in its place among its twins.
    remove_name(t, "u7.TXT");
    EXPECT_EQ(table_alike(t, "u7.txt"), (std::vector<std::string>{"U7.TXT", "u7.txt"}));
    add_name(t, "u7.TXT");
    EXPECT_EQ(table_alike(t, "u7.txt"), (std::vector<std::string>{"U7.TXT", "u7.TXT", "u7.txt"}));
}

TEST(FoldedIndex, FindsTwinsAsAMapOfFoldedNames) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 rng(seed);
        std::vector<std::string> names;
        for (int i = 0; i < 300; ++i)
            names.push_back(random_name(rng));
        // With duplicates gone, a mark can only mean a name that differs in letter case, not the
        // same name twice.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        // The index holds hashes and positions only and asks for names through this, so names must
        // not change while x is in use.
        auto name = [&](std::uint32_t i) { return std::string_view(names[i]); };
        folded_index x;
        index_folded(x, names.size(), name);
        const std::vector<bool> marks = alike_marks(names.size(), name);
        std::map<std::string, std::vector<std::uint32_t>> model;
        // Positions go in ascending, the order find_alike gives: its keys sort by hash, then by
        // position.
        for (std::uint32_t i = 0; i < names.size(); ++i)
            model[fold_name(names[i])].push_back(i);
        std::vector<std::uint32_t> found;
        for (std::uint32_t i = 0; i < names.size(); ++i) {
            // The group includes i itself, so a twin exists only when it holds more than one.
            const std::vector<std::uint32_t>& want = model[fold_name(names[i])];
            EXPECT_EQ(marks[i], want.size() > 1) << names[i];
            find_alike(x, name, fold_name(names[i]), found);
            EXPECT_EQ(found, want) << names[i];
        }
        // Longer than any drawn name, so nothing can match; found still holds the last result and
        // must come back cleared.
        find_alike(x, name, "none such", found);
        EXPECT_TRUE(found.empty());
    }
}

// Two names of one folded hash that do not fold alike: found among enough names, as the
// birthday bound has it.
std::pair<std::string, std::string> colliding_names() {
    // The hash comes first in the pair, so sorting puts equal hashes side by side and comparing
    // neighbours is enough.
    std::vector<std::pair<std::uint32_t, std::string>> hashed;
    for (int i = 0; i < 1000000; ++i) {
        std::string n = "c" + std::to_string(i);
        hashed.push_back({folded_hash(n), n});
        // Sorting waits for each 100000 names. If the hash spreads evenly over 32 bits, that many
        // give about 100000² / 2 / 2³² ≈ 1.2 colliding pairs, so few rounds are needed.
        if (i % 100000 != 99999)
            continue;
        std::sort(hashed.begin(), hashed.end());
        for (std::size_t k = 1; k < hashed.size(); ++k)
            if (hashed[k].first == hashed[k - 1].first)
                return {hashed[k - 1].second, hashed[k].second};
    }
    // An empty pair tells the caller that no collision turned up. The names found differ in their
    // digits, so they never fold alike.
    return {};
}

TEST(FoldedTable, NamesOfOneHashAreKeptApart) {
    const auto [a, b] = colliding_names();
    ASSERT_FALSE(a.empty()) << "no two names of one hash";
    ASSERT_EQ(folded_hash(a), folded_hash(b));
    folded_table t;
    add_name(t, a);
    // Equal hashes are not enough for a match: the names themselves must be compared.
    EXPECT_EQ(first_alike(t, b), folded_table::none);
    add_name(t, b);
    EXPECT_EQ(table_alike(t, a), std::vector<std::string>{a});
    EXPECT_EQ(table_alike(t, b), std::vector<std::string>{b});
    // Emptying the group of a must not cut off the probe that leads on to b, which begins at the
    // same slot.
    remove_name(t, a);
    EXPECT_TRUE(table_alike(t, a).empty());
    EXPECT_EQ(table_alike(t, b), std::vector<std::string>{b});

    const std::vector<std::string> names = {a, b, "x", "X"};
    auto name = [&](std::uint32_t i) { return std::string_view(names[i]); };
    // a and b start at the same slot; fold_equal keeps them unmarked, while x and X mark each
    // other.
    EXPECT_EQ(alike_marks(names.size(), name), (std::vector<bool>{false, false, true, true}));
    folded_index x;
    index_folded(x, names.size(), name);
    std::vector<std::uint32_t> found;
    // The keys of a and b share their upper half, so the search walks over both and fold_equal
    // drops the wrong one.
    find_alike(x, name, a, found);
    EXPECT_EQ(found, std::vector<std::uint32_t>{0});
    find_alike(x, name, b, found);
    EXPECT_EQ(found, std::vector<std::uint32_t>{1});
}

TEST(NameList, ListsAndSelectsAsTheEntryListing) {
    scratch_dir dir;
    for (const char* n :
         {"b.txt", "A.TXT", "a.txt", "c.ctl", ".hidden.txt", "long-name-of-a-mailbox.txt"})
        write_file(dir / n, "1");
    // Its name matches *.txt although it is a directory, and the dangling link below matches too,
    // so selection must go by kind as well as by name.
    std::filesystem::create_directory(dir / "d.txt");
    std::filesystem::create_symlink("b.txt", dir / "link.txt");
    std::filesystem::create_symlink("nothing", dir / "dangling.txt");
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<dir_entry> entries;
    name_list listing;
    int err_no = 0;
    // Both listings use one fd, so the second must start from the beginning wherever the first
    // left the directory's offset.
    ASSERT_TRUE(list_dir_at(fd, entries, err_no));
    ASSERT_TRUE(list_names_at(fd, listing, err_no));
    ::close(fd);
    // Fatal on a mismatch, since the loop uses one index for both. It also requires both to list
    // in the same order.
    ASSERT_EQ(name_count(listing), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(name_of(listing, i), entries[i].name);
        EXPECT_STREQ(c_name_of(listing, i), entries[i].name.c_str());
        EXPECT_EQ(bool(listing.regular[i]), entries[i].regular) << entries[i].name;
    }
    for (const char* pattern : {"*.txt", "*.TXT", "*.ctl", "*"}) {
        std::vector<std::string> want;
        select_files(entries, pattern, want);
        std::vector<std::uint32_t> got;
        select_names(listing, pattern, got);
        std::vector<std::string> names;
        // select_names gives positions, select_files names; they are turned into names to be
        // compared.
        for (std::uint32_t i : got)
            names.emplace_back(name_of(listing, i));
        EXPECT_EQ(names, want) << pattern;
    }
    const std::vector<dir_entry> hidden = hidden_entries(listing);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0].name, ".hidden.txt");
    EXPECT_TRUE(hidden[0].regular);
}

// Names alike in their first bytes and apart only after them, or shorter: the order is
// the bytes' order whatever the name's length.
TEST(NameList, SelectsInTheOrderOfTheEntryListing) {
    for (unsigned seed = 1; seed <= 10; ++seed) {
        std::mt19937 rng(seed);
        std::vector<dir_entry> entries;
        name_list listing;
        for (int i = 0; i < 400; ++i) {
            // The two beginnings agree in seven bytes, so a comparison of only the first eight
            // would leave many names undecided.
            std::string n = (rng() % 2 ? "mailbox-" : "mailbox") + random_name(rng);
            if (rng() % 4 == 0)
                n = random_name(rng);
            n += rng() % 3 ? ".txt" : ".TxT";
            if (rng() % 9 == 0)
                n = "." + n;
            const bool regular = rng() % 7 != 0;
            entries.push_back({n, regular});
            // Built without a directory, so the bytes and kinds are free of what a file system
            // allows. Names may repeat; only their text is compared, not their positions.
            add_entry(listing, n, regular);
        }
        std::vector<std::string> want;
        select_files(entries, "*.txt", want);
        std::vector<std::uint32_t> got;
        select_names(listing, "*.txt", got);
        std::vector<std::string> names;
        for (std::uint32_t i : got)
            names.emplace_back(name_of(listing, i));
        EXPECT_EQ(names, want) << seed;
    }
}

TEST(NameList, ADirectoryThatDoesNotOpenIsNoListing) {
    scratch_dir dir;
    write_file(dir / "file", "1");
    // Opened without O_DIRECTORY, so the open succeeds and the failure is left to list_names_at.
    int fd = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    name_list listing;
    int err_no = 0;
    EXPECT_FALSE(list_names_at(fd, listing, err_no));
    EXPECT_EQ(err_no, ENOTDIR);
    EXPECT_EQ(name_count(listing), 0u);
    ::close(fd);
}
