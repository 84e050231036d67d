// SPDX-License-Identifier: BSD-2-Clause
#include "record.h"

namespace mailndx {
namespace {

// Reads control records out of raw bytes and rewrites a number in place. get_le builds a value
// from its last byte down to its first, so neither the machine's byte order nor alignment matters;
// decode_records then converts to the field types, which restores negative values.
std::uint32_t get_le(std::string_view bytes, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
    return v;
}

} // namespace

std::vector<control_record> decode_records(std::string_view bytes) {
    std::vector<control_record> records;
    records.reserve(bytes.size() / record_size);
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size)
        records.push_back({std::int32_t(get_le(bytes, at + offset_at, 4)),
                           std::int32_t(get_le(bytes, at + size_at, 4)),
                           std::int32_t(get_le(bytes, at + number_at, 4)),
                           std::uint16_t(get_le(bytes, at + status_at, 2))});
    return records;
}

void put_number(std::string& records, std::size_t index, std::int32_t number) {
    // The index is not checked and must be below the record count. Index 2 writes bytes 36 to 39:
    // 2 * 14 + 8 onward.
    put_le(records.data() + index * record_size + number_at, std::uint32_t(number), 4);
}

} // namespace mailndx
