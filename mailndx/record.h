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

// The record's 14 bytes, appended to out.
void append_record(std::string& out, const control_record& rec);

// The whole records of a control file's bytes; a partial record at the end is left out.
std::vector<control_record> decode_records(std::string_view bytes);

// Sets the number of record index in records, which hold whole records.
void put_number(std::string& records, std::size_t index, std::int32_t number);

} // namespace mailndx
