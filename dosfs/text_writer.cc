// SPDX-License-Identifier: BSD-2-Clause
#include "text_writer.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace dosfs {
namespace {

// Text gathers in memory with its line ends already widened, and goes to the descriptor once 64
// KiB or more are waiting. The first failure sticks in error: later puts are accepted but dropped,
// and close_text_writer reports it. Destruction alone closes the descriptor without writing what
// is still buffered.
constexpr std::size_t flush_size = 64 * 1024;

void drain(text_writer& w) {
    std::size_t done = 0;
    while (w.error == 0 && done < w.buffer.size()) {
        ssize_t n = ::write(w.fd, w.buffer.data() + done, w.buffer.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is recorded as EIO, which also ends the loop.
        if (n <= 0)
            w.error = n < 0 ? errno : EIO;
        else
            done += std::size_t(n);
    }
    // Emptied after a failure too, so a failed writer does not keep growing.
    w.buffer.clear();
}

} // namespace

text_writer::~text_writer() {
    if (fd >= 0)
        ::close(fd);
}

bool create_text(text_writer& w, const std::string& path, int& err_no) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        err_no = errno;
        return false;
    }
    attach_text(w, fd);
    return true;
}

void attach_text(text_writer& w, int fd) {
    if (w.fd >= 0)
        ::close(w.fd);
    w.fd = fd;
    w.buffer.clear();
    w.error = 0;
}

void put_text(text_writer& w, std::string_view text) {
    append_text(w.buffer, text);
    if (w.buffer.size() >= flush_size)
        drain(w);
}

void append_text(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
}

bool close_text_writer(text_writer& w) {
    if (w.fd < 0)
        return w.error == 0;
    drain(w);
    if (::close(w.fd) != 0 && w.error == 0)
        w.error = errno;
    // Keeps the destructor from closing a number that may by then belong to another file.
    w.fd = -1;
    return w.error == 0;
}

} // namespace dosfs
