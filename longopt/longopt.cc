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

// The false it returns lets read_flags fail in one statement; given_together and late_option drop
// it and return true. Leaving out other empties why.other, so no name from an earlier error stays
// behind.
bool fail(usage_error& why, usage_error::cause what, std::string_view option,
          std::string_view other = {}) {
    why.what = what;
    why.option = option;
    why.other = other;
    return false;
}

} // namespace

// Unknown and repeated options are reported as they are met, a misplaced lone option only after
// the loop: "--verbose --help --x" names --x, not --help. On false, flags set before the error
// stay set.
bool read_flags(const std::vector<std::string>& args, std::span<const flag_option> known,
                std::size_t& first, usage_error& why) {
    first = 0;
    const flag_option* alone = nullptr;
    while (first < args.size() && args[first].starts_with("--")) {
        // first moves on before the argument is judged, so an ending "--" counts as read:
        // "--verbose -- --x" leaves first at 2, and late_option finds the "--" at first - 1.
        const std::string& arg = args[first++];
        if (arg == "--")
            break;
        const flag_option* o = option_named(known, arg);
        if (!o)
            return fail(why, usage_error::cause::unknown, arg);
        // The flag itself records that its option was seen, so every flag must be false on entry.
        if (*o->flag)
            return fail(why, usage_error::cause::twice, arg);
        *o->flag = true;
        if (o->alone && !alone)
            alone = o;
    }
    // Only as the sole argument: "--help general" is the usage error, and so is "--help --".
    if (alone && args.size() != 1)
        return fail(why, usage_error::cause::alone, alone->name);
    why = usage_error{};
    return true;
}

bool given_together(const std::vector<std::string>& args, std::size_t first, std::string_view a,
                    std::string_view b, usage_error& why) {
    // first stands for "not given", since every index searched is below it.
    std::size_t at_a = first, at_b = first;
    for (std::size_t i = 0; i < first && i < args.size(); ++i) {
        if (args[i] == a)
            at_a = i;
        else if (args[i] == b)
            at_b = i;
    }
    if (at_a == first || at_b == first)
        return false;
    if (at_a < at_b)
        fail(why, usage_error::cause::together, a, b);
    else
        fail(why, usage_error::cause::together, b, a);
    return true;
}

bool late_option(const std::vector<std::string>& args, std::span<const flag_option> known,
                 std::size_t first, usage_error& why) {
    // Every argument before first is a long option or the "--" that ended them.
    if (first > 0 && first <= args.size() && args[first - 1] == "--")
        return false;
    // Names must match whole: after "x", "--dry-run" is late but "--dry-run=1" is passed over.
    for (std::size_t i = first; i < args.size(); ++i) {
        if (args[i] == "--")
            return false;
        if (option_named(known, args[i])) {
            fail(why, usage_error::cause::late, args[i]);
            return true;
        }
    }
    return false;
}

std::string describe(const usage_error& why) {
    const std::string option = "'" + why.option + "'";
    switch (why.what) {
    // No cause has no words of its own, so it falls to the general text at the end.
    case usage_error::cause::none:
        break;
    case usage_error::cause::unknown:
        return "unknown option " + option;
    case usage_error::cause::twice:
        return option + " given twice";
    case usage_error::cause::alone:
        return option + " takes no other argument";
    case usage_error::cause::together:
        return option + " and '" + why.other + "' do not go together";
    case usage_error::cause::late:
        return option + " comes after the operands: options come first";
    }
    return "usage error";
}

} // namespace longopt
