// SPDX-License-Identifier: BSD-2-Clause
// The area list: the name a piece gives, the comparison of names, and the whole lookup on
// a real areas.sys, against the reference's reading of the list.
#include "area_list.h"
#include "fuzz_input.h"
#include "reference.h"

#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void check_name_of(std::string_view piece) {
    std::string_view name = mailndx::area_name_of(piece);
    bool entry = !piece.empty() && reference::letter_or_digit(piece[0]);
    if (name.empty() != !entry)
        std::abort();
    if (name.empty())
        return;
    // A prefix of the piece itself, cut at the first blank, tab or line feed.
    if (name.data() != piece.data() || name.find_first_of(" \t\n") != std::string_view::npos)
        std::abort();
    if (name.size() < piece.size() &&
        std::string_view(" \t\n").find(piece[name.size()]) == std::string_view::npos)
        std::abort();
}

void check_same_area(std::string_view a, std::string_view b) {
    bool same = mailndx::same_area(a, b);
    if (same != (reference::upper(a) == reference::upper(b)) || same != mailndx::same_area(b, a))
        std::abort();
    if (!mailndx::same_area(a, a) || !mailndx::same_area(a, reference::upper(a)))
        std::abort();
}

std::string root_made;

void remove_root() {
    ::unlink((root_made + "/spool/areas.sys").c_str());
    ::rmdir((root_made + "/spool").c_str());
    ::rmdir(root_made.c_str());
}

// A station root for the lookup, made once per fuzzing process and removed at its exit.
const std::string& station_root() {
    if (root_made.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qirn-fuzz-XXXXXX";
        if (!::mkdtemp(tmpl.data()) || ::mkdir((tmpl + "/spool").c_str(), 0755) != 0)
            std::abort();
        root_made = tmpl;
        std::atexit(remove_root);
    }
    return root_made;
}

void write_list(std::string_view list) {
    std::string path = station_root() + "/spool/areas.sys";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, list.data(), list.size()) != ssize_t(list.size()) || ::close(fd))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    unsigned chunks = fuzz::take_byte(in);
    std::size_t block = fuzz::take_block_size(in);
    std::string mailbox = fuzz::take_field(in);
    std::string_view list = in;

    check_name_of(mailbox);
    check_name_of(list);
    check_same_area(mailbox, list.substr(0, mailbox.size()));
    check_same_area(mailbox, list);
    for (const auto& p : reference::pieces(list, 99)) {
        check_name_of(p.text);
        check_same_area(mailndx::area_name_of(p.text), mailbox);
    }

    // The lookup itself in small blocks and short reads, then on a real areas.sys.
    const bool listed = reference::lists_area(list, mailbox);
    dosfs::text_reader r;
    dosfs::open_text(
        r, fuzz::readable_fd(list, chunks, fuzz::least_text_read(dosfs::area_list_piece, block)),
        dosfs::area_list_piece, block);
    if (mailndx::lists_area(r, mailbox) != listed)
        std::abort();

    write_list(list);
    std::ostringstream out;
    mailndx::run_state run(out);
    run.root = station_root();
    const std::shared_ptr<const mailndx::area_names> areas = mailndx::run_areas(run);
    if ((areas && mailndx::names_area(*areas, mailbox)) != listed || !out.str().empty())
        std::abort();
    return 0;
}
