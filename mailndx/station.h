// SPDX-License-Identifier: BSD-2-Clause
// The directories a run of mailndx works in, each reached once for the whole run and kept
// open, so that every file in them is reached through their descriptors and a directory
// swapped for a link meanwhile changes nothing the run does. Started as root, the run
// reaches them by the checked walk (dosfs/walk.h) and gives up root for the owner of the
// directories it writes in before it reads or writes anything there. The sweep's lock is
// in sweep_lock.h. Messages go to the run's err.
#pragma once

#include "run_state.h"

#include <string>
#include <sys/stat.h>

namespace mailndx {

// The run's descriptor of the directory dir (spelled as the run's paths spell it, and
// bound so in the run's name cache), reached the first time it is asked for: by the
// checked walk in a run started as root. -1 when it was not reached. The owner rule is
// reach_mail_dirs's: a caller that writes in dir has asked it first.
int dir_fd(run_state& run, const std::string& dir);
// Opens the regular file at path for reading through the descriptor dir_fd of its
// directory (dir_fd's), refusing anything else: a FIFO would hang the run and a directory
// has no text. A link is followed only where the step is safe when checked. -1 with
// err_no on failure: the open's errno, EISDIR for a directory, not_regular for anything
// else but a regular file, ENOENT where the directory was not reached (dir_fd < 0).
// seen: the file's status as a look at its name found it, a regular file, taken for the
// file opened where the name opens in one step (dosfs::open_how).
int open_regular_in(int dir_fd, const std::string& path, bool checked, struct stat& st, int& err_no,
                    const struct stat* seen = nullptr);

// A run started as root reaches every directory through its descriptors alone: its name
// cache looks at no directory by its path (dosfs::name_cache::bound_only). After the run's
// work, a failure for a directory that it looked into without having reached it, with its
// name, on err; false then.
bool report_unbound(run_state& run);

// Why dir_fd gives -1 for dir: the errno of the step that failed; 0 when it was reached.
int dir_errno(run_state& run, const std::string& dir);

// Reaches the mail directory mail_dir, its control directory and the station's spool
// before work in them. In a run started as root, a refused step, a control directory of
// another owner than the mail directory's, a directory to write in that belongs to root
// and can be written by a group or others, or, after the run chose its owner, a mail
// directory of another owner is refused: false, the refusal said, the run failed. The
// first mail directory that passes chooses the run's owner, and the run gives up root for
// it for good; a switch that fails fails the run and every later call. A directory that
// is missing passes: the run reports it as it always has.
bool reach_mail_dirs(run_state& run, const std::string& mail_dir);

// The first half of reach_mail_dirs: the three directories reached and held, with neither
// the owner rule nor the switch to the owner, which reach_mail_dirs, called after, applies
// to what this reached. A watcher adds its watches in between, while a run started as root
// may still read every directory.
void reach_station_dirs(run_state& run, const std::string& mail_dir);

} // namespace mailndx
