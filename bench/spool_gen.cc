// SPDX-License-Identifier: BSD-2-Clause
#include "spool_gen.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace spoolgen {
namespace {

// Builds mailboxes, spools and source trees as text and writes them to disk. The text comes from
// an rng passed by reference through the helpers, so each draw moves the state the next one starts
// from: adding, dropping or reordering a draw changes the bytes that follow. append_message and
// make_source fill a string from the tables below, and the write functions call them in a loop,
// stream the result out and return false when a stream failed. write_tiny_mailbox alone draws
// nothing.
constexpr std::string_view words[] = {
    "the",     "station", "packet", "radio", "bulletin", "net",  "tonight", "repeater",
    "antenna", "QSO",     "band",   "73",    "de",       "and",  "for",     "on",
    "meeting", "club",    "HF",     "VHF",   "2m",       "70cm", "beacon",  "node",
    "BBS",     "forward", "mail",   "via",   "digi",     "path", "weather", "report",
    "a",       "is",      "at",     "will",  "be",       "from", "with",    "to",
    "of",      "in",      "TNC",    "KISS",  "AX.25",    "1200", "baud",    "9600",
};
constexpr std::size_t word_count = sizeof words / sizeof words[0];

constexpr std::string_view calls[] = {"W1XYZ",  "K2ABC",  "N0CALL", "G4DEF",
                                      "DL1GHI", "VK2JKL", "JA1MNO", "KB9PQR"};
constexpr std::string_view days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// N is deduced from the array, so the index stays inside the table whatever its length; each pick
// costs one draw.
template <std::size_t N> std::string_view pick(rng& r, const std::string_view (&list)[N]) {
    return list[r.below(std::uint32_t(N))];
}

// Pads with zeros on the left up to width and never cuts: 7 at width 2 gives "07", 123 gives
// "123". The buffer holds the 20 digits of the largest value; width must stay below 24, because
// snprintf returns the full length even when it had to truncate.
void append_number(std::string& out, std::uint64_t v, int width = 0) {
    char buf[24];
    int n = std::snprintf(buf, sizeof buf, "%0*llu", width, (unsigned long long)v);
    out.append(buf, std::size_t(n));
}

void append_date(std::string& out, rng& r) {
    out += pick(r, days);
    out += ' ';
    out += pick(r, months);
    out += ' ';
    // Days stop at 28, so the date exists in any month; the weekday is drawn on its own and need
    // not match it.
    append_number(out, 1 + r.below(28), 2);
    out += ' ';
    append_number(out, r.below(24), 2);
    out += ':';
    append_number(out, r.below(60), 2);
    out += ':';
    append_number(out, r.below(60), 2);
    out += ' ';
    append_number(out, 1995 + r.below(30));
}

// Words up to len characters, then padded to exactly len.
void append_text(std::string& out, rng& r, std::size_t len) {
    std::size_t start = out.size();
    while (out.size() - start < len) {
        std::string_view w = words[r.below(word_count)];
        out += w;
        out += ' ';
    }
    // The loop overshoots by at most one word and its space, and this cuts the excess: for len 10,
    // "the station " becomes "the statio". A len of 0 appends nothing.
    out.resize(start + len);
}

std::size_t body_line_length(rng& r) {
    // One draw in thousandths picks the class, a second the length within it: 8% empty, 80% of 20
    // to 78 characters, 8% of 79 to 200, 1.5% of 200 to 254, 1.8% of 253 to 257, and the last 0.7%
    // of 256 to 3055.
    std::uint32_t k = r.below(1000);
    if (k < 80)
        return 0;
    if (k < 880)
        return 20 + r.below(59);
    if (k < 960)
        return 79 + r.below(122);
    if (k < 975)
        return 200 + r.below(55);
    if (k < 993)
        return 253 + r.below(5); // around the piece length, where a line splits
    return 256 + r.below(2800);
}

} // namespace

