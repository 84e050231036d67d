// SPDX-License-Identifier: BSD-2-Clause
// The JSON text of the programs' --json output: which names are UTF-8, and the lossless
// form of those that are not.
#include "json_text.h"

#include <gtest/gtest.h>

namespace mailndx {
namespace {

TEST(JsonText, NameBytesOnlyForANameNotInUtf8) {
    const struct {
        std::string name;
        bool utf8;
        const char* bytes;
    } cases[] = {
        {"", true, "null"},
        {"spool/mail/w1abc.txt", true, "null"},
        {"caf\xc3\xa9.txt", true, "null"},
        {"\xf0\x9f\x93\xac", true, "null"},
        {"q\"b\\c\t.txt", true, "null"}, // the string escapes these, losing nothing
        {"caf\xe9.txt", false, R"("636166e92e747874")"},
        {"\x82", false, R"("82")"},
        {"\xc0\xaf", false, R"("c0af")"},             // overlong
        {"\xed\xa0\x80", false, R"("eda080")"},       // a surrogate
        {"\xf4\x90\x80\x80", false, R"("f4908080")"}, // past U+10FFFF
        {"\xe2\x82", false, R"("e282")"},             // cut short
        {std::string("a\0b", 3), true, "null"},
        {std::string("\xff\0", 2), false, R"("ff00")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(is_utf8(c.name), c.utf8);
        EXPECT_EQ(json_name_bytes(c.name), c.bytes);
    }
}

} // namespace
} // namespace mailndx
