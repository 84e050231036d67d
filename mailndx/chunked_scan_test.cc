// SPDX-License-Identifier: BSD-2-Clause
#include "chunked_scan.h"
#include "exit_status.h"
#include "mailndx_testing.h"
#include "reference.h"
#include "spool_gen.h"
#include "test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/mman.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using dosfs::testing::read_file;
using dosfs::testing::run_program;
using dosfs::testing::run_result;
using dosfs::testing::write_file;

namespace mailndx::testing {
namespace {

// A mailbox in memory, for the scan's pread.
struct memory_file {
    int fd = -1;
    explicit memory_file(const std::string& bytes) {
        fd = ::memfd_create("mailbox", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
    void append(const std::string& bytes) {
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), ::lseek(fd, 0, SEEK_END)),
                  ssize_t(bytes.size()));
    }
    ~memory_file() { ::close(fd); }
};

// The control file the chunked scan makes of the file, cut as plan says.
std::string chunked_records(int fd, bool area, const chunk_plan& plan,
                            scan_end want = scan_end::done) {
    scan_state s;
    s.area = area;
    std::string records;
    scan_end end = scan_chunked(fd, s, plan, records, nullptr);
    EXPECT_EQ(end, want);
    if (end == scan_end::done)
        finish_scan(s, records);
    return records;
}

std::string chunked_records(const std::string& bytes, bool area, const chunk_plan& plan) {
    memory_file f(bytes);
    return chunked_records(f.fd, area, plan);
}

chunk_plan cut_at(std::vector<std::uint64_t> cuts, unsigned threads, std::size_t block = 1,
                  std::size_t held = chunk_plan{}.chunk_held_bytes) {
    std::sort(cuts.begin(), cuts.end());
    chunk_plan plan;
    plan.cuts = std::move(cuts);
    plan.threads = threads;
    plan.block_size = block; // made as small as a piece allows
    plan.chunk_held_bytes = held;
    return plan;
}

std::string shown(const std::vector<std::uint64_t>& cuts) {
    std::string s = "cuts";
    for (std::uint64_t c : cuts)
        s += ' ' + std::to_string(c);
    return s;
}

// Texts whose search state crosses lines and messages in every way the scan knows.
const std::vector<std::pair<std::string, std::string>>& texts() {
    static const std::vector<std::pair<std::string, std::string>> all = {
        {"numbers carried and found late",
         "From a\r\nReceived: x\r\nid AA12\r\n\r\nbody\r\nFrom b\r\nno number\r\n"
         "From c\r\nReceived: y\r\n\r\nFrom d AA7\r\nStatus: RO\r\nFrom e\r\nReceived: z AA9\r\n"
         "Received: w\r\nAA 300\r\nReceived: v\r\nAA 55\r\nFrom f\r\nAA-4\r\nFrom g AA+70000\r\n"},
        {"lead-in text", "lead\r\nStatus: R\r\nReceived: q\r\nmore AA5\r\nFrom a\r\nAA6\r\n"},
        {"lead-in of bare line feeds", "\n\n\nFrom a\n\nFrom b\nReceived: \nAA1\n"},
        {"bare line feeds only", "\n\n\n\n"},
        {"empty", ""},
        {"one line without an end", "From a AA3"},
        {"long lines", "From a\r\nReceived: x\r\n" + std::string(254, 'y') + "AA42\r\nFrom b\r\n" +
                           std::string(300, 'z') + "\r\nReceived: \r\n" + std::string(255, 'q') +
                           "\r\nAA8\r\n" + std::string(254, 'A') + "A\r\n" + std::string(255, 'r') +
                           "\nFrom c\r\nReceived: \r\n" + std::string(509, 'A') + "\r\n"},
        {"lone CRs",
         "From a\rReceived: b\r\r\nAA3\r\r\n\rFrom x\r\nFrom y\r\nReceived: \r\r\n\r\rlast AA"},
        {"Ctrl-Z in a line", "From a\r\nReceived: x\r\nAA1\r\nFrom b\r\nbody \x1a"
                             "From c\r\nReceived: \r\nAA2\r\n"},
        {"Ctrl-Z at a line start", "From a\r\nReceived: \r\n\x1a"
                                   "AA4\r\nFrom b\r\n"},
        {"NUL bytes", std::string("From a\0\r\nReceived: \0\r\nA\0A1\r\nAA\0002\r\n", 31)},
        {"no numbers", "From a\r\nFrom b\r\nStatus: R\r\nFrom c\r\nReceived: \r\nFrom d\r\n"},
    };
    return all;
}

TEST(ChunkedScan, EveryCutGivesTheRecordsOfAWholeScan) {
    for (const auto& [what, text] : texts()) {
        for (bool area : {false, true}) {
            SCOPED_TRACE(what + (area ? ", an area" : ""));
            const std::string want = reference::records(text, area);
            // One cut anywhere: inside a CR LF pair, after "Received: ", between "A" and
            // "A", inside a long line's piece, on a Ctrl-Z.
            for (std::uint64_t at = 0; at <= text.size() + 1; ++at)
                ASSERT_EQ(chunked_records(text, area, cut_at({at}, 1 + unsigned(at % 3))), want)
                    << "cut " << at;
            // A cut at every byte: every line a chunk of its own.
            std::vector<std::uint64_t> all(text.size() + 1);
            for (std::uint64_t at = 0; at < all.size(); ++at)
                all[at] = at;
            for (unsigned threads : {1u, 3u})
                ASSERT_EQ(chunked_records(text, area, cut_at(all, threads)), want);
            // Cuts at random, some at the same place; and chunks that may hold a record
            // or two, so that the stitch scans the rest of them.
            std::mt19937 rng{unsigned(text.size())};
            for (int round = 0; round < 60; ++round) {
                std::vector<std::uint64_t> cuts(1 + rng() % 6);
                for (auto& c : cuts)
                    c = rng() % (text.size() + 2);
                const std::size_t held = round % 3 ? chunk_plan{}.chunk_held_bytes : rng() % 40;
                ASSERT_EQ(chunked_records(text, area, cut_at(cuts, 1 + rng() % 4, 1, held)), want)
                    << shown(cuts) << ", holding " << held;
            }
        }
    }
}

TEST(ChunkedScan, CutsMeetEveryEntryState) {
    // The check above proves the stitch only if its cuts meet a chunk start with each of
    // the four states of the search for the number.
    std::set<int> seen;
    for (const auto& [what, text] : texts()) {
        scan_state s;
        std::string records;
        bool line_start = true;
        for (const reference::piece_at& p : reference::pieces(text, dosfs::mailbox_piece)) {
            if (line_start)
                seen.insert(guess_of(s.received_seen, s.number_found));
            scan_piece(s, p.text, p.position, records);
            line_start = p.text.back() == '\n';
        }
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3}));
}

