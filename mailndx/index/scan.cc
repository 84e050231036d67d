// SPDX-License-Identifier: BSD-2-Clause
#include "scan.h"

namespace mailndx {

control_record record_of(const scan_state& s) {
    control_record rec;
    rec.offset = std::int32_t(s.start);
    rec.size = std::int32_t(s.position - s.start - s.pieces);
    rec.number = s.number;
    rec.status = s.status;
    return rec;
}

namespace {

// Inline so that the scan loop below keeps the state in registers.
inline void judge_piece(scan_state& s, std::string_view piece, std::uint64_t after,
                        std::string& records) {
    if (starts_message(piece)) {
        if (s.position - s.start - s.pieces != 0)
            append_record(records, record_of(s));
        s.status = status_unread;
        s.pieces = 0;
        s.start = s.position;
        // The number and the armed search carry over: a message without a number of its
        // own keeps the one before it.
        s.number_found = false;
    }
    ++s.pieces;
    // Searched before the test below, so the "Received: " line that arms the search is
    // not itself searched.
    if (!s.number_found && s.received_seen && number_in(piece, s.number)) {
        s.received_seen = false;
        s.number_found = true;
    }
    if (arms_number_search(piece))
        s.received_seen = true;
    if (marks_read(piece, s.area))
        s.status = status_read;
    s.position = after;
}

} // namespace

void scan_piece(scan_state& s, std::string_view piece, std::uint64_t after, std::string& records) {
    judge_piece(s, piece, after, records);
}

void finish_scan(const scan_state& s, std::string& records) {
    append_record(records, record_of(s));
}

scan_end scan_some(dosfs::text_reader& r, scan_state& state, std::string& records,
                   std::size_t flush_at) {
    // A copy whose address never escapes: the reader's stores into its buffer cannot
    // alias it, so it stays in registers.
    scan_state s = state;
    scan_end end = scan_end::more;
    const dosfs::line_prefixes& prefixes = rule_prefixes(s.area);
    std::string_view piece;
    // While the number is sought: the position of the next "AA" read (or of the end of
    // what is read, when there is none), so that the lines before it are passed over as
    // plain lines, none of them able to supply the number.
    std::uint64_t next_mark = 0;
    for (;;) {
        // A piece that begins with none of the prefixes, and while the number is sought
        // lies before the next "AA", only counts as a line: whole runs of such pieces are
        // counted at once.
        std::size_t limit = std::string_view::npos;
        if (s.received_seen && !s.number_found) {
            const std::uint64_t at = dosfs::position(r);
            if (next_mark <= at) {
                const std::string_view rest = dosfs::unread(r);
                const std::size_t aa = rest.find(number_mark);
                next_mark = at + (aa == std::string_view::npos ? rest.size() : aa);
            }
            limit = std::size_t(next_mark - at);
        }
        {
            std::size_t plain = dosfs::skip_plain_lines(r, prefixes, limit);
            if (plain) {
                s.pieces += plain;
                s.position = dosfs::position(r);
                if (s.position > max_offset) {
                    end = scan_end::too_large;
                    break;
                }
            }
        }
        if (!dosfs::next_piece_ready(r, piece)) {
            dosfs::read_result got = dosfs::next_piece(r, piece);
            if (got != dosfs::read_result::piece) {
                end = got == dosfs::read_result::end ? scan_end::done : scan_end::read_failed;
                break;
            }
        }
        std::uint64_t after = dosfs::position(r);
        if (after > max_offset) {
            end = scan_end::too_large;
            break;
        }
        judge_piece(s, piece, after, records);
        if (records.size() >= flush_at)
            break;
    }
    state = s;
    return end;
}

scan_end scan_all(dosfs::text_reader& r, bool area, std::string& records) {
    scan_state s;
    s.area = area;
    scan_end end;
    while ((end = scan_some(r, s, records, std::string::npos)) == scan_end::more) {
    }
    if (end == scan_end::done)
        finish_scan(s, records);
    return end;
}

} // namespace mailndx
