// SPDX-License-Identifier: BSD-2-Clause
#include "reference.h"
#include "test_util.h"
#include "text_reader.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace dosfs;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
using reference::piece_at;

namespace {

std::vector<piece_at> all_pieces(text_reader& r) {
    std::vector<piece_at> out;
    std::string_view piece;
    while (next_piece(r, piece) == read_result::piece)
        out.push_back({std::string(piece), position(r)});
    return out;
}

std::vector<piece_at> read_pieces(const std::string& path, std::size_t n,
                                  std::size_t block = default_block_size) {
    text_reader r;
    int fd = ::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    open_text(r, fd, n, block);
    return all_pieces(r);
}

// Text made of the bytes that matter, with long and short lines, so that pieces fall
// across every kind of block boundary; with a Ctrl-Z near the end when asked.
std::string mixed_text(std::mt19937& rng, std::size_t target, bool ctrl_z) {
    std::string bytes;
    const char alphabet[] = {'a', 'b', '\r', '\n', '\0', ' '};
    while (bytes.size() < target) {
        std::size_t len = rng() % 4 == 0 ? rng() % 1200 : rng() % 80;
        for (std::size_t i = 0; i < len; ++i)
            bytes.push_back(rng() % 8 ? 'a' + char(rng() % 26) : alphabet[rng() % 6]);
        bytes += rng() % 3 ? "\r\n" : "\n";
    }
    if (ctrl_z)
        bytes[bytes.size() - bytes.size() / 8] = 0x1a;
    return bytes;
}

struct reader_case {
    const char* what;
    std::string bytes;
    std::size_t n;
    std::vector<piece_at> pieces;
};

} // namespace

TEST(TextReader, PiecesAndPositions) {
    using namespace std::string_literals;
    const std::string x255(255, 'x');
    const std::vector<reader_case> cases = {
        {"empty file", "", 255, {}},
        {"CR LF becomes LF", "ab\r\ncd\r\n", 255, {{"ab\n", 4}, {"cd\n", 8}}},
        {"bare LF", "ab\ncd\n", 255, {{"ab\n", 3}, {"cd\n", 6}}},
        {"lone CR kept", "a\rb\r\n", 255, {{"a\rb\n", 5}}},
        {"CR CR LF", "a\r\r\n", 255, {{"a\r\n", 4}}},
        {"CR at the end of the text", "ab\r", 255, {{"ab\r", 3}}},
        {"last line without line end", "ab\r\ncd", 255, {{"ab\n", 4}, {"cd", 6}}},
        {"Ctrl-Z ends the text",
         "ab\r\ncd\x1a"
         "ef\r\n",
         255,
         {{"ab\n", 4}, {"cd", 6}}},
        {"Ctrl-Z first",
         "\x1a"
         "ab\r\n",
         255,
         {}},
        {"Ctrl-Z after a CR", "ab\r\x1a\n", 255, {{"ab\r", 3}}},
        {"NUL is a character", "a\0b\r\n"s, 255, {{"a\0b\n"s, 5}}},
        {"line of 254 and CR LF is one piece",
         std::string(254, 'x') + "\r\n",
         255,
         {{std::string(254, 'x') + "\n", 256}}},
        {"line of 255 and CR LF is two pieces", x255 + "\r\n", 255, {{x255, 255}, {"\n", 257}}},
        {"line of 255 and LF is two pieces", x255 + "\n", 255, {{x255, 255}, {"\n", 256}}},
        {"line of 300",
         std::string(300, 'y') + "\r\n",
         255,
         {{std::string(255, 'y'), 255}, {std::string(45, 'y') + "\n", 302}}},
        {"lone CR in the last place of a full piece",
         std::string(254, 'x') + "\rz\r\n",
         255,
         {{std::string(254, 'x') + "\r", 255}, {"z\n", 258}}},
        {"CR LF split by the piece limit", "abc\r\n", 3, {{"abc", 3}, {"\n", 5}}},
        {"small pieces", "abcdefg\r\n", 3, {{"abc", 3}, {"def", 6}, {"g\n", 9}}},
        {"empty lines", "\r\n\r\n\n", 255, {{"\n", 2}, {"\n", 4}, {"\n", 5}}},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        write_file(dir / "f", c.bytes);
        for (std::size_t block : {std::size_t(64), std::size_t(4096), default_block_size})
            EXPECT_EQ(read_pieces(dir / "f", c.n, block), c.pieces) << c.what << " block " << block;
        EXPECT_EQ(reference::pieces(c.bytes, c.n), c.pieces) << "reference: " << c.what;
    }
}

