// SPDX-License-Identifier: BSD-2-Clause
// The control record: one 14-byte record a message, the index the station reads. Owns the
// layout (offset, size and number 4 bytes each, status 2 bytes, all little-endian, no
// header) and its encoding and decoding; what a message is belongs to the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mailndx {

constexpr std::size_t record_size = 14;
constexpr std::uint16_t status_unread = 0;
constexpr std::uint16_t status_read = 2;
// Offsets are 32-bit signed in the record: a mailbox past this cannot be indexed.
constexpr std::uint64_t max_offset = 2147483647;

struct control_record {
    std::int32_t offset = 0;
    std::int32_t size = 0;
    std::int32_t number = 0;
    std::uint16_t status = status_unread;
    bool operator==(const control_record&) const = default;
};

// Where the fields lie in a record.
constexpr std::size_t offset_at = 0, size_at = 4, number_at = 8, status_at = 12;

// The low bytes of v, least significant first.
inline void put_le(char* out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out[i] = char((v >> (8 * i)) & 0xff);
}

// The record's 14 bytes, appended to out. Inline, made whole and then appended at once:
// a build appends one for every message, and the densest mailboxes have a message in
// every few bytes.
inline void append_record(std::string& out, const control_record& rec) {
    char bytes[record_size];
    put_le(bytes + offset_at, std::uint32_t(rec.offset), 4);
    put_le(bytes + size_at, std::uint32_t(rec.size), 4);
    put_le(bytes + number_at, std::uint32_t(rec.number), 4);
    put_le(bytes + status_at, rec.status, 2);
    out.append(bytes, record_size);
}

// The whole records of a control file's bytes; a partial record at the end is left out.
std::vector<control_record> decode_records(std::string_view bytes);

// Sets the number of record index in records, which hold whole records.
void put_number(std::string& records, std::size_t index, std::int32_t number);

} // namespace mailndx
