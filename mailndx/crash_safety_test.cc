// SPDX-License-Identifier: BSD-2-Clause
// The built mailndx killed at any moment, read while it writes, and racing the station
// that appends to a mailbox: a control file is always the old one or a complete new one,
// a later sweep leaves no temporary file, and no index claims to be up to date with a
// mailbox it does not cover.
#include "chunked_scan.h"
#include "cli.h"
#include "mailndx_testing.h"
#include "run_state.h"
#include "sweep.h"
#include "test_util.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace mailndx;
using dosfs::testing::file_exists;
using dosfs::testing::mtime_of;
using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace mailndx::testing {
namespace {

// A mailbox of many short messages, so that its index is large and takes a while.
std::string mailbox(int messages, int first = 0) {
    std::string m;
    for (int i = first; i < first + messages; ++i)
        m += "From a" + std::to_string(i) + "\r\nReceived: x\r\nid AA" + std::to_string(i) +
             "\r\n\r\nbody line\r\n";
    return m;
}

// Starts the program with no input and its output thrown away.
pid_t start(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

int finish(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}

TEST(CrashSafety, KilledAtAnyMomentLeavesTheOldIndexOrTheNewOne) {
    station s;
    write_file(s.mail("big.txt"), mailbox(200000));
    const std::vector<std::string> named = {MAILNDX_PATH, "-d" + s.root, "big"};
    const std::vector<std::string> sweep = {MAILNDX_PATH, "-d" + s.root};

    // The complete new index, and how long a whole build takes here.
    auto t0 = clock_type::now();
    ASSERT_EQ(run_program(named, "").status, exit_ok);
    const double whole = seconds_since(t0);
    const std::string fresh = read_file(s.ctl("big.ctl"));
    ASSERT_EQ(fresh.size(), 200000u * 14);
    const std::string old = fresh.substr(0, 14 * 1000);

    const int points = 32;
    int killed_mid_build = 0, killed_after = 0;
    for (int i = 0; i < points; ++i) {
        SCOPED_TRACE("kill point " + std::to_string(i));
        write_file(s.ctl("big.ctl"), old);
        set_mtime(s.ctl("big.ctl"), 1000000000);
        // From before the program is running to after it has finished.
        auto delay = std::chrono::duration<double>(whole * 1.2 * i / (points - 1));
        pid_t pid = start(i % 2 ? sweep : named);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(delay);
        ::kill(pid, SIGKILL);
        int status = finish(pid);

        std::string now = read_file(s.ctl("big.ctl"));
        ASSERT_TRUE(now == old || now == fresh) << "a control file of " << now.size() << " bytes";
        if (WIFSIGNALED(status) && !s.temps().empty())
            ++killed_mid_build;
        if (now == fresh)
            ++killed_after;

        // The next sweep removes what the killed run left and brings the index up to date.
        run_result r = run_program(sweep, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_TRUE(s.temps().empty());
        EXPECT_EQ(read_file(s.ctl("big.ctl")), fresh);
    }
    // The kills must have met builds at work, or the test proved nothing.
    EXPECT_GT(killed_mid_build, 0);
    std::cout << "kills during a build: " << killed_mid_build
              << ", after the index was in place: " << killed_after << " of " << points << "\n";
}

// The threads the process has now.
std::size_t threads_of(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

TEST(CrashSafety, KilledDuringAThreadedBuildLeavesTheOldIndexOrTheNewOne) {
    if (usable_threads() < 2)
        GTEST_SKIP() << "one usable core: no build here is threaded";
    station s;
    // Large enough to be scanned in many chunks, on every thread there is.
    write_file(s.mail("big.txt"), mailbox(600000));
    const std::vector<std::string> named = {MAILNDX_PATH, "-d" + s.root, "big"};
    auto t0 = clock_type::now();
    ASSERT_EQ(run_program(named, "").status, exit_ok);
    const double whole = seconds_since(t0);
    const std::string fresh = read_file(s.ctl("big.ctl"));
    ASSERT_EQ(fresh.size(), 600000u * 14);
    const std::string old = fresh.substr(0, 14 * 1000);

    const int points = 24;
    int killed_threaded = 0;
    for (int i = 0; i < points; ++i) {
        SCOPED_TRACE("kill point " + std::to_string(i));
        write_file(s.ctl("big.ctl"), old);
        set_mtime(s.ctl("big.ctl"), 1000000000);
        pid_t pid = start(named);
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::duration<double>(whole * 1.1 * i / points));
        const bool threaded = threads_of(pid) > 1;
        ::kill(pid, SIGKILL);
        int status = finish(pid);
        std::string now = read_file(s.ctl("big.ctl"));
        ASSERT_TRUE(now == old || now == fresh) << "a control file of " << now.size() << " bytes";
        if (threaded && WIFSIGNALED(status) && !s.temps().empty())
            ++killed_threaded;

        run_result r = run_program({MAILNDX_PATH, "-d" + s.root}, "");
        EXPECT_EQ(r.status, exit_ok);
        EXPECT_TRUE(s.temps().empty());
        EXPECT_EQ(read_file(s.ctl("big.ctl")), fresh);
    }
    // Some kills must have met the scan's threads at work, or the test proved nothing.
    EXPECT_GT(killed_threaded, 0);
    std::cout << "kills while the scan's threads were at work: " << killed_threaded << " of "
              << points << "\n";
}

// Reads the control file again and again until told to stop; exits 0 when every read gave
// one of the allowed contents, and there were at least a few reads.
[[noreturn]] void read_until_told(const std::string& path, const std::set<std::string>& allowed,
                                  int stop_fd) {
    int reads = 0;
    for (;;) {
        struct pollfd p = {stop_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0)
            break;
        std::string now;
        try {
            now = read_file(path);
        } catch (const std::exception&) {
            ::_exit(3); // the control file was missing
        }
        if (!allowed.count(now))
            ::_exit(4);
        ++reads;
    }
    ::_exit(reads >= 10 ? 0 : 5);
}

TEST(CrashSafety, ReaderNeverSeesAPartialControlFile) {
    station s;
    // Two versions of the mailbox, swapped in between builds, with indexes of different
    // lengths: a file cut short or mixed from the two would show.
    const std::string a = mailbox(60000), b = mailbox(90000, 500);
    write_file(s.root + "/a", a);
    write_file(s.root + "/b", b);
    const std::vector<std::string> build = {MAILNDX_PATH, "-d" + s.root, "x"};
    std::set<std::string> allowed;
    for (const std::string* version : {&a, &b}) {
        write_file(s.mail("x.txt"), *version);
        ASSERT_EQ(run_program(build, "").status, exit_ok);
        allowed.insert(read_file(s.ctl("x.ctl")));
    }
    ASSERT_EQ(allowed.size(), 2u);

    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    pid_t reader = ::fork();
    ASSERT_GE(reader, 0);
    if (reader == 0) {
        ::close(stop[1]);
        read_until_told(s.ctl("x.ctl"), allowed, stop[0]);
    }
    ::close(stop[0]);
    for (int i = 0; i < 20; ++i) {
        // The station replaces the mailbox whole, as a new file renamed into place.
        fs::copy_file(s.root + (i % 2 ? "/b" : "/a"), s.root + "/next",
                      fs::copy_options::overwrite_existing);
        fs::rename(s.root + "/next", s.mail("x.txt"));
        EXPECT_EQ(run_program(build, "").status, exit_ok);
    }
    ::close(stop[1]);
    int status = finish(reader);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: control file missing, 4: partial or mixed, "
                                         "5: too few reads";
}

// The read position of process pid's descriptor of path; false when it has none open.
bool read_position(pid_t pid, const std::string& path, std::uint64_t& position) {
    std::error_code ec;
    const fs::path proc = "/proc/" + std::to_string(pid);
    for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(fd.path(), link_ec) != path)
            continue;
        std::ifstream info(proc / "fdinfo" / fd.path().filename());
        std::string key;
        while (info >> key && key != "pos:") {
        }
        return bool(info >> position);
    }
    return false;
}

namespace {

// A run under strace whose build strace stopped: both are killed at the end of the scope
// unless the test has let the run end (tracer 0).
struct stopped_build {
    pid_t tracer;
    pid_t build = 0;
    ~stopped_build() {
        if (tracer <= 0)
            return;
        if (build > 0)
            ::kill(build, SIGKILL);
        ::kill(tracer, SIGKILL);
        finish(tracer);
    }
};

// The process that strace's trace says it stopped with SIGSTOP, waited for up to 30 s; 0
// when none stopped.
pid_t stopped_process(const std::string& trace) {
    const std::string stopped = "--- stopped by SIGSTOP ---";
    const auto t0 = clock_type::now();
    while (seconds_since(t0) < 30) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string text = file_exists(trace) ? read_file(trace) : "";
        const std::size_t at = text.find(stopped);
        if (at != std::string::npos) {
            const std::size_t line = text.rfind('\n', at);
            return pid_t(std::stol(text.substr(line == std::string::npos ? 0 : line + 1)));
        }
    }
    return 0;
}

} // namespace

TEST(CrashSafety, MailboxAppendedDuringABuildIsRebuiltByTheNextSweep) {
    station s;
    const std::string first = mailbox(20000), more = mailbox(10, 20000);
    write_file(s.mail("x.txt"), first);
    set_mtime(s.mail("x.txt"), 1000000000);
    // strace stops the build at its second read of the mailbox: after the index file was
    // created and the mailbox's stamp looked at, before the scan reached the end. Its
    // trace says when the stop has taken hold, and of which process.
    dosfs::testing::scratch_dir dir;
    const std::string trace = dir / "trace";
    pid_t pid = start(dosfs::testing::under_strace(
        {"-o", trace, "-P", s.mail("x.txt"), "-e", "inject=read:signal=SIGSTOP:when=2"},
        {MAILNDX_PATH, "-d" + s.root, "x"}));
    ASSERT_GT(pid, 0);
    // A test that fails part way leaves no build stopped for ever.
    stopped_build reap{pid};
    const pid_t build = reap.build = stopped_process(trace);
    ASSERT_GT(build, 0) << "the build never stopped in its scan";
    ASSERT_FALSE(s.temps().empty());
    std::uint64_t before = 0, after = 0;
    ASSERT_TRUE(read_position(build, s.mail("x.txt"), before));
    std::ofstream(s.mail("x.txt"), std::ios::binary | std::ios::app) << more;
    // The append came while the build was still under way, part way through the mailbox.
    ASSERT_TRUE(read_position(build, s.mail("x.txt"), after));
    EXPECT_EQ(after, before);
    EXPECT_LT(after, first.size());
    ::kill(build, SIGCONT);
    int status = finish(pid);
    reap.tracer = 0;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_ok);

    // The index carries the stamp the mailbox had when the build looked at it, or 1 ns
    // less where the build saw the mailbox change after its open: older than the append,
    // so the sweep sees it out of date.
    auto built = mtime_of(s.ctl("x.ctl"));
    EXPECT_FALSE(dosfs::later({built.tv_sec, built.tv_nsec}, {1000000000, 0}));
    EXPECT_TRUE(dosfs::later({built.tv_sec, built.tv_nsec}, {999999999, 999999998}));
    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.out, s.building("x.txt"));
    std::string index = read_file(s.ctl("x.ctl"));
    ASSERT_EQ(index.size(), 20010u * 14);
    // The last record is the last message appended.
    EXPECT_EQ(std::uint32_t(decode_records(index).back().offset),
              first.size() + more.size() - more.size() / 10);
    // Appended a moment ago, the mailbox's stamp is too recent to be trusted yet: the index
    // claims no more than it, and so is never newer than its mailbox.
    auto mail_stamp = mtime_of(s.mail("x.txt")), index_stamp = mtime_of(s.ctl("x.ctl"));
    EXPECT_FALSE(dosfs::later({index_stamp.tv_sec, index_stamp.tv_nsec},
                              {mail_stamp.tv_sec, mail_stamp.tv_nsec}));
}

