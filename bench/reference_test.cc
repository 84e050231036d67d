// Checks the fast paths against plain references on generated data: the control records of
// mailboxes against a builder that reads one character at a time, and objprune's search
// against a search of each piece on its own. The data is what the benchmarks use, plus
// copies salted with the bytes and headers that matter, put where pieces and blocks meet.
#include "control_file.h"
#include "objprune.h"
#include "spool_gen.h"
#include "test_records.h"
#include "test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
using mailndx::control_record;

namespace {

// The pieces of a text as text mode reads it, one character at a time: CR LF is one line
// feed, a Ctrl-Z ends the text, a piece ends after its line feed or after n characters.
// Calls judge(piece, byte position after it) for each piece.
template <class Judge> void each_piece(const std::string& bytes, std::size_t n, Judge judge) {
    std::string cur;
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] != 0x1a) {
        char c = bytes[i++];
        if (c == '\r' && i < bytes.size() && bytes[i] == '\n') {
            c = '\n';
            ++i;
        }
        cur.push_back(c);
        if (c == '\n' || cur.size() == n) {
            judge(cur, i);
            cur.clear();
        }
    }
    if (!cur.empty())
        judge(cur, i);
}

bool begins(const std::string& s, const char* prefix) {
    std::size_t k = 0;
    for (; prefix[k]; ++k)
        if (k >= s.size() || s[k] != prefix[k])
            return false;
    return true;
}

std::int32_t reference_number(const std::string& s, std::size_t at) {
    while (at < s.size() && std::string_view(" \t\r\n\v\f").find(s[at]) != std::string::npos)
        ++at;
    bool negative = at < s.size() && s[at] == '-';
    if (at < s.size() && (s[at] == '-' || s[at] == '+'))
        ++at;
    long long v = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at)
        v = (v * 10 + (s[at] - '0')) % 65536;
    if (negative)
        v = (65536 - v) % 65536;
    return std::int16_t(std::uint16_t(v));
}

// The control records of a mailbox, judged piece by piece in the plainest way.
std::vector<control_record> reference_records(const std::string& bytes, bool area) {
    std::vector<control_record> out;
    long long position = 0, start = 0, lines = 0;
    std::int32_t number = 0;
    std::uint16_t status = 0;
    bool armed = false, found = false;
    auto record = [&] {
        out.push_back({std::int32_t(start), std::int32_t(position - start - lines), number, status});
    };
    each_piece(bytes, 255, [&](const std::string& piece, std::size_t after) {
        if (begins(piece, "From ")) {
            if (position - start - lines != 0)
                record();
            status = 0;
            lines = 0;
            start = position;
            found = false;
        }
        ++lines;
        if (!found && armed)
            for (std::size_t k = 0; k + 1 < piece.size(); ++k)
                if (piece[k] == 'A' && piece[k + 1] == 'A') {
                    number = reference_number(piece, k + 2);
                    armed = false;
                    found = true;
                    break;
                }
        if (begins(piece, "Received: "))
            armed = true;
        if (!area && begins(piece, "Status: R"))
            status = 2;
        position = static_cast<long long>(after);
    });
    record();
    return out;
}

bool reference_search(const std::string& bytes, const std::string& needle) {
    bool found = false;
    each_piece(bytes, 511, [&](const std::string& piece, std::size_t) {
        found = found || piece.find(needle) != std::string::npos;
    });
    return found;
}

// Puts the bytes that matter at random places, and often right where a piece of 255 or
// 511 characters ends or a 256 KiB block of the reader ends.
std::string salted(std::string text, std::uint64_t seed) {
    static const std::vector<std::string> salt = {
        "\r",         "\n",    "\r\n",  "\r\r\n",     "AA",          "AA 7",        "AA-3\r\n",
        "From ",      "\nFrom x\r\n",   "\r\nReceived: y\r\n", "Received: ", "Status: R",
        "\nStatus: RO\r\n", std::string(1, '\0'), std::string(300, 'L'), std::string(254, 'M'),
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

std::vector<control_record> built_records(const std::string& bytes, bool area) {
    scratch_dir root;
    write_file(root / "spool/mail/x.txt", bytes);
    std::filesystem::create_directories(root / "spool/mail/control");
    if (area)
        write_file(root / "spool/areas.sys", "x\r\n");
    std::ostringstream messages;
    mailndx::run_state run(messages);
    run.root = root.path;
    mailndx::build_control_file(run, "x");
    EXPECT_FALSE(run.failed) << messages.str();
    return mailndx::testing::decode_records(read_file(root / "spool/mail/control/x.ctl"));
}

void expect_same_records(const std::string& bytes, bool area, const std::string& what) {
    auto got = built_records(bytes, area);
    auto want = reference_records(bytes, area);
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], want[i]) << what << ", record " << i;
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

TEST(ReferenceCheck, SearchOfGeneratedSources) {
    scratch_dir dir;
    spoolgen::rng r{11};
    const std::vector<std::string> needles = {"radio_cfg.h", "include", "e\n", "\r", "r\r", "",
                                              std::string(40, 'L'), "L\r\nL", "AA 7"};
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
            bool want = reference_search(text, needle);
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
        bool want = reference_search(text, needle);
        ASSERT_EQ(objprune::search_file(dir / "f.c", needle) == objprune::search_result::found, want)
            << "file " << i;
    }
}

} // namespace
