// SPDX-License-Identifier: BSD-2-Clause
// The built relnote and objprune run as root over trees that another account owns (the
// user nobody), which plants links and swaps directories through setpriv, before the run
// or while strace holds the run at a chosen call. Whatever it plants, nothing outside its
// tree changes, byte for byte and stamp for stamp, and a refusal says why. Root only: any
// other run skips.
#include "account_testing.h"
#include "test_util.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using dosfs::testing::nobody_id;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
namespace fs = std::filesystem;
using namespace account_testing;

namespace {

// --- relnote ---

const std::string progress = "Creating new QIRN 1.11b16 VersionFile....\n";

std::string open_failed(const std::string& station) {
    return "relnote: can't open version file '" + station + "/spool/help/version.hlp'\n";
}

// Whatever the station's account has put on the way to its help directory, root's
// relnote writes nowhere else; the refusal names the step and what to do.
TEST(RelnoteAsRoot, RefusesWhatTheStationCouldHavePointedElsewhere) {
    struct plant_case {
        const char* what;
        // Makes the station, owned by nobody, whose help directory is to be reached.
        std::function<void(const machine& m, const std::string& station)> plant;
        std::string why; // the second line of the message, after "relnote: "
    };
    const std::vector<plant_case> cases = {
        {"spool/help a link to root's directory",
         [](const machine& m, const std::string& station) {
             fs::create_directories(station + "/spool");
             give_away(station);
             ASSERT_EQ(as_nobody({"ln", "-s", m / "roots", "spool/help"}, station).status, 0);
         },
         "won't reach 'STATION/spool/help': 'STATION/spool' belongs to uid 65534 (nobody), and "
         "its 'help' is a link to a directory of uid 0 (root); let the station's account own "
         "what it names, or run relnote as that account\n"},
        {"spool a link to root's sample station",
         [](const machine& m, const std::string& station) {
             fs::create_directories(m / "roots/spool/help");
             fs::create_directories(station);
             give_away(station);
             ASSERT_EQ(as_nobody({"ln", "-s", m / "roots/spool", "spool"}, station).status, 0);
         },
         "won't reach 'STATION/spool/help': 'STATION' belongs to uid 65534 (nobody), and its "
         "'spool' is a link to a directory of uid 0 (root); let the station's account own what "
         "it names, or run relnote as that account\n"},
        {"the station's spool holding root's help directory",
         [](const machine&, const std::string& station) {
             fs::create_directories(station + "/spool");
             give_away(station);
             fs::create_directories(station + "/spool/help");
         },
         "won't reach 'STATION/spool/help': 'STATION/spool' belongs to uid 65534 (nobody), and "
         "its 'help' is a directory of uid 0 (root); let the station's account own what it "
         "names, or run relnote as that account\n"},
        {"root's help directory that others can write",
         [](const machine&, const std::string& station) {
             fs::create_directories(station + "/spool/help");
             ::chmod((station + "/spool/help").c_str(), 0777);
         },
         "won't write in 'STATION/spool/help': it belongs to root and can be written by others; "
         "let the station's account own it, or run relnote as the account that writes it\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        make_roots_directory(
            m / "roots", {{"version.hlp", "root's own page\r\n"}, {"other", "root's other file"}});
        const std::string station = m / "station";
        c.plant(m, station);
        const auto roots = stamped(m / "roots");
        const auto help = fs::is_directory(fs::symlink_status(station + "/spool/help"))
                              ? stamped(station + "/spool/help")
                              : std::map<std::string, std::string>{};

        run_result r = run_program({RELNOTE_PATH, station}, "");
        EXPECT_EQ(r.status, EACCES);
        EXPECT_EQ(r.out, "");
        std::string why = c.why;
        for (std::size_t at; (at = why.find("STATION")) != std::string::npos;)
            why.replace(at, 7, station);
        EXPECT_EQ(r.err, open_failed(station) + "relnote: " + why);
        EXPECT_EQ(stamped(m / "roots"), roots);
        if (!help.empty()) {
            EXPECT_EQ(stamped(station + "/spool/help"), help);
        }
    }
}

// Started as root over a station of another account, relnote writes as that account: the
// page is the station's, with the mode a new file gets, and a help directory that is a
// link to another directory of the station's is followed.
TEST(RelnoteAsRoot, WritesThePageAsTheStationsOwner) {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "help a link to the station's own directory" : "help a directory");
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        const std::string station = m / "station";
        fs::create_directories(station + "/spool");
        fs::create_directories(station + "/pages/help");
        give_away(station);
        const std::string help = station + (linked ? "/pages/help" : "/spool/help");
        const std::vector<std::string> plant =
            linked ? std::vector<std::string>{"ln", "-s", "../pages/help", "spool/help"}
                   : std::vector<std::string>{"mkdir", "spool/help"};
        ASSERT_EQ(as_nobody(plant, station).status, 0);

