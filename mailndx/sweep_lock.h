// SPDX-License-Identifier: BSD-2-Clause
// The sweep's lock: the lock file that keeps two sweeps of a station apart, and the lock of
// the directory that older releases take, held together until the sweep ends; and the
// tries that tell whether another process holds either. The lock file is taken in turn,
// through a turnstile (a lock on its first byte), so that a holder that lets it go and
// takes it again at once, as a watcher does between its batches, cannot starve a sweep
// that waits for it. The directories are the run's (station.h). Messages go to the run's
// err.
#pragma once

#include "run_state.h"

#include <fcntl.h>
#include <string>
#include <sys/types.h>

namespace mailndx {

// The name of the sweep's lock file, in the control directory (in the mail directory
// where there is no control directory).
inline constexpr const char* lock_name = ".mailndx.lock";

// The lock file kept open from one sweep to the next by a caller that sweeps often (the
// watcher's batches), so that it is opened and checked once, not at each batch. At each
// use its name is looked up again: a lock file removed or replaced since is opened anew,
// since a lock on the old one would keep no one out.
struct kept_lock_file {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;
    bool apart = false; // its file system keeps OFD locks and flock apart (the turnstile)
    kept_lock_file() = default;
    kept_lock_file(const kept_lock_file&) = delete;
    kept_lock_file& operator=(const kept_lock_file&) = delete;
    ~kept_lock_file();
};

// The locks a sweep holds until it ends.
struct sweep_lock {
    int fd = -1;             // the lock file, locked
    bool kept = false;       // fd is a kept_lock_file's: unlocked at the end, not closed
    bool locked = false;     // fd's flock is held
    int dir_fd = -1;         // the directory that older releases lock, locked where it could be
    bool dir_locked = false; // that lock is held
    sweep_lock() = default;
    sweep_lock(const sweep_lock&) = delete;
    sweep_lock& operator=(const sweep_lock&) = delete;
    ~sweep_lock();
};

// Takes the sweep's lock of the station whose mail directory is mail_dir (reached): the
// lock file, opened without following a link and made 0600 by the run, waited for at most
// run.lock_wait; then, without blocking and for at most run.dir_lock_wait, the lock of
// the directory that older releases take, going on without it (a warning on err) when
// another holds it. False, the cause said and the run failed, when the lock file cannot
// be opened or locked, or another sweep held it for the whole wait; false without a word
// when run.stop_wanted said during the wait that the run is to end. Without older_too the
// directory lock is not tried (a watcher's batch: its full sweeps try it). With kept, the
// lock file is taken from it where it is still the one of that name, and left open in it.
bool lock_sweep(run_state& run, const std::string& mail_dir, sweep_lock& lock,
                bool older_too = true, kept_lock_file* kept = nullptr);

// The lock file's turnstile, its first byte, as an OFD lock of type (F_WRLCK, F_UNLCK) on
// it: what a taker holds while it waits for the flock.
struct flock turnstile_range(short type);

// True when another process holds the sweep's lock file in the directory dir_fd (the
// control directory): another sweep is under way. Tried for a moment, never kept.
bool sweep_lock_held_elsewhere(int dir_fd);

// True when another process holds the lock of the directory dir_fd that older releases
// take, or the directory cannot be opened again: such a release may be at work. Tried
// for a moment, never kept.
bool older_lock_held_elsewhere(int dir_fd);

} // namespace mailndx
