// SPDX-License-Identifier: BSD-2-Clause
// The built programs run as root where the way to what they work on goes through a
// directory that others than its owner may write: a tree of root's that a group may write,
// a directory of the station's account that its group may write, a sticky directory as
// /tmp is. A member of that group (an account of the tests' own, in a group of their own)
// or any account plants a link or moves a directory there; the run follows no such link,
// writes in no directory of root's reached so, and reads nothing that those who may write
// the directory could not read, and nothing outside the station changes, byte for byte and
// stamp for stamp. The layouts that must keep working are run beside them. Root only: any
// other run skips.
#include "account_testing.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "test_util.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace account_testing;
using dosfs::testing::set_mtime;

namespace {

// The member of the shared group: an account with no entry in the user database, which
// needs none to do what the modes let it.
constexpr uid_t member_id = 65533;

// A group that the user database does not know, so that no account of the machine is in
// it but the member the tests make.
gid_t spare_group() {
    static const gid_t gid = [] {
        gid_t g = 4000000;
        while (::getgrgid(g))
            ++g;
        return g;
    }();
    return gid;
}

// Runs argv in cwd as the member of the shared group.
run_result as_member(const std::vector<std::string>& argv, const std::string& cwd) {
    std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=" + std::to_string(member_id),
                                    "--regid=" + std::to_string(member_id),
                                    "--groups=" + std::to_string(spare_group()), "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return run_program(cmd, cwd);
}

void member(const std::vector<std::string>& argv, const std::string& cwd) {
    const run_result r = as_member(argv, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
}

void nobody(const std::vector<std::string>& argv, const std::string& cwd) {
    const run_result r = as_nobody(argv, cwd);
    ASSERT_EQ(r.status, 0) << r.err;
}

// A directory at path of owner:the spare group with mode, made as root.
void shared_dir(const std::string& path, uid_t owner, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), owner, spare_group()), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

const std::string message = "From a\r\nReceived: from b\r\n\tid AA12\r\n\r\nhello\r\n";

run_result mailndx(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {MAILNDX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    dosfs::testing::run_options o;
    o.time_limit = 120;
    return run_program(argv, "", o);
}

run_result objprune(const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv = {OBJPRUNE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
}

// A station that a sweep would change if it were led there: an old empty mailbox, an
// orphaned index, and a mailbox only its owner may read.
void make_victim(const std::string& v) {
    fs::create_directories(v + "/control");
    write_file(v + "/empty.txt", "");
    set_mtime(v + "/empty.txt", 1000000000);
    write_file(v + "/control/orphan.ctl", "j");
    write_file(v + "/secret.txt", "From b\r\n\r\nsecret\r\n");
    ::chmod((v + "/secret.txt").c_str(), 0600);
    set_mtime(v + "/control/orphan.ctl", 1000000000);
    set_mtime(v + "/secret.txt", 1000000000);
    set_mtime(v + "/control", 1000000000);
}

const std::string run_as_owner =
    "let the station's account own what it names, or run mailndx as that account (User= in a "
    "drop-in for qirn-mailndx@.service)\n";

// Root's station whose spool its group may write; a member of the group swaps the mail
// directory for a link to a directory of root's only root may enter, or leaves it a real
// directory of root's. mailndx refuses either way, sweep or named build, and nothing on
// the machine changes.
TEST(SharedDirsAsRoot, MailndxTakesNothingFromRootsSpoolThatItsGroupMayWrite) {
    struct plant_case {
        const char* what;
        bool link;
        std::string why; // after "won't reach 'R/spool/mail': 'R/spool' belongs to root ..."
    };
    const std::vector<plant_case> cases = {
        {"the mail directory a link to root's", true,
         "and its 'mail' is a link to a directory of uid 0 (root); no link is followed from a "
         "directory that others may write (chmod g-w,o-w 'R/spool'); "},
        {"the mail directory root's own", false,
         "and its 'mail' is a directory of uid 0 (root); a run that writes takes no directory "
         "from a directory of root's that others may write (chmod +t 'R/spool', or chmod "
         "g-w,o-w 'R/spool'); "},
    };
    for (const auto& c : cases) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (named ? ", named" : ", sweep"));
            machine m;
            SKIP_UNLESS_ROOT_OVER(m);
            const std::string R = m / "rt", V = m / "victim";
            fs::create_directories(R + "/spool/mail/control");
            shared_dir(R + "/spool", 0, 0775);
            make_victim(V);
            ::chmod(V.c_str(), 0700);
            if (c.link) {
                member({"mv", "spool/mail", "spool/mail.real"}, R);
                member({"ln", "-s", V, "spool/mail"}, R);
            } else {
                make_victim(R + "/spool/mail");
            }
            const auto before = stamped(m.s.path);
            std::vector<std::string> args = {"-d" + R};
            if (named)
                args.push_back("secret");
            const run_result r = mailndx(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            std::string why = "mailndx: won't reach 'R/spool/mail': 'R/spool' belongs to root and "
                              "can be written by its group, " +
                              c.why + run_as_owner;
            for (std::size_t at; (at = why.find("'R/")) != std::string::npos;)
                why.replace(at + 1, 1, R);
            EXPECT_EQ(r.err, why);
            EXPECT_EQ(stamped(m.s.path), before);
        }
    }
}

// The same spool with its help directory swapped for a link to root's directory that holds
// a page only root may read: relnote replaces nothing.
TEST(SharedDirsAsRoot, RelnoteFollowsNoLinkFromRootsSpoolThatItsGroupMayWrite) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string R = m / "rt", V = m / "victim";
    fs::create_directories(R + "/spool/help");
    shared_dir(R + "/spool", 0, 0775);
    make_roots_directory(V, {{"version.hlp", "root's own page\r\n"}});
    ::chmod((V + "/version.hlp").c_str(), 0600);
    ::chmod(V.c_str(), 0700);
    member({"mv", "spool/help", "spool/help.real"}, R);
    member({"ln", "-s", V, "spool/help"}, R);
    const auto before = stamped(m.s.path);
    const run_result r = run_program({RELNOTE_PATH, R}, "");
    EXPECT_EQ(r.status, EACCES);
    EXPECT_EQ(r.err, "relnote: can't open version file '" + R + "/spool/help/version.hlp'\n" +
                         "relnote: won't reach '" + R + "/spool/help': '" + R +
                         "/spool' belongs to root and can be written by its group, and its "
                         "'help' is a link to a directory of uid 0 (root); no link is followed "
                         "from a directory that others may write (chmod g-w,o-w '" +
                         R + "/spool'); let the station's account own what it names, or run " +
                         "relnote as that account\n");
    EXPECT_EQ(stamped(m.s.path), before);
}