TEST(ChunkedScan, GeneratedMailCutAtRandom) {
    // Larger mail, with reader blocks of a few pieces, several threads and many chunks in
    // flight at once.
    for (std::uint64_t seed : {4, 5}) {
        const std::string text = spoolgen::make_mailbox(300 * 1024, seed);
        const std::string want = reference::records(text, false);
        memory_file f(text);
        std::mt19937 rng{unsigned(seed)};
        for (int round = 0; round < 6; ++round) {
            std::vector<std::uint64_t> cuts(1 + rng() % 200);
            for (auto& c : cuts)
                c = rng() % text.size();
            const std::size_t block = round % 2 ? 1 : 4096 + rng() % 8192;
            const std::size_t held = round % 3 ? chunk_plan{}.chunk_held_bytes : 14 * 20;
            EXPECT_EQ(chunked_records(f.fd, false, cut_at(cuts, 1 + round % 4, block, held)), want)
                << "seed " << seed << ", " << shown(cuts) << ", holding " << held;
        }
        // And as a large mailbox is planned.
        chunk_plan plan = plan_chunks(text.size(), 4);
        EXPECT_TRUE(plan.cuts.empty()); // smaller than a chunk
        plan.cuts = {64 * 1024, 128 * 1024, 192 * 1024};
        EXPECT_EQ(chunked_records(f.fd, false, plan), want);
    }
}

