// SPDX-License-Identifier: BSD-2-Clause
// Reaching the files a run works on so that no other account can steer it, and working on
// them through directory descriptors once they are reached. A run as root walks a path one
// name at a time from "/" (or from the working directory), reads a symbolic link instead of
// letting the kernel follow it, and refuses any step that an account that may write a
// directory could have pointed at something it should not reach (step_safe). A run that
// writes may then give up root for the owner of
// the directories it writes in. Everything after works relative to the descriptors, so a
// directory swapped for a link meanwhile changes nothing. Nothing here prints.
#pragma once

#include "files.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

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

// Opens for reading, without waiting for a FIFO's writer, the regular file that a walk
// reached, by its name in the directory where the walk found it, and only when that name
// still leads to the file reached. -1 with errno set otherwise (EINVAL: no regular file;
// ESTALE: another file took the name meanwhile).
int reopen_regular(const walk_result& reached);

// Why a walk refused a step, in words, naming the directory, its owner and what the name
// led to: "'/srv/st/spool' belongs to uid 65534 (nobody), and its 'help' is a link to a
// directory of uid 0 (root)". A step refused because others than the owner may write the
// directory also says so and gives the fix: "'/srv/rt/spool' belongs to root and can be
// written by its group, and its 'mail' is a link to a directory of uid 0 (root); no link
// is followed from a directory that others may write (chmod g-w,o-w '/srv/rt/spool')".
// Empty when nothing was refused.
std::string refusal_text(const walk_result& r);

// "uid N (name)", or "uid N" when the user database has no name for it.
std::string describe_user(uid_t uid);

// Gives up root for uid, for good: the supplementary groups of uid's entry in the user
// database and its primary group (no supplementary groups and dir_gid as the primary when
// uid has no entry), then setgroups, setresgid and setresuid, each checked, and the result
// checked again afterwards (root cannot be taken back). False on any failure, with the
// failing call and its error in error ("setresuid: Operation not permitted") and err_no.
// The process must have no other threads yet.
bool become_user(uid_t uid, gid_t dir_gid, std::string& error, int& err_no);

// The groups that become_user gives uid: its primary group first, then the others of its
// entry; dir_gid alone when it has none. False (err_no set) when the database cannot be
// asked.
bool groups_of(uid_t uid, gid_t dir_gid, gid_t& primary, std::vector<gid_t>& groups, int& err_no);

// Opens the regular file name in the directory open as dir_fd for reading, without waiting
// for a FIFO's writer. Anything but a regular file is refused (EINVAL, and nothing but a
// regular file is opened for reading); a link is followed only when follow_link, else it
// is refused (ELOOP). -1 with errno in err_no on failure.
int open_regular_at(int dir_fd, const std::string& name, bool follow_link, int& err_no);

// Opens the regular file name in the directory open as dir_fd (spelled dir in messages)
// for reading, without waiting for a FIFO's writer, and gives its status in st. A link is
// followed as the kernel follows it, or, when checked, only where every step to its target
// is safe by the rule of walk_at: a refused step gives EACCES, with refused set. Anything
// but a regular file gives EINVAL, with what it is in st (one reached through a checked
// link is never opened). -1 with errno in err_no on failure; why a step was refused, in
// words (refusal_text), in refusal when asked.
// dir_st, the status of the directory open as dir_fd, asks for walk_at's judgement of the
// name itself as well: a checked open refuses a file that the directory's owner could have
// put there in the place of another account's (step_safe), and any open that fails is
// told by walk_at and reopen_regular, so that a directory or a FIFO that may not be read
// still gives EINVAL.
// use: what the checked walk serves (step_safe).
int open_file_at(int dir_fd, const std::string& dir, const std::string& name, bool checked,
                 struct stat& st, int& err_no, bool* refused = nullptr,
                 std::string* refusal = nullptr, const struct stat* dir_st = nullptr,
                 walk_for use = walk_for::writing);

// Renames from in from_dir to to in to_dir. Without replace, never over an existing entry
// (a link and an unlink where the file system cannot do that in one step; where the
// unlink fails, the link is undone, and the file keeps its old name alone). False with
// errno in err_no on failure.
bool rename_at(int from_dir, const std::string& from, int to_dir, const std::string& to,
               bool replace, int& err_no);

// Syncs the directory open as dir_fd (an O_PATH descriptor too), so that the entries
// renamed into it survive a power loss. False with errno in err_no on failure.
bool sync_dir_at(int dir_fd, int& err_no);

// The names of one directory by letter case folded, as DOS compares them, listed once.
struct folded_names {
    bool loaded = false;
    std::unordered_map<std::string, std::vector<std::string>> by_folded;
};
// The existing entry of the directory open as dir_fd that name names whatever its letter
// case: name itself when it exists as spelled or when nothing matches, else the first in
// order of the names that differ from it only in letter case and exist.
std::string find_name_at(int dir_fd, folded_names& names, const std::string& name);
// Forgets a name that the caller removed.
void forget_name(folded_names& names, const std::string& name);

} // namespace dosfs
