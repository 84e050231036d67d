// SPDX-License-Identifier: BSD-2-Clause
// Makes realistic station data for the benchmarks and the reference checks: mailboxes of
// CR LF mail carrying the headers the index looks at, spools of many small mailboxes, and
// source trees for objprune. The same seed always gives the same bytes. It knows nothing
// of how the programs read these files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace spoolgen {

// A small, fast generator (splitmix64): the data must be cheap to make by the gigabyte.
struct rng {
    std::uint64_t state = 1;
    std::uint64_t next();
    // A value in [0, n); n must not be 0.
    std::uint32_t below(std::uint32_t n);
    bool chance(std::uint32_t percent) { return below(100) < percent; }
};

// Appends one message: a "From " line, one or two Received: headers of which the last
// carries "id AA<number>" most of the time, the usual headers, often a Status: line, and a
// body of varied line lengths with now and then a line longer than a piece. number is the
// last message number used; it grows by one per numbered message.
void append_message(std::string& out, rng& r, std::uint32_t& number);

// Messages one after another until the text holds at least bytes.
std::string make_mailbox(std::uint64_t bytes, std::uint64_t seed);

// Writes such a mailbox to path without holding it in memory. False when writing failed.
bool write_mailbox(const std::string& path, std::uint64_t bytes, std::uint64_t seed);

// A mailbox of nothing but the shortest messages, "From \r\n" (7 bytes) each, until it
// holds at least bytes: a record for every 7 bytes, the densest index a build makes.
bool write_tiny_mailbox(const std::string& path, std::uint64_t bytes);

// A source file of about bytes bytes of C-like text with CR LF or LF line ends; when
// needle is not empty it is mentioned once, somewhere in the file.
std::string make_source(rng& r, std::size_t bytes, std::string_view needle);

// A station under root: spool/mail with count small mailboxes (a few kilobytes each, a few
// of them much larger), an empty spool/mail/control, and spool/areas.sys naming some of
// the mailboxes. False when a file could not be written.
bool write_spool(const std::string& root, std::size_t count, std::uint64_t seed);

// count source files in subdirectories of dir, each with an object file beside it; the
// given share (in tenths of a percent) of them mention needle. The sources' paths, relative
// to dir, are appended to files. False when a file could not be written.
bool write_sources(const std::string& dir, std::size_t count, std::string_view needle,
                   std::uint32_t per_mille, std::uint64_t seed, std::vector<std::string>& files);

// count sources of about bytes bytes each, all in dir itself, each with its object file;
// per_mille of them mention needle. Their names are appended to files.
bool write_flat_sources(const std::string& dir, std::size_t count, std::string_view needle,
                        std::uint32_t per_mille, std::size_t bytes, std::uint64_t seed,
                        std::vector<std::string>& files);

} // namespace spoolgen
