// SPDX-License-Identifier: BSD-2-Clause
// Compact stores of a directory's names for a spool of hundreds of thousands of files: the
// names held one after another in one block of text, and the names that fold alike (as
// DOS compares them) found by a hash of the folded name. No name is a string of its own,
// so a large directory costs a few bytes beyond its names, not a heap block each. Nothing
// here prints.
#pragma once

#include "files.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dosfs {

// A hash of name with its letters folded (fold_char): names that fold alike hash alike.
std::uint32_t folded_hash(std::string_view name);
// True when a and b differ at most in the letter case of ASCII letters.
bool fold_equal(std::string_view a, std::string_view b);
// Orders names as their folded forms compare (bytes unsigned).
bool fold_less(std::string_view a, std::string_view b);

// The entries of a directory: each name ended by '\0' in text, so that it can be handed
// to a system call as it is.
struct name_list {
    std::string text;
    std::vector<std::uint32_t> starts; // where each name begins in text (below 4 GiB)
    std::vector<bool> regular;         // a regular file, or a link to one
};
inline std::size_t name_count(const name_list& l) {
    return l.starts.size();
}
inline std::string_view name_of(const name_list& l, std::size_t i) {
    const std::size_t end = i + 1 < l.starts.size() ? l.starts[i + 1] - 1 : l.text.size() - 1;
    return std::string_view(l.text).substr(l.starts[i], end - l.starts[i]);
}
inline const char* c_name_of(const name_list& l, std::size_t i) {
    return l.text.c_str() + l.starts[i];
}
void add_entry(name_list& l, std::string_view name, bool regular);

// Every entry of the directory open as dir_fd but "." and "..", unsorted, as list_dir_at
// gives them. False (errno in err_no) when the directory cannot be read; std::bad_alloc
// when there is no memory for the listing.
bool list_names_at(int dir_fd, name_list& out, int& err_no);
// The positions of the normal files among the entries that match pattern, sorted by name:
// the names select_files gives, in the same order.
void select_names(const name_list& l, std::string_view pattern, std::vector<std::uint32_t>& out);
// The hidden entries (names beginning with '.'), in listing order: where the temporary and
// hidden files of the library's removals and builds are.
std::vector<dir_entry> hidden_entries(const name_list& l);

// Names by their folded form, each group of names that fold alike kept in order of name.
// Open addressing on the folded hash; a group whose names are all removed stays, empty.
struct folded_table {
    static constexpr std::uint32_t none = UINT32_MAX;
    struct name_ref {
        std::uint32_t at = 0;      // in text (below 4 GiB)
        std::uint32_t size = 0;    //
        std::uint32_t next = none; // the next name of its group, in order of name
    };
    struct group {
        std::uint32_t key = 0; // a name of the group, kept in text when removed
        std::uint32_t hash = 0;
        std::uint32_t first = none;
    };
    std::string text;
    std::vector<name_ref> names;
    std::vector<group> groups;
    std::vector<std::uint32_t> slots; // a group's index + 1, 0 where free; a power of two
};
void clear_table(folded_table& t);
// Room for names more names of bytes characters in all, made at once.
void reserve_table(folded_table& t, std::size_t names, std::size_t bytes);
// Adds name, unless it is there already.
void add_name(folded_table& t, std::string_view name);
// Removes name, when it is there.
void remove_name(folded_table& t, std::string_view name);
// The first name (in order of name) that folds like name, none when there is none; then
// the one after each.
std::uint32_t first_alike(const folded_table& t, std::string_view name);
inline std::uint32_t next_alike(const folded_table& t, std::uint32_t i) {
    return t.names[i].next;
}
inline std::string_view table_name(const folded_table& t, std::uint32_t i) {
    return std::string_view(t.text).substr(t.names[i].at, t.names[i].size);
}
// Every name that folds like name, in order of name.
std::vector<std::string> table_alike(const folded_table& t, std::string_view name);

// The positions of a list of names (held by the caller) by folded hash, to find those that
// fold alike without a copy of any name.
struct folded_index {
    std::vector<std::uint64_t> keys; // hash << 32 | position, sorted
};
// Sorts the keys; the first key not below key.
void sort_index(folded_index& x);
std::size_t lower_key(const folded_index& x, std::uint64_t key);
// names(i) gives the i-th of count names.
template <typename Names>
void index_folded(folded_index& x, std::size_t count, const Names& names) {
    if (count > UINT32_MAX)
        throw std::length_error("too many names to index");
    x.keys.clear();
    x.keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        x.keys.push_back(std::uint64_t(folded_hash(names(i))) << 32 | std::uint32_t(i));
    sort_index(x);
}
// The positions, ascending, of the names that fold like name.
template <typename Names>
void find_alike(const folded_index& x, const Names& names, std::string_view name,
                std::vector<std::uint32_t>& out) {
    out.clear();
    const std::uint64_t h = std::uint64_t(folded_hash(name)) << 32;
    for (std::size_t k = lower_key(x, h); k < x.keys.size() && (x.keys[k] >> 32) == (h >> 32); ++k)
        if (fold_equal(names(std::uint32_t(x.keys[k])), name))
            out.push_back(std::uint32_t(x.keys[k]));
}
// For each of count names (names(i) the i-th), whether another of them folds like it. One
// pass over a table of folded hashes: no sort, no copy of a name.
template <typename Names> std::vector<bool> alike_marks(std::size_t count, const Names& names) {
    if (count > UINT32_MAX - 1)
        throw std::length_error("too many names to index");
    std::vector<bool> marks(count);
    std::vector<std::uint32_t> hashes(count);
    std::size_t size = 16;
    while (size < count * 2)
        size *= 2;
    std::vector<std::uint32_t> slots(size); // a position + 1, 0 where free
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view name = names(std::uint32_t(i));
        const std::uint32_t h = hashes[i] = folded_hash(name);
        std::size_t s = h & mask;
        for (; slots[s] != 0; s = (s + 1) & mask) {
            const std::uint32_t j = slots[s] - 1;
            if (hashes[j] == h && fold_equal(names(j), name)) {
                marks[i] = marks[j] = true;
                break;
            }
        }
        if (slots[s] == 0)
            slots[s] = std::uint32_t(i + 1);
    }
    return marks;
}

} // namespace dosfs
