// SPDX-License-Identifier: BSD-2-Clause
// The checked walk: reaching the files a run works on so that no other account can steer
// it. A run as root walks a path one name at a time from "/" (or from the working
// directory), reads a symbolic link instead of letting the kernel follow it, and refuses
// any step that an account that may write a directory could have pointed at something it
// should not reach (step_safe). What the walk reaches is held as a descriptor, and
// everything after works relative to it, so a directory swapped for a link meanwhile
// changes nothing. Opening a regular file so reached is open_file.h's; giving up root for
// the owner of what was reached, identity.h's. Nothing here prints.
#pragma once

#include "files.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace dosfs {

// True when the walks of this run must hold each step to step_safe: the run is root, whom
// no permission bit stops. Any other run meets the permission bits as the kernel applies
// them, and its walks are plain opens.
bool walk_checked();

// What a checked walk serves: a run that writes and deletes where it arrives (mailndx,
// relnote), or one that only reads there (objprune, ctldump), which may be let further.
enum class walk_for { writing, reading };

// True when a step from the directory dir into reached (what a name in dir leads to) is
// one that no account but root can have steered. through_link: reached is the target of a
// symbolic link in dir. Who owns a link proves nothing (a root-owned link can be
// hard-linked in where fs.protected_hardlinks is 0), so the link itself is never asked.
// The rule goes by who may write dir, since any of them may have put the name there:
// - only its owner: root's directory, any step; another's, what is reached has its owner;
// - its group or others, not sticky: no link; a directory of another owner than root, what
//   is reached has its owner; root's, no step for writing, and only into a directory for
//   reading;
// - its group or others, sticky: no link; root's (as /tmp), only into a directory; another
//   owner's, what is reached has its owner.
// A run that reads takes no file from a directory that its group or others may write but
// a regular file that they could read themselves (others may read it, or, where only the
// group may write the directory, the directory's group may), whoever owns it.
bool step_safe(const struct stat& dir, const struct stat& reached, bool through_link, walk_for use);

// What a walk reached, or why it did not. close_walk closes its descriptors.
struct walk_result {
    int fd = -1;    // O_PATH descriptor of what was reached
    int err_no = 0; // why nothing was reached; EACCES for a refused step
    bool refused = false;
    walk_for use = walk_for::writing; // of the walk, for the words of a refusal
    // The step that failed or was refused: the directory it was taken from, as the walk
    // spelled it (the path given, with the targets of links read in), and the name in it.
    std::string dir;
    std::string name;
    // For a refused step: whether it went through a link, the directory and what the name
    // led to.
    bool through_link = false;
    struct stat from = {};
    struct stat to = {};
    struct stat st = {}; // what was reached, when fd >= 0
    // Where a walk that wanted no directory found what it reached: the directory (open as
    // parent_fd, which is the caller's own unless owns_parent) and the name there, followed
    // as a link only by an unchecked walk (follow_leaf).
    int parent_fd = -1;
    bool owns_parent = false;
    std::string leaf;
    bool follow_leaf = false;
};
void close_walk(walk_result& r);

// Reaches the directory path. checked: each step is held to step_safe for use and links
// are read and walked by the same rule (see walk_checked); otherwise the kernel resolves
// path in one open, as any path is opened. "." is no step: it names the directory it is
// in ("x/." is x, "." the working directory).
walk_result walk_dir(const std::string& path, bool checked, walk_for use = walk_for::writing);

// Reaches what name (a name, or a path relative to it) leads to from the directory open as
// dir_fd, spelled dir in messages: a directory when want_dir, else anything but one
// (a regular file, but also a device or a FIFO, which the caller tells by st: the walk
// never opens them for reading). A link in a checked walk is read and its target walked;
// an unchecked walk follows it as the kernel does.
walk_result walk_at(int dir_fd, const std::string& dir, const std::string& name, bool want_dir,
                    bool checked, walk_for use = walk_for::writing);

// Why a walk refused a step, in words, naming the directory, its owner and what the name
// led to: "'/srv/st/spool' belongs to uid 65534 (nobody), and its 'help' is a link to a
// directory of uid 0 (root)". A step refused because others than the owner may write the
// directory also says so and gives the fix: "'/srv/rt/spool' belongs to root and can be
// written by its group, and its 'mail' is a link to a directory of uid 0 (root); no link
// is followed from a directory that others may write (chmod g-w,o-w '/srv/rt/spool')".
// Empty when nothing was refused.
std::string refusal_text(const walk_result& r);

} // namespace dosfs