// A tree that a group may write, of root's or of another account (the user nobody), where
// a member of the group plants a source: a link to a file that only root, or only the
// tree's owner, may read, or the owner's own file that only it may read. Whether such a
// file holds the string would show in the object deleted; objprune reads none of them, and
// the object stays.
TEST(SharedDirsAsRoot, ObjpruneReadsNoSourceThatTheGroupCouldNotRead) {
    struct plant_case {
        const char* what;
        uid_t tree_owner;
        std::function<void(const machine& m, const std::string& tree)> plant;
        std::string why; // after "'.' belongs to OWNER and can be written by its group, and "
    };
    const std::vector<plant_case> cases = {
        {"root's tree, a link to root's secret", 0,
         [](const machine& m, const std::string& tree) {
             member({"ln", "-s", m / "roots/secret", "x.c"}, tree);
         },
         "its 'x.c' is a link to a file of uid 0 (root); no link is followed from a directory "
         "that others may write (chmod g-w,o-w '.')"},
        {"nobody's tree, a link to nobody's secret", nobody_id,
         [](const machine& m, const std::string& tree) {
             member({"ln", "-s", m / "home/secret.c", "x.c"}, tree);
         },
         "its 'x.c' is a link to a file of uid 65534 (nobody); no link is followed from a "
         "directory that others may write (chmod g-w,o-w '.')"},
        {"nobody's tree, nobody's own file only it may read", nobody_id,
         [](const machine&, const std::string& tree) {
             write_file(tree + "/x.c", "needle\r\n");
             ::chmod((tree + "/x.c").c_str(), 0600);
             ASSERT_EQ(::chown((tree + "/x.c").c_str(), nobody_id, spare_group()), 0);
         },
         "its 'x.c' is a file of uid 65534 (nobody); only a regular file that those who may "
         "write the directory may read is read from it (chmod g-w,o-w '.')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        make_roots_directory(m / "roots", {{"secret", "the needle\r\n"}});
        ::chmod((m / "roots/secret").c_str(), 0600);
        ::chmod((m / "roots").c_str(), 0700);
        write_file(m / "home/secret.c", "the needle\r\n");
        ::chmod((m / "home/secret.c").c_str(), 0600);
        give_away(m / "home");
        ::chmod((m / "home").c_str(), 0700);
        const std::string tree = m / "tree";
        shared_dir(tree, c.tree_owner, 0775);
        member({"sh", "-c", "echo X >x.obj"}, tree);
        c.plant(m, tree);
        const auto before = stamped(m.s.path);
        for (const char* dry : {"--dry-run", ""}) {
            std::vector<std::string> args = {"needle", "x.c"};
            if (*dry)
                args.insert(args.begin(), dry);
            const run_result r = objprune(args, tree);
            EXPECT_EQ(r.out, "objprune: can't open x.c\n");
            EXPECT_EQ(r.err, "objprune: won't open x.c as root: '.' belongs to " +
                                 std::string(c.tree_owner == 0 ? "root" : "uid 65534 (nobody)") +
                                 " and can be written by its group, and " + c.why +
                                 "; run objprune as the owner of the tree\n");
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(stamped(m.s.path), before);
        }
    }
}

// In a directory of the account a that its group may write, a member replaces the
// station's path by a link to a's station in a home only a may enter: root's mailndx does
// not sweep, as a, a station that the member cannot even list.
TEST(SharedDirsAsRoot, MailndxFollowsNoLinkFromAnAccountsDirectoryThatItsGroupMayWrite) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string d = m / "d", home = m / "home";
    make_victim(home + "/st/spool/mail");
    give_away(home);
    ::chmod(home.c_str(), 0700);
    fs::create_directories(d + "/st/spool/mail/control");
    give_away(d);
    shared_dir(d, nobody_id, 0775);
    member({"mv", "st", "st.old"}, d);
    member({"ln", "-s", home + "/st", "st"}, d);
    const auto before = stamped(m.s.path);
    const run_result r = mailndx({"-d" + d + "/st"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mailndx: won't reach '" + d + "/st/spool/mail': '" + d +
                         "' belongs to uid 65534 (nobody) and can be written by its group, and "
                         "its 'st' is a link to a directory of uid 65534 (nobody); no link is "
                         "followed from a directory that others may write (chmod g-w,o-w '" +
                         d + "'); " + run_as_owner);
    EXPECT_EQ(stamped(m.s.path), before);
}

// Any account links a name in a sticky directory that all may write, as /tmp, to root's
// station: root's mailndx given that name does not sweep it.
TEST(SharedDirsAsRoot, MailndxFollowsNoLinkFromASharedStickyDirectory) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string tmp = m / "tmp", rs = m / "srv/rootstation";
    make_victim(rs + "/spool/mail");
    fs::create_directories(tmp);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    nobody({"ln", "-s", rs, "qirnst"}, tmp);
    const auto before = stamped(m.s.path);
    const run_result r = mailndx({"-d" + tmp + "/qirnst"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mailndx: won't reach '" + tmp + "/qirnst/spool/mail': '" + tmp +
                         "' belongs to root and can be written by its group and others, and its "
                         "'qirnst' is a link to a directory of uid 0 (root); no link is followed "
                         "from a directory that others may write (name what it leads to); " +
                         run_as_owner);
    EXPECT_EQ(stamped(m.s.path), before);
}

// ctldump as root reaches what it is named by the checked walk: a mailbox or a control file
// that the station's account made a link to a file only root may read shows nothing of it.
TEST(SharedDirsAsRoot, CtldumpShowsNothingOfRootsFileThroughAPlantedLink) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    make_roots_directory(m / "roots",
                         {{"secret.txt", message}, {"secret.ctl", std::string(14, 'r')}});
    ::chmod((m / "roots/secret.txt").c_str(), 0600);
    ::chmod((m / "roots/secret.ctl").c_str(), 0600);
    const std::string st = m / "station";
    write_file(st + "/spool/mail/control/x.ctl", "");
    give_away(st);
    nobody({"ln", "-s", m / "roots/secret.txt", "x.txt"}, st + "/spool/mail");
    nobody({"ln", "-s", m / "roots/secret.ctl", "y.ctl"}, st + "/spool/mail/control");
    const auto before = stamped(m.s.path);
    const std::string refusal = "won't open it as root: 'spool/mail' belongs to uid 65534 "
                                "(nobody), and its 'x.txt' is a link to a file of uid 0 (root); "
                                "run ctldump as the account that owns it";
    run_result r = run_program({CTLDUMP_PATH, "spool/mail/control/x.ctl", "spool/mail/x.txt"}, st);
    EXPECT_EQ(r.out, "record     offset       size  number  status\n");
    EXPECT_EQ(r.err, "ctldump: can't open 'spool/mail/x.txt': " + refusal + "\n");
    EXPECT_EQ(r.status, 2);
    r = run_program({CTLDUMP_PATH, "spool/mail/control/y.ctl"}, st);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ctldump: can't open 'spool/mail/control/y.ctl': won't open it as root: "
                     "'spool/mail/control' belongs to uid 65534 (nobody), and its 'y.ctl' is a "
                     "link to a file of uid 0 (root); run ctldump as the account that owns it\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(stamped(m.s.path), before);
}

