// SPDX-License-Identifier: BSD-2-Clause
// Every index fits its mailbox after every sweep: mailboxes in any letter case, moved,
// restored with old stamps, emptied, twinned in letter case, gone before their build, or
// left aside by a deletion that could not be undone. Each case is swept more than once:
// what the first sweep leaves, the next must keep or mend.
#include "cli.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "sweep.h"
#include "test_util.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using dosfs::testing::file_exists;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
namespace fs = std::filesystem;

namespace mailndx::testing {
namespace {

struct sweep_result {
    int status = 0;
    std::string out, err;
};

sweep_result sweep(const station& s, std::vector<std::string> names = {}) {
    std::ostringstream out, err;
    names.insert(names.begin(), "-d" + s.root);
    sweep_result r;
    r.status = run(names, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

std::string message(int n) {
    return "From n" + std::to_string(n) + "\r\nReceived: by x\r\nid AA" + std::to_string(n) +
           "\r\n\r\nbody " + std::to_string(n) + "\r\n";
}

std::string messages(int from, int count) {
    std::string text;
    for (int i = from; i < from + count; ++i)
        text += message(i);
    return text;
}

void append(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

const std::int64_t now = std::time(nullptr);

// The index of the mailbox as the per-character reference builds it.
std::string reference_of(const station& s, const std::string& mailbox) {
    return reference::records(read_file(s.mail(mailbox)), false);
}

TEST(IndexFit, MixedCaseExtensionIsIndexedAfterEveryAppend) {
    for (const char* name : {"x.Txt", "X.tXT", "box.txT", "a.tXt"}) {
        SCOPED_TRACE(name);
        station s;
        const std::string file = name;
        const std::string shown = file.substr(0, file.size() - 4) + ".TXT";
        const std::string ctl = file.substr(0, file.size() - 3) + "ctl";
        write_file(s.mail(file), messages(1, 2));
        set_mtime(s.mail(file), now - 3600);
        sweep_result r = sweep(s);
        EXPECT_EQ(r.status, exit_ok) << r.out;
        EXPECT_EQ(r.out, s.building(shown));
        for (int round = 0; round < 3; ++round) {
            append(s.mail(file), message(10 + round));
            set_mtime(s.mail(file), now - 3000 + round);
            r = sweep(s);
            EXPECT_EQ(r.status, exit_ok) << r.out;
            EXPECT_EQ(r.out, s.building(shown));
            EXPECT_EQ(read_file(s.ctl(ctl)), reference_of(s, file));
        }
        r = sweep(s);
        EXPECT_EQ(r.out, "") << "nothing changed";
        EXPECT_EQ(r.status, exit_ok);
    }
}

TEST(IndexFit, MailboxRenamedToAnotherCaseOfItsExtensionIsIndexed) {
    station s;
    write_file(s.mail("box.txt"), messages(1, 3));
    set_mtime(s.mail("box.txt"), now - 3600);
    EXPECT_EQ(sweep(s).status, exit_ok);
    fs::rename(s.mail("box.txt"), s.mail("box.Txt"));
    append(s.mail("box.Txt"), message(4));
    set_mtime(s.mail("box.Txt"), now - 3000);
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_ok) << r.out;
    EXPECT_EQ(r.out, s.building("box.TXT"));
    EXPECT_EQ(read_file(s.ctl("box.ctl")), reference_of(s, "box.Txt"));
    EXPECT_EQ(sweep(s).out, "");
}

// Ways an older mailbox comes to stand under an indexed name, its stamp older than the
// index: each is indexed again by the next sweep, and only once.
TEST(IndexFit, OlderMailboxPutOverAnIndexedNameIsIndexedAgain) {
    struct way {
        const char* what;
        void (*put)(const station& s); // puts a.txt's text, with its stamp, over b.txt
    } ways[] = {
        {"renamed over it", [](const station& s) { fs::rename(s.mail("a.txt"), s.mail("b.txt")); }},
        {"copied over it with its stamp (cp -p, rsync -t, a restore)",
         [](const station& s) {
             write_file(s.mail("b.txt"), read_file(s.mail("a.txt")));
             set_mtime(s.mail("b.txt"), now - 3600);
         }},
        {"its stamp set back (touch -d)",
         [](const station& s) {
             write_file(s.mail("b.txt"), read_file(s.mail("a.txt")));
             set_mtime(s.mail("b.txt"), now - 7200);
             fs::remove(s.mail("a.txt"));
         }},
    };
    for (const way& w : ways) {
        SCOPED_TRACE(w.what);
        station s;
        write_file(s.mail("a.txt"), messages(1, 1));
        set_mtime(s.mail("a.txt"), now - 3600);
        write_file(s.mail("b.txt"), messages(5, 3));
        set_mtime(s.mail("b.txt"), now - 1800);
        ASSERT_EQ(sweep(s).status, exit_ok);
        w.put(s);
        sweep_result r = sweep(s);
        EXPECT_EQ(r.status, exit_ok) << r.out;
        EXPECT_NE(r.out.find(s.building("b.txt")), std::string::npos) << r.out;
        EXPECT_EQ(read_file(s.ctl("b.ctl")), reference_of(s, "b.txt"));
        EXPECT_EQ(sweep(s).out, "") << "indexed once, then up to date";
    }
}

TEST(IndexFit, MailboxJustEmptiedIsIndexedEmptyAndDeletedOnceLeftAlone) {
    station s;
    write_file(s.mail("b.txt"), messages(1, 3));
    set_mtime(s.mail("b.txt"), now - 3600);
    ASSERT_EQ(sweep(s).status, exit_ok);
    write_file(s.mail("b.txt"), ""); // : > b.txt
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_EQ(r.out, s.building("b.txt"));
    EXPECT_TRUE(file_exists(s.mail("b.txt"))) << "too young to delete";
    EXPECT_EQ(read_file(s.ctl("b.ctl")), reference::records("", false));
    // Left alone for ten minutes, it goes with its index.
    set_mtime(s.mail("b.txt"), now - 11 * 60);
    r = sweep(s);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_FALSE(file_exists(s.mail("b.txt")));
    EXPECT_FALSE(file_exists(s.ctl("b.ctl")));
}

std::string twins_note(const station& s, const std::string& a, const std::string& b,
                       const std::string& ctl) {
    return "mailndx: '" + s.mail(a) + "' and '" + s.mail(b) + "' share control file '" +
           s.ctl(ctl) + "'; neither is indexed until one is left\n";
}

TEST(IndexFit, CaseTwinsAreReportedAndNotIndexedUntilOneIsLeft) {
    station s;
    write_file(s.mail("box.txt"), messages(1, 2));
    set_mtime(s.mail("box.txt"), now - 3600);
    write_file(s.mail("other.txt"), messages(7, 1));
    set_mtime(s.mail("other.txt"), now - 3600);
    ASSERT_EQ(sweep(s).status, exit_ok);
    const std::string index_of_box = read_file(s.ctl("box.ctl"));

    // A twin appears: each sweep reports it and builds nothing for either.
    write_file(s.mail("BOX.TXT"), messages(20, 4));
    set_mtime(s.mail("BOX.TXT"), now - 1800);
    append(s.mail("other.txt"), message(8));
    set_mtime(s.mail("other.txt"), now - 1700);
    for (int round = 0; round < 2; ++round) {
        sweep_result r = sweep(s);
        EXPECT_EQ(r.status, exit_failed);
        EXPECT_EQ(r.err, twins_note(s, "BOX.TXT", "box.txt", "box.ctl"));
        EXPECT_EQ(r.out, round == 0 ? s.building("other.txt") : "");
        EXPECT_EQ(read_file(s.ctl("box.ctl")), index_of_box);
        EXPECT_FALSE(file_exists(s.ctl("BOX.ctl")));
    }
    // A named build of either twin refuses too, and leaves the index as it is.
    for (const char* name : {"box", "BOX.TXT"}) {
        sweep_result r = sweep(s, {name});
        EXPECT_EQ(r.status, exit_failed) << name;
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, twins_note(s, "BOX.TXT", "box.txt", "box.ctl")) << name;
    }
    EXPECT_EQ(read_file(s.ctl("box.ctl")), index_of_box);

    // The twin that had the index goes: the one left is indexed afresh, though its stamp
    // is older than the index's was.
    fs::remove(s.mail("box.txt"));
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_ok) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, s.building("BOX.TXT"));
    EXPECT_EQ(read_file(s.ctl("box.ctl")), reference_of(s, "BOX.TXT"));
    EXPECT_FALSE(file_exists(s.ctl("BOX.ctl")));
    EXPECT_EQ(sweep(s).out, "");
}

TEST(IndexFit, NewCaseTwinsGetNoControlFileAndExtraOnesGo) {
    station s;
    write_file(s.mail("box.txt"), messages(1, 2));
    write_file(s.mail("BOX.TXT"), messages(3, 1));
    set_mtime(s.mail("box.txt"), now - 3600);
    set_mtime(s.mail("BOX.TXT"), now - 3600);
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.err, twins_note(s, "BOX.TXT", "box.txt", "BOX.ctl"));
    EXPECT_EQ(r.out, "") << "the twins are mail files";
    EXPECT_EQ(s.control_entries(), std::vector<std::string>{});

