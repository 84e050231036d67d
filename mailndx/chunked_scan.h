// SPDX-License-Identifier: BSD-2-Clause
// The scan of a large mailbox on several threads: the text is cut at line starts into
// chunks, each chunk is scanned without knowing what came before it, and a short stitch in
// file order joins them into the records a scan from the first byte to the last makes.
// Owns the chunks, the threads and the stitch; what a piece means is the builder's.
#pragma once

#include "atomic_file.h"
#include "scan.h"
#include "workers.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mailndx {

// Below this a mailbox is scanned on one thread: starting threads would cost more than
// they save.
constexpr std::uint64_t chunked_scan_least = 8u << 20;
// The nominal size of a chunk: large enough that the work of starting one (a probe for a
// line start, a reader, the guesses at its entry state) is lost in its scan, small enough
// that the threads share the work out evenly and a chunk's records stay small.
constexpr std::uint64_t chunk_bytes = 4u << 20;
// A smaller mailbox is cut finer, down to this, so that every thread has work.
constexpr std::uint64_t least_chunk_bytes = 1u << 20;
// How many threads a scan may use is usable_threads() (workers.h): a scan confined to one
// core stays on one thread.

struct chunk_plan {
    // Nominal starts of the chunks after the first, in increasing order. A chunk begins at
    // the first byte after a line feed at or after its nominal start; the last one reads
    // to the end of the file, however long it has grown.
    std::vector<std::uint64_t> cuts;
    unsigned threads = 1;
    std::size_t block_size = dosfs::default_block_size;
    // The most a chunk holds for the stitch: a chunk denser with messages stops at the
    // first line start past it, and the stitch scans its rest on one thread. So that this
    // stays rare, a chunk is also ended early where the density of the chunks scanned last
    // says it would not fit (chunk_reach), at the line start after the point that does.
    std::size_t chunk_held_bytes = 256 * 1024;
    // threads is the most the scan may use, and how many it does use is fitted to the
    // text: the calling thread scans the first chunk alone, and helpers are started after
    // it and after each chunk it scans, as many as the density of the chunk scanned last
    // says pay (threads_for_density). Otherwise the scan starts threads - 1 helpers at
    // once, as a caller that shares out its cores asks.
    bool fitted = false;
};

// The shortest message there is, "From " and a line feed, and its record: no text holds
// more records for its size.
constexpr double densest_bytes_a_held_byte = 6.0 / record_size;
// A chunk ended early for its density is never shorter than this, so that the work of
// starting one stays small beside its scan.
constexpr std::uint64_t least_reach = 64 * 1024;

// How far a chunk may reach, from its start, when the chunks scanned last held one byte
// for each bytes_per_held bytes of text: three quarters of what would fill
// chunk_held_bytes at that density, at least least_reach.
std::uint64_t chunk_reach(const chunk_plan& plan, double bytes_per_held);

// The stitch joins and writes every chunk's records on one thread at a time, and writing
// a chunk of dense mail's records takes about a third as long as scanning the chunk did:
// more threads than keep the stitch busy only wait for it, and cost it their wakes. For
// each text byte to a byte held for the stitch, this many threads scan beside it.
constexpr double scanners_a_text_byte_a_held_byte = 6;

// The threads worth using, at most most, for text of the density given (text bytes a
// byte held for the stitch, as learnt from the chunks scanned): for the densest mail, a
// 7-byte message a record, four; for messages of 16 bytes or more, eight (or most).
unsigned threads_for_density(unsigned most, double bytes_per_held);

// What a chunked scan did, for the tests and the benchmarks.
struct chunk_counts {
    std::size_t chunks = 0;    // chunks handed out
    std::size_t cut_short = 0; // chunks that filled their records, their rest scanned alone
    unsigned threads = 0;      // threads that scanned: the caller's and the helpers started
};

// The plan for a mailbox of size bytes on the threads given: chunks of chunk_bytes, or for
// a smaller mailbox two a thread, none under least_chunk_bytes. fitted: threads is the most
// (chunk_plan::fitted).
chunk_plan plan_chunks(std::uint64_t size, unsigned threads, bool fitted = false);

// Scans the text of fd (read with pread, never closed here) as scan_some does from the
// first byte on, and leaves s as a whole scan leaves it, for finish_scan. The records go
// to records; when control is given they are written to it whenever they pass a flush
// size, so that memory stays bounded whatever the size of the mailbox, and records keeps
// only those not yet written. s.area must be set; the rest of s must be as a scan starts.
scan_end scan_chunked(int fd, scan_state& s, const chunk_plan& plan, std::string& records,
                      dosfs::atomic_file* control, chunk_counts* counts = nullptr);

// --- the parts of the chunked scan, for its tests ---

// The search for the message number as one guess at a chunk's entry state sees it: a
// number taken in the chunk, or still the one the text before the chunk left (inherited).
struct search_guess {
    bool received_seen = false;
    bool number_found = false;
    bool inherited = true;
    std::int32_t number = 0;
    bool operator==(const search_guess&) const = default;
};

// A chunk's entry state is one of four: received_seen and number_found, each either way.
constexpr int entry_guesses = 4;
inline int guess_of(bool received_seen, bool number_found) {
    return int(received_seen) + 2 * int(number_found);
}

// Records of a chunk whose number depends on the entry state: count records from first on
// take, under entry guess e, the number of guess[e].
struct pending_numbers {
    std::size_t first = 0;
    std::size_t count = 0;
    search_guess guess[entry_guesses];
};

// What a chunk makes of its text on its own.
struct chunk_scan {
    std::uint64_t begin = 0; // the chunk's bytes [begin, end), each a line start
    std::uint64_t end = 0;
    // The records of the messages that begin with a "From " line in the chunk and end in it.
    std::string records;
    std::vector<pending_numbers> pending;
    // The message open at the chunk's start, up to the chunk's first "From " line (or to
    // its end, when it has none): its pieces and whether it was marked read there, and
    // its number under each entry guess when that line came.
    bool from_seen = false;
    std::uint64_t first_from = 0;
    std::uint64_t lead_pieces = 0;
    bool lead_read = false;
    search_guess lead_number[entry_guesses];
    // After the chunk's last piece: the position, the message open then (when from_seen)
    // and the search under each entry guess.
    scan_state last;
    search_guess exit[entry_guesses];
    scan_end outcome = scan_end::done;
    bool text_ended = false; // a Ctrl-Z or the file's end came before the chunk's end
    // Held all it may at last.position, a line start before end; text_ended then means
    // nothing, the rest being still to scan.
    bool cut_short = false;
};

// Scans the chunk [c.begin, c.end) of fd. r is the calling thread's reader, kept from
// chunk to chunk.
void scan_chunk(dosfs::text_reader& r, int fd, bool area, const chunk_plan& plan, chunk_scan& c);

// Joins a chunk to the state s the text before it left (s.position == c.begin): its
// records, their numbers filled in, go to out (records_apart: the record of the message
// open at its start goes to out, and the chunk's own stay in c.records, to follow them),
// and s becomes the state after the chunk.
void stitch_chunk(scan_state& s, chunk_scan& c, std::string& out, bool records_apart = false);

} // namespace mailndx
