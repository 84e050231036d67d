// SPDX-License-Identifier: BSD-2-Clause
// objprune's search and names: a source mentions the string exactly when a piece of 511
// characters of the reference reading holds it, and the object name is the stem with obj.
#include "fuzz_input.h"
#include "objprune.h"
#include "reference.h"

#include <cstdlib>

namespace {

void check_names(std::string_view arg) {
    std::string stem = objprune::stem(arg);
    if (stem != reference::stem(arg) || objprune::object_name(arg) != stem + ".obj")
        std::abort();
    if (objprune::has_extension(arg) != (stem.size() < arg.size()))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    unsigned chunks = fuzz::take_byte(in);
    std::size_t block = fuzz::take_block_size(in);
    std::string needle = fuzz::take_field(in);
    std::string_view text = in;
    check_names(needle);
    check_names(text);

    dosfs::text_reader r;
    dosfs::open_text(
        r, fuzz::readable_fd(text, chunks, fuzz::least_text_read(dosfs::source_piece, block)),
        dosfs::source_piece, block);
    objprune::search_result got = objprune::search_text(r, needle);
    objprune::search_result want = reference::mentions(text, needle)
                                       ? objprune::search_result::found
                                       : objprune::search_result::not_found;
    if (got != want)
        std::abort();
    return 0;
}