    // Control files of both spellings, as an earlier release left them beside twins.
    write_file(s.ctl("BOX.ctl"), "index of BOX");
    write_file(s.ctl("box.ctl"), "index of box");
    r = sweep(s);
    EXPECT_EQ(r.status, exit_failed);
    fs::remove(s.mail("BOX.TXT"));
    r = sweep(s);
    EXPECT_EQ(r.status, exit_ok) << r.err;
    EXPECT_EQ(r.out, s.building("box.txt"));
    EXPECT_EQ(read_file(s.ctl("box.ctl")), reference_of(s, "box.txt"));
    EXPECT_FALSE(file_exists(s.ctl("BOX.ctl"))) << "the extra control file goes";
    EXPECT_EQ(sweep(s).out, "");
}

TEST(IndexFit, ThreeTwinsAreNamedInOneNote) {
    station s;
    for (const char* n : {"a.txt", "A.TXT", "a.TXT"})
        write_file(s.mail(n), messages(1, 1));
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.err, "mailndx: '" + s.mail("A.TXT") + "', '" + s.mail("a.TXT") + "' and '" +
                         s.mail("a.txt") + "' share control file '" + s.ctl("A.ctl") +
                         "'; none is indexed until one is left\n");
}

TEST(IndexFit, FoundMailboxGoneBeforeItsBuildIsPassedOver) {
    // The sweep listed x.txt; the station removed it before the build opened it.
    station s;
    write_file(s.ctl("x.ctl"), "index of x");
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    build_job job;
    prepare_found_build(run, job, derive_found_paths(s.root, "x.txt"), "x.ctl", nullptr);
    run_build(job);
    commit_build(job);
    report_build(run, job);
    EXPECT_EQ(job.outcome, build_outcome::vanished);
    EXPECT_FALSE(run.failed);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(read_file(s.ctl("x.ctl")), "index of x");
    EXPECT_TRUE(s.temps().empty());
    // A named mailbox that is not there is still reported.
    sweep_result r = sweep(s, {"x"});
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(r.out, s.cant_open("x.txt"));
    // The next sweep finds the control file orphaned.
    write_file(s.mail("other.txt"), message(1));
    r = sweep(s);
    EXPECT_EQ(r.status, exit_ok);
    EXPECT_FALSE(file_exists(s.ctl("x.ctl")));
}

