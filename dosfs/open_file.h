// SPDX-License-Identifier: BSD-2-Clause
// The one open of a regular file that every program reads through: one set of flags
// (read only, no wait for a FIFO's writer, never a controlling terminal, closed on exec)
// and one refusal rule (anything but a regular file is refused, and nothing but a regular
// file is opened for reading where a link had to be walked). A checked open follows a link
// only where the walk (walk.h) finds every step to its target safe. Nothing here prints.
#pragma once

#include "walk.h"

#include <string>
#include <sys/stat.h>

namespace dosfs {

// How open_regular_at opens.
struct open_how {
    // A link is followed only where every step to its target is safe by the rule of
    // walk_at (a refused step gives EACCES); otherwise as the kernel follows it.
    bool checked = false;
    // A link is refused (ELOOP) whatever it leads to; for an unchecked open.
    bool refuse_links = false;
    // What the checked walk serves (step_safe).
    walk_for use = walk_for::writing;
    // The status of the directory open as dir_fd: asks for walk_at's judgement of the name
    // itself as well. A checked open refuses a file that the directory's owner could have
    // put there in the place of another account's (step_safe), and any open that fails is
    // told by walk_at and reopen_regular, so that a directory or a FIFO that may not be
    // read still gives EINVAL.
    const struct stat* dir_st = nullptr;
    // The status of the file that the caller already has from a look at the name (a
    // regular file): where the name opens in one step it is taken for the file opened and
    // not asked again. A file that took the name since is the caller's to tell. A link
    // that a checked open must walk is asked all the same.
    const struct stat* seen = nullptr;
};

// Why a checked open refused a step: refused, and the words of refusal_text.
struct open_refusal {
    bool refused = false;
    std::string text;
};

// Opens the regular file name in the directory open as dir_fd (spelled dir in messages;
// AT_FDCWD and "." for a path) for reading as how says, and gives its status in st.
// Anything but a regular file gives EINVAL, with what it is in st (one reached through a
// checked link is never opened). -1 with errno in err_no on failure; why a step was
// refused in why when it is given.
int open_regular_at(int dir_fd, const std::string& dir, const std::string& name,
                    const open_how& how, struct stat& st, int& err_no, open_refusal* why = nullptr);

// The last step of open_regular_at where a walk was needed: opens, with the same flags, the
// regular file that a walk reached, by its name in the directory where the walk found it,
// and only when that name still leads to the file reached. -1 with errno set otherwise
// (EINVAL: no regular file; ESTALE: another file took the name meanwhile).
int reopen_regular(const walk_result& reached);

} // namespace dosfs
