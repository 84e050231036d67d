// SPDX-License-Identifier: BSD-2-Clause
// What the tests that read the programs' JSON with Python's json module share: the start of
// the reader each passes to python3 -c. json.loads is strict once told to refuse what it
// would let through (a key given twice, NaN and Infinity); lossy gives what a name's bytes
// become in a JSON string where they are no UTF-8 (U+FFFD for each such byte).
#pragma once

namespace dosfs::testing {

inline constexpr const char* strict_json_python = R"(
import json, sys
def pairs(items):
    keys = [k for k, _ in items]
    assert len(keys) == len(set(keys)), keys
    return dict(items)
def no_constant(name):
    raise ValueError(name)
def lossy(raw):
    # Each byte that is no part of a UTF-8 character stands as U+FFFD.
    text, i = "", 0
    while i < len(raw):
        for n in (1, 2, 3, 4):
            try:
                text += raw[i:i + n].decode("utf-8")
                i += n
                break
            except UnicodeDecodeError:
                pass
        else:
            text += "\ufffd"
            i += 1
    return text
)";

} // namespace dosfs::testing