TEST(TextReader, AgreesWithReferenceAcrossBlocks) {
    // Files larger than the read block, made of the bytes that matter, with long and short
    // lines, so that pieces fall across every kind of block boundary.
    std::mt19937 rng(12345);
    scratch_dir dir;
    for (std::size_t n : {std::size_t(3), std::size_t(99), std::size_t(255), std::size_t(511)}) {
        for (int round = 0; round < 4; ++round) {
            std::string bytes = mixed_text(rng, 600 * 1024 + rng() % 4096, round == 3);
            write_file(dir / "big", bytes);
            auto got = read_pieces(dir / "big", n);
            auto want = reference::pieces(bytes, n);
            ASSERT_EQ(got.size(), want.size()) << "n=" << n << " round=" << round;
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], want[i]) << "piece " << i << " n=" << n;
        }
    }
}

TEST(TextReader, AgreesWithReferenceInSmallBlocks) {
    // Small blocks meet every kind of refill and word boundary in a small file. A block
    // of less than two pieces is made larger, so 64 here is the smallest the reader allows.
    std::mt19937 rng(2024);
    scratch_dir dir;
    for (std::size_t n :
         {std::size_t(1), std::size_t(3), std::size_t(99), std::size_t(255), std::size_t(511)}) {
        for (std::size_t block :
             {std::size_t(64), std::size_t(100), std::size_t(1088), std::size_t(4096)}) {
            for (bool ctrl_z : {false, true}) {
                std::string bytes = mixed_text(rng, 30000 + rng() % 4096, ctrl_z);
                write_file(dir / "f", bytes);
                EXPECT_EQ(read_pieces(dir / "f", n, block), reference::pieces(bytes, n))
                    << "n=" << n << " block=" << block << " Ctrl-Z " << ctrl_z;
            }
        }
    }
}

