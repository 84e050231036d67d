#include "text_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace dosfs {
namespace {

constexpr char ctrl_z = 0x1a;
// Large enough that read() calls are rare, small enough to stay in the cache.
constexpr std::size_t block_size = 256 * 1024;

// Moves the unconsumed tail to the front and reads more, until at least `want` bytes are
// ready or the text has ended. A Ctrl-Z ends the text at the byte before it.
void fill(text_reader& r, std::size_t want) {
    if (r.begin > 0) {
        std::size_t left = r.end - r.begin;
        std::memmove(r.buf, r.buf + r.begin, left);
        r.base += r.begin;
        r.begin = 0;
        r.end = left;
    }
    while (!r.at_eof && r.end < want) {
        ssize_t n = ::read(r.fd, r.buf + r.end, r.cap - r.end);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            r.error = errno;
            r.at_eof = true;
            break;
        }
        if (n == 0) {
            r.at_eof = true;
            break;
        }
        char* z = static_cast<char*>(std::memchr(r.buf + r.end, ctrl_z, std::size_t(n)));
        if (z) {
            r.end = std::size_t(z - r.buf);
            r.at_eof = true;
            break;
        }
        r.end += std::size_t(n);
    }
}

} // namespace

text_reader::~text_reader() {
    close_text(*this);
    std::free(buf);
}

void open_text(text_reader& r, int fd, std::size_t max_piece) {
    close_text(r);
    r.fd = fd;
    r.max_piece = max_piece;
    if (!r.buf) {
        r.cap = block_size;
        r.buf = static_cast<char*>(std::malloc(r.cap));
        if (!r.buf)
            std::abort();
    }
    // A piece never needs more than max_piece + 1 bytes of the file, plus one to look
    // past a closing CR.
    if (r.cap < 2 * (max_piece + 2)) {
        r.cap = 2 * (max_piece + 2);
        char* b = static_cast<char*>(std::realloc(r.buf, r.cap));
        if (!b)
            std::abort();
        r.buf = b;
    }
    r.begin = r.end = 0;
    r.base = 0;
    r.at_eof = false;
    r.error = 0;
}

void close_text(text_reader& r) {
    if (r.fd >= 0)
        ::close(r.fd);
    r.fd = -1;
}

read_result next_piece(text_reader& r, std::string_view& piece) {
    if (next_piece_ready(r, piece))
        return read_result::piece;
    const std::size_t n = r.max_piece;
    if (!r.at_eof)
        fill(r, n + 1);
    // After a failed read nothing more is trusted: the caller abandons the file.
    if (r.error)
        return read_result::error;
    if (next_piece_ready(r, piece))
        return read_result::piece;
    // Fewer than n + 1 bytes are left, and no more will come: the last pieces of the text.
    std::size_t avail = r.end - r.begin;
    if (avail == 0)
        return read_result::end;
    char* p = r.buf + r.begin;
    char* lf = static_cast<char*>(std::memchr(p, '\n', avail));
    std::size_t len = avail < n ? avail : n, consumed = len;
    if (lf) {
        std::size_t i = std::size_t(lf - p);
        if (i > 0 && p[i - 1] == '\r') {
            p[i - 1] = '\n';
            len = i;
            consumed = i + 1;
        } else if (i < n) {
            len = consumed = i + 1;
        }
    }
    r.begin += consumed;
    piece = std::string_view(p, len);
    return read_result::piece;
}

} // namespace dosfs
