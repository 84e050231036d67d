// SPDX-License-Identifier: BSD-2-Clause
// The writer and the reader of bench/run's watch cases. The writer delivers whole
// messages (open, one write, close) to mailboxes chosen at random, at a given rate or as
// fast as it can; the reader, beside it, takes for each delivery the time from the
// writer's close until the index in place is the build of the mailbox as it was then or
// later, built here with the index library's own scan from the bytes the writer wrote.
// Whatever keeps the indexes (a watcher, a sweep in a loop) is started by bench/run.
//
//   watch_bench spool ROOT BOXES
//       a spool of BOXES mailboxes of one message each, with an empty control directory
//   watch_bench deliver ROOT BOXES RATE COUNT SEED [BOUND]
//       COUNT deliveries over the mailboxes of ROOT at RATE a second (0: as fast as one
//       writer can), then waits at most BOUND seconds (default 60) for every index to
//       fit; prints one "name value" line each: deliveries, the latencies' p50, p99 and
//       max in milliseconds, the time from the last close until every index fitted, the
//       deliveries whose index never fitted within the bound, the writer's own time.
#include "scan.h"
#include "text_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::int64_t now_ns() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "watch_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

std::string box_name(unsigned i) {
    char name[32];
    std::snprintf(name, sizeof name, "w%05u", i);
    return name;
}

std::string message(std::uint64_t n) {
    return "From user@gb7qrn Mon Jan  4 12:00:00 2027\r\nReceived: from gb7qrm by gb7qrn\r\n"
           "\tid AA" +
           std::to_string(n % 60000) + "; Mon, 4 Jan\r\nSubject: bulletin " + std::to_string(n) +
           "\r\n\r\nthe quick brown fox jumps over the lazy dog " + std::to_string(n) + "\r\n";
}

bool write_all(const std::string& path, const std::string& bytes, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    return ::close(fd) == 0;
}

bool read_all(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            return n == 0;
        }
        out.append(buf, std::size_t(n));
    }
}

