// SPDX-License-Identifier: BSD-2-Clause
#include "exit_status.h"
#include "objprune.h"
#include "reference.h"
#include "test_util.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace objprune;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;

namespace {

struct name_case {
    std::string arg;
    bool has_extension;
    std::string object; // checked only when has_extension
};

const char* to_string(search_result r) {
    switch (r) {
    case search_result::found:
        return "found";
    case search_result::not_found:
        return "not_found";
    case search_result::unreadable:
        return "unreadable";
    }
    return "?";
}

struct search_case {
    const char* what;
    std::string bytes;
    std::string needle;
    search_result expected;
};

} // namespace

TEST(ObjectName, StemIsCutInTheFileNamePart) {
    const std::vector<name_case> cases = {
        {"util.c", true, "util.obj"},
        {"x.y.c", true, "x.obj"},
        {"x.", true, "x.obj"},
        {"Makefile", false, ""},
        {"../src/x.c", true, "../src/x.obj"},
        {"../src/x.y.c", true, "../src/x.obj"},
        {"../src/Makefile", false, ""},
        {"dir.d/x.c", true, "dir.d/x.obj"},
        {"..\\src\\x.c", true, "..\\src\\x.obj"},
        {"..\\src.d\\Makefile", false, ""},
        {"c:x.c", true, "c:x.obj"},
        {"c:.\\x.c", true, "c:.\\x.obj"},
        {"a.b/c\\d:e.f.g", true, "a.b/c\\d:e.obj"},
        {"MAIN.C", true, "MAIN.obj"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(has_extension(c.arg), c.has_extension);
        if (c.has_extension) {
            EXPECT_EQ(object_name(c.arg), c.object);
        }
    }
}

TEST(SearchFile, PiecesAreSearchedOnTheirOwn) {
    using namespace std::string_literals;
    // A piece is 511 characters; "config.h" is 8, so it fits in the first piece when it
    // starts at 503 at the latest and in the second when it starts at 511.
    const std::string a503(503, 'a'), a504(504, 'a'), a511(511, 'a');
    const std::vector<search_case> cases = {
        {"in a line", "int x;\r\n#include \"config.h\"\r\nint y;\r\n", "config.h",
         search_result::found},
        {"absent", "int x;\r\n#include \"other.h\"\r\n", "config.h", search_result::not_found},
        {"letter case differs", "#include \"CONFIG.H\"\r\n", "config.h", search_result::not_found},
        {"last line without line end", "int x;\r\nconfig.h", "config.h", search_result::found},
        {"ends at the last character of a piece", a503 + "config.h\r\n", "config.h",
         search_result::found},
        {"straddles two pieces", a504 + "config.h\r\n", "config.h", search_result::not_found},
        {"wholly in the second piece", a511 + "config.h\r\n", "config.h", search_result::found},
        {"across a line end", "config\r\n.h\r\n", "config\n.h", search_result::not_found},
        {"line end is part of the piece", "config.h\r\nx\r\n", "config.h\n", search_result::found},
        {"after a Ctrl-Z", "int x;\r\n\x1a#include \"config.h\"\r\n", "config.h",
         search_result::not_found},
        {"after a NUL in the same piece", "x\0config.h\r\n"s, "config.h", search_result::found},
        {"empty string in a file with text", "x", "", search_result::found},
        {"empty string in an empty file", "", "", search_result::not_found},
    };
    scratch_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir / "src.c";
        write_file(path, c.bytes);
        EXPECT_STREQ(to_string(search_file(path, c.needle)), to_string(c.expected));
    }
}

TEST(SearchFile, UnreadableFiles) {
    scratch_dir dir;
    std::filesystem::create_directory(dir / "dir.c");
    EXPECT_EQ(search_file(dir / "missing.c", "x"), search_result::unreadable);
    // A directory opens, but its first read fails.
    EXPECT_EQ(search_file(dir / "dir.c", "x"), search_result::unreadable);
}

TEST(SearchText, StopsAtTheFirstMatch) {
    scratch_dir dir;
    std::string path = dir / "src.c";
    write_file(path, "one\r\nconfig.h\r\nconfig.h again\r\n");
    dosfs::text_reader r;
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dosfs::open_text(r, fd, dosfs::source_piece);
    EXPECT_EQ(search_text(r, "config.h"), search_result::found);
    // Nothing past the first matching line has been taken.
    EXPECT_EQ(dosfs::position(r), 15u);
}

// The search of the raw bytes rules out many places at a time by the needle's first and
// last byte, and the lines before the place it finds are passed over unread: every place
// of a 32-byte step, the short rest at the end of the bytes, and decoys that differ from
// the needle in one inner byte only, on lines of their own, must all come out as the
// reference says.
TEST(SearchText, NeedleIsFoundAtEveryPlaceAndDecoysAreNot) {
    const std::vector<std::string> needles = {"h",
                                              "#i",
                                              "cfg",
                                              "radio_cfg.h",
                                              std::string(31, 'q') + "!",
                                              std::string(32, 'x'),
                                              "a" + std::string(31, '-') + "b",
                                              std::string(40, '=') + "40"};
    for (const std::string& needle : needles) {
        SCOPED_TRACE("needle \"" + needle + '"');
        // The needle with each inner byte changed in turn, and its first and last byte
        // alone, each on a line of its own.
        std::string decoys;
        for (std::size_t i = 1; i + 1 < needle.size(); ++i) {
            std::string d = needle;
            d[i] = d[i] == '~' ? '^' : '~';
            decoys += d + "\n";
        }
        decoys += needle.front() + std::string(needle.size() > 1 ? needle.size() - 1 : 0, ' ');
        decoys += needle.back() + std::string("\r\n");
        for (std::size_t size :
             {std::size_t(0), std::size_t(1), std::size_t(70), std::size_t(150)}) {
            std::string filler;
            while (filler.size() < size)
                filler += decoys;
            filler.resize(size);
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                for (bool with_needle : {true, false}) {
                    std::string text = filler;
                    if (with_needle)
                        text.insert(at, needle);
                    else if (at > 0)
                        continue;
                    SCOPED_TRACE(::testing::Message() << "text of " << text.size() << " at " << at
                                                      << (with_needle ? "" : ", decoys only"));
                    const int fd = ::memfd_create("src", MFD_CLOEXEC);
                    ASSERT_GE(fd, 0);
                    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
                    dosfs::text_reader r;
                    dosfs::open_text(r, fd, dosfs::source_piece);
                    const bool want = reference::mentions(text, needle);
                    ASSERT_EQ(want, with_needle || text.find(needle) != std::string::npos);
                    ASSERT_STREQ(to_string(search_text(r, needle)),
                                 to_string(want ? search_result::found : search_result::not_found));
                }
            }
        }
    }
}

TEST(FinishOutput, OutputThatCannotBeWrittenIsReported) {
    struct {
        bool writable;
        int status, want;
        const char* err;
    } cases[] = {
        {true, exit_ok, exit_ok, ""},
        {true, exit_unreadable, exit_unreadable, ""},
        {false, exit_ok, exit_output_failed, "objprune: can't write to standard output\n"},
        {false, exit_unreadable, exit_unreadable, "objprune: can't write to standard output\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        out << "x.c: deleted x.obj ...\n";
        if (!c.writable)
            out.setstate(std::ios::badbit);
        EXPECT_EQ(finish_output(out, err, c.status), c.want);
        EXPECT_EQ(err.str(), c.err);
    }
}
