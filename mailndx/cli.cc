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
#include "watch.h"

#include <chrono>
#include <iostream>
#include <string_view>

namespace mailndx {

namespace {

// The long options mailndx knows, each setting its flag in o. --help and --version only as
// the sole argument: "--help general" is the usage error.
std::vector<longopt::flag_option> known_options(options& o) {
    // Each entry points at a field of o, so the list must not outlive it. --sweep-interval is
    // missing here because take_interval removes it before the flags are read.
    return {
        {"--dry-run", &o.dry_run}, {"--verbose", &o.verbose},       {"--quiet", &o.quiet},
        {"--help", &o.help, true}, {"--version", &o.version, true}, {"--check", &o.check},
        {"--json", &o.json},       {"--watch", &o.watch},
    };
}

// Kept without the "=", so that take_interval also catches the bare option and refuses it for its
// empty value.
constexpr std::string_view interval_option = "--sweep-interval";

// Takes --sweep-interval=SECONDS out of the long options that begin args (the only long
// option with a value), so that the flags are read as always. False for the usage error.
bool take_interval(std::vector<std::string>& args, options& o, std::size_t& taken,
                   std::string& why) {
    taken = 0;
    // Stops at the first argument that is not a long option, or at "--", so nothing after that
    // point is taken. The loop header does not step i, since taking an option shortens args.
    for (std::size_t i = 0; i < args.size() && args[i].starts_with("--") && args[i] != "--";) {
        const std::string& a = args[i];
        if (a != interval_option && !a.starts_with(std::string(interval_option) + "=")) {
            ++i;
            continue;
        }
        // Judged before the value, so a second interval is refused even when it repeats the first.
        if (o.interval_given) {
            why = "'" + std::string(interval_option) + "' given twice";
            return false;
        }
        const std::string value = a.size() > interval_option.size()
                                      ? a.substr(interval_option.size() + 1)
                                      : std::string();
        unsigned long seconds = 0;
        // At most nine digits, so that stoul cannot overflow even a 32-bit unsigned long:
        // 999999999 still fits. The digit test also keeps out the signs and leading blanks that
        // stoul would accept.
        bool whole = !value.empty() && value.size() <= 9;
        for (char c : value)
            whole = whole && c >= '0' && c <= '9';
        if (whole)
            seconds = std::stoul(value);
        // "0" and "000" pass the digit test but are refused here, while "060" is taken as 60.
        if (!whole || seconds == 0) {
            why = "'" + a + "': the interval is a whole number of seconds, 1 or more: " +
                  std::string(interval_option) + "=300";
            return false;
        }
        o.interval_given = true;
        o.sweep_interval = seconds;
        // The next argument slides into place i, so i stays where it is.
        args.erase(args.begin() + std::ptrdiff_t(i));
        ++taken;
    }
    return true;
}

} // namespace

// Strips the interval from a copy of the arguments, lets longopt read the flags that are left,
// then checks the pairs that depend on each other. The chain stops at the first rule broken, so
// why names one cause.
bool read_options(const std::vector<std::string>& given, options& o, std::size_t& first,
                  std::string& why) {
    std::vector<std::string> args = given;
    std::size_t taken = 0;
    if (!take_interval(args, o, taken, why))
        return false;
    const std::vector<longopt::flag_option> known = known_options(o);
    longopt::usage_error e;
    // The check changes nothing already.
    const bool ok = longopt::read_flags(args, known, first, e) &&
                    !longopt::given_together(args, first, "--quiet", "--verbose", e) &&
                    !longopt::given_together(args, first, "--quiet", "--dry-run", e) &&
                    !longopt::given_together(args, first, "--check", "--dry-run", e) &&
                    !longopt::given_together(args, first, "--watch", "--dry-run", e) &&
                    !longopt::given_together(args, first, "--watch", "--check", e);
    // So far first counts in the shortened copy, as given_together needs; the caller needs it in
    // the list as given. For "--watch --sweep-interval=60 -d/x" it is 1 in the copy and, with one
    // option taken, 2 in the list.
    first += taken;
    why = ok ? "" : longopt::describe(e);
    // --json is the check's report only.
    if (ok && o.json && !o.check) {
        why = "'--json' goes only with '--check'";
        return false;
    }
    // Tests interval_given and not the number, so that even "--sweep-interval=300", the default,
    // needs --watch. This also refuses "--help --sweep-interval=60", where the flag reader saw
    // --help alone.
    if (ok && o.interval_given && !o.watch) {
        why = "'--sweep-interval' goes only with '--watch'";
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
        // The length comes first because the argument may be a lone "-", which then ends as an
        // unknown option.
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
        // "-d/srv/bbs" gives "/srv/bbs", and the mailbox names begin one argument later.
        root = opt.substr(2);
        first_name = first + 1;
    }
    // By now root and first_name may already be changed, so a caller must not use them when the
    // result is false.
    longopt::usage_error e;
    if (longopt::late_option(args, known_options(o), first, e)) {
        why = longopt::describe(e);
        return false;
    }
    // The watcher follows every mailbox of the station.
    if (o.watch && first_name < args.size()) {
        why = "'--watch' takes no mailbox: it watches every mailbox of the station";
        return false;
    }
    return true;
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    return run(args, out, std::cerr);
}

// Default journal_streams has both flags false, so neither stream is treated as the journal's.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return run(args, out, err, journal_streams{});
}

// Usage errors, --help and --version return before a run_state exists. After that the check and
// the watcher each return on their own path; only sweeps and named builds, real or dry, reach the
// summary.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        journal_streams journal) {
    const auto start = std::chrono::steady_clock::now();
    options o;
    std::string root = ".", why;
    std::size_t first_name = 0;
    if (!read_command_line(args, o, root, first_name, why)) {
        // Flushed so that the cause is handed on before the usage line is written to out.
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
        // A failure status from check_spool is passed on unchanged. report_unbound has run in
        // either case, as the left operand above.
        return status;
    }
    if (o.watch) {
        watch_settings settings;
        settings.sweep_interval = std::chrono::seconds(o.sweep_interval);
        const int status = watch_spool(state, settings);
        if (!report_unbound(state) && status == exit_ok)
            return exit_failed;
        return status;
    }
    if (first_name == args.size())
        sweep_spool(state);
    // With no names this loop does nothing, the sweep having done the work. A build returns no
    // result, so a failed mailbox does not keep the next from its turn.
    for (std::size_t i = first_name; i < args.size(); ++i) {
        if (state.dry_run)
            dry_run_control_file(state, args[i]);
        else
            build_control_file(state, args[i]);
    }
    // The result is not used here, unlike after a check or a watch: the exit status below comes
    // from state.failed alone.
    report_unbound(state);
    sync_control_dirs(state);
    if (state.verbose && first_name < args.size())
        note_unread_area_list(state);
    print_summary(state,
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Read last, so that a failure recorded by any step above still counts.
    return state.failed ? exit_failed : exit_ok;
}

int finish_output(std::ostream& out, std::ostream& err, int status, bool err_journal) {
    // A stream that failed in an earlier write stays failed, so this test catches that as well as
    // a failing flush.
    if (out.flush())
        return status;
    err << dosfs::for_stream("Can't write to standard output\n", dosfs::priority::failure,
                             err_journal);
    // Only success is replaced: exit_usage, for example, stays exit_usage.
    return status == exit_ok ? exit_failed : status;
}

} // namespace mailndx
