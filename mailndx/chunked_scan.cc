// SPDX-License-Identifier: BSD-2-Clause
#include "chunked_scan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace mailndx {
namespace {

// The number part of a guess: what pending records need of it.
search_guess number_only(const search_guess& g) {
    search_guess n;
    n.inherited = g.inherited;
    n.number = g.inherited ? 0 : g.number;
    return n;
}

std::int32_t number_under(const search_guess& g, const scan_state& before) {
    return g.inherited ? before.number : g.number;
}

// The distinct states the four entry guesses have come to. Guesses that reach the same
// state go on as one, and a chunk of ordinary mail has them all agree within its first
// message or two: a "From " line ends every message's own number, a "Received: " line
// arms every search, and the "AA" after it gives every guess the same number.
struct guess_set {
    search_guess state[entry_guesses];
    int count = entry_guesses;
    int of_entry[entry_guesses] = {0, 1, 2, 3};
};

guess_set entry_set() {
    guess_set g;
    for (int e = 0; e < entry_guesses; ++e) {
        g.state[e].received_seen = (e & 1) != 0;
        g.state[e].number_found = (e & 2) != 0;
    }
    return g;
}

void merge_equal(guess_set& g) {
    search_guess kept[entry_guesses];
    int moved_to[entry_guesses] = {};
    int n = 0;
    for (int i = 0; i < g.count; ++i) {
        int j = 0;
        while (j < n && !(kept[j] == g.state[i]))
            ++j;
        if (j == n)
            kept[n++] = g.state[i];
        moved_to[i] = j;
    }
    if (n == g.count)
        return;
    for (int& e : g.of_entry)
        e = moved_to[e];
    for (int i = 0; i < n; ++i)
        g.state[i] = kept[i];
    g.count = n;
}

bool searching(const guess_set& g) {
    for (int i = 0; i < g.count; ++i)
        if (g.state[i].received_seen && !g.state[i].number_found)
            return true;
    return false;
}

// One state, with a number of its own: from here on the chunk is scanned as a whole text
// is.
bool settled(const guess_set& g) {
    return g.count == 1 && !g.state[0].inherited;
}

// Marks count records from first on as taking, under each entry guess, the number its
// guess in g holds.
void add_numbers(chunk_scan& c, std::size_t first, std::size_t count, const guess_set& g) {
    pending_numbers p;
    p.first = first;
    p.count = count;
    for (int e = 0; e < entry_guesses; ++e)
        p.guess[e] = number_only(g.state[g.of_entry[e]]);
    if (!c.pending.empty()) {
        pending_numbers& last = c.pending.back();
        bool same = last.first + last.count == first;
        for (int e = 0; same && e < entry_guesses; ++e)
            same = last.guess[e] == p.guess[e];
        if (same) {
            last.count += count;
            return;
        }
    }
    c.pending.push_back(p);
}

// Appends the record of the message open in s, whose number depends on the entry guess.
void add_pending(chunk_scan& c, const scan_state& s, const guess_set& g) {
    const std::size_t index = c.records.size() / record_size;
    control_record rec = record_of(s);
    rec.number = 0; // filled in by the stitch
    append_record(c.records, rec);
    add_numbers(c, index, 1, g);
}

// The builder's judgement of one piece, made under every guess still apart.
void judge_guessed(chunk_scan& c, guess_set& g, scan_state& s, std::string_view piece,
                   std::uint64_t after) {
    if (starts_message(piece)) {
        if (!c.from_seen) {
            // The message open at the chunk's start ends here: the stitch makes its record.
            c.from_seen = true;
            c.first_from = s.position;
            c.lead_pieces = s.pieces;
            c.lead_read = s.status == status_read;
            for (int e = 0; e < entry_guesses; ++e)
                c.lead_number[e] = number_only(g.state[g.of_entry[e]]);
        } else if (s.position - s.start - s.pieces != 0) {
            add_pending(c, s, g);
        }
        s.status = status_unread;
        s.pieces = 0;
        s.start = s.position;
        for (int i = 0; i < g.count; ++i)
            g.state[i].number_found = false;
    }
    ++s.pieces;
    // Only a piece that changes a guess can make two of them equal.
    bool changed = starts_message(piece);
    std::int32_t number = 0;
    if (searching(g) && number_in(piece, number)) {
        changed = true;
        for (int i = 0; i < g.count; ++i) {
            search_guess& st = g.state[i];
            if (st.received_seen && !st.number_found)
                st = {false, true, false, number};
        }
    }
    if (arms_number_search(piece)) {
        changed = true;
        for (int i = 0; i < g.count; ++i)
            g.state[i].received_seen = true;
    }
    if (marks_read(piece, s.area))
        s.status = status_read;
    s.position = after;
    if (changed && g.count > 1)
        merge_equal(g);
}

// The bytes a chunk holds for the stitch.
std::size_t held_bytes(const chunk_scan& c) {
    return c.records.size() + c.pending.size() * sizeof(pending_numbers);
}

// True when the rest of the chunk is read already and holds no "AA": no piece there can
// supply a number, so that every guess keeps the number it has. A piece holds no more than
// its line's bytes, so the bytes tell.
bool no_number_ahead(const dosfs::text_reader& r, const chunk_scan& c) {
    const std::string_view rest = dosfs::unread(r);
    const bool all_read = c.end != dosfs::to_end_of_file ? dosfs::position(r) + rest.size() == c.end
                                                         : dosfs::ended_by_ctrl_z(r);
    return all_read && rest.find(number_mark) == std::string_view::npos;
}

// Scans pieces while the guesses disagree, in the same steps as scan_some. True when they
// settled, or (unnumbered) no number can come in the rest of the chunk, before the chunk's
// text ended; false, with c.outcome set, when it ended first or was cut short at a line
// start, holding as much as it may.
bool scan_guessing(dosfs::text_reader& r, chunk_scan& c, guess_set& g, scan_state& s,
                   std::size_t most_held, bool& unnumbered) {
    const dosfs::line_prefixes& prefixes = rule_prefixes(s.area);
    std::string_view piece;
    bool looked_ahead = false;
    // Before the first "From " line the guesses that found a number differ from those
    // that could not: they never settle there.
    while (!(c.from_seen && settled(g))) {
        // Messages without numbers keep the guesses apart for good; where the rest holds
        // no number they stay as they are, and the scan goes on as a whole scan does.
        if (c.from_seen && !looked_ahead) {
            looked_ahead = true;
            if (no_number_ahead(r, c)) {
                unnumbered = true;
                return true;
            }
        }
        if (!searching(g)) {
            std::size_t plain = dosfs::skip_plain_lines(r, prefixes);
            if (plain) {
                s.pieces += plain;
                s.position = dosfs::position(r);
                if (s.position > max_offset) {
                    c.outcome = scan_end::too_large;
                    return false;
                }
            }
        }
        if (!dosfs::next_piece_ready(r, piece)) {
            dosfs::read_result got = dosfs::next_piece(r, piece);
            if (got != dosfs::read_result::piece) {
                c.outcome = got == dosfs::read_result::end ? scan_end::done : scan_end::read_failed;
                return false;
            }
        }
        std::uint64_t after = dosfs::position(r);
        if (after > max_offset) {
            c.outcome = scan_end::too_large;
            return false;
        }
        judge_guessed(c, g, s, piece, after);
        if (held_bytes(c) >= most_held && piece.back() == '\n') {
            c.cut_short = true;
            return false;
        }
    }
    return true;
}

// Goes on, piece by piece, to the next line start: more when there, else how the text
// ended first.
scan_end scan_to_line_start(dosfs::text_reader& r, scan_state& s, std::string& records) {
    std::string_view piece;
    for (;;) {
        dosfs::read_result got = dosfs::next_piece(r, piece);
        if (got != dosfs::read_result::piece)
            return got == dosfs::read_result::end ? scan_end::done : scan_end::read_failed;
        std::uint64_t after = dosfs::position(r);
        if (after > max_offset)
            return scan_end::too_large;
        scan_piece(s, piece, after, records);
        if (piece.back() == '\n')
            return scan_end::more;
    }
}

// The byte after the first line feed at or after from, or to_end_of_file when the file
// has none there. A failed read gives to_end_of_file too: the chunk that then runs to the
// end meets the failure itself, where a whole scan would.
std::uint64_t line_start_after(int fd, std::uint64_t from, std::string& buf) {
    // Most lines end within a few hundred bytes; a long one is read in growing steps.
    std::size_t want = 4096;
    for (;;) {
        ssize_t n = ::pread(fd, buf.data(), want, off_t(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return dosfs::to_end_of_file;
        if (const void* lf = std::memchr(buf.data(), '\n', std::size_t(n)))
            return from + std::uint64_t(static_cast<const char*>(lf) - buf.data()) + 1;
        from += std::uint64_t(n);
        want = want * 2 < buf.size() ? want * 2 : buf.size();
    }
}

struct chunk_slot {
    chunk_scan scan;
    bool done = false;
};

// The chunks in flight, shared by the threads that scan them. A thread that finishes a
// chunk also stitches, in file order, every chunk that is ready, unless another is at it:
// no thread is woken only to stitch. A slot is reused only once its chunk is stitched, so
// at most in_flight chunks' records are held at once, whatever the size of the mailbox.
struct chunk_work {
    int fd = -1;
    bool area = false; // a copy: the scanners never look at the stitch's state
    const chunk_plan* plan = nullptr;
    scan_state* state = nullptr; // the whole scan's state, kept by the stitch
    std::string* records = nullptr;
    dosfs::atomic_file* control = nullptr;
    std::mutex m;
    std::condition_variable wake_scanners, wake_finish;
    std::vector<chunk_slot> slots;
    // The slots free, the one freed last at the back: it is taken first, while its
    // buffers are still in some core's cache, and slots never needed are never touched.
    std::vector<std::size_t> free_slots;
    // The slot of each chunk handed out and not yet stitched, at the chunk's number
    // modulo the slots.
    std::vector<std::size_t> slot_of_chunk;
    // How many chunks may be handed out and not yet stitched: as many as the slots, or
    // fewer while fewer threads scan.
    std::size_t in_flight = 0;
    std::string probe;         // read buffer of the search for line starts
    dosfs::text_reader reader; // the stitch's, for the rest of a chunk cut short
    std::size_t next_cut = 0;
    std::uint64_t next_begin = 0;
    std::size_t handed = 0;        // chunks handed out to the scanners
    std::size_t stitched = 0;      // chunks the stitch is done with
    bool all_handed = false;       // the last chunk, which runs to the end of the file, is out
    bool stitching = false;        // a thread is stitching, with the lock let go
    unsigned scanners_waiting = 0; // threads waiting on wake_scanners
    bool finished = false;         // the text has ended or failed: no more chunks are needed
    // The density of the chunk scanned last, text bytes for each byte it held: before any,
    // the densest there is.
    double bytes_per_held = densest_bytes_a_held_byte;
    chunk_counts counts;
    scan_end outcome = scan_end::done;
    std::exception_ptr failure; // the first exception a thread met, for the caller
};

// Writes the records out once there are enough of them, when there is a file to write.
void flush_some(chunk_work& w) {
    if (w.control && w.records->size() >= flush_bytes) {
        dosfs::write_bytes(*w.control, *w.records);
        w.records->clear();
    }
}

chunk_slot& slot_of(chunk_work& w, std::size_t chunk) {
    return w.slots[w.slot_of_chunk[chunk % w.slots.size()]];
}

// Marks out the next chunk: from where the last one ended to the line start of the next
// cut. Called with the lock held, so that the line starts are found in order, each byte
// looked at once however long its line.
void hand_out(chunk_work& w, chunk_scan& c) {
    c.begin = w.next_begin;
    c.end = dosfs::to_end_of_file;
    const std::vector<std::uint64_t>& cuts = w.plan->cuts;
    // The first line feed at or after a cut inside the chunk before is the one that ended
    // that chunk: such a cut would start an empty chunk.
    while (w.next_cut < cuts.size() && cuts[w.next_cut] < c.begin)
        ++w.next_cut;
    const std::uint64_t reach = chunk_reach(*w.plan, w.bytes_per_held);
    const bool cut_left = w.next_cut < cuts.size();
    if ((!cut_left || cuts[w.next_cut] - c.begin > reach) &&
        reach < dosfs::to_end_of_file - c.begin)
        c.end = line_start_after(w.fd, c.begin + reach, w.probe); // the cut stays for later
    else if (cut_left)
        c.end = line_start_after(w.fd, cuts[w.next_cut++], w.probe);
    if (c.end == dosfs::to_end_of_file)
        w.all_handed = true;
    w.next_begin = c.end;
    ++w.counts.chunks;
}

// What a scanned chunk says of the density of the text, for the chunks handed out next.
void learn_density(chunk_work& w, const chunk_scan& c) {
    const std::size_t held = held_bytes(c);
    const std::uint64_t scanned = c.last.position - c.begin;
    if (c.outcome == scan_end::done && scanned > 0)
        w.bytes_per_held = held ? double(scanned) / double(held) : double(scanned);
    if (c.cut_short)
        ++w.counts.cut_short;
}

// Joins one chunk to the whole scan. True when the text ends with it.
bool stitch_one(chunk_work& w, chunk_scan& c) {
    if (c.outcome != scan_end::done) {
        w.outcome = c.outcome;
        return true;
    }
    scan_state& s = *w.state;
    // A chunk's records, when there are enough of them, are written from the chunk
    // itself, after those before them: a dense mailbox's records are its largest part.
    const bool apart = w.control && c.from_seen && c.records.size() >= flush_bytes;
    stitch_chunk(s, c, *w.records, apart);
    if (apart) {
        dosfs::write_bytes(*w.control, *w.records);
        w.records->clear();
        dosfs::write_bytes(*w.control, c.records);
    }
    if (c.cut_short) {
        // A chunk too dense with messages to hold them all: the rest of it is scanned
        // here, where the state it starts in is known, and its records written as they
        // come.
        dosfs::open_text_range(w.reader, w.fd, dosfs::mailbox_piece, s.position, c.end,
                               w.plan->block_size);
        scan_end end;
        while ((end = scan_some(w.reader, s, *w.records)) == scan_end::more)
            flush_some(w);
        if (end != scan_end::done) {
            w.outcome = end;
            return true;
        }
        flush_some(w);
        return dosfs::ended_by_ctrl_z(w.reader) || s.position < c.end;
    }
    flush_some(w);
    return c.text_ended;
}

// Stitches the chunks that are ready, in order. Called with the lock held.
void stitch_ready(chunk_work& w, std::unique_lock<std::mutex>& lock) {
    if (w.stitching)
        return; // the thread at it will find this chunk done when it looks again
    w.stitching = true;
    while (!w.finished && w.stitched < w.handed && slot_of(w, w.stitched).done) {
        chunk_scan& c = slot_of(w, w.stitched).scan;
        lock.unlock();
        const bool ended = stitch_one(w, c);
        lock.lock();
        if (ended) {
            w.finished = true;
            w.wake_finish.notify_all();
            w.wake_scanners.notify_all();
        } else {
            w.free_slots.push_back(w.slot_of_chunk[w.stitched % w.slots.size()]);
            ++w.stitched;
            // Only a scanner that waits for a free slot needs waking, and one slot is
            // free: with chunks of dense mail stitched by the thousand, every wake is a
            // system call of the thread that holds up all the others, and a wake for
            // nobody or for a scanner that finds no slot is lost. The scanner woken wakes
            // the next if there is a slot for it too.
            if (w.scanners_waiting)
                w.wake_scanners.notify_one();
        }
    }
    w.stitching = false;
}

// Scans chunks as they are handed out, with r, until none is left or most are scanned.
// Returns how many it scanned.
std::size_t scan_chunks(chunk_work& w, dosfs::text_reader& r, std::size_t most) {
    std::unique_lock lock(w.m);
    std::size_t scanned = 0;
    for (; scanned < most; ++scanned) {
        ++w.scanners_waiting;
        w.wake_scanners.wait(lock, [&] {
            return w.finished || w.all_handed || w.handed < w.stitched + w.in_flight;
        });
        --w.scanners_waiting;
        if (w.finished || w.all_handed)
            break;
        w.slot_of_chunk[w.handed % w.slots.size()] = w.free_slots.back();
        w.free_slots.pop_back();
        chunk_slot& slot = slot_of(w, w.handed++);
        slot.done = false;
        hand_out(w, slot.scan);
        if (w.all_handed)
            w.wake_scanners.notify_all(); // nothing left for those waiting: they leave
        else if (w.scanners_waiting && w.handed < w.stitched + w.in_flight)
            w.wake_scanners.notify_one(); // a slot for the next one too
        lock.unlock();
        scan_chunk(r, w.fd, w.area, *w.plan, slot.scan);
        lock.lock();
        learn_density(w, slot.scan);
        slot.done = true;
        stitch_ready(w, lock);
    }
    return scanned;
}

// scan_chunks on one thread. An exception there ends the scan for every thread: each
// leaves at its next look at the work, and the caller rethrows it once all are out.
std::size_t scan_chunks_or_stop(chunk_work& w, dosfs::text_reader& r,
                                std::size_t most = std::size_t(-1)) {
    try {
        return scan_chunks(w, r, most);
    } catch (...) {
        std::lock_guard lock(w.m);
        if (!w.failure)
            w.failure = std::current_exception();
        w.finished = true;
        w.wake_finish.notify_all();
        w.wake_scanners.notify_all();
    }
    return 0;
}

} // namespace

chunk_plan plan_chunks(std::uint64_t size, unsigned threads, bool fitted) {
    chunk_plan plan;
    plan.threads = threads;
    plan.fitted = fitted;
    // A smaller mailbox in smaller chunks, two for each thread, so that all of them work.
    std::uint64_t step = size / (2 * std::uint64_t(threads < 1 ? 1 : threads));
    step = step < least_chunk_bytes ? least_chunk_bytes : step > chunk_bytes ? chunk_bytes : step;
    for (std::uint64_t cut = step; cut < size; cut += step)
        plan.cuts.push_back(cut);
    return plan;
}

unsigned threads_for_density(unsigned most, double bytes_per_held) {
    const double scanners = std::round(bytes_per_held * scanners_a_text_byte_a_held_byte);
    if (!(scanners < double(most)))
        return most < 1 ? 1 : most;
    return 1 + unsigned(scanners < 1 ? 1 : scanners);
}

std::uint64_t chunk_reach(const chunk_plan& plan, double bytes_per_held) {
    const double reach = double(plan.chunk_held_bytes) * bytes_per_held * 3 / 4;
    // Past any file: no chunk is ended early.
    if (reach >= double(std::uint64_t(1) << 62))
        return dosfs::to_end_of_file;
    return std::max(least_reach, std::uint64_t(reach));
}

void scan_chunk(dosfs::text_reader& r, int fd, bool area, const chunk_plan& plan, chunk_scan& c) {
    c.records.clear();
    c.pending.clear();
    c.from_seen = c.lead_read = c.cut_short = false;
    c.first_from = c.lead_pieces = 0;
    c.outcome = scan_end::done;
    dosfs::open_text_range(r, fd, dosfs::mailbox_piece, c.begin, c.end, plan.block_size);
    scan_state s;
    s.area = area;
    s.position = s.start = c.begin;
    guess_set g = entry_set();
    bool unnumbered = false;
    if (scan_guessing(r, c, g, s, plan.chunk_held_bytes, unnumbered)) {
        const std::size_t first_unnumbered = c.records.size() / record_size;
        if (unnumbered) {
            // Searched or not, nothing is found: the scan below only has to tell whether a
            // "Received: " line arms the search and a "From " line ends the number found.
            s.received_seen = false;
            s.number_found = true;
            s.number = 0; // filled in by the stitch
        } else {
            s.received_seen = g.state[0].received_seen;
            s.number_found = g.state[0].number_found;
            s.number = g.state[0].number;
        }
        c.outcome = scan_some(r, s, c.records, plan.chunk_held_bytes);
        if (c.outcome == scan_end::more) {
            c.outcome = scan_to_line_start(r, s, c.records);
            c.cut_short = c.outcome == scan_end::more;
            if (c.cut_short)
                c.outcome = scan_end::done;
        }
        if (unnumbered) {
            const std::size_t count = c.records.size() / record_size - first_unnumbered;
            if (count)
                add_numbers(c, first_unnumbered, count, g);
            for (int e = 0; e < entry_guesses; ++e) {
                search_guess x = g.state[g.of_entry[e]];
                x.received_seen = x.received_seen || s.received_seen;
                x.number_found = x.number_found && s.number_found;
                c.exit[e] = x;
            }
        } else {
            for (search_guess& x : c.exit)
                x = {s.received_seen, s.number_found, false, s.number};
        }
    } else {
        for (int e = 0; e < entry_guesses; ++e)
            c.exit[e] = g.state[g.of_entry[e]];
    }
    if (!c.from_seen) {
        c.lead_pieces = s.pieces;
        c.lead_read = s.status == status_read;
    }
    c.last = s;
    c.text_ended = dosfs::ended_by_ctrl_z(r) || s.position < c.end;
}

void stitch_chunk(scan_state& s, chunk_scan& c, std::string& out, bool records_apart) {
    const int e = guess_of(s.received_seen, s.number_found);
    if (c.from_seen) {
        scan_state open = s;
        open.pieces += c.lead_pieces;
        if (c.lead_read)
            open.status = status_read;
        open.position = c.first_from;
        open.number = number_under(c.lead_number[e], s);
        // As at any "From " line: only the lead-in before the first message can be empty.
        if (open.position - open.start - open.pieces != 0)
            append_record(out, record_of(open));
        for (const pending_numbers& p : c.pending) {
            // The records hold 0 until here: a run of dense mail without numbers needs
            // no look at each record on this, the one thread.
            const std::int32_t number = number_under(p.guess[e], s);
            for (std::size_t k = p.first; number != 0 && k < p.first + p.count; ++k)
                put_number(c.records, k, number);
        }
        if (!records_apart)
            out += c.records;
        s.start = c.last.start;
        s.pieces = c.last.pieces;
        s.status = c.last.status;
    } else {
        s.pieces += c.lead_pieces;
        if (c.lead_read)
            s.status = status_read;
    }
    const search_guess& x = c.exit[e];
    s.number = number_under(x, s);
    s.received_seen = x.received_seen;
    s.number_found = x.number_found;
    s.position = c.last.position;
}

scan_end scan_chunked(int fd, scan_state& s, const chunk_plan& plan, std::string& records,
                      dosfs::atomic_file* control, chunk_counts* counts) {
    chunk_work w;
    w.fd = fd;
    w.area = s.area;
    w.plan = &plan;
    w.state = &s;
    w.records = &records;
    w.control = control;
    const unsigned most = plan.threads < 1 ? 1 : plan.threads;
    // Room for every thread to start its next chunk while the oldest is still scanned.
    w.slots.resize(3 * most);
    w.slot_of_chunk.resize(w.slots.size());
    for (std::size_t i = w.slots.size(); i-- > 0;)
        w.free_slots.push_back(i);
    w.probe.resize(256 * 1024);
    // This thread scans too; the others help as far as they can be had (start_threads: a
    // task limit may leave this thread alone), and there is no use in more threads than
    // chunks. Not the sweep's pool: a sweep's build runs on one of its threads already.
    // Fitted to the text, the first chunk is scanned here alone: it is cut for the
    // densest mail there is (chunk_reach), a fraction of a millisecond's scan whatever the
    // text, and tells how dense the text is. After each chunk this thread scans, more
    // helpers start where the text has grown less dense; none is ever stopped.
    dosfs::text_reader r;
    std::vector<std::thread> helpers;
    for (bool first = true;; first = false) {
        std::size_t wanted = 0;
        {
            std::lock_guard lock(w.m);
            const unsigned threads = !plan.fitted ? most
                                     : first      ? 1
                                                  : threads_for_density(most, w.bytes_per_held);
            if (!w.finished && !w.all_handed && threads > helpers.size() + 1) {
                std::size_t cuts_left = 0;
                for (std::uint64_t cut : plan.cuts)
                    cuts_left += cut >= w.next_begin;
                wanted = std::min<std::size_t>(threads - 1 - helpers.size(), cuts_left);
            }
            // Three chunks in flight a thread, so that the records held stay few while
            // few threads scan; set before the threads start, so that none waits for it.
            w.in_flight = std::min(w.slots.size(), 3 * (helpers.size() + 1 + wanted));
        }
        if (wanted)
            start_threads(helpers, wanted, [&w] {
                dosfs::text_reader own;
                scan_chunks_or_stop(w, own);
            });
        if (!plan.fitted || helpers.size() + 1 >= most) {
            scan_chunks_or_stop(w, r);
            break;
        }
        if (scan_chunks_or_stop(w, r, 1) == 0)
            break;
    }
    w.counts.threads = unsigned(helpers.size()) + 1;
    {
        std::unique_lock lock(w.m);
        w.wake_finish.wait(lock, [&] { return w.finished; });
    }
    for (std::thread& t : helpers)
        t.join();
    if (counts)
        *counts = w.counts;
    if (w.failure)
        std::rethrow_exception(w.failure);
    return w.outcome;
}

} // namespace mailndx
