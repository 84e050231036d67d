// SPDX-License-Identifier: BSD-2-Clause
// The control records of a mailbox, built by the fast reader and the builder's scan, must
// be byte for byte those the reference builds one character at a time.
#include "control_file.h"
#include "fuzz_input.h"
#include "reference.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    unsigned flags = fuzz::take_byte(in);
    bool area = flags & 1;
    unsigned chunks = flags >> 1;

    dosfs::text_reader r;
    dosfs::open_text(r, fuzz::readable_fd(in, chunks), dosfs::mailbox_piece);
    mailndx::scan_state s;
    s.area = area;
    std::string records;
    mailndx::scan_end end;
    while ((end = mailndx::scan_some(r, s, records)) == mailndx::scan_end::more) {
    }
    if (end != mailndx::scan_end::done)
        std::abort();
    mailndx::finish_scan(s, records);
    if (records != reference::records(in, area))
        std::abort();
    return 0;
}