TEST(TextReader, ReadFailureIsReported) {
    // A directory opens but cannot be read: the reader must say error, not end of text.
    scratch_dir dir;
    text_reader r;
    int fd = ::open(dir.path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    open_text(r, fd, 255);
    std::string_view piece;
    EXPECT_EQ(next_piece(r, piece), read_result::error);
    EXPECT_EQ(read_error(r), EISDIR);
}

TEST(TextReader, ReusedReaderSeesOnlyTheNewText) {
    // A reader opened again keeps its buffer: bytes of the first text, a Ctrl-Z and line
    // feeds among them, lie past the end of the shorter second one.
    scratch_dir dir;
    write_file(dir / "first",
               std::string(30, 'a') + "\n" + std::string(20, 'b') + "\x1a" + std::string(40, '\n'));
    write_file(dir / "second", std::string(25, 'c') + "\r\n" + std::string(10, 'd'));
    text_reader r;
    std::string_view piece;
    open_text(r, ::open((dir / "first").c_str(), O_RDONLY), 255);
    while (next_piece(r, piece) == read_result::piece) {
    }
    open_text(r, ::open((dir / "second").c_str(), O_RDONLY), 255);
    std::vector<piece_at> got;
    while (next_piece(r, piece) == read_result::piece)
        got.push_back({std::string(piece), position(r)});
    EXPECT_EQ(got, (std::vector<piece_at>{{std::string(25, 'c') + "\n", 27},
                                          {std::string(10, 'd'), 37}}));
}

TEST(TextReader, SkipPlainLinesStopsWhereAPieceNeedsLooking) {
    constexpr std::string_view prefixes[] = {"From ", "Received: "};
    const line_prefixes stops{std::span(prefixes)};
    struct {
        const char* what;
        std::string bytes;
        std::size_t skipped;
        std::string next; // the piece next_piece gives after the skip
    } cases[] = {
        // The first piece of each is read before the skip.
        {"stops at a prefix", "a\r\nb\nFrom x\r\n", 1, "From x\n"},
        {"a near miss is plain", "From:\r\nFromx\r\nReceived:x\r\nFrom y\r\n", 2, "From y\n"},
        {"stops at a line of the piece length", "ab\r\n" + std::string(12, 'x') + "\r\nc\r\n", 0,
         std::string(12, 'x')},
        {"a line one short of it is plain", "z\r\n" + std::string(10, 'x') + "\r\nFrom \r\n", 1,
         "From \n"},
        {"a line as long as a piece is left to next_piece", "z\r\n" + std::string(11, 'x') + "\r\n",
         0, std::string(11, 'x') + "\n"},
        {"a prefix cut short by the line end", "a\nFrom\r\nRece\nFrom z\n", 2, "From z\n"},
        {"stops before a last line without line end", "a\r\nb\r\ncd", 1, "cd"},
        {"empty lines", "x\n\r\n\n\r\nFrom \n", 3, "From \n"},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        for (std::size_t block : {std::size_t(64), default_block_size}) {
            write_file(dir / "f", c.bytes);
            text_reader r;
            open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 12, block);
            std::string_view piece;
            ASSERT_EQ(next_piece(r, piece), read_result::piece) << c.what; // reads the block
            std::uint64_t first = position(r);
            EXPECT_EQ(skip_plain_lines(r, stops), c.skipped) << c.what;
            // What was skipped is exactly what piece by piece reading would have given.
            auto all = reference::pieces(c.bytes, 12);
            ASSERT_GT(all.size(), c.skipped + 1) << c.what;
            EXPECT_EQ(all[0].position, first) << c.what;
            EXPECT_EQ(position(r), all[c.skipped].position) << c.what;
            ASSERT_EQ(next_piece(r, piece), read_result::piece) << c.what;
            EXPECT_EQ(std::string(piece), c.next) << c.what;
        }
    }
}

TEST(TextReader, SkipPlainLinesKeepsWithinALimit) {
    // Only lines whose line feed lies within the limit are passed over: a caller that
    // knows where the next line it must look at lies need not know where lines start.
    constexpr std::string_view prefixes[] = {"From "};
    const line_prefixes stops{std::span(prefixes)};
    const std::string bytes = "first\r\naa\r\nbbb\nFrom x\r\n";
    struct {
        std::size_t limit, skipped;
    } cases[] = {
        {0, 0}, {3, 0}, {4, 1}, {5, 1}, {7, 1}, {8, 2}, {100, 2},
    };
    scratch_dir dir;
    write_file(dir / "f", bytes);
    for (const auto& c : cases) {
        text_reader r;
        open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 255);
        std::string_view piece;
        ASSERT_EQ(next_piece(r, piece), read_result::piece); // "first", reading the block
        EXPECT_EQ(skip_plain_lines(r, stops, c.limit), c.skipped) << "limit " << c.limit;
        ASSERT_EQ(next_piece(r, piece), read_result::piece);
        EXPECT_EQ(std::string(piece), c.skipped == 0   ? "aa\n"
                                      : c.skipped == 1 ? "bbb\n"
                                                       : "From x\n")
            << "limit " << c.limit;
    }
}

TEST(TextReader, SkipLinesToConsumesWholeLinesOnly) {
    struct {
        std::size_t limit;
        std::uint64_t position; // after the skip
    } cases[] = {{0, 3}, {1, 3}, {4, 7}, {5, 7}, {7, 10}, {11, 10}, {13, 16}, {100, 16}};
    scratch_dir dir;
    write_file(dir / "f", "ab\ncd\r\nef\nghijk\nxy");
    for (const auto& c : cases) {
        for (std::size_t block : {std::size_t(64), default_block_size}) {
            text_reader r;
            open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 255, block);
            std::string_view piece;
            ASSERT_EQ(next_piece(r, piece), read_result::piece);
            skip_lines_to(r, c.limit);
            EXPECT_EQ(position(r), c.position) << "limit " << c.limit;
        }
    }
}