// The station renames a mailbox to another letter case while its build runs, then
// writes it and sets its stamp back (a copy restored as cp -p restores it). The build
// cannot look at the name it opened any more; the index it puts in place is of the text
// before, and by its stamps (its change time after the mailbox's) a later sweep would
// take it for up to date for good. It must say it is out of date instead.
TEST(IndexFit, MailboxRenamedDuringItsBuildIsIndexedAgain) {
    station s;
    write_file(s.mail("a.txt"), messages(1, 2));
    set_mtime(s.mail("a.txt"), now - 3600);
    ASSERT_EQ(sweep(s).status, exit_ok);
    append(s.mail("a.txt"), message(3));
    set_mtime(s.mail("a.txt"), now - 3000);
    std::ostringstream out, err;
    run_state run(out, err);
    run.root = s.root;
    build_job job;
    prepare_found_build(run, job, derive_found_paths(s.root, "a.txt"), "a.ctl", nullptr);
    run_build(job);
    ASSERT_EQ(::rename(s.mail("a.txt").c_str(), s.mail("a.TXT").c_str()), 0);
    append(s.mail("a.TXT"), message(4));
    set_mtime(s.mail("a.TXT"), now - 7200);
    // The file system's change times are coarse: the index goes in place a tick after the
    // station's last change, as it does on a loaded machine.
    struct stat mail_st, probe_st;
    ASSERT_EQ(::stat(s.mail("a.TXT").c_str(), &mail_st), 0);
    do {
        write_file(s.root + "/probe", "x");
        ASSERT_EQ(::stat((s.root + "/probe").c_str(), &probe_st), 0);
    } while (!dosfs::later(dosfs::stamp{probe_st.st_ctim.tv_sec, probe_st.st_ctim.tv_nsec},
                           dosfs::stamp{mail_st.st_ctim.tv_sec, mail_st.st_ctim.tv_nsec}));
    commit_build(job);
    ASSERT_EQ(job.outcome, build_outcome::installed);
    ASSERT_EQ(sweep(s).status, exit_ok);
    EXPECT_EQ(read_file(s.ctl("a.ctl")), reference_of(s, "a.TXT"));
    EXPECT_EQ(sweep(s).out, "");
}