// Started as root, ctldump looks in a directory only through the walk that reached it:
// the letter-case lookups of the names it is given, and the look for case twins, go
// through the walk's descriptor and never by the path. A mail directory that the
// station's account made a link to a directory of root's is then neither listed nor
// looked into (strace: no call names a path below the station's root).
TEST(SharedDirsAsRoot, CtldumpLooksIntoNoDirectoryByItsPath) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    make_roots_directory(m / "roots", {{"X.TXT", message}, {"x.txt", message}});
    const std::string st = m / "station";
    write_file(st + "/spool/ctl/x.ctl", "");
    give_away(st);
    nobody({"ln", "-s", m / "roots", "mail"}, st + "/spool");
    const std::string log = m / "strace.log";
    const run_result r =
        run_program({"/usr/bin/strace", "-f", "-qq", "-o", log, "-e", "trace=%file,getdents64",
                     CTLDUMP_PATH, "spool/ctl/x.ctl", "spool/mail/x.txt"},
                    st);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string calls = read_file(log);
    ASSERT_NE(calls.find("\"spool\""), std::string::npos) << calls;
    std::istringstream lines(calls);
    for (std::string call; std::getline(lines, call);) {
        if (call.find("execve(") == std::string::npos) {
            EXPECT_EQ(call.find("\"spool/"), std::string::npos) << call;
        }
    }
}

