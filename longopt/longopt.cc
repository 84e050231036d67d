// SPDX-License-Identifier: BSD-2-Clause
#include "longopt.h"

namespace longopt {
namespace {

// The option of that name, or nullptr for one that is not known.
const flag_option* option_named(std::span<const flag_option> known, std::string_view name) {
    for (const flag_option& o : known)
        if (o.name == name)
            return &o;
    return nullptr;
}

} // namespace

bool read_flags(const std::vector<std::string>& args, std::span<const flag_option> known,
                std::size_t& first) {
    first = 0;
    bool alone = false;
    while (first < args.size() && args[first].starts_with("--")) {
        const std::string& arg = args[first++];
        if (arg == "--")
            break;
        const flag_option* o = option_named(known, arg);
        if (!o || *o->flag)
            return false;
        *o->flag = true;
        alone = alone || o->alone;
    }
    // Only as the sole argument: "--help general" is the usage error, and so is "--help --".
    return !(alone && args.size() != 1);
}

} // namespace longopt