TEST(ChunkedScan, GuessesAgreeWithinAMessage) {
    // A chunk of ordinary mail holds back only the numbers of its first message or two
    // for the stitch; all later records are complete as they are made.
    const std::string text = spoolgen::make_mailbox(400 * 1024, 9);
    memory_file f(text);
    dosfs::text_reader r;
    for (std::uint64_t from : {100 * 1024, 200 * 1024, 300 * 1024}) {
        chunk_scan c;
        c.begin = text.find('\n', from) + 1;
        c.end = dosfs::to_end_of_file;
        scan_chunk(r, f.fd, false, chunk_plan{}, c);
        EXPECT_EQ(c.outcome, scan_end::done);
        EXPECT_TRUE(c.text_ended);
        ASSERT_GT(c.records.size() / record_size, 20u);
        std::size_t held = 0;
        for (const pending_numbers& p : c.pending)
            held = std::max(held, p.first + p.count);
        EXPECT_LE(held, 2u) << "from " << from;
    }
}

TEST(ChunkedScan, LastChunkReadsWhatWasAppended) {
    // Planned for the size the mailbox had when the build looked; the station appends
    // before the scan ends. The last chunk reads on to the end, as a whole scan would.
    const std::string first = spoolgen::make_mailbox(200 * 1024, 2);
    const std::string more = "From late\r\nReceived: x\r\nAA77\r\nlast line";
    memory_file f(first);
    chunk_plan plan = cut_at({50 * 1024, 100 * 1024, 150 * 1024}, 3);
    f.append(more);
    EXPECT_EQ(chunked_records(f.fd, false, plan), reference::records(first + more, false));
}

TEST(ChunkedScan, ReadFailureFailsTheScan) {
    // A directory reads with EISDIR: the first chunk fails as a whole scan would.
    dosfs::testing::scratch_dir dir;
    int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (unsigned threads : {1u, 4u})
        EXPECT_EQ(chunked_records(fd, false, cut_at({10, 20}, threads), scan_end::read_failed), "");
    ::close(fd);
}

TEST(ChunkedScan, ThreadsFollowTheCoresAllowed) {
    EXPECT_GE(usable_threads(), 1u);
    EXPECT_LE(usable_threads(), max_threads);
    // Confined to one core, a thread scans alone.
    unsigned confined = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (::sched_setaffinity(0, sizeof one, &one) == 0)
            confined = usable_threads();
    }).join();
    EXPECT_EQ(confined, 1u);
}

TEST(ChunkedScan, PlanCutsTwoChunksAThreadWithinBounds) {
    chunk_plan plan = plan_chunks(3 * chunk_bytes + 1, 1);
    EXPECT_EQ(plan.threads, 1u);
    EXPECT_EQ(plan.cuts,
              (std::vector<std::uint64_t>{chunk_bytes, 2 * chunk_bytes, 3 * chunk_bytes}));
    // Large: chunks of chunk_bytes, whatever the threads.
    EXPECT_EQ(plan_chunks(64 * chunk_bytes, 8).cuts.size(), 63u);
    // Smaller: two chunks a thread, but none below least_chunk_bytes.
    EXPECT_EQ(plan_chunks(8 * least_chunk_bytes, 2).cuts,
              (std::vector<std::uint64_t>{2 * least_chunk_bytes, 4 * least_chunk_bytes,
                                          6 * least_chunk_bytes}));
    EXPECT_EQ(plan_chunks(3 * least_chunk_bytes, 8).cuts,
              (std::vector<std::uint64_t>{least_chunk_bytes, 2 * least_chunk_bytes}));
    EXPECT_TRUE(plan_chunks(least_chunk_bytes, 2).cuts.empty());
}

TEST(ChunkedScan, ReachFollowsTheDensityOfTheChunksBefore) {
    chunk_plan plan;
    plan.chunk_held_bytes = 256 * 1024;
    struct {
        double bytes_per_held;
        std::uint64_t reach;
    } cases[] = {
        // Messages of 7 bytes, a record each: three quarters of what fills the chunk's
        // records.
        {7.0 / record_size, 96 * 1024},
        // Denser than anything, or nothing known yet: never below the least reach.
        {densest_bytes_a_held_byte, 256 * 1024 * 18 / 56},
        {0.01, least_reach},
        // Ordinary mail: farther than any planned chunk.
        {240, 256 * 1024 * 180},
        // A chunk of text holding no record: no end of its own.
        {1e30, dosfs::to_end_of_file},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunk_reach(plan, c.bytes_per_held), c.reach) << c.bytes_per_held;
}