// In the station's own mail directory and spool that its group may write (2775, as a
// station shared with a group of operators keeps them), a mailbox or an area list that is
// a link is not followed by root's run, even to the station's own file: any member of the
// group may have planted it. Real mailboxes there are built as ever.
TEST(SharedDirsAsRoot, LinksInTheStationsOwnGroupWritableDirectoriesAreNotFollowed) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string st = m / "station";
    write_file(st + "/spool/mail/a.txt", message);
    write_file(st + "/own/x.txt", message);
    write_file(st + "/lists/areas.sys", "a\r\n");
    fs::create_directories(st + "/spool/mail/control");
    give_away(st);
    shared_dir(st + "/spool", nobody_id, 02775);
    shared_dir(st + "/spool/mail", nobody_id, 02775);
    nobody({"ln", "-s", "../../own/x.txt", "own.txt"}, st + "/spool/mail");
    nobody({"ln", "-s", "../lists/areas.sys", "areas.sys"}, st + "/spool");
    const run_result r = mailndx({"-d" + st});
    EXPECT_EQ(r.out, "Building Control Files for: '" + st + "/spool/mail/a.txt'\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The list through the link names no area.
    EXPECT_EQ(read_file(st + "/spool/mail/control/a.ctl"), reference::records(message, false));
    EXPECT_FALSE(dosfs::testing::file_exists(st + "/spool/mail/control/own.ctl"));
}

