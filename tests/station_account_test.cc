// SPDX-License-Identifier: BSD-2-Clause
// The built relnote and objprune run as root over trees that another account owns (the
// user nobody), which plants links and swaps directories through setpriv, before the run
// or while strace holds the run at a chosen call. Whatever it plants, nothing outside its
// tree changes, byte for byte and stamp for stamp, and a refusal says why. Root only: any
// other run skips.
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

namespace {

// A scratch directory that the user nobody can enter, for a root run over trees of its.
struct machine {
    scratch_dir s;
    machine() { ::chmod(s.path.c_str(), 0755); }
    bool usable() const {
        return ::geteuid() == 0 && dosfs::testing::permissions_hold_in(s.path, "/bin/sh");
    }
    std::string operator/(const std::string& rel) const { return s / rel; }
};

#define SKIP_UNLESS_ROOT_OVER(m)                                                                   \
    if (!(m).usable())                                                                             \
    GTEST_SKIP() << "needs root, and a scratch directory the user nobody can enter"

// Gives path and everything under it to the user nobody.
void give_away(const std::string& path) {
    if (::lchown(path.c_str(), nobody_id, nobody_id) != 0)
        throw std::runtime_error("cannot give away " + path);
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& e : fs::recursive_directory_iterator(path))
            if (::lchown(e.path().c_str(), nobody_id, nobody_id) != 0)
                throw std::runtime_error("cannot give away " + e.path().string());
}

// Runs argv in cwd as the user nobody, as the station's account would.
run_result as_nobody(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                    "--clear-groups", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return run_program(cmd, cwd);
}

// Everything under root and root itself: what snapshot shows, with each entry's mode,
// owner, group and stamps to the nanosecond.
std::map<std::string, std::string> stamped(const std::string& root) {
    std::map<std::string, std::string> seen = dosfs::testing::snapshot(root);
    seen["."] = "the directory";
    for (auto& [rel, what] : seen) {
        struct stat st;
        if (::lstat((root + "/" + rel).c_str(), &st) != 0)
            throw std::runtime_error("cannot stat " + rel);
        std::ostringstream line;
        line << " | mode " << std::oct << st.st_mode << std::dec << " owner " << st.st_uid << ':'
             << st.st_gid << " modified " << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec
             << " changed " << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
        what += line.str();
    }
    return seen;
}

// A directory of root's with files in it, old stamps and all, that a run must not touch.
std::string make_roots_directory(const std::string& path,
                                 const std::map<std::string, std::string>& files) {
    fs::create_directories(path);
    for (const auto& [name, bytes] : files) {
        write_file(path + "/" + name, bytes);
        dosfs::testing::set_mtime(path + "/" + name, 1000000000);
    }
    dosfs::testing::set_mtime(path, 1000000000);
    return path;
}

uid_t owner_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
}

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
        fs::create_directories(station + "/shared/help");
        give_away(station);
        const std::string help = station + (linked ? "/shared/help" : "/spool/help");
        const std::vector<std::string> plant =
            linked ? std::vector<std::string>{"ln", "-s", "../shared/help", "spool/help"}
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

// One system call of a run: its kind as strace names it, and which of that kind it is.
struct traced_call {
    std::string kind;
    int ordinal = 0;
    std::string line;
};

// The first call of a run of argv in cwd whose trace line holds mark. Runs on one core,
// as under_strace runs the program, so that the run held later makes the same calls.
traced_call first_call_with(const std::vector<std::string>& argv, const std::string& cwd,
                            const std::string& mark) {
    scratch_dir t;
    std::vector<std::string> cmd = {
        "/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-qq", "-o", t / "trace"};
    const std::vector<std::string> confined = dosfs::testing::on_one_core(argv);
    cmd.insert(cmd.end(), confined.begin(), confined.end());
    run_program(cmd, cwd);
    std::map<std::string, int> seen;
    std::istringstream trace(read_file(t / "trace"));
    for (std::string line; std::getline(trace, line);) {
        std::size_t blank = line.find(' '), paren = line.find('(');
        if (blank == std::string::npos || paren == std::string::npos || paren < blank)
            continue;
        std::string kind = line.substr(blank + 1, paren - blank - 1);
        kind.erase(0, kind.find_first_not_of(' '));
        int ordinal = ++seen[line.substr(0, blank) + " " + kind];
        if (line.find(mark) != std::string::npos)
            return {kind, ordinal, line};
    }
    return {};
}

// Runs argv in cwd held by strace on entry to call for delay_us, and runs act while it is
// held. True when act was done and over while the run still waited there.
bool run_held(const std::vector<std::string>& argv, const std::string& cwd, const traced_call& call,
              int delay_us, const std::function<void()>& act, run_result& r) {
    scratch_dir t;
    const std::string trace = t / "trace";
    std::vector<std::string> cmd = dosfs::testing::under_strace(
        {"-e", "trace=" + call.kind, "-e",
         "inject=" + call.kind + ":delay_enter=" + std::to_string(delay_us) +
             ":when=" + std::to_string(call.ordinal)},
        argv);
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
        if (cmd[i] == "-o")
            cmd[i + 1] = trace;
    std::thread run([&] { r = run_program(cmd, cwd); });
    // strace writes a call's name and arguments on entry and the rest on return: the held
    // call is the one whose line is begun and not ended.
    const auto waiting = [&] {
        const std::string text = dosfs::testing::file_exists(trace) ? read_file(trace) : "";
        const long ended = std::count(text.begin(), text.end(), '\n');
        if (ended >= call.ordinal)
            return -1; // passed it
        return ended == call.ordinal - 1 && !text.empty() && text.back() != '\n' ? 1 : 0;
    };
    bool held = false;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        const int w = waiting();
        if (w < 0)
            break;
        if (w > 0) {
            act();
            held = waiting() > 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.join();
    return held;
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
