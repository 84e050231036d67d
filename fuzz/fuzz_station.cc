// SPDX-License-Identifier: BSD-2-Clause
// The station model of tests/station_model.h on the fuzzer's input: the input's bytes
// choose the steps of a station and its operator and the sweeps, named builds and dry runs
// of mailndx between them, run in process on a scratch station; every rule of the model
// holds after every run. The seeds in fuzz/corpus/fuzz_station are the first 768 choices
// of seeds of the seeded test (station_model::seeded_choices(seed, 768)), named by seed.
// An input that begins with watch_mark runs the rest beside the built mailndx --watch
// (the model's watcher mode); the seeds watch-seed-N are such inputs.
#include "cli.h"
#include "station_model.h"
#include "sweep.h"

#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sched.h>
#include <sstream>

namespace {

// mailndx::run in process, its own notes kept apart from the sanitizers' reports, which go
// to the descriptor. One core: the calling thread, whose
// threads the run starts, is held to one of the cores it may use for the run.
station_model::result run_in_process(const std::vector<std::string>& args, bool one_core) {
    cpu_set_t saved;
    const bool pinned = one_core && ::sched_getaffinity(0, sizeof saved, &saved) == 0;
    if (pinned) {
        cpu_set_t one;
        CPU_ZERO(&one);
        int core = 0;
        while (core < CPU_SETSIZE - 1 && !CPU_ISSET(core, &saved))
            ++core;
        CPU_SET(core, &one);
        ::sched_setaffinity(0, sizeof one, &one);
    }
    std::ostringstream out, err;
    station_model::result r;
    r.status = mailndx::run(args, out, err);
    if (pinned)
        ::sched_setaffinity(0, sizeof saved, &saved);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Eight bytes that no seed of the seeded test begins with, so that those play as before.
constexpr std::string_view watch_mark("\0watch\0\n", 8);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    station_model::options opt;
    opt.max_steps = 48; // each input a short day of the station, so that many are tried
    std::string_view input = fuzz::as_text(data, size);
    if (input.starts_with(watch_mark)) {
        input.remove_prefix(watch_mark.size());
        opt.watcher = MAILNDX_PATH;
    }
    dosfs::testing::scratch_dir dir;
    station_model::report r =
        station_model::run_station(dir.path, run_in_process, station_model::choices{input}, opt);
    if (!r.failures.empty()) {
        std::fputs(r.text().c_str(), stderr);
        std::abort();
    }
    return 0;
}
