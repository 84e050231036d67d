// SPDX-License-Identifier: BSD-2-Clause
// mailndx beside a station at work. A writer thread plays the station: it appends whole
// messages, creates mailboxes as the station does (open for append, a short pause, then the
// first message) and empties them, while sweeps, named builds and checks of the built
// program run in loops at once and a reader checks every control file it can open. Once
// the station stops and a last sweep has run, every message written since its mailbox was
// last emptied is in that mailbox byte for byte, every index equals a fresh build of its
// mailbox, and nothing else is left in the spool. The same again on ramfs, whose stamps
// are coarse.
#include "check.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "run_state.h"
#include "test_util.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace mailndx;
using dosfs::testing::read_file;
using dosfs::testing::run_result;
using dosfs::testing::scratch_dir;
using dosfs::testing::set_mtime;
using dosfs::testing::snapshot;
using dosfs::testing::write_file;
using mailndx::testing::decode_records;
using mailndx::testing::lock_file;
using mailndx::testing::station;
namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

// --- what the station writes ---

// How a message came into its mailbox.
enum class how {
    first_of_new,
    first_after_emptying,
    first_after_quiet,
    appended,
    appended_after_build
};

const char* describe(how h) {
    switch (h) {
    case how::first_of_new:
        return "the first message of a new mailbox, written into the file the station had "
               "opened for append a moment before";
    case how::first_after_emptying:
        return "the first message after the station emptied the mailbox, written into the "
               "file it had emptied";
    case how::first_after_quiet:
        return "the first message after the mailbox lay empty for ten minutes, written into "
               "the file the station had opened and held open a while";
    case how::appended_after_build:
        return "appended by name as a build of the mailbox had just finished";
    default:
        return "appended by name";
    }
}

struct written {
    int serial = 0;
    std::string id; // "AA<n>", or empty for a message that carries no number
    how way = how::appended;
    std::string text;
};

// One message as the station writes it: CR LF lines, a "From " line first and no other.
// Most name their number on the line after "Received: " (some above 32767, which the index
// keeps negative), some further down, some not at all (they carry the number before
// them); some are marked read. The serial number makes every message's text unique.
written make_message(int serial, std::mt19937& rng) {
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    written w;
    w.serial = serial;
    const std::string number = std::to_string((serial * 7919) % 70000);
    std::string& t = w.text;
    t = "From user" + std::to_string(pick(40)) +
        "@gb7qrn Mon Dec 21 12:" + std::to_string(10 + pick(50)) + ":00 2026\r\n";
    int kind = pick(20);
    if (kind < 14) {
        t += "Received: from gb7qrm by gb7qrn (QIRN 1.0)\r\n\tid AA" + number +
             "; Mon, 21 Dec 2026 12:00:00\r\n";
        w.id = "AA" + number;
    } else if (kind < 17) {
        t += "Received: from gb7qrm\r\nX-Via: gb7abc\r\nMessage-Id: <AA " + number + "@gb7qrn>\r\n";
        w.id = "AA" + number;
    }
    int status = pick(10);
    if (status < 4)
        t += "Status: RO\r\n";
    else if (status < 7)
        t += "Status: O\r\n";
    t += "From: user" + std::to_string(pick(40)) + "@gb7qrm\r\n";
    t += "Subject: message " + std::to_string(serial) + "\r\n\r\n";
    for (int lines = 1 + pick(5); lines > 0; --lines) {
        int body = pick(12);
        if (body == 0)
            t += std::string(300, char('a' + pick(26))) + "\r\n"; // two pieces
        else if (body == 1)
            t += ">From the log of gb7qrn\r\n";
        else
            t += "the quick brown fox " + std::to_string(pick(1000)) + "\r\n";
    }
    return w;
}

// What the station has written to one mailbox.
struct mailbox_log {
    bool area = false;
    // The mailbox's content after each emptying, the first one after its creation; only
    // the last one still grows.
    std::vector<std::string> epochs{""};
    std::vector<written> since_emptied; // the messages of the last epoch
};

// Shared by the threads. The station logs a message before it writes it, and an
// emptying before it empties, so every state a reader can meet on disk is in the log by
// the time the reader looks there.
struct station_log {
    std::mutex m;
    std::map<std::string, mailbox_log> boxes; // by file name
    std::vector<std::string> created;         // the mailboxes that exist, for named builds
    // Mailboxes the station has just written to, which a named build indexes at once, and
    // those just so indexed, to which the station writes again at once: where stamps are
    // coarse, the build and both writes then often fall in one clock tick.
    std::deque<std::string> just_written, just_built;
};

constexpr std::size_t handed_on = 8;
constexpr std::size_t last_round_batch = 4;
constexpr int last_rounds_at_least = 6, last_rounds_at_most = 100;

void hand_on(std::deque<std::string>& q, const std::string& name) {
    q.push_back(name);
    if (q.size() > handed_on)
        q.pop_front();
}

// The oldest name handed on, or "" when there is none.
std::string take(std::deque<std::string>& q) {
    if (q.empty())
        return "";
    std::string name = q.front();
    q.pop_front();
    return name;
}