// A sweep's temporary file takes no lock of its own only while the sweep holds both its
// locks: then no other sweep, of this release or an older one, runs to clean it up. Where
// another process held the directory's lock that older releases take (and their cleanup
// removes any temporary file whose lock is free), the sweep's temporary file is locked.
// The build is stopped just before its rename, its temporary file complete and synced, and
// the lock asked.
TEST(CrashSafety, TemporaryFileIsLockedWhereTheSweepLacksTheOlderReleasesLock) {
    for (bool older_holds : {false, true}) {
        SCOPED_TRACE(older_holds ? "an older release holds the directory" : "the sweep holds both");
        station s;
        write_file(s.mail("x.txt"), "From a\r\n");
        int older = ::open(s.ctl("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(older, 0);
        if (older_holds) {
            ASSERT_EQ(::flock(older, LOCK_SH), 0);
        }
        dosfs::testing::scratch_dir dir;
        const std::string trace = dir / "trace";
        pid_t pid = start(dosfs::testing::under_strace(
            {"-o", trace, "-e", "trace=fdatasync", "-e", "inject=fdatasync:signal=SIGSTOP:when=1"},
            {MAILNDX_PATH, "-d" + s.root}));
        ASSERT_GT(pid, 0);
        stopped_build reap{pid};
        const pid_t build = reap.build = stopped_process(trace);
        ASSERT_GT(build, 0) << "the build never stopped before its rename";
        const std::vector<std::string> temps = s.temps();
        ASSERT_EQ(temps.size(), 1u);
        int fd = ::open(temps[0].c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        EXPECT_EQ(free, !older_holds);
        ::close(fd);
        ::close(older);
    }
}

TEST(CrashSafety, MailboxReplacedDuringItsBuildIsRebuiltByTheNextSweep) {
    // A restore puts an older copy over the mailbox while the sweep indexes it: the new
    // index's change time is later than the copy's, and its stamp later than the copy's
    // too, so only a look at the name after the rename can tell.
    station s;
    const std::string first = mailbox(20000), older = mailbox(3, 500);
    write_file(s.mail("x.txt"), first);
    set_mtime(s.mail("x.txt"), 1000000000);
    write_file(s.root + "/restored", older);
    set_mtime(s.root + "/restored", 900000000);
    pid_t pid = start(dosfs::testing::under_strace({"-e", "inject=read:delay_exit=100000"},
                                                   {MAILNDX_PATH, "-d" + s.root}));
    ASSERT_GT(pid, 0);
    auto t0 = clock_type::now();
    while (s.temps().empty() && seconds_since(t0) < 30)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(s.temps().empty()) << "the build never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::rename(s.root + "/restored", s.mail("x.txt"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the build ended before the restore";
    ASSERT_FALSE(s.temps().empty()) << "the build ended before the restore";
    status = finish(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exit_ok);

    auto built = mtime_of(s.ctl("x.ctl"));
    EXPECT_TRUE(dosfs::later({900000000, 0}, {built.tv_sec, built.tv_nsec}))
        << "the index must be older than both mailboxes";
    run_result r = mailndx_run(s, {});
    EXPECT_EQ(r.out, s.building("x.txt"));
    EXPECT_EQ(decode_records(read_file(s.ctl("x.ctl"))).size(), 3u);
    EXPECT_EQ(mailndx_run(s, {}).out, "");
}

// ramfs keeps its stamps at the kernel's coarse clock tick, as ext2, FAT and many network
// file systems do in their own ways: mail appended in the same tick as the build's look
// at the mailbox leaves the mailbox's stamp as it was.
struct ramfs_mount {
    std::string path;
    bool mounted = false;
    explicit ramfs_mount(const std::string& at) : path(at) {
        fs::create_directories(path);
        mounted = ::mount("ramfs", path.c_str(), "ramfs", MS_NOSUID | MS_NODEV, nullptr) == 0;
    }
    ~ramfs_mount() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(CrashSafety, MailAppendedInTheTickOfABuildIsIndexedByTheNextSweep) {
    dosfs::testing::scratch_dir dir;
    ramfs_mount ram(dir / "ram");
    if (!ram.mounted)
        GTEST_SKIP() << "cannot mount a ramfs here (needs root)";
    for (int attempt = 0; attempt < 200; ++attempt) {
        station s(ram.path + "/station" + std::to_string(attempt));
        write_file(s.mail("x.txt"), "From a\r\n");
        std::ostringstream out;
        run_state named(out);
        named.root = s.root;
        build_control_file(named, "x");
        const auto built = mtime_of(s.mail("x.txt"));
        std::ofstream(s.mail("x.txt"), std::ios::binary | std::ios::app) << "From b\r\n";
        const auto appended = mtime_of(s.mail("x.txt"));
        if (built.tv_sec != appended.tv_sec || built.tv_nsec != appended.tv_nsec)
            continue; // the clock ticked in between: try again
        // The second message is in the mailbox, its stamp unchanged: the sweep must see
        // that the index may not cover it.
        EXPECT_EQ(run({"-d" + s.root}, out), exit_ok);
        EXPECT_EQ(decode_records(read_file(s.ctl("x.ctl"))).size(), 2u) << out.str();
        return;
    }
    GTEST_SKIP() << "every append here changed the stamp: the clock is fine-grained";
}

} // namespace
} // namespace mailndx::testing
