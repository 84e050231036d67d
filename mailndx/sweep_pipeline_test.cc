// SPDX-License-Identifier: BSD-2-Clause
// The sweep's pipeline of builds driven directly, as the sweep drives it: builds queued in
// the sweep's order on a pool of threads, reported in that order however they end, made
// again one at a time where they found no space, and none begun or put in place once the
// sweep gives up.
#include "mailndx_testing.h"
#include "reference.h"
#include "station.h"
#include "sweep_pipeline.h"
#include "test_util.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

using dosfs::testing::read_file;
using dosfs::testing::set_mtime;
using dosfs::testing::write_file;

namespace mailndx::testing {
namespace {

using clock_type = std::chrono::steady_clock;

// Waits, for a few seconds at most, until done() holds; what done() says at the end.
template <class F> bool wait_for(F done) {
    const auto give_up = clock_type::now() + std::chrono::seconds(20);
    while (!done() && clock_type::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
}

// A sweep of the station s, as far as its pipeline needs: the run, the sweep at hand and a
// pool of threads (more than the builds of a test, on one core as on many).
struct pipeline_at {
    std::ostringstream out, err;
    run_state run{out, err};
    std::unique_ptr<sweep_dirs> d;
    worker_pool pool;
    pending_work work{pool};
    explicit pipeline_at(const station& s, unsigned threads = 6) {
        run.root = s.root;
        reach_mail_dirs(run, s.root + "/spool/mail");
        d = std::make_unique<sweep_dirs>(run, s.root + "/spool/mail");
        start_pool(pool, threads);
    }
    // Queues the build of the mailbox name as the sweep queues one whose control file it
    // found in no letter case.
    void queue(const std::string& name) {
        auto job = prepare_sweep_build(run, mailbox_action::build_any_case,
                                       derive_found_paths(run.root, name), name);
        job->scan_threads = 1;
        work.items.emplace_back().job = std::move(job);
        queue_build(work);
    }
};

// What the hooks of the builds below share.
struct hooked {
    std::mutex lock;
    std::vector<std::string> begun;
    std::atomic<bool> release = false;
    std::atomic<bool> held_saw_last = false; // the last build was in place when a went on
    std::string last_index;                  // its path
    const pending_work* work = nullptr;
} hook;

// a's build waits until it is released; the others go on at once.
void hold_a(const std::string& mailbox) {
    {
        std::lock_guard<std::mutex> held(hook.lock);
        hook.begun.push_back(mailbox);
    }
    if (mailbox == "a.txt") {
        wait_for([] { return hook.release.load(); });
        hook.held_saw_last = std::filesystem::exists(hook.last_index);
    }
}

void reset_hook() {
    std::lock_guard<std::mutex> held(hook.lock);
    hook.begun.clear();
    hook.release = false;
    hook.held_saw_last = false;
    hook.last_index.clear();
    hook.work = nullptr;
}

// The first build ends last; its report still comes first, and none of the builds after
// it is reported before it, however long they have been done.
TEST(SweepPipeline, ReportsQueuedBuildsInTheSweepsOrderWhateverOrderTheyEnd) {
    reset_hook();
    station s;
    const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
    for (const std::string& n : names)
        write_file(s.mail(n), "From " + n + "\r\n");
    hook.last_index = s.ctl("d.ctl");
    pipeline_at p(s);
    p.work.before_build = hold_a;
    for (const std::string& n : names)
        p.queue(n);
    ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(s.ctl("d.ctl")); }));
    // The builds after a are done: a report that waits for its turn waits for a.
    report_pending(p.run, *p.d, p.work, false);
    EXPECT_EQ(p.out.str(), "");
    EXPECT_EQ(p.work.items.size(), names.size());
    hook.release = true;
    report_pending(p.run, *p.d, p.work, true);
    EXPECT_TRUE(hook.held_saw_last) << "d was not in place before a's build went on";
    std::string building;
    for (const std::string& n : names)
        building += s.building(n);
    EXPECT_EQ(p.out.str(), building);
    EXPECT_TRUE(p.work.items.empty());
    for (const std::string& n : names)
        EXPECT_EQ(read_file(s.ctl(n.substr(0, 1) + ".ctl")),
                  reference::records("From " + n + "\r\n", false))
            << n;
}

// A control directory on a file system of its own, of the size given; a test that cannot
// mount one skips.
struct small_control_dir {
    std::string path;
    bool mounted = false;
    small_control_dir(const std::string& at, const std::string& size) : path(at) {
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~small_control_dir() {
        if (mounted)
            ::umount2(path.c_str(), MNT_DETACH);
    }
};

// n messages of one short line each.
std::string messages(int n) {
    std::string m;
    for (int i = 0; i < n; ++i)
        m += "From \r\n";
    return m;
}

// Fills the file system of path with a file there; false where nothing could be written.
bool fill_up(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const std::string block(4096, 'x');
    off_t written = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;)
        written += n;
    ::close(fd);
    return written > 0;
}

