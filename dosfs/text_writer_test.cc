// SPDX-License-Identifier: BSD-2-Clause
#include "test_util.h"
#include "text_writer.h"

#include <gtest/gtest.h>

using namespace dosfs;
using dosfs::testing::read_file;
using dosfs::testing::scratch_dir;

// The tests pin down that a line feed gains a CR even when one already precedes it, in a file and
// in memory alike, and that open and write errors come back as errno values.
TEST(TextWriter, LineFeedsBecomeCrLf) {
    scratch_dir dir;
    text_writer w;
    int err_no = 0;
    ASSERT_TRUE(create_text(w, dir / "f", err_no));
    put_text(w, "a\nb\r\n\nc");
    // Widened to 200000 bytes, this passes flush_size, so put_text drains before the close.
    put_text(w, std::string(100000, '\n'));
    ASSERT_TRUE(close_text_writer(w));
    std::string many;
    for (int i = 0; i < 100000; ++i)
        many += "\r\n";
    EXPECT_EQ(read_file(dir / "f"), "a\r\nb\r\r\n\r\nc" + many);
}

TEST(TextWriter, FailuresAreReported) {
    text_writer w;
    int err_no = 0;
    EXPECT_FALSE(create_text(w, "/nonexistent-dir/f", err_no));
    EXPECT_EQ(err_no, ENOENT);
    ASSERT_TRUE(create_text(w, "/dev/full", err_no));
    // Only three bytes are buffered, so ENOSPC first appears when close_text_writer drains.
    put_text(w, "x\n");
    EXPECT_FALSE(close_text_writer(w));
    EXPECT_EQ(w.error, ENOSPC);
}

TEST(TextWriter, TextInMemoryGetsTheSameLineEnds) {
    std::string out = "kept\n";
    append_text(out, "a\nb\r\n\nc");
    EXPECT_EQ(out, "kept\na\r\nb\r\r\n\r\nc");
}
