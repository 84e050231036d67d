// SPDX-License-Identifier: BSD-2-Clause
// The control records of a mailbox, built by the fast reader and the builder's scan, must
// be byte for byte those the reference builds one character at a time; and so must those
// of the scan in chunks on several threads, with the chunks cut where the input says. Both
// judge pieces by the one set of rules (mail_rules.h): the whole scan as it goes, the
// chunks under every guess at the state they start in (each chunk, the first too, begins
// with all four), so that a rule changed there is held against the reference in both.
#include "build.h"
#include "chunked_scan.h"
#include "fuzz_input.h"
#include "reference.h"

#include <algorithm>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The chunk plan the input asks for: a byte giving the number of cuts, the threads and
// whether chunks may hold only a record or two, then two bytes for each cut.
mailndx::chunk_plan take_plan(std::string_view& in) {
    const unsigned shape = fuzz::take_byte(in);
    mailndx::chunk_plan plan;
    plan.threads = 1 + (shape >> 4) % 3;
    plan.block_size = 1; // as small as a piece allows, so blocks end inside chunks
    if (shape & 0x80)
        plan.chunk_held_bytes = 14 * (1 + (shape & 3));
    for (unsigned n = shape & 15; n > 0; --n) {
        const unsigned hi = fuzz::take_byte(in), lo = fuzz::take_byte(in);
        plan.cuts.push_back(hi << 8 | lo);
    }
    // Within the text (or just past it), wherever the text ends.
    for (std::uint64_t& cut : plan.cuts)
        cut %= in.size() + 2;
    std::sort(plan.cuts.begin(), plan.cuts.end());
    return plan;
}

std::string chunked_records(std::string_view in, bool area, const mailndx::chunk_plan& plan) {
    int fd = fuzz::regular_fd(in); // the chunks read it with pread
    mailndx::scan_state s;
    s.area = area;
    std::string records;
    if (mailndx::scan_chunked(fd, s, plan, records, nullptr) != mailndx::scan_end::done)
        std::abort();
    ::close(fd);
    mailndx::finish_scan(s, records);
    return records;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    unsigned flags = fuzz::take_byte(in);
    bool area = flags & 1;
    unsigned chunks = flags >> 1;
    const mailndx::chunk_plan plan = take_plan(in);
    const std::string want = reference::records(in, area);

    // Now and then reader blocks of a few pieces, so that blocks end within runs of
    // plain lines and within the pieces the rules look at.
    const std::size_t block = chunks & 1 ? 64 * (1 + chunks % 64) : dosfs::default_block_size;
    dosfs::text_reader r;
    dosfs::open_text(
        r, fuzz::readable_fd(in, chunks, fuzz::least_text_read(dosfs::mailbox_piece, block)),
        dosfs::mailbox_piece, block);
    mailndx::scan_state s;
    s.area = area;
    std::string records;
    mailndx::scan_end end;
    while ((end = mailndx::scan_some(r, s, records)) == mailndx::scan_end::more) {
    }
    if (end != mailndx::scan_end::done)
        std::abort();
    mailndx::finish_scan(s, records);
    if (records != want)
        std::abort();

    if (chunked_records(in, area, plan) != want)
        std::abort();
    return 0;
}
