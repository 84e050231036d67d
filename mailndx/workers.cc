// SPDX-License-Identifier: BSD-2-Clause
#include "workers.h"

#include <sched.h>

namespace mailndx {

unsigned usable_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    if (cores < 1)
        cores = 1;
    return unsigned(cores) < max_threads ? unsigned(cores) : max_threads;
}

} // namespace mailndx
