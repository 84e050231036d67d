// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx under faults of its surroundings: writes that fail, directories that
// cannot be written or are missing, mailbox files and control paths that are not what they
// seem, an area list that cannot be read. Each case checks the exact messages, the exit
// status, and that nothing changed but what the run was asked to change.
#include "chunked_scan.h"
#include "exit_status.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "run_state.h"
#include "test_util.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::read_file;
using dosfs::testing::run_options;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

using tree = std::map<std::string, std::string>;

// A station whose directories are open to others, so that an unprivileged run reaches it.
struct open_station : station {
    explicit open_station(const std::string& at = "") : station(at) { ::chmod(root.c_str(), 0755); }
    // A mailbox written long after its old control file, so that a sweep rebuilds it.
    void stale(const std::string& name, const std::string& bytes, const std::string& old) {
        write_file(mail(name + ".txt"), bytes);
        ::chmod(mail(name + ".txt").c_str(), 0644);
        write_file(ctl(name + ".ctl"), old);
        set_mtime(ctl(name + ".ctl"), 1000000000);
        set_mtime(mail(name + ".txt"), 1100000000);
    }
};

run_options file_size_limit(long long bytes) {
    run_options o;
    o.file_size_limit = bytes;
    return o;
}

run_options as_nobody(bool unprivileged) {
    run_options o;
    o.unprivileged = unprivileged;
    return o;
}

run_options output_to(const std::string& path) {
    run_options o;
    o.stdout_path = path;
    return o;
}

// n messages of one short line each.
std::string messages(int n) {
    std::string m;
    for (int i = 0; i < n; ++i)
        m += "From \r\n";
    return m;
}

// What a run did to a station: the entries that changed or appeared, and those that went.
tree changes(const tree& before, const tree& after) {
    tree diff;
    for (const auto& [path, what] : after) {
        auto it = before.find(path);
        if (it == before.end() || it->second != what)
            diff[path] = what;
    }
    for (const auto& [path, what] : before)
        if (!after.count(path))
            diff[path] = "gone";
    return diff;
}

std::string index_of(const std::string& mailbox) {
    return "file " + reference::records(mailbox, false);
}

// Each way of making the writing of a control file fail part way: the old index stays,
// the temporary file goes, the failure's cause (the system's words for it) follows on
// standard error, and the run goes on with the next mailbox.
void expect_write_failure_is_contained(open_station& s, const run_options& opts,
                                       const std::string& cause) {
    const std::string cause_line = "mailndx: '" + s.ctl("big.ctl") + "': " + cause + "\n";
    const std::string big = messages(3000), small = messages(2);
    s.stale("big", big, "old index of big");
    s.stale("small", small, "old index of small");
    tree before = snapshot(s.root);

    run_result r = mailndx_run(s, {}, opts);
    EXPECT_EQ(r.out, s.building("big.txt") + s.cant_write("big.ctl") + s.building("small.txt"));
    EXPECT_EQ(r.err, cause_line);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(changes(before, snapshot(s.root)),
              (tree{{"spool/mail/control/small.ctl", index_of(small)}}));

    r = mailndx_run(s, {"big"}, opts);
    EXPECT_EQ(r.out, s.building("big.txt") + s.cant_write("big.ctl"));
    EXPECT_EQ(r.err, cause_line);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(read_file(s.ctl("big.ctl")), "old index of big");
}

TEST(Faults, FileSizeLimitKeepsTheOldIndex) {
    open_station s;
    // The new index of big is 42,000 bytes; the limit lets the small one through.
    expect_write_failure_is_contained(s, file_size_limit(16384), "File too large");
}

// A file system of 64 KiB (or as the options say) mounted for the test alone; a test that
// cannot mount one skips.
struct small_file_system {
    std::string path;
    bool mounted = false;
    explicit small_file_system(const std::string& at, const char* options = "size=64k") : path(at) {
        fs::create_directories(path);
        // Not open to all, as a tmpfs is by default: root's runs write in no directory that
        // others may write.
        const std::string with_mode = std::string(options) + ",mode=0755";
        mounted =
            ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, with_mode.c_str()) == 0;
    }
    ~small_file_system() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(Faults, FullDiskKeepsTheOldIndex) {
    scratch_dir dir;
    small_file_system small(dir / "small");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    // Mailboxes of 21 KB and old indexes fit; the new index of 42 KB does not.
    open_station s(small.path + "/station");
    expect_write_failure_is_contained(s, {}, "No space left on device");
}

