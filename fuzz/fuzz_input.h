// SPDX-License-Identifier: BSD-2-Clause
// What the fuzz targets share: turning the fuzzer's bytes into an open file for the
// readers, whole or in short reads, and cutting the bytes into the fields of a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fuzz {

// The fewest bytes a dosfs::text_reader opened with max_piece and block_size asks of one
// read. It reads into the room its buffer has after the bytes not yet consumed, which are
// fewer than a piece and the byte after it when it reads; that room is a block (made at
// least two pieces and their line ends long) less those bytes.
inline std::size_t least_text_read(std::size_t max_piece, std::size_t block_size) {
    const std::size_t block = block_size > 2 * (max_piece + 2) ? block_size : 2 * (max_piece + 2);
    return block - max_piece;
}

// A regular in-memory file of the bytes, read from its start.
inline int regular_fd(std::string_view bytes) {
    int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return fd;
}

// A descriptor that reads back bytes. A regular in-memory file hands over everything a
// read asks for; a packet socket hands over one chunk per read, so that the reader meets
// short reads at every kind of boundary. A packet socket drops the part of a chunk that a
// read has no room for, where a file or a pipe keeps it for the next read: no chunk is
// longer than longest, the fewest bytes the caller's reader asks of a read (for a text
// reader, least_text_read). chunk_seed 0 asks for the regular file, and so does an input
// too large for the socket to hold unread in such chunks.
inline int readable_fd(std::string_view bytes, unsigned chunk_seed, std::size_t longest) {
    // At most 64 chunks, so that they all fit the socket's buffer before anyone reads.
    const std::size_t least = bytes.size() / 64 + 1;
    if (chunk_seed == 0 || bytes.size() > 64 * 1024 || least > longest)
        return regular_fd(bytes);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        std::abort();
    std::size_t at = 0;
    unsigned state = chunk_seed;
    while (at < bytes.size()) {
        state = state * 1103515245u + 12345u;
        std::size_t len = least + (state >> 16) % (2 * least + 7);
        if (len > longest)
            len = longest;
        if (len > bytes.size() - at)
            len = bytes.size() - at;
        if (::write(pair[1], bytes.data() + at, len) != ssize_t(len))
            std::abort();
        at += len;
    }
    ::close(pair[1]);
    return pair[0];
}

// Takes the first byte of the input, or 0 when there is none.
inline unsigned take_byte(std::string_view& in) {
    if (in.empty())
        return 0;
    unsigned b = static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
    return b;
}

// Takes a field that runs up to the next NUL (dropped) or to the end of the input.
inline std::string take_field(std::string_view& in) {
    std::size_t nul = in.find('\0');
    std::string field(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
    return field;
}

// A reader's block size taken from the next input byte: 64 to 4,096 bytes, so that small
// inputs meet the refill, word and block boundaries a large file meets.
inline std::size_t take_block_size(std::string_view& in) {
    return 64 * (1 + take_byte(in) % 64);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

} // namespace fuzz
