// SPDX-License-Identifier: BSD-2-Clause
#include "mail_rules.h"

#include <span>

namespace mailndx {
namespace {

// The prefix rules in one table, so that the reader skips exactly the pieces the rules
// pass over; in a listed area "Status: R" changes nothing.
constexpr std::string_view prefix_rules[] = {from_line, received_line, read_line};
const dosfs::line_prefixes mailbox_prefixes{std::span(prefix_rules)};
const dosfs::line_prefixes area_prefixes{std::span(prefix_rules, 2)};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

} // namespace

std::int32_t number_after_aa(std::string_view rest) {
    std::size_t i = 0;
    while (i < rest.size() && is_blank(rest[i]))
        ++i;
    bool negative = false;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-'))
        negative = rest[i++] == '-';
    // Only the value modulo 65536 survives, so digits of any count can be taken.
    std::uint32_t v = 0;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i)
        v = (v * 10 + std::uint32_t(rest[i] - '0')) & 0xffff;
    if (negative)
        v = (0x10000 - v) & 0xffff;
    return std::int16_t(std::uint16_t(v));
}

const dosfs::line_prefixes& rule_prefixes(bool area) {
    return area ? area_prefixes : mailbox_prefixes;
}

} // namespace mailndx