// A control file system nearly full of old indexes, each new index as large as the one it
// replaces: one named build after another fits, each new index taking the room the old one
// before it gave back. So must the sweep, which makes many at once, on one core and on many.
TEST(Faults, NearlyFullControlFileSystemGetsEveryIndex) {
    struct full_case {
        const char* what;
        const char* options; // room for the old indexes and two new ones
    };
    const full_case cases[] = {
        {"no blocks left", "size=640k"},
        // The root directory, the sweep's lock file and the 20 old indexes take 22.
        {"no inodes left", "nr_inodes=24"},
    };
    constexpr int count = 20;
    for (const full_case& c : cases) {
        for (const char* how : {"one core", "several cores", "named builds"}) {
            SCOPED_TRACE(std::string(c.what) + ", " + how);
            open_station s;
            small_file_system small(s.ctl(""), c.options);
            if (!small.mounted)
                GTEST_SKIP() << "cannot mount a small file system here (needs root)";
            std::vector<std::string> names;
            std::string building;
            for (int i = 0; i < count; ++i) {
                // Indexes of 28,000 bytes or a little less: 7 pages each.
                const std::string name = "m" + std::to_string(100 + i); // in sweep order
                const std::size_t size = reference::records(messages(2000 - i), false).size();
                s.stale(name, messages(2000 - i), std::string(size, 'o'));
                names.push_back(name);
                building += s.building(name + ".txt");
            }
            std::vector<std::string> args = {MAILNDX_PATH, "-d" + s.root};
            if (how == std::string("named builds"))
                args.insert(args.end(), names.begin(), names.end());
            if (how == std::string("one core")) {
                args = dosfs::testing::on_one_core(args);
                args[0] = "/usr/bin/taskset"; // the program is started without a search
            }
            run_result r = run_program(args, "");
            EXPECT_EQ(r.out, building);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.status, exit_ok);
            // Compared whole: the 28,000 bytes of a difference would drown the report.
            for (int i = 0; i < count; ++i)
                EXPECT_TRUE(read_file(s.ctl(names[std::size_t(i)] + ".ctl")) ==
                            reference::records(messages(2000 - i), false))
                    << names[std::size_t(i)];
            EXPECT_EQ(s.temps(), std::vector<std::string>{});
        }
    }
}

// Every entry under root with its kind, size, inode and stamps, and the bytes of the files
// that are not large: a create, write, rename, delete, chmod or restamp shows.
tree entries_with_stamps(const std::string& root) {
    tree seen;
    auto note = [&](const std::string& path) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0)
            return;
        std::ostringstream o;
        o << st.st_mode << ' ' << st.st_ino << ' ' << st.st_size << ' ' << st.st_mtim.tv_sec << '.'
          << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << '.' << st.st_ctim.tv_nsec;
        if (S_ISREG(st.st_mode) && st.st_size < 1000000)
            o << ' ' << read_file(path);
        seen[path.substr(root.size())] = o.str();
    };
    note(root);
    // A directory the test cannot list (when it is not root) shows only by its stamps.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        note(it->path().string());
    return seen;
}

// A mailbox of more than 2 GiB that takes no room: a hole of 2 GiB and one byte.
void make_huge(const std::string& path) {
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), off_t(max_offset) + 1), 0);
    ::chmod(path.c_str(), 0644);
}