// Messages of a line each, now and then a "Received: " or "Status: R" line, and no
// message number anywhere unless asked: the densest index there is.
std::string dense_mailbox(std::size_t bytes, bool numbers) {
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += "From \r\n";
        if (i % 997 == 0)
            text += "Received: x\r\n";
        if (i % 1499 == 0)
            text += "Status: R\r\n";
        if (numbers && i % 2003 == 0)
            text += "AA" + std::to_string(i % 70000) + "\r\n";
    }
    return text;
}

TEST(ChunkedScan, DenseMailIsCutIntoChunksThatHoldTheirRecords) {
    // Chunks as a large mailbox is planned would hold far more records than a chunk may:
    // the chunks are cut to what they can hold, so that none leaves its rest to the
    // stitch, and the records are still those of a whole scan.
    for (bool numbers : {false, true}) {
        const std::string text = dense_mailbox(3 * least_chunk_bytes, numbers);
        const std::string want = reference::records(text, false);
        memory_file f(text);
        const chunk_plan plan = plan_chunks(text.size(), 4);
        ASSERT_FALSE(plan.cuts.empty());
        scan_state s;
        std::string records;
        chunk_counts counts;
        ASSERT_EQ(scan_chunked(f.fd, s, plan, records, nullptr, &counts), scan_end::done);
        finish_scan(s, records);
        EXPECT_TRUE(records == want) << "numbers " << numbers;
        EXPECT_EQ(counts.cut_short, 0u) << "numbers " << numbers;
        EXPECT_GE(counts.chunks, text.size() / (2 * least_reach)) << "numbers " << numbers;
    }
}

