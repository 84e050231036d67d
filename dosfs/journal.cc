// SPDX-License-Identifier: BSD-2-Clause
#include "journal.h"

#include <charconv>
#include <sys/stat.h>
#include <system_error>

namespace dosfs {

namespace {

// Reads the decimal number at the start of s into n and takes it off s.
bool take_number(std::string_view& s, unsigned long long& n) {
    if (s.empty() || s[0] < '0' || s[0] > '9')
        return false;
    // A number too large for n is an error here, and s keeps its digits on failure.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc())
        return false;
    s.remove_prefix(std::size_t(end - s.data()));
    return true;
}

} // namespace

bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr)
        return false;
    std::string_view s(journal_stream);
    unsigned long long dev = 0, ino = 0;
    if (!take_number(s, dev) || s.empty() || s[0] != ':')
        return false;
    s.remove_prefix(1);
    // The whole value must be used up: "8:1234" gives dev 8 and ino 1234, while "8:1234x" names no
    // stream.
    if (!take_number(s, ino) || !s.empty())
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    return static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string for_stream(std::string_view text, priority p, bool to_journal) {
    if (!to_journal)
        return std::string(text);
    // The enumerators are the digit characters themselves, so priority::failure gives "<3>".
    const char prefix[] = {'<', static_cast<char>(p), '>'};
    std::string lines;
    lines.reserve(text.size() + sizeof prefix);
    bool line_start = true;
    for (const char c : text) {
        // The prefix waits for a character to follow, so text ending in a newline gets no stray
        // prefix after it, and empty text stays empty.
        if (line_start)
            lines.append(prefix, sizeof prefix);
        lines += c;
        line_start = c == '\n';
    }
    return lines;
}

} // namespace dosfs