// A dry run says what the run after it does, line for line ("would build" where the run
// says "Building Control Files for"), with the same exit status, and changes nothing. It
// opens what it would build and looks at where it would write, so each failure of the
// run that can be told without writing it tells too, with the run's cause on standard
// error.
TEST(Faults, DryRunForetellsWhatTheRunDoes) {
    // Who runs mailndx: the test's own user, or nobody when the test is root (and, in the
    // last, only then: the files must be another user's than the run's).
    enum class run_as { self, nobody, nobody_beside_root };
    struct dry_case {
        const char* what;
        std::function<void(open_station&)> make;
        std::vector<std::string> names; // none: a sweep
        run_as who;
        std::string out; // of the run, ROOT for the root directory
        std::string err; // the causes of its failures, the dry run's as the run's
        int status;
    };
    auto no_control_dir = [](open_station& s) {
        s.stale("a", "From a\r\n", "old index of a");
        fs::remove_all(s.ctl(""));
    };
    auto control_dir_read_only = [](open_station& s) {
        s.stale("a", "From a\r\n", "old index of a");
        ::chmod(s.ctl("").c_str(), 0555);
    };
    auto control_dir_a_file = [](open_station& s) {
        s.stale("a", "From a\r\n", "old index of a");
        fs::remove_all(s.ctl(""));
        const std::string control = s.ctl("").substr(0, s.ctl("").size() - 1);
        write_file(control, "not a directory");
        ::chmod(control.c_str(), 0777); // one that we may write and execute
    };
    auto control_file_a_directory = [](open_station& s) {
        write_file(s.mail("a.txt"), "From a\r\n");
        fs::create_directory(s.ctl("a.ctl"));
    };
    auto huge = [](open_station& s) {
        make_huge(s.mail("big.txt"));
        s.stale("small", "From a\r\n", "old index of small");
    };
    // The old index is root's, in a directory where anyone may add files but only their
    // owners may replace them.
    auto sticky = [](open_station& s) {
        s.stale("a", "From a\r\n", "old index of a");
        ::chmod(s.ctl("").c_str(), 01777);
    };
    // An index of another letter case may be there, unseen: none is made beside it.
    auto unlistable = [](open_station& s) {
        write_file(s.mail("GENERAL.TXT"), "From a\r\n");
        ::chmod(s.mail("GENERAL.TXT").c_str(), 0644);
        write_file(s.ctl("general.ctl"), "index of GENERAL");
        ::chmod(s.ctl("").c_str(), 0333);
    };
    const std::string building_a = "Building Control Files for: 'ROOT/spool/mail/a.txt'\n";
    const std::string create_a = "Can't create control file 'ROOT/spool/mail/control/a.ctl'\n";
    const std::string write_a = "Can't write control file 'ROOT/spool/mail/control/a.ctl'\n";
    const std::string a_ctl = "mailndx: 'ROOT/spool/mail/control/a.ctl': ";
    const std::string big = "Can't index file 'ROOT/spool/mail/big.txt': over 2 GiB\n"
                            "Building Control Files for: 'ROOT/spool/mail/small.txt'\n";
    const std::vector<dry_case> cases = {
        {"a stale mailbox, sweep",
         [](open_station& s) { s.stale("a", "From a\r\n", "old"); },
         {},
         run_as::self,
         building_a,
         "",
         exit_ok},
        {"a stale mailbox, named",
         [](open_station& s) { s.stale("a", "From a\r\n", "old"); },
         {"a"},
         run_as::self,
         building_a,
         "",
         exit_ok},
        {"no such mailbox, named",
         [](open_station& s) { s.stale("a", "From a\r\n", "old"); },
         {"nosuch", "a"},
         run_as::self,
         "Can't open file 'ROOT/spool/mail/nosuch.txt'\n" + building_a,
         "mailndx: 'ROOT/spool/mail/nosuch.txt': No such file or directory\n",
         exit_failed},
        {"a FIFO, named",
         [](open_station& s) { ::mkfifo(s.mail("a.txt").c_str(), 0644); },
         {"a"},
         run_as::self,
         "Can't open file 'ROOT/spool/mail/a.txt'\n",
         "mailndx: 'ROOT/spool/mail/a.txt': not a regular file\n",
         exit_failed},
        {"a mailbox over 2 GiB, sweep", huge, {}, run_as::self, big, "", exit_failed},
        {"a mailbox over 2 GiB, named", huge, {"big", "small"}, run_as::self, big, "", exit_failed},
        {"no control directory, sweep",
         no_control_dir,
         {},
         run_as::self,
         create_a,
         a_ctl + "No such file or directory\n",
         exit_failed},
        {"no control directory, named",
         no_control_dir,
         {"a"},
         run_as::self,
         create_a,
         a_ctl + "No such file or directory\n",
         exit_failed},
        {"a file for a control directory, named",
         control_dir_a_file,
         {"a"},
         run_as::self,
         create_a,
         a_ctl + "Not a directory\n",
         exit_failed},
        {"a read-only control directory, sweep",
         control_dir_read_only,
         {},
         run_as::nobody,
         create_a,
         a_ctl + "Permission denied\n",
         exit_failed},
        {"a read-only control directory, named",
         control_dir_read_only,
         {"a"},
         run_as::nobody,
         create_a,
         a_ctl + "Permission denied\n",
         exit_failed},
        {"a directory for a control file, sweep",
         control_file_a_directory,
         {},
         run_as::self,
         building_a + write_a,
         a_ctl + "Is a directory\n",
         exit_failed},
        {"another's index in a sticky control directory, named",
         sticky,
         {"a"},
         run_as::nobody_beside_root,
         building_a + write_a,
         a_ctl + "Operation not permitted\n",
         exit_failed},
        {"an unlistable control directory, named",
         unlistable,
         {"GENERAL.TXT"},
         run_as::nobody,
         "Building Control Files for: 'ROOT/spool/mail/GENERAL.TXT'\n"
         "Can't write control file 'ROOT/spool/mail/control/GENERAL.ctl'\n",
         "mailndx: 'ROOT/spool/mail/control': Permission denied\n",
         exit_failed},
    };
    for (const dry_case& c : cases) {
        SCOPED_TRACE(c.what);
        open_station s;
        const bool unprivileged = c.who != run_as::self;
        if (c.who == run_as::nobody_beside_root && ::geteuid() != 0) {
            std::cout << "skipped: " << c.what << ": needs root\n";
            continue;
        }
        if (unprivileged && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
            std::cout << "skipped: " << c.what << ": permission bits cannot be made to hold\n";
            continue;
        }
        c.make(s);
        std::string want = c.out, want_err = c.err;
        for (std::size_t at; (at = want.find("ROOT")) != std::string::npos;)
            want.replace(at, 4, s.root);
        for (std::size_t at; (at = want_err.find("ROOT")) != std::string::npos;)
            want_err.replace(at, 4, s.root);
        std::string want_dry = want;
        const std::string building = "Building Control Files for: '";
        for (std::size_t at; (at = want_dry.find(building)) != std::string::npos;)
            want_dry.replace(at, building.size(), "would build '");
        const tree before = entries_with_stamps(s.root);
        std::vector<std::string> dry = {MAILNDX_PATH, "--dry-run", "-d" + s.root};
        dry.insert(dry.end(), c.names.begin(), c.names.end());

        run_result r = run_program(dry, "", as_nobody(unprivileged));
        EXPECT_EQ(r.out, want_dry);
        EXPECT_EQ(r.err, want_err);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(changes(before, entries_with_stamps(s.root)), tree{});

        r = mailndx_run(s, c.names, as_nobody(unprivileged));
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, want_err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(Faults, ReadOnlyControlDirectoryChangesNothing) {
    open_station s;
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    s.stale("a", "From a\r\n", "old index of a");
    write_file(s.ctl("orphan.ctl"), "old");
    ::chmod(s.ctl("").c_str(), 0555);
    tree before = snapshot(s.root);

    run_result r = mailndx_run(s, {}, as_nobody(true));
    // The orphan cannot be deleted either: that is passed over in silence.
    EXPECT_EQ(r.out, s.cant_create("a.ctl"));
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(changes(before, snapshot(s.root)), tree{});

    r = mailndx_run(s, {"a"}, as_nobody(true));
    EXPECT_EQ(r.out, s.cant_create("a.ctl"));
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(changes(before, snapshot(s.root)), tree{});
}

TEST(Faults, MissingDirectoriesChangeNothing) {
    struct missing_case {
        const char* what;
        std::vector<std::string> dirs; // under the root; the mailboxes go into the first
        std::vector<std::string> names;
        bool root_exists;
        std::string out; // ROOT for the root directory
        tree made = {};  // what the run leaves: a sweep's lock file where there is mail
    };
    const std::vector<missing_case> cases = {
        {"no control directory, sweep",
         {"spool/mail"},
         {},
         true,
         "Can't create control file 'ROOT/spool/mail/control/a.ctl'\n"
         "Can't create control file 'ROOT/spool/mail/control/b.ctl'\n",
         {{"spool/mail/" + lock_file, "file "}}},
        {"no control directory, named",
         {"spool/mail"},
         {"b", "a"},
         true,
         "Can't create control file 'ROOT/spool/mail/control/b.ctl'\n"
         "Can't create control file 'ROOT/spool/mail/control/a.ctl'\n"},
        {"no mail directory", {"spool"}, {}, true, no_mail},
        {"no spool", {}, {}, true, no_mail},
        {"no root", {}, {}, false, no_mail},
        {"no root, named",
         {},
         {"a"},
         false,
         "Can't create control file 'ROOT/spool/mail/control/a.ctl'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        std::string root = c.root_exists ? dir.path : dir / "absent";
        for (const auto& d : c.dirs)
            fs::create_directories(root + "/" + d);
        if (!c.dirs.empty() && c.dirs[0] == "spool/mail") {
            write_file(root + "/spool/mail/a.txt", "From a\r\n");
            write_file(root + "/spool/mail/b.txt", "From b\r\n");
        }
        tree before = snapshot(dir.path);
        std::vector<std::string> args = {MAILNDX_PATH, "-d" + root};
        args.insert(args.end(), c.names.begin(), c.names.end());
        run_result r = run_program(args, "");
        std::string want = c.out;
        for (std::size_t at; (at = want.find("ROOT")) != std::string::npos;)
            want.replace(at, 4, root);
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.status, exit_failed);
        EXPECT_EQ(changes(before, snapshot(dir.path)), c.made);
    }
}

TEST(Faults, MailboxThatIsNoRegularFileIsNeitherReadNorDeleted) {
    struct odd_case {
        const char* what;
        std::function<void(const station&)> make; // makes x.txt
    };
    const std::vector<odd_case> cases = {
        {"a directory", [](const station& s) { fs::create_directory(s.mail("x.txt")); }},
        {"a FIFO", [](const station& s) { ::mkfifo(s.mail("x.txt").c_str(), 0644); }},
        {"a dangling link",
         [](const station& s) { fs::create_symlink("gone.txt", s.mail("x.txt")); }},
        {"a link to a device that never ends",
         [](const station& s) { fs::create_symlink("/dev/zero", s.mail("x.txt")); }},
        {"a link to an empty file",
         [](const station& s) {
             write_file(s.root + "/empty", "");
             fs::create_symlink("../../empty", s.mail("x.txt"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_station s;
        c.make(s);
        write_file(s.ctl("x.ctl"), "old index of x");
        // An up-to-date mailbox beside it, so that the sweep has mail and nothing to do.
        write_file(s.mail("g.txt"), "From a\r\n");
        write_file(s.ctl("g.ctl"), "index of g");
        set_mtime(s.mail("g.txt"), 1000000000);
        set_mtime(s.ctl("g.ctl"), 1000000000);
        index_after_mail(s);
        tree before = snapshot(s.root);

        run_result r = mailndx_run(s, {});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(changes(before, snapshot(s.root)), tree{});

        r = mailndx_run(s, {"x"});
        EXPECT_EQ(r.out, c.what == std::string("a link to an empty file") ? s.building("x.txt")
                                                                          : s.cant_open("x.txt"));
        if (c.what != std::string("a link to an empty file")) {
            EXPECT_EQ(r.status, exit_failed);
            EXPECT_EQ(changes(before, snapshot(s.root)), tree{});
        } else {
            // A link to a regular file is a mailbox like any other: indexed, never deleted.
            EXPECT_EQ(r.status, exit_ok);
            EXPECT_EQ(changes(before, snapshot(s.root)),
                      (tree{{"spool/mail/control/x.ctl", index_of("")}}));
        }
    }
}

TEST(Faults, ControlPathThatIsALinkIsReplacedNotFollowed) {
    struct link_case {
        const char* what;
        const char* target; // relative to the control directory
        bool make_target_dir;
    };
    const std::vector<link_case> cases = {
        {"link to a file outside the spool", "../../../outside", false},
        {"link to a directory", "../../../outside", true},
        {"dangling link", "../../../outside", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_station s;
        write_file(s.mail("x.txt"), "From a\r\n");
        set_mtime(s.mail("x.txt"), 1000000000);
        if (c.make_target_dir)
            fs::create_directory(s.root + "/outside");
        else if (c.what != std::string("dangling link"))
            write_file(s.root + "/outside", "not an index");
        fs::create_symlink(c.target, s.ctl("x.ctl"));
        // A link in the place of an orphaned index is no regular file: it stays.
        fs::create_symlink("../../../outside", s.ctl("orphan.ctl"));
        tree before = snapshot(s.root);

        run_result r = mailndx_run(s, {"x"});
        EXPECT_EQ(r.out, s.building("x.txt"));
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(changes(before, snapshot(s.root)),
                  (tree{{"spool/mail/control/x.ctl", index_of("From a\r\n")}}));

        before = snapshot(s.root);
        r = mailndx_run(s, {});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(changes(before, snapshot(s.root)), tree{});
    }
}

TEST(Faults, AreaListThatCannotBeReadNamesNoArea) {
    struct list_case {
        const char* what;
        std::function<void(const std::string&)> make; // makes areas.sys at the path
        bool unprivileged;
    };
    const std::vector<list_case> cases = {
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, false},
        {"a FIFO that no one writes", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); },
         false},
        {"a dangling link", [](const std::string& p) { fs::create_symlink("gone", p); }, false},
        {"a link to a device that never ends",
         [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, false},
        {"a file without read permission",
         [](const std::string& p) {
             write_file(p, "x\r\n");
             ::chmod(p.c_str(), 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_station s;
        if (c.unprivileged && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
            std::cout << "skipped: " << c.what << ": permission bits cannot be made to hold\n";
            continue;
        }
        c.make(s.root + "/spool/areas.sys");
        const std::string mail = "From a\r\nStatus: R\r\n";
        write_file(s.mail("x.txt"), mail);
        // Root writes in no directory of its own that others may write.
        if (c.unprivileged)
            ::chmod(s.ctl("").c_str(), 0777);
        // A list that no one may read is read back here, where the test is no root, with
        // the read permission given for the moment.
        const std::string list = s.root + "/spool/areas.sys";
        const auto snapshot_all = [&] {
            struct stat st;
            const bool closed =
                ::lstat(list.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0;
            if (closed)
                ::chmod(list.c_str(), 0600);
            tree t = snapshot(s.root);
            if (closed)
                ::chmod(list.c_str(), 0);
            return t;
        };
        tree before = snapshot_all();
        run_options opts = as_nobody(c.unprivileged);
        opts.time_limit = 20; // a list that never ends must not hang the build
        run_result r = mailndx_run(s, {}, opts);
        EXPECT_EQ(r.out, s.building("x.txt"));
        EXPECT_EQ(r.status, exit_ok);
        // Read as no list at all: the message is marked read.
        EXPECT_EQ(changes(before, snapshot_all()),
                  (tree{{"spool/mail/control/x.ctl", index_of(mail)}}));
    }
}

// An area list that is there and names no area because it cannot be read or is no regular
// file: the default output says nothing of it, as the DOS program did; --verbose (a sweep
// and a named build) and --check name it on standard error with its cause, and the check,
// which cannot tell what fits, exits 3. A list that is not there is no list, in silence.
TEST(Faults, AreaListThatIsThereButNamesNoAreaIsNamedByVerboseAndCheck) {
    struct list_case {
        const char* what;
        std::function<void(const std::string&)> make; // makes areas.sys at the path
        std::string cause;                            // "": named nowhere
        bool unprivileged;
    };
    const std::vector<list_case> cases = {
        {"a directory", [](const std::string& p) { fs::create_directory(p); }, "Is a directory",
         false},
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0644); }, "not a regular file",
         false},
        {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file", false},
        {"a file without read permission",
         [](const std::string& p) {
             write_file(p, "x\r\n");
             ::chmod(p.c_str(), 0);
         },
         "Permission denied", true},
        {"a dangling link", [](const std::string& p) { fs::create_symlink("gone", p); }, "", false},
        {"no list", [](const std::string&) {}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_station s;
        if (c.unprivileged && !dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH)) {
            std::cout << "skipped: " << c.what << ": permission bits cannot be made to hold\n";
            continue;
        }
        const std::string list = s.root + "/spool/areas.sys";
        c.make(list);
        write_file(s.mail("x.txt"), "From a\r\nStatus: R\r\n");
        set_mtime(s.mail("x.txt"), 1000000000); // settled: a second sweep builds nothing
        if (c.unprivileged)
            ::chmod(s.ctl("").c_str(), 0777);
        const auto notes = [](const std::string& err) {
            int n = 0;
            for (std::size_t at = 0; (at = err.find("no mailbox counts", at)) != std::string::npos;
                 ++at)
                ++n;
            return n;
        };
        const std::string note = c.cause.empty() ? ""
                                                 : "mailndx: '" + list + "': " + c.cause +
                                                       ": no mailbox counts as an area\n";
        const run_options opts = as_nobody(c.unprivileged);
        const std::string root = "-d" + s.root;
        // The default sweep: as before, nothing on standard error.
        run_result r = run_program({MAILNDX_PATH, root}, "", opts);
        EXPECT_EQ(r.out, s.building("x.txt"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, exit_ok);
        // A verbose sweep that builds nothing (the list as its record says): still named.
        r = run_program({MAILNDX_PATH, "--verbose", root}, "", opts);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, note.size()), note);
        EXPECT_EQ(notes(r.err), note.empty() ? 0 : 1);
        EXPECT_EQ(r.status, exit_ok);
        // A verbose named build, which reads the list.
        r = run_program({MAILNDX_PATH, "--verbose", root, "x"}, "", opts);
        EXPECT_EQ(r.out, s.building("x.txt"));
        EXPECT_EQ(r.err.substr(0, note.size()), note);
        EXPECT_EQ(notes(r.err), note.empty() ? 0 : 1);
        EXPECT_EQ(r.status, exit_ok);
        // The check: the index fits a list that names no area, but that cannot be told.
        r = run_program({MAILNDX_PATH, "--check", root}, "", opts);
        EXPECT_EQ(r.out, "Checked 1 mailbox: 1 fits, 0 out of date, 0 do not fit, 0 without a "
                         "control file, 0 case twins, 0 unreadable; 0 control files without a "
                         "mailbox\n");
        EXPECT_EQ(r.err, note);
        EXPECT_EQ(r.status, note.empty() ? exit_ok : exit_unreadable);
        r = run_program({MAILNDX_PATH, "--check", "--quiet", root}, "", opts);
        EXPECT_EQ(r.err, note);
        EXPECT_EQ(r.status, note.empty() ? exit_ok : exit_unreadable);
    }
}

// A mail directory that can be entered but not listed: the sweep finds no mailbox, and
// must not take the index of a mailbox it cannot see for an orphan, whatever the letter
// case of the names: without the listing no index is known to be an orphan.
TEST(Faults, UnlistableMailDirectoryDeletesNoIndex) {
    open_station s;
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    write_file(s.mail("GENERAL.TXT"), "From a\r\n");
    write_file(s.ctl("GENERAL.ctl"), "index of GENERAL");
    write_file(s.ctl("orphan.ctl"), "old");
    ::chmod(s.ctl("").c_str(), 0777);
    ::chmod(s.mail("").c_str(), 0311);
    tree before = snapshot(s.root);
    run_result r = mailndx_run(s, {}, as_nobody(true));
    EXPECT_EQ(r.out, no_mail);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(changes(before, snapshot(s.root)), tree{});
}

// A control directory that can be written but not listed: an index of another letter
// case may be there, so none is made beside it.
TEST(Faults, UnlistableControlDirectoryGetsNoSecondIndex) {
    open_station s;
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    write_file(s.mail("GENERAL.TXT"), "From a\r\n");
    ::chmod(s.mail("GENERAL.TXT").c_str(), 0644);
    write_file(s.ctl("general.ctl"), "index of GENERAL");
    ::chmod(s.ctl("").c_str(), 0333);
    tree before = snapshot(s.root);
    run_result r = mailndx_run(s, {"GENERAL.TXT"}, as_nobody(true));
    EXPECT_EQ(r.out, s.building("GENERAL.TXT") + s.cant_write("GENERAL.ctl"));
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(changes(before, snapshot(s.root)), tree{});
}

// The station's account reads its indexes through their group. A rebuild by another
// user (an operator who is one of that group) cannot keep the owner, but keeps the group
// and the mode, so the station can still read the index.
TEST(Faults, IndexRebuiltByAnotherUserKeepsItsGroup) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run mailndx as another user";
    open_station s;
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    constexpr gid_t station_group = 4321;
    s.stale("a", "From a\r\n", "old index of a");
    ASSERT_EQ(::chown(s.ctl("a.ctl").c_str(), 0, station_group), 0);
    ASSERT_EQ(::chmod(s.ctl("a.ctl").c_str(), 0660), 0);
    ::chmod(s.ctl("").c_str(), 0777);
    run_options opts = as_nobody(true);
    opts.groups = {station_group};

    run_result r = mailndx_run(s, {}, opts);
    EXPECT_EQ(r.out, s.building("a.txt"));
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(read_file(s.ctl("a.ctl")), reference::records("From a\r\n", false));
    struct stat st;
    ASSERT_EQ(::stat(s.ctl("a.ctl").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, dosfs::testing::nobody_id);
    EXPECT_EQ(st.st_gid, station_group);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
}

TEST(Faults, StandardOutputThatCannotBeWrittenIsReported) {
    open_station s;
    s.stale("a", "From a\r\n", "old");
    run_result r = mailndx_run(s, {}, output_to("/dev/full"));
    EXPECT_EQ(r.err, "Can't write to standard output\n");
    EXPECT_EQ(r.status, exit_failed);
    // The index itself was built.
    EXPECT_EQ(read_file(s.ctl("a.ctl")), reference::records("From a\r\n", false));
}

// A reader that goes early (`mailndx | head -1`) must not stop the run part way, leaving
// indexes unbuilt and temporary files behind: every index is built, and the lost
// messages are reported.
TEST(Faults, ReaderThatHasGoneStopsNoBuild) {
    for (bool sweep : {true, false}) {
        SCOPED_TRACE(sweep ? "sweep" : "named builds");
        open_station s;
        std::vector<std::string> names;
        for (int i = 0; i < 20; ++i) {
            const std::string name = "m" + std::to_string(i);
            s.stale(name, messages(i + 1), "old index of " + name);
            names.push_back(name);
        }
        run_result r = mailndx_run(s, sweep ? std::vector<std::string>{} : names,
                                   output_to(dosfs::testing::closed_pipe));
        EXPECT_EQ(r.err, "Can't write to standard output\n");
        EXPECT_EQ(r.status, exit_failed);
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(read_file(s.ctl(names[std::size_t(i)] + ".ctl")),
                      reference::records(messages(i + 1), false))
                << names[std::size_t(i)];
        EXPECT_EQ(s.temps(), std::vector<std::string>{});
    }
}

// A task limit that lets no thread start (systemd's TasksMax=, a cgroup's pids.max,
// RLIMIT_NPROC of the station's account): the sweep and the threaded named build of a
// large mailbox run on the calling thread alone, and build what they would build with
// threads.
TEST(Faults, TaskLimitLeavesTheCallingThreadAlone) {
    open_station s;
    if (!dosfs::testing::permissions_hold_in(s.root, MAILNDX_PATH))
        GTEST_SKIP() << "permission bits cannot be made to hold for a run here";
    // Over the size from which a named build scans on several threads.
    std::string large;
    for (int i = 0; large.size() <= chunked_scan_least; ++i)
        large += "From a\r\nReceived: x\r\nid AA" + std::to_string(i) + "\r\n\r\nbody\r\n";
    std::map<std::string, std::string> mailboxes = {{"large", large}};
    for (int i = 0; i < 20; ++i)
        mailboxes["m" + std::to_string(i)] = messages(i + 1);
    std::string want;
    for (const auto& [name, bytes] : mailboxes) {
        s.stale(name, bytes, "old index of " + name);
        want += s.building(name + ".txt");
    }
    ::chmod(s.ctl("").c_str(), 0777);
    run_options opts = as_nobody(true);
    opts.task_limit = 1;
    opts.time_limit = 60;
    // LeakSanitizer's check at the end needs a thread of its own, which the limit refuses;
    // every other check of a sanitizer build stays.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const auto limited = [&](std::vector<std::string> names) {
        names.insert(names.begin(),
                     {"/usr/bin/env",
                      "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0",
                      MAILNDX_PATH, "-d" + s.root});
        return run_program(names, "", opts);
    };
    run_result r = limited({});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exit_ok);
    // Compared whole, not printed: the large index is 3 MB.
    for (const auto& [name, bytes] : mailboxes)
        EXPECT_TRUE(read_file(s.ctl(name + ".ctl")) == reference::records(bytes, false)) << name;

    s.stale("large", large, "old index of large");
    r = limited({"large"});
    EXPECT_EQ(r.out, s.building("large.txt"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_TRUE(read_file(s.ctl("large.ctl")) == reference::records(large, false));
    EXPECT_EQ(s.temps(), std::vector<std::string>{});
}

// An area list whose reading fails after its first block, which names the mailbox: read
// as a list that cannot be read at all, it names no area, and the message is marked read.
// strace fails the second read of the list only, on one core, so that the one build reads
// it once.
TEST(Faults, AreaListWhoseReadFailsPartWayNamesNoArea) {
    for (bool sweep : {true, false}) {
        SCOPED_TRACE(sweep ? "sweep" : "named build");
        open_station s;
        const std::string list = s.root + "/spool/areas.sys";
        std::string areas = "x\r\n";
        while (areas.size() <= 2 * dosfs::default_block_size)
            areas += "another area\r\n";
        write_file(list, areas);
        const std::string mail = "From a\r\nStatus: R\r\n\r\nbody\r\n";
        write_file(s.mail("x.txt"), mail);
        std::vector<std::string> argv = {MAILNDX_PATH, "-d" + s.root};
        if (!sweep)
            argv.push_back("x");
        run_result r = run_program(
            dosfs::testing::under_strace({"-P", list, "-e", "inject=read:error=EIO:when=2"}, argv),
            "");
        EXPECT_EQ(r.out, s.building("x.txt"));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_EQ(read_file(s.ctl("x.ctl")), reference::records(mail, false));
        // Read whole, the same list names the mailbox.
        r = mailndx_run(s, {"x"});
        EXPECT_EQ(read_file(s.ctl("x.ctl")), reference::records(mail, true));
        // The check and a verbose build that read it name the failed read, with its cause;
        // the check, which cannot tell what fits, exits 3.
        const std::string note =
            "mailndx: '" + list + "': Input/output error: no mailbox counts as an area\n";
        for (const std::string option : {"--check", "--verbose"}) {
            SCOPED_TRACE(option);
            if (option == "--verbose" && sweep)
                continue; // the list is as the sweep's record says: it is not read again
            argv.insert(argv.begin() + 1, option);
            r = run_program(dosfs::testing::under_strace(
                                {"-P", list, "-e", "inject=read:error=EIO:when=2"}, argv),
                            "");
            argv.erase(argv.begin() + 1);
            EXPECT_EQ(r.err.substr(0, note.size()), note);
            EXPECT_EQ(r.status, option == "--check" ? exit_unreadable : exit_ok);
        }
    }
}

// A sweep whose read of the list failed part way read it as naming no area, and built as
// such, and its record says so; the list is the same file as before, its stamps unchanged,
// so its identity vouches for that reading. The indexes that sweep put in place are
// weighed by the next sweep however much later it comes (they are within the margin of
// the record's clock), which reads the list for that and mends them.
TEST(Faults, AreaListWhoseReadFailedIsReadAgainByTheNextSweep) {
    open_station s;
    const std::string list = s.root + "/spool/areas.sys";
    std::string areas = "x\r\n";
    while (areas.size() <= 2 * dosfs::default_block_size)
        areas += "another area\r\n";
    write_file(list, areas);
    const std::string mail = "From a\r\nStatus: R\r\n\r\nbody\r\n";
    write_file(s.mail("x.txt"), mail);
    // A list whose change time is this close to the sweep is not taken at its word anyway.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    run_result r =
        run_program(dosfs::testing::under_strace({"-P", list, "-e", "inject=read:error=EIO:when=2"},
                                                 {MAILNDX_PATH, "-d" + s.root}),
                    "");
    ASSERT_EQ(r.status, exit_ok) << r.out << r.err;
    ASSERT_EQ(read_file(s.ctl("x.ctl")), reference::records(mail, false));
    // Past the margin in which an index just put in place is weighed by the next sweep.
    std::this_thread::sleep_for(std::chrono::milliseconds(3100));
    r = mailndx_run(s, {});
    EXPECT_EQ(r.status, exit_ok) << r.out << r.err;
    EXPECT_EQ(read_file(s.ctl("x.ctl")), reference::records(mail, true));
    r = run_program({MAILNDX_PATH, "--check", "-d" + s.root}, "");
    EXPECT_EQ(r.status, exit_ok) << r.out << r.err;
}

} // namespace
} // namespace mailndx::testing
