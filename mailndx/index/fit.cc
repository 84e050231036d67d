// SPDX-License-Identifier: BSD-2-Clause
#include "fit.h"

#include "record.h"

#include <cstdint>

namespace mailndx {
namespace {

// Compares the bytes of two control files and words how they differ. Both public functions return
// at once on equal bytes. Otherwise index_differences decodes both sides and walks them together,
// while misfit_detail settles a bad length or a differing record count from the sizes alone and
// calls index_differences only when the counts agree. Indexes run from 0 in the code and from 1 in
// the text, the helpers adding the one.
std::string record_range(std::size_t first, std::size_t last, std::string_view one,
                         std::string_view several) {
    if (first == last)
        return "record " + std::to_string(first + 1) + " " + std::string(one);
    return "records " + std::to_string(first + 1) + " to " + std::to_string(last + 1) + " " +
           std::string(several);
}

// Takes 64-bit values so that the signed 32-bit fields and the unsigned 16-bit status print
// through one function, each with its own value.
void compare_field(std::size_t index, const char* field, std::int64_t stored, std::int64_t fresh,
                   std::vector<std::string>& lines) {
    if (stored != fresh)
        lines.push_back("record " + std::to_string(index + 1) + ": " + field + " " +
                        std::to_string(stored) + ", a fresh build has " + std::to_string(fresh));
}

std::string count_of(std::size_t n, const char* one, const char* several) {
    return std::to_string(n) + " " + (n == 1 ? one : several);
}

} // namespace

std::vector<std::string> index_differences(std::string_view stored, std::string_view fresh) {
    std::vector<std::string> lines;
    if (stored == fresh)
        return lines;
    const std::vector<control_record> have = decode_records(stored);
    const std::vector<control_record> want = decode_records(fresh);
    // Only records that both sides have are compared by field. With 2 stored and 3 fresh, both is
    // 2, and record_range(2, 2) words the rest as record 3.
    const std::size_t both = have.size() < want.size() ? have.size() : want.size();
    for (std::size_t i = 0; i < both; ++i) {
        compare_field(i, "offset", have[i].offset, want[i].offset, lines);
        compare_field(i, "size", have[i].size, want[i].size, lines);
        compare_field(i, "number", have[i].number, want[i].number, lines);
        compare_field(i, "status", have[i].status, want[i].status, lines);
    }
    if (want.size() > both)
        lines.push_back(record_range(both, want.size() - 1, "is missing", "are missing"));
    if (have.size() > both)
        lines.push_back(record_range(both, have.size() - 1, "is not in a fresh build",
                                     "are not in a fresh build"));
    // decode_records drops a partial tail, so it is found from the length: 55 bytes leave 55 % 14
    // = 13.
    if (const std::size_t part = stored.size() % record_size)
        lines.push_back(count_of(part, "byte", "bytes") + " after the last whole record");
    return lines;
}

std::string misfit_detail(std::string_view stored, std::string_view fresh) {
    if (stored == fresh)
        return "";
    if (stored.size() % record_size != 0)
        return count_of(stored.size(), "byte", "bytes") + ", not a whole number of records";
    const std::size_t have = stored.size() / record_size, want = fresh.size() / record_size;
    if (have != want)
        return count_of(have, "record", "records") + ", a fresh build has " + std::to_string(want);
    // Never empty here, given that fresh holds whole records: the lengths are then equal, the
    // bytes differ, and the four compared fields cover all 14 bytes of a record. lines[0] below
    // relies on this.
    const std::vector<std::string> lines = index_differences(stored, fresh);
    if (lines.size() == 1)
        return lines[0];
    return lines[0] + ", and " + count_of(lines.size() - 1, "more difference", "more differences");
}

} // namespace mailndx
