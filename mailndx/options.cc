// SPDX-License-Identifier: BSD-2-Clause
#include "options.h"

#include <string_view>

namespace mailndx {
namespace {

// The flag an option sets, or nullptr for one that is not known.
bool* flag_of(options& o, std::string_view name) {
    if (name == "--dry-run")
        return &o.dry_run;
    if (name == "--verbose")
        return &o.verbose;
    if (name == "--quiet")
        return &o.quiet;
    if (name == "--help")
        return &o.help;
    if (name == "--version")
        return &o.version;
    if (name == "--check")
        return &o.check;
    return nullptr;
}

} // namespace

bool read_options(const std::vector<std::string>& args, options& o, std::size_t& first) {
    first = 0;
    while (first < args.size() && args[first].starts_with("--")) {
        const std::string& arg = args[first++];
        if (arg == "--")
            break;
        bool* flag = flag_of(o, arg);
        if (!flag || *flag)
            return false;
        *flag = true;
    }
    // Only as the sole argument: "--help general" is the usage error.
    if ((o.help || o.version) && args.size() != 1)
        return false;
    // The check changes nothing already.
    return !(o.quiet && (o.verbose || o.dry_run)) && !(o.check && o.dry_run);
}

} // namespace mailndx