// The layouts that keep working: a station under a directory of root's that only root may
// write, in the station's account's home that only it may enter, reached through root's
// own link in a directory of root's, or named with ".." steps; and one whose mail
// directory its group may write, with real mailboxes.
TEST(SharedDirsAsRoot, StationsReachedWithoutSharedDirectoriesAreSwept) {
    struct layout_case {
        const char* what;
        std::string station;                               // under the machine
        std::function<std::string(const machine& m)> name; // the -d given
    };
    const std::vector<layout_case> cases = {
        {"under root's 0755 directory", "srv/st", [](const machine& m) { return m / "srv/st"; }},
        {"in the account's 0700 home", "home/st", [](const machine& m) { return m / "home/st"; }},
        {"through root's link in root's 0755 directory", "srv/st",
         [](const machine& m) {
             fs::create_directory_symlink(m / "srv/st", m / "srv/link");
             return m / "srv/link";
         }},
        {"named with '..' steps", "srv/st",
         [](const machine& m) { return m / "srv/st/spool/mail/control/../../.."; }},
        {"its mail directory 2775", "srv/st",
         [](const machine& m) {
             shared_dir(m / "srv/st/spool/mail", nobody_id, 02775);
             return m / "srv/st";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        machine m;
        SKIP_UNLESS_ROOT_OVER(m);
        const std::string st = m / c.station;
        write_file(st + "/spool/mail/a.txt", message);
        write_file(st + "/spool/mail/e.txt", "");
        set_mtime(st + "/spool/mail/e.txt", 1000000000);
        write_file(st + "/spool/mail/control/orphan.ctl", "j");
        give_away(st);
        if (c.station == "home/st") {
            ASSERT_EQ(::chown((m / "home").c_str(), nobody_id, nobody_id), 0);
            ::chmod((m / "home").c_str(), 0700);
            ::chmod(st.c_str(), 0700);
        }
        const std::string name = c.name(m);
        const run_result r = mailndx({"-d" + name});
        EXPECT_EQ(r.out, "Building Control Files for: '" + name + "/spool/mail/a.txt'\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(st + "/spool/mail/control/a.ctl"), reference::records(message, false));
        EXPECT_FALSE(dosfs::testing::file_exists(st + "/spool/mail/e.txt"));
        EXPECT_FALSE(dosfs::testing::file_exists(st + "/spool/mail/control/orphan.ctl"));
    }
}

// A shared tree of root's that a group may write, checked out by root: its sources are
// root's, 0644, in directories of root's. objprune as root reads them, named bare, with a
// directory or with "." and "..", and deletes their objects.
TEST(SharedDirsAsRoot, ObjprunePrunesRootsCheckoutInATreeItsGroupMayWrite) {
    machine m;
    SKIP_UNLESS_ROOT_OVER(m);
    const std::string tree = m / "tree";
    for (const char* src : {"x.c", "sub/y.c", "sub/z.c"}) {
        write_file(tree + "/" + src, "#include \"config.h\"\r\n");
        write_file(tree + "/" + std::string(src).replace(std::string(src).size() - 1, 1, "obj"),
                   "O");
    }
    shared_dir(tree, 0, 0775);
    shared_dir(tree + "/sub", 0, 0775);
    const run_result r = objprune({"config.h", "x.c", "sub/y.c", "./sub/../sub/z.c"}, tree);
    EXPECT_EQ(r.out, "x.c: deleted x.obj ...\nsub/y.c: deleted sub/y.obj ...\n"
                     "./sub/../sub/z.c: deleted ./sub/../sub/z.obj ...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const char* gone : {"x.obj", "sub/y.obj", "sub/z.obj"})
        EXPECT_FALSE(dosfs::testing::file_exists(tree + "/" + gone)) << gone;
}

} // namespace
