// SPDX-License-Identifier: BSD-2-Clause
// Checks the fast paths against the plain references of tests/support/reference.h on generated
// data: the control records of mailboxes against the builder that reads one character at a
// time, and objprune's search against the search of each piece on its own. The data is what
// the benchmarks use, plus copies salted with the bytes and headers that matter, put where
// pieces and blocks meet.
#include "build.h"
#include "chunked_scan.h"
#include "mailndx_testing.h"
#include "objprune.h"
#include "reference.h"
#include "spool_gen.h"
#include "test_util.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
using mailndx::testing::built_index;
using mailndx::testing::decode_records;

namespace {

// Puts the bytes that matter at random places, and often right where a piece of 255 or
// 511 characters ends or a 256 KiB block of the reader ends.
std::string salted(std::string text, std::uint64_t seed) {
    static const std::vector<std::string> salt = {
        "\r",
        "\n",
        "\r\n",
        "\r\r\n",
        "AA",
        "AA 7",
        "AA-3\r\n",
        "From ",
        "\nFrom x\r\n",
        "\r\nReceived: y\r\n",
        "Received: ",
        "Status: R",
        "\nStatus: RO\r\n",
        std::string(1, '\0'),
        std::string(300, 'L'),
        std::string(254, 'M'),
        std::string(255, 'N') + "\r\n",
    };
    spoolgen::rng r{seed};
    for (int i = 0; i < 400 && !text.empty(); ++i) {
        std::size_t at = r.below(std::uint32_t(text.size()));
        if (r.chance(30)) // near the end of a read block
            at = (std::size_t(r.below(std::uint32_t(text.size() >> 18) + 1)) << 18) + r.below(8);
        std::size_t back = r.below(4);
        at = std::min(at > back ? at - back : 0, text.size());
        text.insert(at, salt[r.below(std::uint32_t(salt.size()))]);
    }
    return text;
}

void expect_same_records(const std::string& bytes, bool area, const std::string& what) {
    const std::string built = built_index(bytes, area ? "x\r\n" : "");
    const std::string expected = reference::records(bytes, area);
    auto got = decode_records(built);
    auto want = decode_records(expected);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << what << ", record " << i;
    // Byte for byte too: nothing past the last whole record.
    EXPECT_TRUE(built == expected)
        << what << ": " << built.size() << " bytes against " << expected.size();
}

TEST(ReferenceCheck, RecordsOfGeneratedMailboxes) {
    for (std::uint64_t seed : {1, 2, 3}) {
        // Over a megabyte, so the text crosses several read blocks.
        std::string text = spoolgen::make_mailbox(1200 * 1024 + seed * 4099, seed);
        expect_same_records(text, false, "seed " + std::to_string(seed));
        std::string rough = salted(text, seed);
        expect_same_records(rough, false, "salted, seed " + std::to_string(seed));
        expect_same_records(rough, true, "salted, an area, seed " + std::to_string(seed));
        rough[rough.size() - 5000] = 0x1a;
        expect_same_records(rough, false, "salted, Ctrl-Z, seed " + std::to_string(seed));
    }
}

// The records of the chunked scan on several threads, cut at the nominal places given.
std::string chunked_records(const std::string& bytes, bool area, const mailndx::chunk_plan& plan) {
    int fd = ::memfd_create("mailbox", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    mailndx::scan_state s;
    s.area = area;
    std::string records;
    EXPECT_EQ(mailndx::scan_chunked(fd, s, plan, records, nullptr), mailndx::scan_end::done);
    mailndx::finish_scan(s, records);
    ::close(fd);
    return records;
}

// Cuts where a chunk's start is hardest to get right: inside a CR LF pair, right after
// "Received: ", between the two letters of "AA", inside the pieces of a long line, on a
// Ctrl-Z; and some anywhere.
std::vector<std::uint64_t> hard_cuts(const std::string& text, spoolgen::rng& r) {
    std::vector<std::uint64_t> cuts;
    auto some_of = [&](std::string_view what, std::size_t into, int most) {
        for (std::size_t at = text.find(what); at != std::string::npos && most > 0;
             at = text.find(what, at + 1)) {
            if (r.chance(3)) {
                cuts.push_back(at + into);
                --most;
            }
        }
    };
    some_of("\r\n", 1, 60);
    some_of("Received: ", 10, 40);
    some_of("AA", 1, 40);
    some_of("\x1a", 0, 5);
    some_of(std::string(300, 'L'), 255 + r.below(45), 5);
    some_of(std::string(255, 'N'), 100, 5);
    for (int i = 0; i < 40; ++i)
        cuts.push_back(r.below(std::uint32_t(text.size())));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

TEST(ReferenceCheck, RecordsOfGeneratedMailboxesScannedInChunks) {
    for (std::uint64_t seed : {1, 2, 3}) {
        std::string text = spoolgen::make_mailbox(1200 * 1024 + seed * 4099, seed);
        std::string rough = salted(text, seed);
        std::string stopped = rough;
        stopped[stopped.size() - 5000] = 0x1a;
        spoolgen::rng r{seed * 31};
        for (const std::string* t : {&text, &rough, &stopped}) {
            for (bool area : {false, true}) {
                mailndx::chunk_plan plan;
                plan.cuts = hard_cuts(*t, r);
                plan.threads = 2 + r.below(4);
                // Small reader blocks, so that blocks end inside chunks too; and now and
                // then chunks that may hold few records, for the stitch to scan the rest.
                plan.block_size = 512 + r.below(8192);
                if (r.chance(30))
                    plan.chunk_held_bytes = 14 * (1 + r.below(50));
                const std::string what = "seed " + std::to_string(seed) + ", " +
                                         (t == &text    ? "as made"
                                          : t == &rough ? "salted"
                                                        : "Ctrl-Z") +
                                         (area ? ", an area" : "") + ", " +
                                         std::to_string(plan.cuts.size()) + " cuts";
                const std::string got = chunked_records(*t, area, plan);
                const std::string want = reference::records(*t, area);
                EXPECT_TRUE(got == want)
                    << what << ": " << got.size() << " bytes against " << want.size();
            }
        }
    }
}

TEST(ReferenceCheck, SearchOfGeneratedSources) {
    scratch_dir dir;
    spoolgen::rng r{11};
    const std::vector<std::string> needles = {
        "radio_cfg.h", "include", "e\n", "\r", "r\r", "", std::string(40, 'L'), "L\r\nL", "AA 7"};
    int found = 0, checked = 0;
    for (int i = 0; i < 60; ++i) {
        std::string text = spoolgen::make_source(r, 600 + r.below(40000), "radio_cfg.h");
        // Long lines with the needle near the end of a piece of 511, across it, or after it.
        std::string line(400 + r.below(1200), 'L');
        std::size_t at = 511 - 12 + r.below(24);
        line.insert(std::min(at, line.size()), i % 2 ? "radio_cfg.h" : "AA 7");
        text.insert(r.below(std::uint32_t(text.size())), "\r\n" + line + "\r\n");
        if (i % 3 == 0)
            text = salted(text, std::uint64_t(i));
        write_file(dir / "f.c", text);
        for (const std::string& needle : needles) {
            bool want = reference::mentions(text, needle);
            auto got = objprune::search_file(dir / "f.c", needle);
            ASSERT_EQ(got == objprune::search_result::found, want)
                << "file " << i << ", needle \"" << needle << '"';
            found += want;
            ++checked;
        }
    }
    // The cases must go both ways for the check to mean anything.
    EXPECT_GT(found, checked / 5);
    EXPECT_LT(found, checked - checked / 5);
}

TEST(ReferenceCheck, SearchAcrossReadBlocks) {
    // Sources larger than a read block, with the needle near the block ends, inside a line
    // longer than a block, and across piece boundaries of such a line.
    scratch_dir dir;
    spoolgen::rng r{23};
    const std::string needle = "radio_cfg.h";
    for (int i = 0; i < 24; ++i) {
        std::string text = spoolgen::make_source(r, 700 * 1024, "");
        if (i % 4 == 1) {
            std::string giant(300 * 1024 + r.below(4096), 'g');
            text.insert(r.below(std::uint32_t(text.size())), "\n" + giant + "\n");
        }
        if (i % 4 != 3) {
            std::size_t at = ((1 + r.below(2)) << 18) - 20 + r.below(40);
            if (i % 4 == 1)
                at = text.find('g') + 511 * (1 + r.below(500)) - r.below(needle.size() + 2);
            text.insert(std::min(at, text.size()), needle);
        }
        write_file(dir / "f.c", text);
        bool want = reference::mentions(text, needle);
        ASSERT_EQ(objprune::search_file(dir / "f.c", needle) == objprune::search_result::found,
                  want)
            << "file " << i;
    }
}

} // namespace
