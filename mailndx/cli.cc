// SPDX-License-Identifier: BSD-2-Clause
#include "cli.h"

#include "area_list.h"

#include "build.h"
#include "check.h"
#include "journal.h"
#include "longopt.h"
#include "run_state.h"
#include "station.h"
#include "sweep.h"
#include "verbose.h"

#include <chrono>
#include <iostream>

namespace mailndx {

namespace {

// The long options mailndx knows, each setting its flag in o. --help and --version only as
// the sole argument: "--help general" is the usage error.
std::vector<longopt::flag_option> known_options(options& o) {
    return {
        {"--dry-run", &o.dry_run}, {"--verbose", &o.verbose},       {"--quiet", &o.quiet},
        {"--help", &o.help, true}, {"--version", &o.version, true}, {"--check", &o.check},
        {"--json", &o.json},
    };
}

} // namespace

bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first,
                  std::string& why) {
    const std::vector<longopt::flag_option> known = known_options(o);
    longopt::usage_error e;
    // The check changes nothing already.
    const bool ok = longopt::read_flags(args, known, first, e) &&
                    !longopt::given_together(args, first, "--quiet", "--verbose", e) &&
                    !longopt::given_together(args, first, "--quiet", "--dry-run", e) &&
                    !longopt::given_together(args, first, "--check", "--dry-run", e);
    why = ok ? "" : longopt::describe(e);
    // --json is the check's report only.
    if (ok && o.json && !o.check) {
        why = "'--json' goes only with '--check'";
        return false;
    }
    return ok;
}

bool read_command_line(const std::vector<std::string>& args, options& o, std::string& root,
                       std::size_t& first_name, std::string& why) {
    std::size_t first = 0;
    if (!read_options(args, o, first, why))
        return false;
    first_name = first;
    // The DOS command line: only its first argument can be an option, with '-' or '/'.
    if (args.size() > first && (args[first].starts_with('-') || args[first].starts_with('/'))) {
        const std::string& opt = args[first];
        const bool d = opt.size() >= 2 && (opt[1] == 'd' || opt[1] == 'D');
        if (d && opt.size() == 2) {
            // The argument after it is the directory meant, unless it is another option.
            why = "'" + opt + "' " +
                  (args.size() > first + 1 && !args[first + 1].starts_with('-')
                       ? "takes its directory without a blank: " + opt + args[first + 1]
                       : "needs its directory: " + opt + "dirname");
            return false;
        }
        if (!d) {
            why = "unknown option '" + opt + "'";
            return false;
        }
        root = opt.substr(2);
        first_name = first + 1;
    }
    longopt::usage_error e;
    if (longopt::late_option(args, known_options(o), first, e)) {
        why = longopt::describe(e);
        return false;
    }
    return true;
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    return run(args, out, std::cerr);
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, journal_streams{});
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        journal_streams journal) {
    const auto start = std::chrono::steady_clock::now();
    options o;
    std::string root = ".", why;
    std::size_t first_name = 0;
    if (!read_command_line(args, o, root, first_name, why)) {
        err << dosfs::for_stream("mailndx: " + why + "\n", dosfs::priority::failure, journal.err)
            << std::flush;
        out << dosfs::for_stream(usage_text, dosfs::priority::failure, journal.out);
        return exit_usage;
    }
    if (o.help || o.version) {
        out << dosfs::for_stream(o.help ? help_text : version_text, dosfs::priority::info,
                                 journal.out);
        return exit_ok;
    }
    run_state state(out, err);
    state.out_journal = journal.out;
    state.err_journal = journal.err;
    state.dry_run = o.dry_run;
    // The dry run names everything it would do already.
    state.verbose = o.verbose && !o.dry_run;
    state.quiet = o.quiet;
    state.json = o.json;
    state.names.bound_only = state.checked;
    state.root = root;
    if (o.check) {
        const int status = check_spool(
            state, std::vector<std::string>(args.begin() + std::ptrdiff_t(first_name), args.end()));
        // A directory looked into without its descriptor fails a check that found no fault.
        if (!report_unbound(state) && status == exit_ok)
            return exit_failed;
        return status;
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

int finish_output(std::ostream& out, std::ostream& err, int status, bool err_journal) {
    if (out.flush())
        return status;
    err << dosfs::for_stream("Can't write to standard output\n", dosfs::priority::failure,
                             err_journal);
    return status == exit_ok ? exit_failed : status;
}

} // namespace mailndx