namespace {

// The pieces of the whole text that start in [begin, end), as a range read must give them.
std::vector<piece_at> pieces_from(const std::vector<piece_at>& all, std::uint64_t begin,
                                  std::uint64_t end) {
    std::vector<piece_at> out;
    std::uint64_t start = 0;
    for (const piece_at& p : all) {
        if (start >= begin && start < end)
            out.push_back(p);
        start = p.position;
    }
    return out;
}

// Line starts of bytes, each the byte after a line feed, chosen at random, with 0 first
// and the end of the file last.
std::vector<std::uint64_t> random_cuts(std::mt19937& rng, const std::string& bytes,
                                       std::size_t count) {
    std::vector<std::uint64_t> cuts{0};
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t lf = bytes.find('\n', rng() % bytes.size());
        if (lf != std::string::npos)
            cuts.push_back(lf + 1);
    }
    cuts.push_back(bytes.size());
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

} // namespace

TEST(TextReader, RangeGivesTheWholeTextsPiecesThere) {
    std::mt19937 rng(777);
    scratch_dir dir;
    for (std::size_t n : {std::size_t(3), std::size_t(99), std::size_t(255)}) {
        for (std::size_t block : {std::size_t(64), std::size_t(200), std::size_t(4096)}) {
            const bool ctrl_z = block == 200;
            std::string bytes = mixed_text(rng, 20000 + rng() % 4096, ctrl_z);
            write_file(dir / "f", bytes);
            const std::size_t ctrl_z_at = bytes.find('\x1a');
            const auto all = reference::pieces(bytes, n);
            const std::vector<std::uint64_t> cuts = random_cuts(rng, bytes, 12);
            int fd = ::open((dir / "f").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
                // Each range and the rest of the file from its start, the last one with
                // the end of the file as to_end_of_file.
                for (std::uint64_t end :
                     {cuts[i + 1], i + 2 == cuts.size() ? to_end_of_file : bytes.size()}) {
                    const std::uint64_t begin = cuts[i];
                    text_reader r;
                    open_text_range(r, fd, n, begin, end, block);
                    const auto got = all_pieces(r);
                    const std::string what =
                        "n=" + std::to_string(n) + " block=" + std::to_string(block) + " [" +
                        std::to_string(begin) + "," + std::to_string(end) + ")";
                    // Past a Ctrl-Z the bytes are not text of the file, but a range read
                    // there still reads them as text of its own.
                    if (begin <= ctrl_z_at) {
                        EXPECT_EQ(got, pieces_from(all, begin, end)) << what;
                    }
                    auto own =
                        reference::pieces(std::string_view(bytes).substr(begin, end - begin), n);
                    for (piece_at& p : own)
                        p.position += begin;
                    EXPECT_EQ(got, own) << what;
                    const bool holds_ctrl_z =
                        ctrl_z_at != std::string::npos && ctrl_z_at >= begin && ctrl_z_at < end;
                    EXPECT_EQ(ended_by_ctrl_z(r), holds_ctrl_z) << what;
                }
            }
            // The fd is the caller's: still open, its offset never moved.
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
            EXPECT_EQ(::close(fd), 0);
        }
    }
}

TEST(TextReader, RangesShareOneFd) {
    // Two readers of one fd, a piece at a time in turn, each see their own range, and the
    // whole-file reader sees the same through its own fd.
    std::mt19937 rng(99);
    scratch_dir dir;
    std::string bytes = mixed_text(rng, 30000, false);
    write_file(dir / "f", bytes);
    const std::uint64_t cut = bytes.find('\n', bytes.size() / 2) + 1;
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    text_reader first, second;
    open_text_range(first, fd, 255, 0, cut, 64);
    open_text_range(second, fd, 255, cut, to_end_of_file, 64);
    std::vector<piece_at> got;
    std::vector<piece_at> tail;
    std::string_view piece;
    bool more_first = true, more_second = true;
    while (more_first || more_second) {
        if (more_first && (more_first = next_piece(first, piece) == read_result::piece))
            got.push_back({std::string(piece), position(first)});
        if (more_second && (more_second = next_piece(second, piece) == read_result::piece))
            tail.push_back({std::string(piece), position(second)});
    }
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, reference::pieces(bytes, 255));
    EXPECT_EQ(got, read_pieces(dir / "f", 255, 64));
    EXPECT_FALSE(ended_by_ctrl_z(first));
    EXPECT_EQ(::close(fd), 0);
}

