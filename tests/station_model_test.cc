// SPDX-License-Identifier: BSD-2-Clause
// The station model of station_model.h run against the built mailndx from fixed seeds:
// each case a sequence of what a station and its operator do, with sweeps, named builds
// and dry runs between, on one core (taskset) and on all. After every run the model
// holds the spool against what it wrote and against the reference builds. Some cases
// leave out kinds of steps, so that each shows one kind of fault alone; the others take
// every kind. The fuzz target fuzz/fuzz_station.cc runs the same model on its inputs.
// The watched cases run the same steps and runs beside mailndx --watch, and hold every
// index against its reference build each time the watcher has settled.
#include "station_model.h"
#include "test_util.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/mount.h>
#include <unistd.h>

namespace {

using station_model::options;

dosfs::testing::run_result run_mailndx(const std::vector<std::string>& args, bool one_core) {
    std::vector<std::string> argv = {MAILNDX_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    dosfs::testing::run_options opts;
    opts.time_limit = 60; // a hung run fails its case instead of stalling the suite
    if (one_core) {
        // taskset, found on the path.
        argv = dosfs::testing::on_one_core(argv);
        argv.insert(argv.begin(), "/usr/bin/env");
    }
    return dosfs::testing::run_program(argv, "", opts);
}

// Every kind of step but those that make faults of one kind each: mailboxes in mixed-case
// extensions, older stamps over indexed names, young empty mailboxes, twins, dry runs of
// named builds that fail (of a mailbox that is not there, or of twins).
options plain() {
    options o;
    o.twins = o.odd_extensions = o.older_stamps = o.young_empties = o.dry_failing = false;
    return o;
}

options with_twins() {
    options o = plain();
    o.twins = true;
    return o;
}

options with_odd_extensions() {
    options o = plain();
    o.odd_extensions = true;
    return o;
}

options with_older_stamps() {
    options o = plain();
    o.older_stamps = true;
    return o;
}

options with_young_empties() {
    options o = plain();
    o.young_empties = true;
    return o;
}

options with_dry_failing() {
    options o = plain();
    o.dry_failing = true;
    return o;
}

options on_a_small_disk(options o) {
    o.fill = true;
    return o;
}

struct model_case {
    const char* name;
    std::uint64_t seed;
    options opt;
};

// How a failing case is named in gtest's report.
void PrintTo(const model_case& c, std::ostream* os) {
    *os << c.name;
}

// The seeds were chosen so that each case that leaves out other kinds of steps shows its
// own kind of fault where that fault is there. The name tells the seed.
const model_case cases[] = {
    {"Plain_1", 1, plain()},
    {"OddExtensions_5", 5, with_odd_extensions()},
    {"OlderStamps_8", 8, with_older_stamps()},
    {"YoungEmpties_6", 6, with_young_empties()},
    {"Twins_8", 8, with_twins()},
    {"DryFailing_7", 7, with_dry_failing()},
    {"Everything_2", 2, options{}},
    {"Everything_13", 13, options{}},
    {"FullDisk_4", 4, on_a_small_disk(plain())},
    {"FullDiskEverything_11", 11, on_a_small_disk(options{})},
};

// A tmpfs of its own for a station that fills its disk, unmounted however the case ends.
struct small_disk {
    dosfs::testing::scratch_dir dir;
    bool mounted = false;
    std::string error;
    small_disk() {
        mounted = ::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "size=2m,mode=0755") == 0;
        if (!mounted)
            error = std::strerror(errno);
    }
    ~small_disk() {
        if (mounted && ::umount2(dir.path.c_str(), 0) != 0)
            ::umount2(dir.path.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk&) = delete;
    small_disk& operator=(const small_disk&) = delete;
};

class StationModel : public ::testing::TestWithParam<model_case> {};

TEST_P(StationModel, EveryIndexFitsItsMailboxAfterEveryRun) {
    const model_case& mc = GetParam();
    const std::string bytes = station_model::seeded_choices(mc.seed, 8192);
    dosfs::testing::scratch_dir dir;
    std::unique_ptr<small_disk> disk;
    std::string root = dir.path;
    if (mc.opt.fill) {
        if (::geteuid() != 0)
            GTEST_SKIP() << "mounting a small file system needs root";
        disk = std::make_unique<small_disk>();
        if (!disk->mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error;
        root = disk->dir.path;
    }
    options opt = mc.opt;
    opt.max_steps = 120;
    station_model::report r =
        station_model::run_station(root, run_mailndx, station_model::choices{bytes}, opt);
    ASSERT_TRUE(r.failures.empty()) << "seed " << mc.seed << ":\n" << r.text();
    // The steps came to something: a model that stopped at once, or never swept a spool
    // with mail in it, would pass whatever mailndx did.
    std::cout << r.text().substr(0, r.text().find('\n') + 1);
    EXPECT_GE(r.count.sweeps, 20) << r.text();
    EXPECT_GE(r.count.builds, 10) << r.text();
    EXPECT_GE(r.count.dry, 5) << r.text();
    if (mc.opt.twins) {
        EXPECT_GE(r.count.twins, 1) << r.text();
    }
    if (mc.opt.fill) {
        EXPECT_GE(r.count.fills, 3) << r.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StationModel, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<model_case>& info) {
                             return std::string(info.param.name);
                         });

// The watcher beside the steps: each kind alone where it makes a fault of its own with a
// watcher (empty mailboxes that it deletes or keeps, twins, older stamps over indexed
// names), and every kind together.
const model_case watched_cases[] = {
    {"Plain_1", 1, plain()},
    {"OlderStamps_8", 8, with_older_stamps()},
    {"YoungEmpties_6", 6, with_young_empties()},
    {"Twins_8", 8, with_twins()},
    {"Everything_2", 2, options{}},
    {"Everything_13", 13, options{}},
};

class WatchedStationModel : public ::testing::TestWithParam<model_case> {};

TEST_P(WatchedStationModel, EveryIndexFitsOnceTheWatcherHasSettled) {
    const model_case& mc = GetParam();
    const std::string bytes = station_model::seeded_choices(mc.seed, 8192);
    dosfs::testing::scratch_dir dir;
    options opt = mc.opt;
    opt.max_steps = 120;
    opt.watcher = MAILNDX_PATH;
    station_model::report r =
        station_model::run_station(dir.path, run_mailndx, station_model::choices{bytes}, opt);
    ASSERT_TRUE(r.failures.empty()) << "seed " << mc.seed << ":\n" << r.text();
    std::cout << r.text().substr(0, r.text().find('\n') + 1);
    EXPECT_GE(r.count.sweeps, 20) << r.text();
    EXPECT_GE(r.count.dry, 5) << r.text();
    if (mc.opt.twins) {
        EXPECT_GE(r.count.twins, 1) << r.text();
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WatchedStationModel, ::testing::ValuesIn(watched_cases),
                         [](const ::testing::TestParamInfo<model_case>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