std::uint64_t rng::next() {
    // The state moves by a fixed odd step with wraparound and the mixing works on a copy, so a
    // seed of 0 is as usable as another.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

std::uint32_t rng::below(std::uint32_t n) {
    // Scales the high 32 bits by n instead of taking a remainder: a high half of 0x80000000 with n
    // = 10 gives 5. The product of two 32-bit values fits in 64 bits.
    return std::uint32_t((next() >> 32) * n >> 32);
}

void append_message(std::string& out, rng& r, std::uint32_t& number) {
    std::string_view from = pick(r, calls), to = pick(r, calls);
    out += "From ";
    out += from;
    out += "@";
    out += pick(r, calls);
    out += ' ';
    append_date(out, r);
    out += "\r\n";
    int received = r.chance(20) ? 2 : 1;
    for (int i = 0; i < received; ++i) {
        out += "Received: from ";
        out += pick(r, calls);
        out += " by ";
        out += pick(r, calls);
        out += " (QIRN 1.11b16)\r\n";
        // The first of two Received headers fails the left test, so it makes no draw for the id
        // and takes the other branch. The number moves on just when an id is written.
        if (i + 1 == received && r.chance(92)) {
            out += "\tid AA";
            append_number(out, ++number);
            out += "; ";
            append_date(out, r);
            out += "\r\n";
        } else {
            out += "\twith AX.25; ";
            append_date(out, r);
            out += "\r\n";
        }
    }
    out += "Date: ";
    append_date(out, r);
    out += "\r\nFrom: ";
    out += from;
    out += "\r\nTo: ";
    out += to;
    out += "\r\nSubject: ";
    append_text(out, r, 10 + r.below(50));
    out += "\r\n";
    // Half the messages get RO, a fifth O, and the remaining three tenths have no Status line.
    std::uint32_t status = r.below(10);
    if (status < 5)
        out += "Status: RO\r\n";
    else if (status < 7)
        out += "Status: O\r\n";
    out += "\r\n";
    // The inner chance is drawn first: one message in ten has 3 to 402 body lines, the others 3 to
    // 42.
    std::uint32_t lines = 3 + r.below(r.chance(10) ? 400 : 40);
    for (std::uint32_t i = 0; i < lines; ++i) {
        // The 19 characters come on top of the drawn length. The leading ">" matters: the word
        // table has just a lower-case "from", so no body line starts with "From " and looks like a
        // new message.
        if (r.chance(1))
            out += ">From the archive: ";
        append_text(out, r, body_line_length(r));
        out += "\r\n";
    }
    out += "\r\n";
}

std::string make_mailbox(std::uint64_t bytes, std::uint64_t seed) {
    rng r{seed};
    std::uint32_t number = r.below(30000);
    std::string out;
    while (out.size() < bytes)
        append_message(out, r, number);
    return out;
}

bool write_mailbox(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    // The draws and the stopping test match make_mailbox, so the same bytes and seed give the same
    // content there and here; keep the two in step.
    rng r{seed};
    std::uint32_t number = r.below(30000);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    std::uint64_t written = 0;
    while (f && written < bytes) {
        chunk.clear();
        // Ends the chunk at 1 MiB or once the total is reached, whichever comes first, so memory
        // holds little more than a chunk.
        while (chunk.size() < (1u << 20) && written + chunk.size() < bytes)
            append_message(chunk, r, number);
        f.write(chunk.data(), std::streamsize(chunk.size()));
        written += chunk.size();
    }
    f.close();
    return bool(f);
}

bool write_tiny_mailbox(const std::string& path, std::uint64_t bytes) {
    std::string chunk;
    for (int i = 0; i < 65536; ++i)
        chunk += "From \r\n";
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Whole chunks of 65536 * 7 = 458752 bytes are written, so the size is rounded up to a
    // multiple of that: asking for 500000 gives 917504.
    for (std::uint64_t written = 0; f && written < bytes; written += chunk.size())
        f.write(chunk.data(), std::streamsize(chunk.size()));
    f.close();
    return bool(f);
}

std::string make_source(rng& r, std::size_t bytes, std::string_view needle) {
    const char* eol = r.chance(50) ? "\r\n" : "\n";
    std::string out = "/* generated source */";
    out += eol;
    // An offset from 0 to bytes inclusive, or npos for no mention, which also skips this draw.
    std::size_t mention = needle.empty() ? std::string::npos : r.below(std::uint32_t(bytes + 1));
    // The second test keeps the loop going when the text is long enough but the mention is still
    // due. As the offset is at most bytes, one more pass then places it, on a line of its own.
    while (out.size() < bytes || mention != std::string::npos) {
        if (mention != std::string::npos && out.size() >= mention) {
            out += "#include \"";
            out += needle;
            out += '"';
            out += eol;
            mention = std::string::npos;
            continue;
        }
        std::uint32_t indent = r.below(4) * 4;
        out.append(indent, ' ');
        std::size_t len = r.chance(1) ? 300 + r.below(900) : r.below(70);
        append_text(out, r, len);
        out += eol;
    }
    return out;
}

bool write_spool(const std::string& root, std::size_t count, std::uint64_t seed) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(root + "/spool/mail/control", ec);
    if (ec)
        return false;
    rng r{seed};
    std::ofstream areas(root + "/spool/areas.sys", std::ios::binary | std::ios::trunc);
    areas << "; message areas of this station\r\n";
    // A station has some dozens of areas however many users it has mail for.
    const std::size_t area_every = count / 100 + 1;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t number = r.below(30000);
        std::size_t size = r.chance(2) ? 20000 + r.below(200000) : 500 + r.below(6000);
        text.clear();
        while (text.size() < size)
            append_message(text, r, number);
        char name[32];
        std::snprintf(name, sizeof name, "u%06zu", i);
        // Spacing the areas by count / 100 + 1 keeps them at 100 or fewer: 60 mailboxes are all
        // areas, 1000 give every 11th, 91 in all.
        if (i % area_every == 0)
            areas << name << "\tarea " << i << "\r\n";
        std::ofstream f(root + "/spool/mail/" + name + ".txt", std::ios::binary | std::ios::trunc);
        f.write(text.data(), std::streamsize(text.size()));
        // Closing flushes, so a write error that shows up late is seen by the test below.
        f.close();
        if (!f)
            return false;
    }
    areas.close();
    return bool(areas);
}