TEST(TextReader, EndedByCtrlZ) {
    scratch_dir dir;
    for (const auto& [bytes, ends] : {std::pair<std::string, bool>{"ab\r\ncd", false},
                                      {"ab\r\n\x1a", true},
                                      {"\x1a", true},
                                      {"", false}}) {
        write_file(dir / "f", bytes);
        text_reader r;
        open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 255, 64);
        all_pieces(r);
        EXPECT_EQ(ended_by_ctrl_z(r), ends) << bytes;
    }
}

namespace {

constexpr std::string_view mail_prefixes[] = {"From ", "Received: "};

// Reads as the record builder does: runs of plain lines skipped and counted, every other
// piece taken one at a time. Gives the position after each piece, the skipped ones too,
// so that it can be held against the whole list of pieces.
std::vector<std::uint64_t> skim(text_reader& r) {
    const line_prefixes stops{std::span(mail_prefixes)};
    std::vector<std::uint64_t> positions;
    std::string_view piece;
    for (;;) {
        const std::uint64_t from = position(r);
        const std::size_t skipped = skip_plain_lines(r, stops);
        // Only the count and the end are known of a skipped run: mark each with 0 but
        // the last, which the check below holds against the reference.
        for (std::size_t i = 0; i < skipped; ++i)
            positions.push_back(i + 1 == skipped ? position(r) : 0);
        if (skipped == 0 && position(r) != from)
            ADD_FAILURE() << "skip_plain_lines moved without skipping a line";
        if (!next_piece_ready(r, piece) && next_piece(r, piece) != read_result::piece)
            return positions;
        positions.push_back(position(r));
    }
}

// The reference's positions after each piece, with those that skim() cannot know as 0.
std::vector<std::uint64_t> expected_skim(const std::vector<std::uint64_t>& got,
                                         const std::vector<piece_at>& all) {
    std::vector<std::uint64_t> want;
    for (std::size_t i = 0; i < all.size(); ++i)
        want.push_back(i < got.size() && got[i] == 0 ? 0 : all[i].position);
    return want;
}

} // namespace

TEST(TextReader, SkipPlainLinesAtTheEndOfAFullBlock) {
    // A CR LF line of 254 characters whose LF is the last byte of a full block: the next
    // piece is taken by next_piece_ready, leaving nothing unread, and the skip that
    // follows must not look at the line-end bits past the block.
    std::string bytes;
    for (int i = 0; i < 2618; ++i)
        bytes += std::string(98, 'x') + "\r\n";
    bytes += std::string(86, 'x') + "\r\n" + std::string(254, 'y') + "\r\nmore\r\n";
    ASSERT_EQ(bytes.find('y') + 256, default_block_size);
    scratch_dir dir;
    write_file(dir / "f", bytes);
    text_reader r;
    open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 255);
    const auto got = skim(r);
    EXPECT_EQ(got, expected_skim(got, reference::pieces(bytes, 255)));
}

TEST(TextReader, SkipPlainLinesAgreesWithReferenceInSmallBlocks) {
    std::mt19937 rng(4242);
    scratch_dir dir;
    for (std::size_t n : {std::size_t(12), std::size_t(255)}) {
        for (std::size_t block :
             {std::size_t(64), std::size_t(576), std::size_t(640), std::size_t(4096)}) {
            // Short lines, many of them plain, some beginning with a prefix, some as long
            // as a piece or one short of it.
            std::string bytes;
            while (bytes.size() < 40000) {
                const std::string_view starts[] = {"", "", "", "From ", "Received: ", "Fro"};
                bytes += starts[rng() % 6];
                const std::size_t len = rng() % 5 == 0 ? n - 2 + rng() % 4 : rng() % 40;
                bytes += std::string(len, char('a' + rng() % 26));
                bytes += rng() % 2 ? "\r\n" : "\n";
            }
            write_file(dir / "f", bytes);
            text_reader r;
            open_text(r, ::open((dir / "f").c_str(), O_RDONLY), n, block);
            const auto got = skim(r);
            EXPECT_EQ(got, expected_skim(got, reference::pieces(bytes, n)))
                << "n=" << n << " block=" << block;
        }
    }
}

