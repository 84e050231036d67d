// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

#include "area_list.h"

#include "build.h"
#include "check.h"
#include "longopt.h"
#include "run_state.h"
#include "station.h"
#include "sweep.h"
#include "verbose.h"

#include <chrono>
#include <iostream>

namespace mailndx {

bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first) {
    // --help and --version only as the sole argument: "--help general" is the usage error.
    const longopt::flag_option known[] = {
        {"--dry-run", &o.dry_run}, {"--verbose", &o.verbose},       {"--quiet", &o.quiet},
        {"--help", &o.help, true}, {"--version", &o.version, true}, {"--check", &o.check},
    };
    if (!longopt::read_flags(args, known, first))
        return false;
    // The check changes nothing already.
    return !(o.quiet && (o.verbose || o.dry_run)) && !(o.check && o.dry_run);
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    return run(args, out, std::cerr);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const auto start = std::chrono::steady_clock::now();
    options o;
    std::size_t first = 0;
    if (!read_options(args, o, first)) {
        out << usage_text;
        return exit_usage;
    }
    if (o.help || o.version) {
        out << (o.help ? help_text : version_text);
        return exit_ok;
    }
    run_state state(out, err);
    state.dry_run = o.dry_run;
    // The dry run names everything it would do already.
    state.verbose = o.verbose && !o.dry_run;
    state.quiet = o.quiet;
    state.names.bound_only = state.checked;
    // The DOS command line.
    std::size_t first_name = first;
    if (args.size() > first && (args[first].starts_with('-') || args[first].starts_with('/'))) {
        const std::string& opt = args[first];
        if (opt.size() < 3 || (opt[1] != 'd' && opt[1] != 'D')) {
            out << usage_text;
            return exit_usage;
        }
        state.root = opt.substr(2);
        first_name = first + 1;
    }
    if (o.check) {
        const int status = check_spool(
            state, std::vector<std::string>(args.begin() + std::ptrdiff_t(first_name), args.end()));
        return report_unbound(state) || status != exit_ok ? status : exit_failed;
    }
    if (first_name == args.size())
        sweep_spool(state);
    for (std::size_t i = first_name; i < args.size(); ++i) {
        if (state.dry_run)
            dry_run_control_file(state, args[i]);
        else
            build_control_file(state, args[i]);
    }
    report_unbound(state);
    sync_control_dirs(state);
    if (state.verbose && first_name < args.size())
        note_unread_area_list(state);
    print_summary(state,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return state.failed ? exit_failed : exit_ok;
}

int finish_output(std::ostream& out, std::ostream& err, int status) {
    if (out.flush())
        return status;
    err << "Can't write to standard output\n";
    return status == exit_ok ? exit_failed : status;
}

} // namespace mailndx
