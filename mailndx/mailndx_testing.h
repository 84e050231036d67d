// Helpers for the tests of mailndx: control files read back as records.
#pragma once

#include "control_file.h"

#include <ostream>
#include <string>
#include <vector>

namespace mailndx {

// Prints a record's fields in braces, and rebuilds records from raw bytes with literal field
// positions that must match the layout append_record writes.
inline std::ostream& operator<<(std::ostream& os, const control_record& r) {
    return os << '{' << r.offset << ", " << r.size << ", " << r.number << ", " << r.status << '}';
}

} // namespace mailndx

namespace mailndx::testing {

inline std::vector<control_record> decode_records(const std::string& bytes) {
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        // Runs from the last byte down, so the bytes 34 12 give 0x1234.
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + std::size_t(i)]);
        return v;
    };
    std::vector<control_record> out;
    // A tail shorter than a record is dropped: 30 bytes give two records.
    for (std::size_t at = 0; at + record_size <= bytes.size(); at += record_size)
        out.push_back({std::int32_t(le(at, 4)), std::int32_t(le(at + 4, 4)),
                       std::int32_t(le(at + 8, 4)), std::uint16_t(le(at + 12, 2))});
    return out;
}

} // namespace mailndx::testing
