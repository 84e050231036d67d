// SPDX-License-Identifier: BSD-2-Clause
#include "name_table.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace dosfs {
namespace {

// The bytes of directory entries asked for at once.
constexpr std::size_t listing_block = 256 * 1024;

} // namespace

// Each byte is folded before it is mixed in, so names that fold_equal accepts get the same hash.
// Lookups depend on that: slot_of skips a group whose hash differs without comparing names.
std::uint32_t folded_hash(std::string_view name) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : name)
        h = (h ^ std::uint8_t(fold_char(c))) * 0x100000001b3ull;
    // The shifts bring high bits down, because slot_of picks the first slot from the low bits
    // alone.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return std::uint32_t(h);
}

bool fold_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold_char(a[i]) != fold_char(b[i]))
            return false;
    return true;
}

// Compares folded bytes as unsigned, so bytes above 0x7f come after ASCII. When one name is a
// prefix of the other the shorter is less: ab against abc finds no difference in two bytes, then 2
// < 3.
bool fold_less(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = std::uint8_t(fold_char(a[i])), y = std::uint8_t(fold_char(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

void add_entry(name_list& l, std::string_view name, bool regular) {
    // Keeps every offset, and the text with its closing zero, within 32 bits. Checked before
    // anything is changed, so a throw leaves the list as it was.
    if (l.text.size() + name.size() >= UINT32_MAX)
        throw std::length_error("too many names in a directory");
    // starts and regular grow together, one element a name. Adding ab and then c to an empty list
    // gives starts 0 and 3 and five bytes of text.
    l.starts.push_back(std::uint32_t(l.text.size()));
    l.text.append(name);
    l.text.push_back('\0');
    l.regular.push_back(regular);
}

bool list_names_at(int dir_fd, name_list& out, int& err_no) {
    // Opening "." gives a readable descriptor even when dir_fd is an O_PATH one, with a read
    // position of its own, so each call lists from the beginning.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        err_no = errno;
        return false;
    }
    // Closes the descriptor on every way out, also when add_entry throws.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_dir{fd};
    // Read in large blocks: a directory of a few hundred thousand entries in a few calls.
    std::vector<char> block(listing_block);
    err_no = 0;
    for (;;) {
        const ssize_t got = ::getdents64(fd, block.data(), block.size());
        // Zero is the end of the directory. After an error the names already read stay in out, so
        // the caller must go by the result.
        if (got <= 0) {
            if (got < 0)
                err_no = errno;
            break;
        }
        for (ssize_t at = 0; at < got;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(block.data() + at);
            // Advanced before the tests below, so that continue cannot loop on the same entry.
            // Records vary in length.
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            bool regular = false;
            if (e->d_type == DT_REG) {
                regular = true;
            } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
                // Links are followed, so one to a regular file counts as regular and a dangling
                // one does not. The same call settles entries whose type the file system does not
                // report.
                struct stat st;
                regular = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
            }
            add_entry(out, e->d_name, regular);
        }
    }
    return err_no == 0;
}

namespace {

// The first eight bytes of a name as a number that orders as the bytes do (a shorter name
// padded with zero bytes, which no name holds).
std::uint64_t order_key(std::string_view name) {
    std::uint64_t k = 0;
    // The first byte ends up highest: ab gives 0x6162000000000000, which is below the key of b.
    for (std::size_t i = 0; i < 8; ++i)
        k = k << 8 | (i < name.size() ? std::uint8_t(name[i]) : 0);
    return k;
}

} // namespace

// Appends positions in l, not names, ordered by plain bytes, so upper case comes before lower.
// What out already holds stays in front, unsorted.
void select_names(const name_list& l, std::string_view pattern, std::vector<std::uint32_t>& out) {
    if (name_count(l) > folded_table::none)
        throw std::length_error("too many names in a directory");
    // Sorted by the first bytes, held beside each position, so that most comparisons look
    // at no name.
    struct keyed {
        std::uint64_t key;
        std::uint32_t at;
    };
    std::vector<keyed> chosen;
    for (std::size_t i = 0; i < name_count(l); ++i) {
        const std::string_view name = name_of(l, i);
        if (l.regular[i] && !name.empty() && name[0] != '.' && wildcard_match(pattern, name))
            chosen.push_back({order_key(name), std::uint32_t(i)});
    }
    std::sort(chosen.begin(), chosen.end(), [&](const keyed& a, const keyed& b) {
        // Equal keys mean only that the first eight bytes agree, as in general1.ctl and
        // general1.txt; the whole names then decide.
        return a.key != b.key ? a.key < b.key : name_of(l, a.at) < name_of(l, b.at);
    });
    out.reserve(out.size() + chosen.size());
    for (const keyed& c : chosen)
        out.push_back(c.at);
}

// Keeps the order of the listing and takes directories and other non-regular entries too, with
// their flag.
std::vector<dir_entry> hidden_entries(const name_list& l) {
    std::vector<dir_entry> out;
    for (std::size_t i = 0; i < name_count(l); ++i) {
        const std::string_view name = name_of(l, i);
        if (!name.empty() && name[0] == '.')
            out.push_back({std::string(name), bool(l.regular[i])});
    }
    return out;
}

namespace {

// The slot where a group of that hash and folded name is, or the free slot where it goes.
std::size_t slot_of(const folded_table& t, std::uint32_t hash, std::string_view name) {
    // The mask works only for a power of two, so slots must not be empty here. The probe ends
    // because grow_slots leaves at least half of the slots free.
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t s = hash & mask;; s = (s + 1) & mask) {
        const std::uint32_t g = t.slots[s];
        // Slots hold the group's index plus one, which leaves 0 to mean free.
        if (g == 0)
            return s;
        const folded_table::group& grp = t.groups[g - 1];
        if (grp.hash == hash && fold_equal(table_name(t, grp.key), name))
            return s;
    }
}

// Doubles the slots (at least 16), placing every group again by its hash.
void grow_slots(folded_table& t, std::size_t groups) {
    std::size_t want = 16;
    // Nine groups need 18 slots, so 16 becomes 32.
    while (want < groups * 2)
        want *= 2;
    if (want <= t.slots.size())
        return;
    // A new mask moves the groups, so the old slots are dropped and rebuilt. Groups are distinct
    // already, so no names are compared.
    t.slots.assign(want, 0);
    const std::size_t mask = want - 1;
    for (std::size_t g = 0; g < t.groups.size(); ++g) {
        std::size_t s = t.groups[g].hash & mask;
        while (t.slots[s] != 0)
            s = (s + 1) & mask;
        t.slots[s] = std::uint32_t(g + 1);
    }
}

} // namespace