TEST(TextReader, SkipLinesToWithNothingUnread) {
    // Before the first read and after the last, nothing is unread: nothing to consume.
    scratch_dir dir;
    write_file(dir / "f", "ab\r\ncd\n");
    text_reader r;
    open_text(r, ::open((dir / "f").c_str(), O_RDONLY), 255, 64);
    skip_lines_to(r, 10);
    EXPECT_EQ(position(r), 0u);
    std::string_view piece;
    ASSERT_EQ(next_piece(r, piece), read_result::piece);
    EXPECT_EQ(piece, "ab\n");
    ASSERT_EQ(next_piece(r, piece), read_result::piece);
    skip_lines_to(r, 10);
    EXPECT_EQ(position(r), 7u);
    EXPECT_EQ(next_piece(r, piece), read_result::end);
}

TEST(TextReader, BufferAndFileStayCongruent) {
    // Every read lands at the same place in its page as its file offset (the kernel copies
    // fastest so), whole file or range, across refills; small blocks keep to words.
    std::mt19937 rng(31);
    scratch_dir dir;
    const std::string bytes = mixed_text(rng, 700 * 1024, false);
    write_file(dir / "f", bytes);
    const std::uint64_t odd = bytes.find('\n', 5000) + 1;
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (std::size_t block : {std::size_t(64), std::size_t(4096), default_block_size}) {
        const std::uintptr_t unit = block < 4096 ? 64 : 4096;
        for (std::uint64_t begin : {std::uint64_t(0), odd}) {
            text_reader r;
            open_text_range(r, fd, 255, begin, to_end_of_file, block);
            std::string_view piece;
            std::size_t pieces = 0, off = 0;
            while (next_piece(r, piece) == read_result::piece) {
                off += (reinterpret_cast<std::uintptr_t>(unread(r).data()) - position(r)) % unit;
                ++pieces;
            }
            EXPECT_EQ(off, 0u) << "block " << block << " from " << begin;
            EXPECT_EQ(pieces,
                      pieces_from(reference::pieces(bytes, 255), begin, bytes.size()).size());
        }
    }
    ::close(fd);
}

// A reader told the file's size gives the pieces of the bytes up to it, as a read of a
// file that ended there would, and reads nothing past it: the file's offset stays there.
// A file that ends sooner, or a Ctrl-Z, ends the text sooner.
TEST(TextReader, SizedTextEndsAtTheSizeGiven) {
    struct sized_case {
        const char* what;
        std::string bytes;
        std::uint64_t size;
    };
    const std::string lines = "From a\r\nb\r\n" + std::string(300, 'c') + "\r\nd";
    const sized_case cases[] = {
        {"the whole file", lines, lines.size()},
        {"part of it, mid-line", lines, 9},
        {"more than there is", lines, lines.size() + 100},
        {"a Ctrl-Z before the size",
         "a\r\n\x1a"
         "b\r\n",
         7},
        {"nothing", lines, 0},
    };
    for (std::size_t block : {std::size_t(16), default_block_size}) {
        for (const sized_case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", block " + std::to_string(block));
            scratch_dir dir;
            write_file(dir / "whole", c.bytes);
            const std::size_t upto = std::size_t(std::min<std::uint64_t>(c.size, c.bytes.size()));
            write_file(dir / "cut", c.bytes.substr(0, upto));
            text_reader r;
            int fd = ::open((dir / "whole").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            open_text_sized(r, fd, 255, c.size, block);
            EXPECT_EQ(all_pieces(r), read_pieces(dir / "cut", 255, block));
            EXPECT_TRUE(at_end(r));
            EXPECT_EQ(read_error(r), 0);
            EXPECT_LE(std::uint64_t(::lseek(fd, 0, SEEK_CUR)), std::uint64_t(upto));
            close_text(r);
        }
    }
}