// Complaints from every thread, each once, shown at the end.
struct findings {
    std::mutex m;
    std::set<std::string> seen;
    std::vector<std::string> items;
    int count = 0;
    void add(const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        if (!seen.insert(what).second)
            return;
        if (++count <= 20)
            items.push_back(what);
    }
    std::string report() {
        std::lock_guard<std::mutex> lock(m);
        std::string r;
        for (const auto& i : items)
            r += "\n  " + i;
        if (count > int(items.size()))
            r += "\n  ... and " + std::to_string(count - int(items.size())) + " more";
        return r;
    }
};

// What an open file holds, whatever its position.
bool read_from_start(int fd, std::string& bytes) {
    bytes.clear();
    std::string block(65536, '\0');
    ssize_t n;
    while ((n = ::pread(fd, block.data(), block.size(), off_t(bytes.size()))) > 0)
        bytes.append(block, 0, std::size_t(n));
    return n == 0;
}

// The whole file, or false when it is not there (any more).
bool read_if_there(const std::string& path, std::string& bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool whole = read_from_start(fd, bytes);
    ::close(fd);
    return whole;
}

// What the station wrote into the mailbox since it last emptied it and is not there now.
std::string lost_mail(const std::string& name, const mailbox_log& box, bool there,
                      const std::string& now) {
    std::vector<const written*> lost;
    for (const written& w : box.since_emptied)
        if (!there || now.find(w.text) == std::string::npos)
            lost.push_back(&w);
    std::string what = name + (there ? " lost " : " is gone, and with it ") +
                       std::to_string(lost.size()) + " of the " +
                       std::to_string(box.since_emptied.size()) + " messages written to it:";
    if (lost.empty())
        return name + " holds " + std::to_string(now.size()) + " bytes where the station wrote " +
               std::to_string(box.epochs.back().size()) + ", though every message is in it";
    for (std::size_t i = 0; i < lost.size() && i < 4; ++i)
        what += "\n    message " + std::to_string(lost[i]->serial) +
                (lost[i]->id.empty() ? "" : " (id " + lost[i]->id + ")") + ", " +
                describe(lost[i]->way);
    if (lost.size() > 4)
        what += "\n    ...";
    return what;
}

// The area list names the mailboxes area0, area5, ...: their "Status: R" marks nothing.
constexpr int area_every = 5;
constexpr int max_mailboxes = 400;

std::string mailbox_name(int n) {
    return (n % area_every == 0 ? "area" : "user") + std::to_string(n) + ".txt";
}

std::string area_list() {
    std::string list = "; the message areas of gb7qrn\r\n";
    for (int n = 0; n < max_mailboxes; n += area_every)
        list += "area" + std::to_string(n) + "\tan area\r\n";
    return list;
}

struct station_counts {
    std::atomic<int> created{0}, appended{0}, appended_after_build{0}, emptied_then_written{0},
        emptied{0}, written_after_quiet{0};
    std::atomic<bool> last_round_done{false};
    // Written to, built and written to again, with the same stamp after both writes.
    std::atomic<int> last_round_same_stamp{0};
};

// The clock a file system with coarse stamps stamps files with.
struct timespec coarse_now() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Waits for that clock to move on, so that what follows has a whole tick before the next
// stamp.
void next_tick() {
    const struct timespec was = coarse_now();
    for (int i = 0; i < 100000 && same_time(coarse_now(), was); ++i)
        std::this_thread::yield();
}

// The station's side of one mailbox file: its own system calls, each checked.
struct station_writer {
    const station& s;
    station_log& log;
    findings& trouble;
    findings& lost;
    station_counts& counts;
    std::mt19937 rng;
    bool as_nobody = false; // writes as the user nobody, the station's account
    int serial = 0;

    void pause(int max_us) { std::this_thread::sleep_for(microseconds(rng() % unsigned(max_us))); }

    // The moment between the station's open of a mailbox and its first write, in which a
    // sweep must leave the empty file alone.
    void moment() { std::this_thread::sleep_for(microseconds(200 + rng() % 1800)); }

    written next_message(how way) {
        written w = make_message(++serial, rng);
        w.way = way;
        return w;
    }

    void log_message(const std::string& name, const written& w) {
        std::lock_guard<std::mutex> lock(log.m);
        mailbox_log& box = log.boxes[name];
        box.epochs.back() += w.text;
        box.since_emptied.push_back(w);
    }

    void log_emptying(const std::string& name) {
        std::lock_guard<std::mutex> lock(log.m);
        mailbox_log& box = log.boxes[name];
        box.epochs.emplace_back();
        box.since_emptied.clear();
    }

    // One message, one write, as the station hands a whole message to the system.
    void put(int fd, const std::string& name, how way) {
        written w = next_message(way);
        log_message(name, w);
        ssize_t n = ::write(fd, w.text.data(), w.text.size());
        if (n != ssize_t(w.text.size()))
            trouble.add("the station's write of message " + std::to_string(w.serial) + " to " +
                        name + " failed: " + std::strerror(errno));
    }