// Builds that found no space, for others held it, are made again once every build under
// way has ended, one at a time, each put in place (freeing the old index it replaces)
// before the next: here the room that the builds under way held is given back only when
// they have all ended, and it holds one new index beside the old ones, not two. The sweep
// reports each build as it would on an ample disk.
TEST(SweepPipeline, BuildsThatFoundNoSpaceAreMadeAgainOneAtATime) {
    station s;
    // Indexes of 28,000 bytes (7 pages) or a little less; 31 pages hold the three old ones
    // and one new one, not two.
    small_control_dir small(s.ctl(""), "124k");
    if (!small.mounted)
        GTEST_SKIP() << "cannot mount a small file system here (needs root)";
    const std::vector<std::string> names = {"m1", "m2", "m3"};
    std::string building;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string bytes = messages(2000 - int(i));
        write_file(s.mail(names[i] + ".txt"), bytes);
        write_file(s.ctl(names[i] + ".ctl"),
                   std::string(reference::records(bytes, false).size(), 'o'));
        set_mtime(s.ctl(names[i] + ".ctl"), 1000000000);
        building += s.building(names[i] + ".txt");
    }
    const std::string filler = s.ctl(".filler");
    ASSERT_TRUE(fill_up(filler));
    pipeline_at p(s);
    for (const std::string& n : names)
        p.queue(n + ".txt");
    ASSERT_TRUE(wait_for([&] { return p.work.ended.load() == names.size(); }));
    std::filesystem::remove(filler);
    report_pending(p.run, *p.d, p.work, true);
    EXPECT_EQ(p.out.str(), building);
    EXPECT_EQ(p.err.str(), "");
    EXPECT_FALSE(p.run.failed);
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_TRUE(read_file(s.ctl(names[i] + ".ctl")) ==
                    reference::records(messages(2000 - int(i)), false))
            << names[i];
    EXPECT_EQ(s.temps(), std::vector<std::string>{});
}

// The sweep has given up, and taken the builds still queued out of the queue.
bool given_up() {
    if (!hook.work || !hook.work->stopping.load())
        return false;
    std::lock_guard<std::mutex> held(hook.work->pool.lock);
    return hook.work->pool.tasks.empty();
}

// The first build goes on only once the sweep has given up; those queued behind it never
// begin.
void hold_until_given_up(const std::string& mailbox) {
    {
        std::lock_guard<std::mutex> held(hook.lock);
        hook.begun.push_back(mailbox);
    }
    wait_for(given_up);
}

std::thread::id sweeper; // the test's thread, which runs queued builds while it waits

// a's build throws at once. One that the sweep's own thread takes from the queue while it
// waits for a throws too, once a's has ended (so that the sweep's thread takes no more);
// one on a helper waits until the sweep has given up.
void throw_for_a(const std::string& mailbox) {
    {
        std::lock_guard<std::mutex> held(hook.lock);
        hook.begun.push_back(mailbox);
    }
    if (mailbox == "a.txt")
        throw std::runtime_error("a's build");
    if (std::this_thread::get_id() == sweeper) {
        wait_for([] { return hook.work->items.front().ended.load(); });
        throw std::runtime_error("a's build");
    }
    wait_for(given_up);
}

// A sweep that unwinds with builds queued and under way: the queued ones never begin, the
// one under way is waited for and puts nothing in place, nothing is reported and no
// temporary file stays; and where a build threw, its exception leaves the report at its
// turn, the builds after it unreported.
TEST(SweepPipeline, UnwindingBeginsNoQueuedBuildAndPutsNoneInPlace) {
    struct unwind_case {
        const char* what;
        void (*hook)(const std::string&);
        bool report; // the sweep reports first, and so meets the exception
    };
    const unwind_case cases[] = {
        {"given up", hold_until_given_up, false},
        {"a build threw", throw_for_a, true},
    };
    for (const unwind_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_hook();
        sweeper = std::this_thread::get_id();
        station s;
        std::vector<std::string> names;
        for (char n = 'a'; n <= 'l'; ++n) {
            names.push_back(std::string(1, n) + ".txt");
            write_file(s.mail(names.back()), "From a\r\n");
        }
        std::string caught;
        std::string out;
        {
            // One helper: the first build holds it, the others wait in the queue.
            pipeline_at p(s, 2);
            hook.work = &p.work;
            p.work.before_build = c.hook;
            for (const std::string& n : names)
                p.queue(n);
            ASSERT_TRUE(wait_for([] {
                std::lock_guard<std::mutex> held(hook.lock);
                return !hook.begun.empty();
            }));
            if (c.report) {
                try {
                    report_pending(p.run, *p.d, p.work, true);
                } catch (const std::runtime_error& e) {
                    caught = e.what();
                }
            }
            out = p.out.str();
            // The sweep unwinds: its pending work goes first, then its pool.
        }
        EXPECT_EQ(caught, c.report ? "a's build" : "");
        std::lock_guard<std::mutex> held(hook.lock);
        // The first; in a report also one that the sweep's thread took from the queue
        // while it waited for the first, and one the helper took after the first.
        EXPECT_LE(hook.begun.size(), c.report ? 3u : 1u)
            << hook.begun.size() << " begun, the last " << hook.begun.back();
        EXPECT_EQ(s.control_entries(), std::vector<std::string>{});
        EXPECT_EQ(s.temps(), std::vector<std::string>{});
        EXPECT_EQ(out, "");
    }
}

} // namespace
} // namespace mailndx::testing