// The records a build writes for bytes, by the library's scan.
std::string build_of(const std::string& bytes) {
    const int fd = ::memfd_create("watch_bench", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        die("memfd");
    dosfs::text_reader r;
    dosfs::open_text(r, fd, dosfs::mailbox_piece);
    std::string records;
    if (mailndx::scan_all(r, false, records) != mailndx::scan_end::done)
        die("scan");
    return records;
}

struct box {
    std::string bytes;
    std::size_t first = 0;                 // the messages it held at the start
    std::vector<std::size_t> ends;         // the size after message first + k, k from 0
    std::map<std::size_t, std::string> by; // the build of the first n messages, by n
    std::vector<std::pair<std::size_t, std::int64_t>> pending; // (messages, close time)
};

int make_spool(const std::string& root, unsigned boxes) {
    const std::string mail = root + "/spool/mail";
    for (const std::string& d : {root, root + "/spool", mail, mail + "/control"})
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            die(d);
    for (unsigned i = 0; i < boxes; ++i)
        if (!write_all(mail + "/" + box_name(i) + ".txt", message(i), O_CREAT | O_TRUNC))
            die(box_name(i));
    return 0;
}

int deliver(const std::string& root, unsigned count_boxes, double rate, std::uint64_t count,
            std::uint64_t seed, double bound) {
    const std::string mail = root + "/spool/mail";
    std::vector<box> boxes(count_boxes);
    for (unsigned i = 0; i < count_boxes; ++i) {
        if (!read_all(mail + "/" + box_name(i) + ".txt", boxes[i].bytes))
            die(box_name(i));
        // As it is at the start (whatever earlier runs delivered), and as the writer adds.
        boxes[i].first = build_of(boxes[i].bytes).size() / 14;
        boxes[i].ends.push_back(boxes[i].bytes.size());
    }
    std::mutex lock;
    std::atomic<bool> written{false};
    std::int64_t last_close = 0, writer_start = 0, writer_end = 0;
    std::vector<std::int64_t> latencies;
    latencies.reserve(count);

    std::thread writer([&] {
        std::mt19937_64 pick(seed);
        writer_start = now_ns();
        for (std::uint64_t n = 0; n < count; ++n) {
            if (rate > 0) {
                const std::int64_t due = writer_start + std::int64_t(double(n) * 1e9 / rate);
                struct timespec t = {time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
                while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
                }
            }
            const unsigned i = unsigned(pick() % count_boxes);
            const std::string bytes = message(count_boxes + n);
            if (!write_all(mail + "/" + box_name(i) + ".txt", bytes, O_APPEND))
                die(box_name(i));
            const std::int64_t closed = now_ns();
            std::lock_guard<std::mutex> g(lock);
            box& b = boxes[i];
            b.bytes += bytes;
            b.ends.push_back(b.bytes.size());
            b.pending.emplace_back(b.first + b.ends.size() - 1, closed);
            last_close = closed;
        }
        writer_end = now_ns();
        written = true;
    });

    // The reader: the control file of each mailbox with a delivery not yet seen, read
    // again and again; an index of n records that is the build of the first n messages
    // ends the wait of every delivery among them.
    std::int64_t all_fit = -1, give_up = -1;
    std::string seen;
    for (;;) {
        std::vector<unsigned> waiting;
        bool done_writing = written;
        {
            std::lock_guard<std::mutex> g(lock);
            for (unsigned i = 0; i < count_boxes; ++i)
                if (!boxes[i].pending.empty())
                    waiting.push_back(i);
        }
        if (done_writing && waiting.empty()) {
            all_fit = now_ns();
            break;
        }
        if (done_writing && give_up < 0)
            give_up = now_ns() + std::int64_t(bound * 1e9);
        if (give_up >= 0 && now_ns() > give_up)
            break;
        bool any = false;
        for (unsigned i : waiting) {
            if (!read_all(mail + "/control/" + box_name(i) + ".ctl", seen) || seen.size() % 14)
                continue;
            const std::int64_t at = now_ns();
            const std::size_t n = seen.size() / 14;
            std::string prefix;
            bool to_build = false;
            {
                std::lock_guard<std::mutex> g(lock);
                box& b = boxes[i];
                if (n < b.first || n - b.first >= b.ends.size())
                    continue;
                to_build = !b.by.count(n);
                if (to_build)
                    prefix = b.bytes.substr(0, b.ends[n - b.first]);
            }
            if (to_build) {
                std::string built = build_of(prefix);
                std::lock_guard<std::mutex> g(lock);
                boxes[i].by[n] = std::move(built);
            }
            std::lock_guard<std::mutex> g(lock);
            box& b = boxes[i];
            if (b.by.at(n) != seen)
                continue;
            auto& p = b.pending;
            const auto fitted = std::remove_if(p.begin(), p.end(), [&](const auto& d) {
                if (d.first > n)
                    return false;
                latencies.push_back(at - d.second);
                return true;
            });
            any = any || fitted != p.end();
            p.erase(fitted, p.end());
            // The builds of fewer messages are wanted no more.
            b.by.erase(b.by.begin(), b.by.lower_bound(n));
        }
        if (!any)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    writer.join();

    std::uint64_t unfit = 0;
    for (const box& b : boxes)
        unfit += b.pending.size();
    std::sort(latencies.begin(), latencies.end());
    const auto pct = [&](double q) {
        if (latencies.empty())
            return -1.0;
        const std::size_t k =
            std::min(latencies.size() - 1, std::size_t(q * double(latencies.size())));
        return double(latencies[k]) / 1e6;
    };
    std::printf("deliveries %llu\n", (unsigned long long)count);
    std::printf("p50_ms %.3f\n", pct(0.50));
    std::printf("p99_ms %.3f\n", pct(0.99));
    std::printf("max_ms %.3f\n", latencies.empty() ? -1.0 : double(latencies.back()) / 1e6);
    std::printf("all_fit_after_last_ms %.3f\n",
                all_fit < 0 ? -1.0 : double(all_fit - last_close) / 1e6);
    std::printf("unfit %llu\n", (unsigned long long)unfit);
    std::printf("writer_s %.3f\n", double(writer_end - writer_start) / 1e9);
    return unfit == 0 ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 3 && a[0] == "spool")
        return make_spool(a[1], unsigned(std::stoul(a[2])));
    if ((a.size() == 6 || a.size() == 7) && a[0] == "deliver")
        return deliver(a[1], unsigned(std::stoul(a[2])), std::stod(a[3]), std::stoull(a[4]),
                       std::stoull(a[5]), a.size() == 7 ? std::stod(a[6]) : 60.0);
    std::fprintf(stderr, "usage: watch_bench spool ROOT BOXES\n"
                         "       watch_bench deliver ROOT BOXES RATE COUNT SEED [BOUND]\n");
    return 2;
}
