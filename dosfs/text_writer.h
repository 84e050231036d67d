// SPDX-License-Identifier: BSD-2-Clause
// Writes text the way a DOS program in text mode does: every line feed reaches the file as
// CR LF. Owns the buffering and the error checks of the writing, not what is written.
#pragma once

#include <string>
#include <string_view>

namespace dosfs {

struct text_writer {
    int fd = -1;
    std::string buffer;
    int error = 0; // errno of the first failed write or close

    text_writer() = default;
    text_writer(const text_writer&) = delete;
    text_writer& operator=(const text_writer&) = delete;
    ~text_writer();
};

// Creates path or cuts it to nothing, for writing. False, with errno in err_no, on failure.
bool create_text(text_writer& w, const std::string& path, int& err_no);

// Writes on an already open descriptor, which the writer then owns.
void attach_text(text_writer& w, int fd);

// Appends text, turning each "\n" into "\r\n".
void put_text(text_writer& w, std::string_view text);

// The same for text kept in memory, such as a page that is written whole elsewhere.
void append_text(std::string& out, std::string_view text);

// Hands everything to the system and closes the file. False when any write or the close
// failed; w.error then holds the errno.
bool close_text_writer(text_writer& w);

} // namespace dosfs