        run_result r = run_program({RELNOTE_PATH, station}, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, progress);
        const std::string page = help + "/version.hlp";
        EXPECT_EQ(read_file(page), read_file(std::string(RELNOTE_TESTDATA) + "/version.hlp"));
        EXPECT_EQ(owner_of(page), nobody_id);
        struct stat st;
        ASSERT_EQ(::stat(page.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
        EXPECT_EQ(dosfs::testing::snapshot(help).size(), 1u);
    }
}

// --- objprune ---

dosfs::testing::run_result objprune(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {OBJPRUNE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

// A link that the tree's owner planted on a source's way to root's files is not
// followed: root's objects stay, and the source is one that cannot be opened.
TEST(ObjpruneAsRoot, LinkPlantedOnASourcesPathIsNotFollowed) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string roots =
        make_roots_directory(m / "roots", {{"x.c", "#include \"config.h\"\r\n"}, {"x.obj", "X"}});
    const std::string tree = m / "tree";
    write_file(tree + "/y.obj", "Y");
    give_away(tree);
    ASSERT_EQ(as_nobody({"ln", "-s", roots, "sub"}, tree).status, 0);
    ASSERT_EQ(as_nobody({"ln", "-s", roots + "/x.c", "y.c"}, tree).status, 0);
    const auto before = stamped(roots);
    run_result r = objprune({"config.h", "sub/x.c", "y.c"}, tree);
    EXPECT_EQ(r.out, "objprune: can't open sub/x.c\nobjprune: can't open y.c\n");
    EXPECT_EQ(r.err, "objprune: won't open sub/x.c as root: '.' belongs to uid 65534 (nobody), "
                     "and its 'sub' is a link to a directory of uid 0 (root); run objprune as "
                     "the owner of the tree\n"
                     "objprune: won't open y.c as root: '.' belongs to uid 65534 (nobody), and "
                     "its 'y.c' is a link to a file of uid 0 (root); run objprune as the owner "
                     "of the tree\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(stamped(roots), before);
    EXPECT_TRUE(dosfs::testing::file_exists(tree + "/y.obj"));

    // A link to the tree's own directory is followed, as any link is.
    fs::create_directories(tree + "/real");
    write_file(tree + "/real/z.c", "config.h\r\n");
    write_file(tree + "/real/z.obj", "Z");
    give_away(tree + "/real");
    ASSERT_EQ(as_nobody({"ln", "-s", "real", "own"}, tree).status, 0);
    r = objprune({"config.h", "own/z.c"}, tree);
    EXPECT_EQ(r.out, "own/z.c: deleted own/z.obj ...\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(dosfs::testing::file_exists(tree + "/real/z.obj"));
}

// A source in the tree that is root's own, as the tree's owner may have put it there in
// the place of its own file (a hard link to root's file where fs.protected_hardlinks is
// 0), is not read: whether root's file holds the string would show in what is deleted.
// Beside it the tree's own sources are read and their objects deleted.
TEST(ObjpruneAsRoot, SourceOfAnotherAccountInTheTreeIsNotRead) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string tree = m / "tree";
    write_file(tree + "/own.c", "#include \"config.h\"\r\n");
    write_file(tree + "/own.obj", "O");
    write_file(tree + "/roots.obj", "R");
    give_away(tree);
    write_file(tree + "/roots.c", "#include \"config.h\"\r\n");
    for (const char* dry : {"--dry-run", ""}) {
        std::vector<std::string> args = {"config.h", "roots.c", "own.c"};
        if (*dry)
            args.insert(args.begin(), dry);
        SCOPED_TRACE(dry);
        run_result r = objprune(args, tree);
        EXPECT_EQ(r.out, std::string("objprune: can't open roots.c\n") +
                             (*dry ? "would delete 'own.obj'\n" : "own.c: deleted own.obj ...\n"));
        EXPECT_EQ(r.err, "objprune: won't open roots.c as root: '.' belongs to uid 65534 (nobody), "
                         "and its 'roots.c' is a file of uid 0 (root); run objprune as the owner "
                         "of the tree\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(dosfs::testing::file_exists(tree + "/roots.obj"));
    }
    EXPECT_FALSE(dosfs::testing::file_exists(tree + "/own.obj"));
}

// The tree's owner swaps the source's directory for a link to root's directory between
// the search and the deletion: the object goes from the directory the source was read
// in, and root's directory stays as it was.
TEST(ObjpruneAsRoot, DirectorySwappedForALinkDuringTheDeleteChangesNothingOutside) {
    const auto make = [](const machine& m) {
        make_roots_directory(m / "roots", {{"x.c", "config.h\r\n"}, {"x.obj", "root's X"}});
        write_file(m / "tree/sub/x.c", "#include \"config.h\"\r\n");
        write_file(m / "tree/sub/x.obj", "X");
        give_away(m / "tree");
    };
    const std::vector<std::string> argv = {OBJPRUNE_PATH, "config.h", "sub/x.c"};
    traced_call call;
    {
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        make(m);
        call = first_call_with(argv, m / "tree", "x.obj");
    }
    ASSERT_FALSE(call.kind.empty()) << "objprune never named x.obj";
    for (int delay_us : {1000000, 3000000, 9000000}) {
        machine m;
        make(m);
        const auto before = stamped(m / "roots");
        run_result r;
        const bool held = run_held(
            argv, m / "tree", call, delay_us,
            [&] {
                EXPECT_EQ(as_nobody({"mv", "sub", "sub.real"}, m / "tree").status, 0);
                EXPECT_EQ(as_nobody({"ln", "-s", m / "roots", "sub"}, m / "tree").status, 0);
            },
            r);
        if (!held)
            continue;
        SCOPED_TRACE(call.line);
        EXPECT_EQ(r.out, "sub/x.c: deleted sub/x.obj ...\n");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(stamped(m / "roots"), before);
        EXPECT_FALSE(dosfs::testing::file_exists(m / "tree/sub.real/x.obj"));
        return;
    }
    GTEST_SKIP() << "the run was never held long enough: the machine is too busy";
}

} // namespace
