// SPDX-License-Identifier: BSD-2-Clause
#include "crlf.h"

#include <gtest/gtest.h>

using namespace dosfs;

TEST(Crlf, TextInMemoryGetsDosLineEnds) {
    std::string out = "kept\n";
    // The line feed already in out stays bare, while "\r\n" in the text gains a second CR.
    append_text(out, "a\nb\r\n\nc");
    EXPECT_EQ(out, "kept\na\r\nb\r\r\n\r\nc");
    std::string many;
    append_text(many, std::string(1000, '\n'));
    EXPECT_EQ(many.size(), 2000u);
    // No two line feeds may touch, even in a run.
    EXPECT_EQ(many.find("\n\n"), std::string::npos);
}