    int open_mailbox(const std::string& name, int flags) {
        int fd = ::open(s.mail(name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | flags, 0660);
        if (fd < 0)
            trouble.add("the station cannot open " + name + ": " + std::strerror(errno));
        return fd;
    }

    void create(int n) {
        const std::string name = mailbox_name(n);
        {
            std::lock_guard<std::mutex> lock(log.m);
            log.boxes[name].area = n % area_every == 0;
        }
        int fd = open_mailbox(name, O_CREAT | O_EXCL);
        if (fd < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(log.m);
            log.created.push_back(name);
        }
        moment();
        put(fd, name, how::first_of_new);
        ::close(fd);
        ++counts.created;
    }

    // Returns the mailbox's stamp after the write.
    struct timespec append(const std::string& name, how way) {
        struct stat st {};
        int fd = open_mailbox(name, O_CREAT);
        if (fd < 0)
            return st.st_mtim;
        put(fd, name, way);
        ::fstat(fd, &st);
        ::close(fd);
        return st.st_mtim;
    }

    // Handed on to be built at once. The build takes a moment to start.
    void hand_on_for_build(const std::vector<std::string>& names) {
        std::lock_guard<std::mutex> lock(log.m);
        for (const std::string& name : names)
            hand_on(log.just_written, name);
    }

    // Opened to be read and emptied; -1 when it is not there.
    int open_to_empty(const std::string& name) {
        int fd = ::open(s.mail(name).c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            trouble.add("the station cannot open " + name + ": " + std::strerror(errno));
        return fd;
    }

    // The station reads what a mailbox holds before it empties it: all it wrote there
    // since it last emptied it, and nothing else.
    void read_before_emptying(const std::string& name, int fd) {
        std::string now;
        bool there = fd >= 0 && read_from_start(fd, now);
        mailbox_log box;
        {
            std::lock_guard<std::mutex> lock(log.m);
            box = log.boxes[name];
        }
        if (there ? now != box.epochs.back() : !box.epochs.back().empty())
            lost.add(lost_mail(name, box, there, now) +
                     "\n    (found as the station came to empty it)");
    }

    // Emptied through the open file, as the station does before it writes again.
    void empty_then_write(const std::string& name) {
        int fd = open_to_empty(name);
        read_before_emptying(name, fd);
        if (fd < 0)
            fd = open_mailbox(name, O_CREAT);
        if (fd < 0)
            return;
        log_emptying(name);
        if (::ftruncate(fd, 0) != 0)
            trouble.add("the station cannot empty " + name + ": " + std::strerror(errno));
        moment();
        put(fd, name, how::first_after_emptying);
        ::close(fd);
        ++counts.emptied_then_written;
    }

    // Emptied and left so. A mailbox the sweep has already taken away stays away.
    void empty(const std::string& name) {
        int fd = open_to_empty(name);
        read_before_emptying(name, fd);
        log_emptying(name);
        if (fd >= 0 && ::ftruncate(fd, 0) != 0)
            trouble.add("the station cannot empty " + name + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        ++counts.emptied;
    }

    // A mailbox the station emptied and left, indexed as empty by now, stamped as if left
    // so for ten minutes, so that the sweeps may take it away; then opened for a delivery,
    // held open a while, and written. Only where a lease tells the sweep that no one has
    // it open may the empty file go meanwhile. (Its index fits it all along, as one that a
    // sweep made in those ten minutes would.) False when the mailbox is no such one.
    bool write_after_quiet(const std::string& name) {
        bool area = false;
        {
            std::lock_guard<std::mutex> lock(log.m);
            const mailbox_log& box = log.boxes[name];
            if (!box.epochs.back().empty())
                return false;
            area = box.area;
        }
        std::string index;
        if (!read_if_there(s.ctl(name.substr(0, name.size() - 3) + "ctl"), index) ||
            index != reference::records("", area))
            return false;
        // By name: an open would break a sweep's lease.
        const struct timespec long_ago = {std::time(nullptr) - 20 * 60, 0};
        const struct timespec stamps[2] = {long_ago, long_ago};
        if (::utimensat(AT_FDCWD, s.mail(name).c_str(), stamps, AT_SYMLINK_NOFOLLOW) != 0 &&
            errno != ENOENT)
            trouble.add("the station cannot stamp " + name + ": " + std::strerror(errno));
        pause(2000);
        int fd = open_mailbox(name, O_CREAT);
        if (fd < 0)
            return true;
        std::this_thread::sleep_for(microseconds(rng() % 30000));
        put(fd, name, how::first_after_quiet);
        ::close(fd);
        ++counts.written_after_quiet;
        return true;
    }

    // A mailbox that the station left empty, or "" when a few tries find none.
    std::string any_left_empty() {
        std::lock_guard<std::mutex> lock(log.m);
        for (int tries = 0; tries < 8; ++tries) {
            const std::string& name = log.created[rng() % log.created.size()];
            if (log.boxes[name].epochs.back().empty())
                return name;
        }
        return "";
    }

    std::string any_created() {
        std::lock_guard<std::mutex> lock(log.m);
        return log.created[rng() % log.created.size()];
    }

    std::string just_built() {
        std::lock_guard<std::mutex> lock(log.m);
        return take(log.just_built);
    }

    // True once a named build has indexed the mailbox since it was handed on.
    bool built_since(const std::string& name) {
        std::lock_guard<std::mutex> lock(log.m);
        auto it = std::find(log.just_built.begin(), log.just_built.end(), name);
        if (it == log.just_built.end())
            return false;
        log.just_built.erase(it);
        return true;
    }

    // The station's last deliveries, a few mailboxes at a time: each is handed on to be
    // built by name, written to as the build starts, and written to again once it is done. Where
    // stamps are coarse, the build and both writes often fall in one clock tick; a mailbox last
    // written so is left alone from then on, so that no later write mends its index. Those that
    // missed the tick go round again, until there are enough of the others or enough rounds have
    // been made.
    void last_round(std::stop_token stop, int goal) {
        std::deque<std::string> pool;
        {
            std::lock_guard<std::mutex> lock(log.m);
            pool.assign(log.created.begin(), log.created.end());
            log.just_built.clear();
        }
        std::shuffle(pool.begin(), pool.end(), rng);
        const auto until = clock_type::now() + milliseconds(2000);
        for (int round = 0; round < last_rounds_at_most && !pool.empty(); ++round) {
            if (round >= last_rounds_at_least &&
                (counts.last_round_same_stamp >= goal || clock_type::now() > until))
                break;
            std::vector<std::string> batch;
            while (batch.size() < last_round_batch && !pool.empty())
                batch.push_back(take(pool));
            next_tick();
            hand_on_for_build(batch);
            std::vector<struct timespec> stamps;
            for (const std::string& name : batch)
                stamps.push_back(append(name, how::appended));
            counts.appended += int(batch.size());
            for (const std::string& name : batch)
                while (!stop.stop_requested() && !built_since(name))
                    std::this_thread::sleep_for(microseconds(50));
            if (stop.stop_requested())
                return;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                ++counts.appended_after_build;
                if (same_time(stamps[i], append(batch[i], how::appended_after_build)))
                    ++counts.last_round_same_stamp;
                else
                    pool.push_back(batch[i]);
            }
        }
    }

    void run(std::stop_token stop, const std::atomic<bool>& closing, int last_round_goal) {
        // This thread alone: the files it makes are the station's account's.
        if (as_nobody && (::setfsgid(dosfs::testing::nobody_id) < 0 ||
                          ::setfsuid(dosfs::testing::nobody_id) < 0))
            trouble.add("cannot write as the user nobody");
        int mailboxes = 0;
        while (mailboxes < 10)
            create(mailboxes++);
        while (!stop.stop_requested() && !closing) {
            int action = int(rng() % 100);
            std::string built = just_built();
            if (!built.empty()) {
                append(built, how::appended_after_build);
                ++counts.appended_after_build;
            } else if (action < 8 && mailboxes < max_mailboxes) {
                create(mailboxes++);
            } else if (action < 62) {
                std::string name = any_created();
                append(name, how::appended);
                hand_on_for_build({name});
                ++counts.appended;
            } else if (action < 88)
                empty_then_write(any_created());
            else if (action < 90) {
                const std::string name = any_left_empty();
                if (name.empty() || !write_after_quiet(name))
                    empty(any_created());
            } else
                empty(any_created());
            pause(400);
        }
        last_round(stop, last_round_goal);
        counts.last_round_done = true;
    }
};

// --- the programs, in loops ---

// Starts argv with no input and both outputs in out_path. With posix_spawn, since a child
// forked from this test's threads could meet a lock that another thread held.
pid_t spawn(const std::vector<std::string>& argv, const std::string& out_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return err == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// text with every occurrence of root written ROOT, to keep the complaints short.
std::string relative(std::string text, const std::string& root) {
    for (std::size_t at; (at = text.find(root)) != std::string::npos;)
        text.replace(at, root.size(), "ROOT");
    return text;
}

// True when the run printed nothing but its progress lines.
bool only_progress(const std::string& out, const station& s) {
    std::istringstream lines(out);
    const std::string progress = "Building Control Files for: '" + s.mail("");
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with(progress) || !line.ends_with("'"))
            return false;
    return out.empty() || out.ends_with("\n");
}

// Who runs mailndx and who writes the station: the test's own user; root over a station
// of the user nobody, whose writer works as nobody; or nobody, the station's account,
// both. The command line begins with prefix.
struct accounts {
    std::vector<std::string> prefix;
    bool station_of_nobody = false;
};

// The command line of mailndx with these arguments after its -d option.
std::vector<std::string> mailndx_argv(const station& s, const accounts& who,
                                      const std::vector<std::string>& names) {
    std::vector<std::string> argv = who.prefix;
    argv.insert(argv.end(), {MAILNDX_PATH, "-d" + s.root});
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

// Runs mailndx with these arguments after its -d option; complains unless it succeeded and
// printed only its progress.
void run_checked(const station& s, const accounts& who, const std::vector<std::string>& names,
                 const std::string& out_path, findings& trouble) {
    const std::vector<std::string> argv = mailndx_argv(s, who, names);
    pid_t pid = spawn(argv, out_path);
    if (pid < 0) {
        trouble.add("cannot start mailndx");
        return;
    }
    int status = wait_for(pid);
    std::string out = read_file(out_path);
    if (status != exit_ok || !only_progress(out, s)) {
        std::string command = "mailndx -dROOT";
        for (const auto& n : names)
            command += " " + n;
        trouble.add(command + " beside the station: status " + std::to_string(status) +
                    ", printed:\n" + relative(out, s.root));
    }
}

void sweep_loop(std::stop_token stop, const station& s, const accounts& who, std::string out_path,
                findings& trouble, std::atomic<int>& runs) {
    while (!stop.stop_requested()) {
        run_checked(s, who, {}, out_path, trouble);
        ++runs;
    }
}

// True when a check printed nothing but what a station at work may show: indexes out of
// date, the control files of mailboxes not yet built, and its summary.
bool only_work_in_progress(const std::string& out, const station& s) {
    std::istringstream lines(out);
    const std::string control = "Control file '" + s.ctl("");
    for (std::string line; std::getline(lines, line);) {
        const bool pending =
            line.starts_with(control) &&
            (line.ends_with("': the next sweep builds it again") || line.ends_with("' is missing"));
        if (!pending && !(line.starts_with("Checked ") && lines.peek() == EOF))
            return false;
    }
    return out.ends_with("\n");
}

// Checks the spool while the station writes and the sweeps build: a mailbox the station
// writes while the check reads it is out of date, never an index that does not fit.
void check_loop(std::stop_token stop, const station& s, std::string out_path, findings& trouble,
                std::atomic<int>& runs) {
    while (!stop.stop_requested()) {
        pid_t pid = spawn({MAILNDX_PATH, "--check", "-d" + s.root}, out_path);
        if (pid < 0) {
            trouble.add("cannot start mailndx --check");
            return;
        }
        const int status = wait_for(pid);
        const std::string out = read_file(out_path);
        if ((status != exit_ok && status != exit_failed) || !only_work_in_progress(out, s))
            trouble.add("mailndx --check -dROOT beside the station: status " +
                        std::to_string(status) + ", printed:\n" + relative(out, s.root));
        ++runs;
    }
}

// The mailboxes to build: a few that exist by now, or all that the station has just
// written to (none when it has written to none since the last call).
std::vector<std::string> pick_names(station_log& log, bool just_written, std::mt19937& rng) {
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(log.m);
    if (just_written) {
        for (std::string name; !(name = take(log.just_written)).empty();)
            names.push_back(name);
        return names;
    }
    for (int n = 1 + int(rng() % 3); n > 0; --n)
        names.push_back(log.created[rng() % log.created.size()]);
    return names;
}

// Builds mailboxes by name, with or without their extension. One loop follows the
// station: it builds what was just written, then hands it back to be written again.
void named_loop(std::stop_token stop, const station& s, const accounts& who, station_log& log,
                bool follows_station, unsigned seed, std::string out_path, findings& trouble,
                std::atomic<int>& runs) {
    std::mt19937 rng(seed);
    while (!stop.stop_requested()) {
        std::vector<std::string> names = pick_names(log, follows_station, rng);
        if (names.empty()) {
            std::this_thread::sleep_for(microseconds(50));
            continue;
        }
        std::vector<std::string> args = names;
        for (auto& a : args)
            if (rng() % 2)
                a.resize(a.size() - 4);
        run_checked(s, who, args, out_path, trouble);
        ++runs;
        if (follows_station) {
            std::lock_guard<std::mutex> lock(log.m);
            for (const auto& n : names)
                hand_on(log.just_built, n);
        }
    }
}

// --- the reader ---

// The index of one state the mailbox has been in.
struct epoch_index {
    std::size_t bytes = std::size_t(-1);
    std::vector<control_record> records;
};

std::string show(const std::vector<control_record>& records) {
    std::ostringstream os;
    os << records.size() << " records";
    for (std::size_t i = 0; i < records.size() && i < 8; ++i)
        os << ' ' << records[i];
    if (records.size() > 8)
        os << " ...";
    return os.str();
}

// The records of the mailbox before it was emptied, and as it grew since: every state a
// build can have read is a prefix of one of them.
std::vector<epoch_index> epochs_of(station_log& log, const std::string& name, bool& area,
                                   std::map<std::string, std::vector<epoch_index>>& cache) {
    std::vector<epoch_index>& known = cache[name];
    std::map<std::size_t, std::string> changed;
    {
        std::lock_guard<std::mutex> lock(log.m);
        auto it = log.boxes.find(name);
        if (it == log.boxes.end())
            return {};
        area = it->second.area;
        const auto& epochs = it->second.epochs;
        known.resize(epochs.size());
        for (std::size_t i = 0; i < epochs.size(); ++i)
            if (known[i].bytes != epochs[i].size())
                changed[i] = epochs[i];
    }
    for (const auto& [i, content] : changed) {
        known[i].bytes = content.size();
        known[i].records = decode_records(reference::records(content, area));
    }
    return known;
}

// Why the records are no index at all, or "".
std::string malformed(const std::vector<control_record>& r, bool area) {
    if (r.empty())
        return "no records";
    if (r[0].offset != 0)
        return "a first record at offset " + std::to_string(r[0].offset);
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (r[i].size < 0)
            return "a negative size";
        if (r[i].status != 0 && r[i].status != 2)
            return "status " + std::to_string(r[i].status);
        if (area && r[i].status != 0)
            return "a read mark in an area";
        if (i + 1 < r.size() && r[i + 1].offset <= r[i].offset)
            return "offsets that do not increase";
        if (i + 1 < r.size() && std::int64_t(r[i].size) > r[i + 1].offset - r[i].offset)
            return "a message longer than the gap to the next";
    }
    return "";
}

// The record of e at offset, or null.
const control_record* at_offset(const epoch_index& e, std::int32_t offset) {
    auto it = std::lower_bound(
        e.records.begin(), e.records.end(), offset,
        [](const control_record& rec, std::int32_t off) { return rec.offset < off; });
    return it != e.records.end() && it->offset == offset ? &*it : nullptr;
}

// The last record of a build that read the mailbox part way through a write (a write of
// several pages shows one page at a time) covers the message only so far.
bool fits_last(const control_record& r, const epoch_index& e) {
    const control_record* whole = at_offset(e, r.offset);
    return whole && std::uint64_t(r.offset) + std::uint64_t(r.size) <= e.bytes;
}

// True when r[0, to) indexes a state of epoch e: its records exactly, the last perhaps cut.
bool fits_prefix(const std::vector<control_record>& r, std::size_t to, const epoch_index& e) {
    if (to > e.records.size())
        return false;
    for (std::size_t p = 0; p + 1 < to; ++p)
        if (!(r[p] == e.records[p]))
            return false;
    return fits_last(r[to - 1], e);
}

// True when every record of r from `from` on is one of a later epoch than `before`: what a
// build reads when the station empties and rewrites the mailbox between two of its reads.
// A message without a number of its own then carries the number of the old content.
bool fits_later(const std::vector<control_record>& r, std::size_t from,
                const std::vector<epoch_index>& epochs, std::size_t before) {
    for (std::size_t p = from; p < r.size(); ++p) {
        bool found = false;
        for (std::size_t j = before + 1; j < epochs.size() && !found; ++j) {
            const control_record* whole = at_offset(epochs[j], r[p].offset);
            if (p + 1 == r.size())
                found = fits_last(r[p], epochs[j]);
            else
                found = whole && whole->size == r[p].size && whole->status == r[p].status;
        }
        if (!found)
            return false;
    }
    return true;
}

// Why the control file is no index of any state its mailbox has been in, or "". torn is
// set for a build that read the mailbox across an emptying.
std::string judge_control(const std::string& bytes, const std::vector<epoch_index>& epochs,
                          bool area, bool& torn) {
    if (bytes.empty() || bytes.size() % record_size != 0)
        return "is not whole: " + std::to_string(bytes.size()) + " bytes";
    std::vector<control_record> r = decode_records(bytes);
    std::string bad = malformed(r, area);
    if (!bad.empty())
        return "holds " + bad + ": " + show(r);
    for (const epoch_index& e : epochs)
        if (fits_prefix(r, r.size(), e))
            return "";
    for (std::size_t i = 0; i < epochs.size(); ++i)
        for (std::size_t t = 1; t < r.size(); ++t)
            if (fits_prefix(r, t, epochs[i]) && fits_later(r, t, epochs, i)) {
                torn = true;
                return "";
            }
    std::string sizes;
    for (const epoch_index& e : epochs)
        sizes += " " + std::to_string(e.bytes);
    return "indexes no state its mailbox has been in: " + show(r) +
           "; the station wrote contents of" + sizes + " bytes";
}

struct reader_counts {
    std::atomic<int> checked{0}, torn{0};
};

void control_reader(std::stop_token stop, const station& s, station_log& log, findings& trouble,
                    reader_counts& counts) {
    std::map<std::string, std::vector<epoch_index>> cache;
    while (!stop.stop_requested()) {
        std::error_code ec;
        for (auto it = fs::directory_iterator(s.ctl(""), ec); it != fs::directory_iterator();
             it.increment(ec)) {
            std::string name = it->path().filename().string();
            std::string bytes;
            if (name.starts_with(".") || !name.ends_with(".ctl") ||
                !read_if_there(it->path().string(), bytes))
                continue;
            std::string mailbox = name.substr(0, name.size() - 3) + "txt";
            bool area = false, torn = false;
            std::vector<epoch_index> epochs = epochs_of(log, mailbox, area, cache);
            std::string why = epochs.empty() ? "has no mailbox the station ever wrote"
                                             : judge_control(bytes, epochs, area, torn);
            if (!why.empty())
                trouble.add("control file " + name + " " + why);
            ++counts.checked;
            counts.torn += torn;
        }
    }
}

// --- after the station stops ---

// Every mailbox holds what the station wrote since it last emptied it and an index that
// is a fresh build of it; the mailboxes the station left empty are gone, with their
// indexes, or, where the file system grants no lease (keeps_empty), there and indexed as
// empty; nothing else is left, hidden files included.
void check_spool(const station& s, const station_log& log, const std::string& areas, findings& lost,
                 findings& wrong, bool keeps_empty) {
    std::set<std::string> mail_expected = {"control"},
                          control_expected = {lock_file, dosfs::testing::area_record_file};
    for (const auto& [name, box] : log.boxes) {
        const std::string& content = box.epochs.back();
        const std::string ctl = name.substr(0, name.size() - 3) + "ctl";
        std::string now, index;
        bool there = read_if_there(s.mail(name), now);
        if (content.empty() && !keeps_empty) {
            if (there)
                wrong.add(name + " was left empty by the station and is still there");
            if (read_if_there(s.ctl(ctl), index))
                wrong.add(ctl + " outlived its empty mailbox");
            continue;
        }
        mail_expected.insert(name);
        control_expected.insert(ctl);
        if (!there || now != content)
            lost.add(lost_mail(name, box, there, now));
        std::string fresh = reference::records(
            content, reference::lists_area(areas, name.substr(0, name.find('.'))));
        if (!read_if_there(s.ctl(ctl), index))
            wrong.add(ctl + " is missing");
        else if (index != fresh)
            wrong.add(ctl + " is no fresh build of its mailbox: " + show(decode_records(index)) +
                      "; a fresh build gives " + show(decode_records(fresh)));
    }
    for (const auto& e : fs::directory_iterator(s.mail("")))
        if (!mail_expected.count(e.path().filename().string()))
            wrong.add("left in the mail directory: " + e.path().filename().string());
    for (const auto& e : fs::directory_iterator(s.ctl("")))
        if (!control_expected.count(e.path().filename().string()))
            wrong.add("left in the control directory: " + e.path().filename().string());
}

// The empty mailboxes as the station left them ten minutes and more ago, so that the
// sweep may take them away.
void age_empty_mailboxes(const station& s) {
    const std::int64_t long_ago = std::int64_t(std::time(nullptr)) - 20 * 60;
    for (const auto& e : fs::directory_iterator(s.mail("")))
        if (e.is_regular_file() && e.file_size() == 0)
            set_mtime(e.path().string(), long_ago);
}

void expect_quiet_sweep(const station& s, const accounts& who, const char* which) {
    run_result r = dosfs::testing::run_program(mailndx_argv(s, who, {}), "");
    EXPECT_EQ(r.status, exit_ok) << which << ": " << r.out << r.err;
    EXPECT_TRUE(only_progress(r.out + r.err, s)) << which << ":\n" << r.out << r.err;
}

// The whole run on a station at root. The station's last round goes on until so many
// of its mailboxes were written to twice with one stamp, or for a bounded while.
void live_station(const std::string& root, int same_stamp_goal, const accounts& who = {},
                  bool keeps_empty = false) {
    station s(root);
    const std::string areas = area_list();
    write_file(s.root + "/spool/areas.sys", areas);
    if (who.station_of_nobody)
        dosfs::testing::give_away(s.root);
    scratch_dir outputs;
    station_log log;
    findings trouble, lost, wrong;
    station_counts written_counts;
    reader_counts read_counts;
    std::atomic<int> sweeps{0}, builds{0}, checks{0};
    const unsigned seed = std::random_device{}();
    std::cout << "seed " << seed << "\n";
    station_writer writer{
        s, log, trouble, lost, written_counts, std::mt19937(seed), who.station_of_nobody};

    auto started = clock_type::now();
    auto closed = started;
    {
        std::atomic<bool> closing{false};
        std::vector<std::jthread> threads; // joined first, as they use what is above
        threads.emplace_back([&](std::stop_token st) { writer.run(st, closing, same_stamp_goal); });
        // The station makes its first mailboxes before anything else runs.
        while (written_counts.created < 10 &&
               clock_type::now() - started < std::chrono::seconds(30))
            std::this_thread::sleep_for(milliseconds(1));
        for (int i = 0; i < 3; ++i)
            threads.emplace_back(sweep_loop, std::cref(s), std::cref(who),
                                 outputs / ("sweep" + std::to_string(i)), std::ref(trouble),
                                 std::ref(sweeps));
        for (int i = 0; i < 2; ++i)
            threads.emplace_back(named_loop, std::cref(s), std::cref(who), std::ref(log), i == 0,
                                 seed + unsigned(i), outputs / ("named" + std::to_string(i)),
                                 std::ref(trouble), std::ref(builds));
        threads.emplace_back(control_reader, std::cref(s), std::ref(log), std::ref(trouble),
                             std::ref(read_counts));
        threads.emplace_back(check_loop, std::cref(s), outputs / "check", std::ref(trouble),
                             std::ref(checks));
        // A few seconds, and enough of everything to have met the station at work. A
        // machine too busy for that within half a minute still ends the test.
        auto enough = [&] {
            return clock_type::now() - started > milliseconds(2500) && sweeps >= 10 &&
                   builds >= 10 && written_counts.created >= 60 && read_counts.checked >= 100;
        };
        const auto give_up = started + std::chrono::seconds(30);
        while (!enough() && clock_type::now() < give_up)
            std::this_thread::sleep_for(milliseconds(10));
        closing = true;
        closed = clock_type::now();
        while (!written_counts.last_round_done && clock_type::now() < give_up)
            std::this_thread::sleep_for(milliseconds(10));
        for (auto& t : threads)
            t.request_stop();
    } // every thread joined: the station is quiet and no mailndx runs
    auto stopped = clock_type::now();

    auto seconds = [](clock_type::duration d) { return std::chrono::duration<double>(d).count(); };
    std::cout << "station at work " << seconds(closed - started) << " s, its last round "
              << seconds(stopped - closed) << " s\n";
    std::cout << "station: " << written_counts.created << " mailboxes created, "
              << written_counts.appended << " messages appended (and "
              << written_counts.appended_after_build << " more right after a build), "
              << written_counts.emptied_then_written << " mailboxes emptied and written again, "
              << written_counts.emptied << " emptied, " << written_counts.written_after_quiet
              << " written after ten quiet minutes; " << written_counts.last_round_same_stamp
              << " of its last deliveries left the stamp of their mailbox as the build before "
              << "found it; beside " << sweeps << " sweeps, " << builds << " named builds and "
              << checks << " checks; " << read_counts.checked << " control files read ("
              << read_counts.torn << " read across an emptying)\n";
    EXPECT_GT(sweeps, 0);
    EXPECT_GT(builds, 0);
    EXPECT_GT(read_counts.checked, 0);

    age_empty_mailboxes(s);
    expect_quiet_sweep(s, who, "the last sweep");
    check_spool(s, log, areas, lost, wrong, keeps_empty);
    EXPECT_EQ(lost.count, 0) << "mail lost beside sweeps and named builds:" << lost.report();
    EXPECT_EQ(wrong.count, 0) << "after the last sweep:" << wrong.report();
    EXPECT_EQ(trouble.count, 0) << "while the station was at work:" << trouble.report();

    // A sweep soon after may build the mailboxes written last once more, their indexes
    // stamped as if older than their mailboxes, as it cannot tell a coarse stamp from a
    // later append. Nothing changes by it; and once the mailboxes have been quiet for a
    // few seconds, one more sweep settles them and the next one has nothing to do.
    const auto settled = snapshot(s.root);
    expect_quiet_sweep(s, who, "a second sweep");
    std::this_thread::sleep_until(stopped + milliseconds(3100));
    expect_quiet_sweep(s, who, "a sweep once the mailboxes were quiet");
    run_result last = dosfs::testing::run_program(mailndx_argv(s, who, {}), "");
    EXPECT_EQ(last.status, exit_ok);
    EXPECT_EQ(last.out, "") << "rebuilt by a sweep after the mailboxes had settled";
    EXPECT_TRUE(snapshot(s.root) == settled) << "the sweeps after the last one changed files";
    // And the check finds every index as a build writes it.
    check_tally fitting;
    for (const auto& e : fs::directory_iterator(s.mail("")))
        fitting.fits += e.is_regular_file();
    run_result checked = dosfs::testing::run_program({MAILNDX_PATH, "--check", "-d" + s.root}, "");
    EXPECT_EQ(checked.status, exit_ok);
    EXPECT_EQ(checked.out, check_summary(fitting) + "\n");
    EXPECT_EQ(checked.err, "");
}

TEST(LiveStation, NoMailLostAndEveryIndexFreshBesideSweepsAndNamedBuilds) {
    live_station("", 0);
}

// Root's sweeps and named builds over a station that the user nobody owns and writes.
TEST(LiveStation, SameAsRootOverAStationOfAnotherAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the station to another account";
    live_station("", 0, {{}, true});
}

// The station's account's own sweeps and named builds.
TEST(LiveStation, SameAsTheStationsAccount) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give the station to another account";
    scratch_dir probe;
    dosfs::testing::give_away(probe.path);
    if (!dosfs::testing::permissions_hold_in(probe.path, MAILNDX_PATH))
        GTEST_SKIP() << "the user nobody cannot run the program here";
    live_station(
        "", 0,
        {{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}, true});
}

// A ramfs of our own, unmounted however the test ends.
struct ramfs_mount {
    scratch_dir dir;
    bool mounted = false;
    std::string error;
    ramfs_mount() {
        mounted = ::mount("ramfs", dir.path.c_str(), "ramfs", 0, "mode=0755") == 0;
        if (!mounted)
            error = std::strerror(errno);
    }
    ~ramfs_mount() {
        if (!mounted)
            return;
        // Files of a failed test may still be open for a moment; then let go lazily.
        for (int i = 0; i < 50; ++i) {
            if (::umount2(dir.path.c_str(), 0) == 0)
                return;
            std::this_thread::sleep_for(milliseconds(20));
        }
        ::umount2(dir.path.c_str(), MNT_DETACH);
    }
    ramfs_mount(const ramfs_mount&) = delete;
    ramfs_mount& operator=(const ramfs_mount&) = delete;
};

// ramfs stamps a file with the kernel's coarse clock, so an append often carries the same
// stamp as the index built just before it; and it grants no lease, so no empty mailbox is
// deleted there, not even one left alone for ten minutes, which a writer may hold open.
TEST(LiveStation, SameOnRamfsWhoseStampsAreCoarse) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a ramfs needs root";
    ramfs_mount ramfs;
    if (!ramfs.mounted)
        GTEST_SKIP() << "cannot mount a ramfs here: " << ramfs.error;
    live_station(ramfs.dir.path, 24, {}, true);
}

} // namespace