namespace {

// The source base.c with text and its object base.obj beside it.
bool write_source_pair(const std::string& base, const std::string& text) {
    // The source is closed before the object is opened, so the object is the later written of the
    // two. Neither stream creates directories; a missing one makes the result false.
    std::ofstream f(base + ".c", std::ios::binary | std::ios::trunc);
    f.write(text.data(), std::streamsize(text.size()));
    f.close();
    std::ofstream obj(base + ".obj", std::ios::binary | std::ios::trunc);
    obj << "OBJ";
    obj.close();
    return f && obj;
}

// Spreads the mentions evenly: every (1000 / per_mille)-th file, give or take.
bool mentions_needle(std::size_t i, std::uint32_t per_mille) {
    // True when a running sum of per_mille passes a multiple of 1000. With 250 that is i = 3, 7,
    // 11; with 1 the first is i = 999, so a shorter run has no mention; from 1000 up each file has
    // one.
    return per_mille > 0 && (i * per_mille) % 1000 + per_mille > 999;
}

} // namespace

bool write_sources(const std::string& dir, std::size_t count, std::string_view needle,
                   std::uint32_t per_mille, std::uint64_t seed, std::vector<std::string>& files) {
    namespace fs = std::filesystem;
    rng r{seed};
    for (std::size_t i = 0; i < count; ++i) {
        char rel[64];
        std::snprintf(rel, sizeof rel, "src/d%03zu/f%06zu", i / 500, i);
        std::string base = dir + "/" + rel;
        std::error_code ec;
        // The error code is not looked at here: without the directory, write_source_pair cannot
        // open its files and returns false.
        fs::create_directories(fs::path(base).parent_path(), ec);
        std::size_t size = r.chance(5) ? 30000 + r.below(60000) : 1000 + r.below(14000);
        std::string text =
            make_source(r, size, mentions_needle(i, per_mille) ? needle : std::string_view());
        if (!write_source_pair(base, text))
            return false;
        // Added after both files are written, so on failure the list names complete pairs only.
        // Entries the caller already had are kept.
        files.push_back(std::string(rel) + ".c");
    }
    return true;
}

bool write_flat_sources(const std::string& dir, std::size_t count, std::string_view needle,
                        std::uint32_t per_mille, std::size_t bytes, std::uint64_t seed,
                        std::vector<std::string>& files) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    rng r{seed};
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06zu", i);
        std::string text =
            make_source(r, bytes, mentions_needle(i, per_mille) ? needle : std::string_view());
        if (!write_source_pair(dir + "/" + name, text))
            return false;
        files.push_back(std::string(name) + ".c");
    }
    return true;
}

} // namespace spoolgen