void clear_table(folded_table& t) {
    t = folded_table{};
}

void reserve_table(folded_table& t, std::size_t names, std::size_t bytes) {
    t.text.reserve(t.text.size() + bytes);
    t.names.reserve(t.names.size() + names);
    t.groups.reserve(t.groups.size() + names);
    // Counts every name as a group of its own, the most there can be, so that adding them does not
    // rebuild the slots again.
    grow_slots(t, t.groups.size() + names);
}

void add_name(folded_table& t, std::string_view name) {
    if (t.names.size() >= folded_table::none - 1 || t.text.size() + name.size() >= UINT32_MAX)
        throw std::length_error("too many names in a directory");
    // Must come before slot_of: growing would make a slot found earlier wrong, and an empty table
    // has no slots to search.
    grow_slots(t, t.groups.size() + 1);
    const std::uint32_t hash = folded_hash(name);
    const std::size_t s = slot_of(t, hash, name);
    std::uint32_t* link = nullptr;
    if (t.slots[s] == 0) {
        t.groups.push_back({std::uint32_t(t.names.size()), hash, folded_table::none});
        t.slots[s] = std::uint32_t(t.groups.size());
        link = &t.groups.back().first;
    } else {
        // Several names can fold alike on a case-sensitive file system: kept in order, so
        // that the same one wins every time.
        link = &t.groups[t.slots[s] - 1].first;
        // link ends at the index to rewrite. Adding Both to BOTH, both passes BOTH and stops at
        // both, so the new name goes between them.
        while (*link != folded_table::none && table_name(t, *link) < name)
            link = &t.names[*link].next;
        if (*link != folded_table::none && table_name(t, *link) == name)
            return;
    }
    folded_table::name_ref ref;
    ref.at = std::uint32_t(t.text.size());
    ref.size = std::uint32_t(name.size());
    ref.next = *link;
    t.text.append(name);
    *link = std::uint32_t(t.names.size());
    // Pushed last, since link may point into t.names and growing the vector can move it.
    t.names.push_back(ref);
}

// Only unlinks the name. Its text, its reference and the group stay, so the group's key remains
// readable and probes still pass over the occupied slot; adding the name again reuses the group.
void remove_name(folded_table& t, std::string_view name) {
    if (t.slots.empty())
        return;
    const std::size_t s = slot_of(t, folded_hash(name), name);
    if (t.slots[s] == 0)
        return;
    std::uint32_t* link = &t.groups[t.slots[s] - 1].first;
    while (*link != folded_table::none && table_name(t, *link) != name)
        link = &t.names[*link].next;
    if (*link != folded_table::none)
        *link = t.names[*link].next;
}

// Gives the lowest spelling by bytes, or none also when the group is there but all its names were
// removed.
std::uint32_t first_alike(const folded_table& t, std::string_view name) {
    if (t.slots.empty())
        return folded_table::none;
    const std::size_t s = slot_of(t, folded_hash(name), name);
    return t.slots[s] == 0 ? folded_table::none : t.groups[t.slots[s] - 1].first;
}

std::vector<std::string> table_alike(const folded_table& t, std::string_view name) {
    std::vector<std::string> out;
    for (std::uint32_t i = first_alike(t, name); i != folded_table::none; i = next_alike(t, i))
        out.emplace_back(table_name(t, i));
    return out;
}

void sort_index(folded_index& x) {
    std::sort(x.keys.begin(), x.keys.end());
}

// The keys must be sorted by sort_index first. With keys 3, 5, 5, 9, looking for 5 gives 1, the
// first of the equal ones, and 10 gives 4, the size.
std::size_t lower_key(const folded_index& x, std::uint64_t key) {
    return std::size_t(std::lower_bound(x.keys.begin(), x.keys.end(), key) - x.keys.begin());
}

} // namespace dosfs