TEST(IndexFit, MailboxThatCouldNotBePutBackKeepsItsIndex) {
    // A killed sweep left x.txt under its hidden name, and the mail directory can no
    // longer be written: the put-back fails, and the index must wait for a later sweep.
    station s;
    ::chmod(s.root.c_str(), 0755);
    ::chmod((s.root + "/spool").c_str(), 0755);
    if (!dosfs::testing::permissions_hold_in(s.mail(""), MAILNDX_PATH))
        GTEST_SKIP() << "the user nobody cannot reach the scratch directory";
    const std::string hidden = ".mailndx.x.txt.999999999.gone";
    write_file(s.mail(hidden), message(1));
    write_file(s.mail("other.txt"), message(2));
    set_mtime(s.mail("other.txt"), now - 3600);
    write_file(s.ctl("x.ctl"), "index of x");
    set_mtime(s.ctl("x.ctl"), now - 3600);
    ::chmod(s.ctl("").c_str(), 0777);
    ::chmod(s.mail("").c_str(), 0555);
    dosfs::testing::run_options as_nobody;
    as_nobody.unprivileged = true;
    for (int round = 0; round < 2; ++round) {
        auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "", as_nobody);
        EXPECT_EQ(r.status, exit_failed);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
                  "Mail kept in '" + s.mail(hidden) + "': it could not be put back\n");
        // Why it could not: the mail directory may not be written.
        EXPECT_EQ(r.err, "mailndx: '" + s.mail(hidden) + "': Permission denied\n");
        EXPECT_EQ(read_file(s.ctl("x.ctl")), "index of x") << "round " << round;
    }
    ::chmod(s.mail("").c_str(), 0755);
    ::chmod(s.ctl("").c_str(), 0755); // root writes in no directory that others may write
    sweep_result r = sweep(s);
    EXPECT_EQ(r.status, exit_ok) << r.out;
    EXPECT_EQ(read_file(s.mail("x.txt")), message(1));
    EXPECT_EQ(read_file(s.ctl("x.ctl")), reference_of(s, "x.txt"));
}

// A clock that reads given times, one a call: the build reads it just before it opens the
// mailbox.
dosfs::stamp clock_reads[2];
int clock_calls = 0;
dosfs::stamp given_clock() {
    return clock_reads[std::min(clock_calls++, 1)];
}

TEST(IndexFit, RacyStampIsJudgedByTheClockBeforeTheOpen) {
    // A long build: the mailbox was written 1 s before the open, 10 s before the end. An
    // append in the tick of the open would share the stamp, so the index must be marked
    // older than its mailbox, though the stamp is settled by the end.
    station s;
    write_file(s.mail("x.txt"), message(1));
    set_mtime(s.mail("x.txt"), now - 1);
    clock_reads[0] = {now, 0};
    clock_reads[1] = {now + 10, 0};
    clock_calls = 0;
    std::ostringstream out;
    run_state run(out);
    run.root = s.root;
    build_job job;
    job.clock = given_clock;
    prepare_build(run, job, derive_paths(s.root, "x"));
    run_build(job);
    commit_build(job);
    report_build(run, job);
    ASSERT_EQ(job.outcome, build_outcome::installed) << out.str();
    EXPECT_EQ(clock_calls, 1) << "the clock is read once, before the open";
    auto t = dosfs::testing::mtime_of(s.ctl("x.ctl"));
    EXPECT_EQ(t.tv_sec, now - 2);
    EXPECT_EQ(t.tv_nsec, 999999999);
}