TEST(ChunkedScan, ThreadsFollowTheDensity) {
    struct {
        unsigned most;
        double bytes_per_held;
        unsigned threads;
    } cases[] = {
        // Messages of 7 bytes, a record each: the stitch and three scanners.
        {8, 7.0 / record_size, 4},
        {15, 7.0 / record_size, 4},
        {8, densest_bytes_a_held_byte, 4},
        // Denser than anything: one scanner beside the stitch, never none.
        {8, 0.01, 2},
        // Messages of 15 and 16 bytes.
        {15, 15.0 / record_size, 7},
        {15, 16.0 / record_size, 8},
        // Ordinary mail, and text that holds no record: all there may be.
        {8, 16.0 / record_size, 8},
        {8, 240, 8},
        {15, 1e30, 15},
        // Never more than the most, nor fewer than one.
        {3, 7.0 / record_size, 3},
        {1, 7.0 / record_size, 1},
        {0, 240, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(threads_for_density(c.most, c.bytes_per_held), c.threads)
            << c.most << " at most, " << c.bytes_per_held;
}

// Mailboxes whose density changes where a scan fitted to its text plans its threads:
// after the first chunk, which ends at the line start after this.
std::uint64_t first_chunk_end() {
    return chunk_reach(chunk_plan{}, densest_bytes_a_held_byte);
}

const std::vector<std::pair<std::string, std::string>>& fitted_texts() {
    static const std::vector<std::pair<std::string, std::string>> all = [] {
        const std::uint64_t end = first_chunk_end();
        const std::string dense = dense_mailbox(4 * end, true);
        const std::string sparse = spoolgen::make_mailbox(24 * least_reach, 21);
        const std::string numbered_tail = "Received: z\r\nStatus: RO\r\nid AA31\r\n";
        return std::vector<std::pair<std::string, std::string>>{
            {"dense, then sparse", dense + sparse},
            {"sparse, then dense", sparse + dense},
            {"dense, sparse, dense", dense + sparse + dense},
            // A message begun in the first chunk whose Received line, number and Status
            // line come after its end.
            {"a message across the first chunk's end", dense_mailbox(end - 20, false) +
                                                           "From x\r\n" + std::string(40, 'b') +
                                                           "\r\n" + numbered_tail + sparse},
            // The first chunk's end inside a line of more than a piece, after a Received
            // line whose number comes in the next chunk.
            {"a long line across the first chunk's end",
             dense_mailbox(end - 300, false) + "From y\r\nReceived: w\r\n" + std::string(700, 'c') +
                 "AA99\r\n" + dense},
            {"the first chunk and a line", dense_mailbox(end, false) + "From z\r\n"},
            {"a tiny file", "From a\r\nReceived: b\r\nAA5\r\n"},
            {"one line without an end", "From a"},
            {"empty", ""},
        };
    }();
    return all;
}

std::string fitted_records(int fd, bool area, chunk_plan plan, chunk_counts& counts) {
    plan.fitted = true;
    scan_state s;
    s.area = area;
    std::string records;
    EXPECT_EQ(scan_chunked(fd, s, plan, records, nullptr, &counts), scan_end::done);
    finish_scan(s, records);
    return records;
}

TEST(ChunkedScan, FittedScanGivesTheRecordsOfAWholeScan) {
    for (const auto& [what, text] : fitted_texts()) {
        memory_file f(text);
        for (bool area : {false, true}) {
            const std::string want = reference::records(text, area);
            for (unsigned most : {1u, 2u, 4u, 8u}) {
                SCOPED_TRACE(what + (area ? ", an area, " : ", ") + std::to_string(most) +
                             " threads at most");
                // As a build plans it, with chunks every 64 KiB, and cut at random.
                std::vector<std::uint64_t> every;
                for (std::uint64_t at = least_reach; at < text.size(); at += least_reach)
                    every.push_back(at);
                std::mt19937 rng{unsigned(text.size() + most)};
                std::vector<std::uint64_t> random(1 + rng() % 40);
                for (auto& c : random)
                    c = rng() % (text.size() + 2);
                for (const chunk_plan& plan : {plan_chunks(text.size(), most, true),
                                               cut_at(every, most, dosfs::default_block_size),
                                               cut_at(random, most, 4096 + rng() % 8192)}) {
                    chunk_counts counts;
                    ASSERT_TRUE(fitted_records(f.fd, area, plan, counts) == want)
                        << shown(plan.cuts);
                    EXPECT_LE(counts.threads, most);
                    EXPECT_GE(counts.threads, 1u);
                }
            }
        }
    }
}

TEST(ChunkedScan, FittedScanTakesThreadsAsTheTextAsks) {
    std::vector<std::uint64_t> every;
    auto counts_of = [&](const std::string& text, unsigned most) {
        memory_file f(text);
        every.clear();
        for (std::uint64_t at = least_reach; at < text.size(); at += least_reach)
            every.push_back(at);
        chunk_counts counts;
        EXPECT_TRUE(fitted_records(f.fd, false, cut_at(every, most, dosfs::default_block_size),
                                   counts) == reference::records(text, false));
        return counts;
    };
    const std::string dense = dense_mailbox(40 * least_reach, false);
    const std::string sparse = spoolgen::make_mailbox(40 * least_reach, 22);
    // Dense all through: the threads the first chunk said, and no more.
    EXPECT_EQ(counts_of(dense, 8).threads, 4u);
    EXPECT_EQ(counts_of(dense, 3).threads, 3u);
    // Ordinary mail: all at once, after the first chunk.
    EXPECT_EQ(counts_of(sparse, 8).threads, 8u);
    // One thread: the calling thread alone, whatever the text.
    EXPECT_EQ(counts_of(dense, 1).threads, 1u);
    EXPECT_EQ(counts_of(sparse, 1).threads, 1u);
    // Dense, then ordinary mail: more threads once the calling thread has seen chunks
    // of it, which on a busy machine it may not before the others have scanned them
    // all, so more than once.
    unsigned most_seen = 0;
    for (int run = 0; run < 20 && most_seen <= 4; ++run)
        most_seen = std::max(most_seen,
                             counts_of(dense_mailbox(3 * least_reach, false) + sparse, 8).threads);
    EXPECT_GT(most_seen, 4u);
}

// --- the program, on a mailbox large enough to be scanned in chunks ---

std::string large_mailbox() {
    return spoolgen::make_mailbox(chunked_scan_least + 3 * chunk_bytes / 2, 17);
}

TEST(ChunkedBuild, ThreadsAsTheCallerAsks) {
    // A caller that builds several mailboxes at once gives each build fewer threads: the
    // scan runs on as many as it asks for, whatever the cores (threads are started, not
    // cores taken, so a machine of two cores has three), and makes the same index.
    station s;
    const std::string text = large_mailbox();
    write_file(s.mail("big.txt"), text);
    const std::string want = reference::records(text, false);
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        std::ostringstream out;
        run_state run(out);
        run.root = s.root;
        run.scan_threads = threads;
        build_control_file(run, "big");
        EXPECT_EQ(out.str(), s.building("big.txt"));
        EXPECT_FALSE(run.failed);
        EXPECT_TRUE(read_file(s.ctl("big.ctl")) == want);
        // The same build, its steps one by one, as build_control_file takes them, to see
        // what its scan did: one thread scans the whole text, more scan it in chunks.
        build_job job;
        job.out = &out;
        job.scan_threads = run.scan_threads;
        prepare_build(run, job, derive_paths(run.root, "big"));
        run_build(job);
        commit_build(job);
        report_build(run, job);
        EXPECT_EQ(job.outcome, build_outcome::installed);
        EXPECT_EQ(job.scanned.threads, threads == 1 ? 0u : threads);
        EXPECT_EQ(job.scanned.chunks == 0, threads == 1);
        EXPECT_TRUE(read_file(s.ctl("big.ctl")) == want);
    }
}

TEST(ChunkedBuild, DenseMailboxOnTheThreadsItsDensityAsks) {
    // A build asked for no number of threads fits them to the mailbox: the densest mail
    // keeps the stitch busy with few, ordinary mail takes every usable core.
    station s;
    const std::string dense = dense_mailbox(chunked_scan_least + least_chunk_bytes, false);
    const std::string ordinary = large_mailbox();
    write_file(s.mail("dense.txt"), dense);
    write_file(s.mail("ordinary.txt"), ordinary);
    for (const auto& [name, text, threads] :
         {std::tuple{"dense", &dense, std::min(4u, usable_threads())},
          std::tuple{"ordinary", &ordinary, usable_threads()}}) {
        SCOPED_TRACE(name);
        std::ostringstream out;
        run_state run(out);
        run.root = s.root;
        build_job job;
        job.out = &out;
        prepare_build(run, job, derive_paths(run.root, name));
        run_build(job);
        commit_build(job);
        report_build(run, job);
        EXPECT_EQ(job.outcome, build_outcome::installed);
        EXPECT_EQ(job.scanned.threads, threads == 1 ? 0u : threads);
        EXPECT_TRUE(read_file(s.ctl(std::string(name) + ".ctl")) ==
                    reference::records(*text, false));
    }
}

TEST(ChunkedBuild, SameIndexAndMessagesOnOneCoreAndOnMany) {
    if (usable_threads() < 2)
        GTEST_SKIP() << "one usable core: no build here is threaded";
    station s;
    const std::string text = large_mailbox();
    write_file(s.mail("big.txt"), text);
    const std::vector<std::string> build = {MAILNDX_PATH, "-d" + s.root, "big"};
    run_result many = run_program(build, "");
    const std::string threaded = read_file(s.ctl("big.ctl"));
    run_result one = run_program(
        [&] {
            std::vector<std::string> argv = {"/usr/bin/taskset", "-c", "0"};
            argv.insert(argv.end(), build.begin(), build.end());
            return argv;
        }(),
        "");
    EXPECT_EQ(many.out, s.building("big.txt"));
    EXPECT_EQ(many.status, exit_ok);
    EXPECT_EQ(one.out, many.out);
    EXPECT_EQ(one.status, many.status);
    EXPECT_TRUE(threaded == reference::records(text, false));
    EXPECT_TRUE(read_file(s.ctl("big.ctl")) == threaded);
}

TEST(ChunkedBuild, ReadFailureKeepsTheOldIndex) {
    if (usable_threads() < 2)
        GTEST_SKIP() << "one usable core: no build here is threaded";
    station s;
    write_file(s.mail("big.txt"), large_mailbox());
    write_file(s.ctl("big.ctl"), "old index");
    // Every read after the first few fails, on whichever thread.
    run_result r =
        run_program(dosfs::testing::under_strace({"-e", "inject=pread64:error=EIO:when=3+"},
                                                 {MAILNDX_PATH, "-d" + s.root, "big"}, false),
                    "");
    EXPECT_EQ(r.out, s.building("big.txt") + "Can't read file '" + s.mail("big.txt") + "'\n");
    EXPECT_EQ(r.status, exit_failed);
    EXPECT_EQ(read_file(s.ctl("big.ctl")), "old index");
    EXPECT_TRUE(s.temps().empty());
}

} // namespace
} // namespace mailndx::testing