TEST(IndexFit, ChangeTimeRule) {
    auto st = [](dev_t dev, std::int64_t mtime, std::int64_t ctime) {
        struct stat s = {};
        s.st_dev = dev;
        s.st_mtim = {time_t(mtime), 0};
        s.st_ctim = {time_t(ctime), 0};
        return s;
    };
    struct {
        const char* what;
        struct stat mail, control;
        bool out_of_date;
    } cases[] = {
        {"indexed after its last change", st(1, 100, 200), st(1, 100, 300), false},
        {"changed after its index was put in place", st(1, 100, 400), st(1, 100, 300), true},
        {"changed in the same tick", st(1, 100, 300), st(1, 100, 300), true},
        {"written later", st(1, 500, 500), st(1, 100, 600), true},
        {"another file system, another clock", st(2, 100, 400), st(1, 100, 300), false},
        {"no change time of its own (vfat)", st(1, 100, 400), st(1, 100, 100), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(index_out_of_date(c.mail, c.control), c.out_of_date) << c.what;
}

// What the look after a build's install and --check's look after its read compare.
TEST(IndexFit, ChangedSinceOpenRule) {
    struct stat opened = {};
    opened.st_dev = 1;
    opened.st_ino = 7;
    opened.st_size = 100;
    opened.st_mtim = {1000, 5};
    opened.st_ctim = {2000, 5};
    struct {
        const char* what;
        void (*change)(struct stat&);
        bool changed;
    } cases[] = {
        {"as opened", [](struct stat&) {}, false},
        {"another file under its name", [](struct stat& st) { st.st_ino = 8; }, true},
        {"another file system", [](struct stat& st) { st.st_dev = 2; }, true},
        {"another size", [](struct stat& st) { st.st_size = 99; }, true},
        {"another stamp", [](struct stat& st) { st.st_mtim.tv_nsec = 4; }, true},
        {"another change time", [](struct stat& st) { st.st_ctim.tv_nsec = 6; }, true},
        {"read only",
         [](struct stat& st) {
             st.st_atim = {3000, 0};
         },
         false},
    };
    for (const auto& c : cases) {
        struct stat now = opened;
        c.change(now);
        EXPECT_EQ(changed_since_open(opened, now), c.changed) << c.what;
    }
}

TEST(IndexFit, DosListedNames) {
    struct {
        const char* found;
        const char* listed;
    } cases[] = {
        {"x.txt", "x.txt"},     {"X.TXT", "X.TXT"}, {"x.Txt", "x.TXT"},
        {"a.b.tXt", "a.b.TXT"}, {".txt", ".txt"},
    };
    // Names the sweep never finds, since "*.txt" does not match them, keep their spelling.
    EXPECT_EQ(dos_listed("notes"), "notes");
    EXPECT_EQ(dos_listed("xTxt"), "xTxt");
    for (const auto& c : cases) {
        EXPECT_EQ(dos_listed(c.found), c.listed) << c.found;
        mailbox_paths p = derive_found_paths("r", c.found);
        EXPECT_EQ(p.opened, std::string("r/spool/mail/") + c.found);
        EXPECT_EQ(p.mail, std::string("r/spool/mail/") + c.listed);
    }
}

// A file system of the kind given, mounted in a scratch directory for one test and
// unmounted however it ends: in memory (tmpfs, ramfs) or on a loop device made by mkfs.
struct scratch_mount {
    dosfs::testing::scratch_dir dir;
    std::string path = dir / "mnt";
    bool mounted = false;
    std::string why; // when not mounted
    scratch_mount(const std::string& type, const std::string& mkfs) {
        fs::create_directory(path);
        std::string cmd;
        if (mkfs.empty()) {
            cmd = "mount -t " + type + " -o mode=0755 none '" + path + "'";
        } else {
            const std::string image = dir / "image";
            cmd = "truncate -s 32M '" + image + "' && " + mkfs + " '" + image +
                  "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + path + "'";
        }
        auto r = run_program({"/bin/sh", "-c", cmd + " 2>&1"}, "");
        mounted = r.status == 0;
        why = r.out;
    }
    ~scratch_mount() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

// The file systems whose change times are coarse enough for a change to share the tick of
// a build's open, where a scratch mount of one can be had (root).
struct coarse_kind {
    const char* type;
    const char* mkfs;
    int attempts; // of a race that needs the tick of the file system's clock to line up
} const coarse_kinds[] = {
    {"ext2", "mkfs.ext2 -q -F -I 128", 1}, // stamps of whole seconds: one tick lines up
    {"ramfs", "", 25},                     // stamps at the kernel's coarse clock tick
};

bool before(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

std::int64_t nanoseconds(const struct timespec& t) {
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Changes the file's mode, to and fro, until its change time has moved on to the next tick
// of the file system's clock, and returns that change time: the tick has most of its length
// still to run.
struct timespec chmod_at_tick_start(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    const struct timespec first = st.st_ctim;
    mode_t mode = st.st_mode & 07777;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        mode ^= 0040;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        if (before(first, st.st_ctim))
            return st.st_ctim;
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "the change time of " << path << " does not move";
            return st.st_ctim;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

// The length of a tick of the clock that gives path its change times.
std::chrono::nanoseconds tick_of(const std::string& path) {
    const struct timespec a = chmod_at_tick_start(path), b = chmod_at_tick_start(path);
    return std::chrono::nanoseconds(nanoseconds(b) - nanoseconds(a));
}

// One message of the size given, at least 16 bytes, so that a mailbox can be rewritten
// with other mail of the same size.
std::string message_of_size(std::size_t size) {
    const std::string head = "From p\r\n\r\n";
    return head + std::string(size - head.size() - 2, 'p') + "\r\n";
}

// How many failures and other results the test at hand has recorded: a race tried again
// and again stops at its first failure on each file system.
int results_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

// What a sweep after the race and a check after it find: the index must fit the mailbox
// once the next sweep has run, and a sweep after that builds nothing.
void expect_mended_by_the_next_sweep(const station& s) {
    sweep(s);
    std::ostringstream out, err;
    EXPECT_EQ(run({"--check", "-d" + s.root}, out, err), exit_ok) << out.str() << err.str();
    EXPECT_EQ(read_file(s.ctl("x.ctl")), reference_of(s, "x.txt"));
    EXPECT_EQ(sweep(s).out, "") << "nothing changed since";
}

// x.txt of 4 messages, indexed and settled, has its mode changed just after a tick of the
// file system's clock, and a sweep starts; 0.4 tick later, in the same tick, the station
// rewrites it in place with 1 message and stamps it 3 hours back. The mailbox's change time
// stays that of the mode change, and its stamp is older than the index's: an index whose
// change time is later, put in place before the rewrite, would look up to date for ever.
TEST(IndexFit, MailboxRewrittenInTheTickOfItsSweepIsIndexedAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting file systems needs root";
    int mounted = 0;
    for (const coarse_kind& k : coarse_kinds) {
        SCOPED_TRACE(k.type);
        scratch_mount m(k.type, k.mkfs);
        if (!m.mounted) {
            std::cerr << "not tried on " << k.type << ": " << m.why;
            continue;
        }
        ++mounted;
        station s(m.path + "/station");
        write_file(s.mail("x.txt"), messages(1, 4));
        const std::chrono::nanoseconds tick = tick_of(s.mail("x.txt"));
        const int results = results_so_far();
        for (int attempt = 0; attempt < k.attempts && results_so_far() == results; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            write_file(s.mail("x.txt"), messages(1, 4));
            set_mtime(s.mail("x.txt"), now - 60);
            ASSERT_EQ(sweep(s).status, exit_ok);
            ASSERT_EQ(read_file(s.ctl("x.ctl")), reference_of(s, "x.txt"));
            chmod_at_tick_start(s.mail("x.txt"));
            int status = -1;
            std::thread sweeping([&] {
                std::ostringstream out, err;
                status = run({"-d" + s.root}, out, err);
            });
            std::this_thread::sleep_for(tick * 2 / 5);
            write_file(s.mail("x.txt"), messages(1, 1));
            set_mtime(s.mail("x.txt"), now - 3 * 3600);
            sweeping.join();
            EXPECT_EQ(status, exit_ok);
            expect_mended_by_the_next_sweep(s);
        }
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

// The mailbox is rewritten in the tick of its build's open, with mail of the same size,
// and its stamp put back as it was, while the install is pushed into the next tick (a slow
// sync, a large group): no size, stamp or change time tells the rewrite after the install.
// The build is made as a named build makes it, and as a sweep's, which takes the mailbox
// as its look found it.
TEST(IndexFit, SameSizeRewriteInTheTickOfTheOpenIsIndexedAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting file systems needs root";
    int mounted = 0;
    for (const coarse_kind& k : coarse_kinds) {
        SCOPED_TRACE(k.type);
        scratch_mount m(k.type, k.mkfs);
        if (!m.mounted) {
            std::cerr << "not tried on " << k.type << ": " << m.why;
            continue;
        }
        ++mounted;
        station s(m.path + "/station");
        const std::string first = messages(1, 4), other = message_of_size(first.size());
        write_file(s.mail("x.txt"), first);
        const std::chrono::nanoseconds tick = tick_of(s.mail("x.txt"));
        for (bool as_sweep : {false, true}) {
            SCOPED_TRACE(as_sweep ? "a sweep's build" : "a named build");
            const int results = results_so_far();
            for (int attempt = 0; attempt < k.attempts && results_so_far() == results; ++attempt) {
                SCOPED_TRACE("attempt " + std::to_string(attempt));
                write_file(s.mail("x.txt"), first);
                set_mtime(s.mail("x.txt"), now - 60);
                ASSERT_EQ(sweep(s).status, exit_ok);
                ASSERT_EQ(read_file(s.ctl("x.ctl")), reference_of(s, "x.txt"));
                std::ostringstream out;
                run_state run(out);
                run.root = s.root;
                build_job job;
                chmod_at_tick_start(s.mail("x.txt"));
                if (as_sweep) {
                    prepare_found_build(run, job, derive_found_paths(s.root, "x.txt"), "x.ctl",
                                        nullptr);
                    ASSERT_EQ(::stat(s.mail("x.txt").c_str(), &job.sweep.mail_seen), 0);
                    job.sweep.mail_seen_known = true;
                } else {
                    prepare_build(run, job, derive_paths(s.root, "x"));
                }
                run_build(job);
                write_file(s.mail("x.txt"), other);
                set_mtime(s.mail("x.txt"), now - 60);
                std::this_thread::sleep_for(tick + tick / 5);
                commit_build(job);
                report_build(run, job);
                EXPECT_EQ(job.outcome, build_outcome::installed) << out.str();
                expect_mended_by_the_next_sweep(s);
            }
        }
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

// The same through the program, as a slow sync or a large group pushes the install: strace
// holds each sync of the sweep's for 1.5 s, and the station rewrites the mailbox 0.3 s into
// the second of the build's open. ext2 only: its ticks are long enough for a program to
// start inside one.
TEST(IndexFit, SameSizeRewriteBeforeASlowSyncIsIndexedAgain) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting file systems needs root";
    scratch_mount m("ext2", "mkfs.ext2 -q -F -I 128");
    if (!m.mounted)
        GTEST_SKIP() << "cannot make an ext2 here: " << m.why;
    station s(m.path + "/station");
    const std::string first = messages(1, 4), other = message_of_size(first.size());
    write_file(s.mail("x.txt"), first);
    set_mtime(s.mail("x.txt"), now - 60);
    ASSERT_EQ(sweep(s).status, exit_ok);
    const struct timespec changed = chmod_at_tick_start(s.mail("x.txt"));
    const auto t0 = std::chrono::steady_clock::now();
    dosfs::testing::run_result slow;
    std::thread sweeping([&] {
        slow = run_program(dosfs::testing::under_strace({"-e", "trace=fdatasync", "-e",
                                                         "inject=fdatasync:delay_enter=1500000"},
                                                        {MAILNDX_PATH, "-d" + s.root}),
                           "");
    });
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(300));
    write_file(s.mail("x.txt"), other);
    set_mtime(s.mail("x.txt"), now - 60);
    struct stat st;
    EXPECT_EQ(::stat(s.mail("x.txt").c_str(), &st), 0);
    sweeping.join();
    EXPECT_EQ(slow.status, exit_ok) << slow.out << slow.err;
    if (st.st_ctim.tv_sec != changed.tv_sec)
        GTEST_SKIP() << "the rewrite came in a later second than the change before the sweep";
    expect_mended_by_the_next_sweep(s);
}

TEST(IndexFit, SecondSweepBuildsNothingOnEveryFileSystem) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting file systems needs root";
    struct kind {
        const char* type;
        const char* mkfs;
        bool keeps_change_time; // of its own, so that a move of an older mailbox shows
    } kinds[] = {
        {"ext4", "mkfs.ext4 -q -F", true},
        {"tmpfs", "", true},
        {"ramfs", "", true},
        {"ext2", "mkfs.ext2 -q -F -I 128", true}, // stamps of whole seconds
        {"vfat", "mkfs.vfat", false},
    };
    int mounted = 0;
    for (const kind& k : kinds) {
        SCOPED_TRACE(k.type);
        scratch_mount m(k.type, k.mkfs);
        if (!m.mounted) {
            std::cerr << "not tried on " << k.type << ": " << m.why;
            continue;
        }
        ++mounted;
        station s(m.path + "/station");
        write_file(s.mail("a.txt"), messages(1, 2));
        write_file(s.mail("Mixed.Txt"), messages(3, 2));
        write_file(s.mail("b.txt"), messages(5, 3));
        write_file(s.mail("young.txt"), "");
        set_mtime(s.mail("a.txt"), now - 3600);
        set_mtime(s.mail("Mixed.Txt"), now - 3600);
        set_mtime(s.mail("b.txt"), now - 1800);
        set_mtime(s.mail("young.txt"), now - 60); // too young to delete
        // Just made, then swept at once: the index is put in place in the mailboxes' tick.
        auto r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(r.status, exit_ok) << r.out << r.err;
        EXPECT_EQ(r.out, s.building("Mixed.TXT") + s.building("a.txt") + s.building("b.txt") +
                             s.building("young.txt"));
        for (int round = 0; round < 2; ++round) {
            r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
            EXPECT_EQ(r.status, exit_ok) << r.err;
            EXPECT_EQ(r.out, "") << "sweep " << round + 2 << " with nothing changed";
        }
        append(s.mail("Mixed.Txt"), message(9));
        set_mtime(s.mail("Mixed.Txt"), now - 1000);
        r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(r.out, s.building("Mixed.TXT"));
        EXPECT_EQ(read_file(s.ctl("Mixed.ctl")), reference_of(s, "Mixed.Txt"));
        // An older mailbox moved over an indexed one.
        fs::rename(s.mail("a.txt"), s.mail("b.txt"));
        r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(r.status, exit_ok);
        if (k.keeps_change_time) {
            EXPECT_EQ(r.out, s.building("b.txt"));
            EXPECT_EQ(read_file(s.ctl("b.ctl")), reference_of(s, "b.txt"));
        }
        EXPECT_EQ(run_program({MAILNDX_PATH, "-d" + s.root}, "").out, "");
        if (!k.keeps_change_time)
            continue;
        // Mailboxes whose change times are new and stamps settled (a chmod), built by name
        // and by a sweep in the tick of their change: nothing is left to build after them.
        for (const char* n : {"b.txt", "Mixed.Txt"})
            ASSERT_EQ(::chmod(s.mail(n).c_str(), 0640), 0);
        r = run_program({MAILNDX_PATH, "-d" + s.root, "b"}, "");
        EXPECT_EQ(r.out, s.building("b.txt"));
        r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(r.out, s.building("Mixed.TXT"));
        for (int round = 0; round < 2; ++round)
            EXPECT_EQ(run_program({MAILNDX_PATH, "-d" + s.root}, "").out, "")
                << "sweep " << round + 1 << " after the chmod with nothing changed";
    }
    if (mounted == 0)
        GTEST_SKIP() << "no file system could be mounted here";
}

} // namespace
} // namespace mailndx::testing
