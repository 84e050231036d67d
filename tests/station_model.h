// SPDX-License-Identifier: BSD-2-Clause
// A station and its operator at work on a spool, one step at a time, with mailndx run
// between the steps, and what every run must leave. Written once for the seeded test
// (tests/station_model_test.cc) and the fuzz target (fuzz/fuzz_station.cc): the steps come
// from a run of bytes, a seeded generator's or the fuzzer's, so any sequence can be
// replayed from its bytes.
//
// The steps: make a mailbox in any letter case of name and extension, append whole
// messages, empty one (its stamp ten minutes old or more, or less), delete one, rename one
// to another letter case or over another mailbox, restore an older copy with its old
// stamp (as cp -p does), set a stamp back or forward, rewrite or remove the area list,
// fill the disk nearly to the end (where the station has a small file system of its
// own); and sweeps, named builds and dry runs, on one core or on all.
//
// What a run must leave is worked out from the files the model wrote and from the plain
// builds of reference.h, never from what mailndx prints alone:
//  - a sweep exits 0; or 2 where mailboxes whose names fold alike (twins) are there, which
//    it names on standard error, or where an index did not fit on a full disk;
//  - after a sweep, every mailbox but a twin has one control file, NAME.ctl where NAME
//    folds as the mailbox's name without its extension, equal to the reference build of
//    the mailbox; no control file is left without a mailbox, and nothing else is left in
//    the control directory; an empty mailbox left alone for ten minutes is gone with its
//    index, a younger empty one is indexed as any other; every index holds the reading of
//    the area list as it stands, whether the run built it or not (the list is an input of
//    every index);
//  - no run changes a mailbox or its stamp, and a named build changes only its own index;
//  - a sweep rebuilds no mailbox that nothing has changed since a build that left it up
//    to date (its stamp settled, its index put in place after its last change) and whose
//    index holds the reading of the list as it stands;
//  - on a nearly full disk no index fails for room where builds one after another fit;
//  - a dry run changes nothing, and its lines, standard error and status are those of
//    the real run that follows it, but for a build that does not fit on the disk.
//
// With a watcher (options::watcher), mailndx --watch runs over the spool while the steps
// and the runs go on. It may build, rebuild and delete at any moment, so what the control
// directory holds is held against the reference builds only once it has settled (its own
// sign that it has seen every change and has nothing due, waited for with a bound): after
// each sweep of the model's and once the steps stop. Then every index is the reference
// build of its mailbox and nothing else is in the control directory, as after a sweep;
// an empty mailbox stamped ten minutes old is gone without waiting for a sweep; and no
// mailbox or stamp has changed. The model's own runs keep the checks of what they print
// and of their status; a dry run, made once the watcher has settled, is still held against
// the real run after it. A named build may meet indexes the watcher has just made, so only
// its own lines and status are held. Once the watcher has settled for the last time it is
// stopped (it exits 0) and the model's last two sweeps, alone on the spool, must find the
// stamps settled: the second rebuilds nothing that stays built. The steps that fill the
// disk are passed over.
#pragma once

#include "reference.h"
#include "test_util.h"
#include "watch_testing.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace station_model {

// --- the bytes that choose the steps ---

struct choices {
    std::string_view bytes;
    std::size_t at = 0;
};

inline bool more(const choices& c) {
    return c.at < c.bytes.size();
}

// A number below n (1 to 256) from the next byte; 0 once the bytes are used up.
inline unsigned take(choices& c, unsigned n) {
    if (c.at >= c.bytes.size())
        return 0;
    return unsigned(static_cast<unsigned char>(c.bytes[c.at++])) % n;
}

// count bytes made from seed by splitmix64: the choices of a seeded run, which are also
// the fuzz target's seeds.
inline std::string seeded_choices(std::uint64_t seed, std::size_t count) {
    std::string out;
    std::uint64_t x = seed;
    while (out.size() < count) {
        x += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (int i = 0; i < 8 && out.size() < count; ++i)
            out.push_back(char((z >> (8 * i)) & 0xff));
    }
    return out;
}

// --- what a run of the model may do ---

struct options {
    std::size_t max_steps = 200;
    bool twins = true;          // mailboxes whose names fold alike, both there at once
    bool odd_extensions = true; // extensions in mixed case, as x.Txt
    bool older_stamps = true;   // a mailbox moved or restored over a name with an older stamp
    bool young_empties = true;  // empty mailboxes changed less than ten minutes ago
    bool dry_failing = true;    // dry runs of named builds that fail: no mailbox, or twins
    // The station's root is a small file system of its own, which a step fills nearly to
    // the end for one run of mailndx.
    bool fill = false;
    // The watcher to run beside the steps, mailndx's path (empty: none); see the top.
    std::string watcher;
};

using result = dosfs::testing::run_result;
// Runs mailndx with args (its -d option first): on one core when one_core is set.
using runner = std::function<result(const std::vector<std::string>& args, bool one_core)>;

// --- the model ---

struct stamp {
    std::int64_t sec = 0;
    long nsec = 0;
    bool operator==(const stamp&) const = default;
};

// The readings of the area list under which a mailbox's index is its reference build.
constexpr unsigned fit_plain = 1, fit_area = 2;

struct mailbox {
    std::string bytes;
    stamp mtime;
    unsigned fits = 0;  // the readings its index fits; 0 when it must be built anew
    bool quiet = false; // nothing has changed since a build whose index stays up to date
};

// A mailbox as it once was: what a restore from backup brings back.
struct version {
    std::string name, bytes;
    stamp mtime;
};

// What the runs did, for a test to see that its steps came to something.
struct tally {
    int sweeps = 0, named = 0, dry = 0;
    int builds = 0;  // "Building" lines of sweeps
    int fills = 0;   // runs on a disk filled but for a few blocks
    int no_room = 0; // indexes that did not fit on the disk
    int twins = 0;   // runs that met twins
    int deleted = 0; // empty mailboxes that sweeps deleted
};

struct station {
    std::string root, mail, control;
    runner run;
    options opt;
    std::map<std::string, mailbox> boxes; // by name on disk
    std::map<std::string, stamp> latest;  // by key: the latest stamp a mailbox of it had
    std::vector<version> history;
    bool has_areas = false;
    std::string areas;
    std::int64_t start = 0;  // the clock as the run began, in seconds
    std::int64_t vclock = 0; // the station's clock for the stamps of its writes
    int serial = 0;          // messages written
    bool filled = false;     // the disk is nearly full for the run at hand
    std::size_t step = 0;
    std::vector<std::string> steps; // what was done, one line a step
    std::vector<std::string> failures;
    tally count;
    std::unique_ptr<watch_testing::watcher> watch; // while a watcher runs
};

// An empty mailbox stamped this long before a sweep is deleted by it.
constexpr std::int64_t empty_age = 600;
// No empty mailbox is stamped this near the ten minutes, so a run of a minute or so
// never has one that the sweep could take either way.
constexpr std::int64_t empty_margin = 90;
// How long a run of the model may go on: the stamps above hold for that long.
constexpr std::int64_t longest_run = 60;

inline stamp clock_now() {
    struct timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return {t.tv_sec, t.tv_nsec};
}

inline std::string fold(std::string_view name) {
    return reference::upper(name);
}

// The name without its last four characters: a mailbox's without ".txt" in any case, a
// control file's without ".ctl". What a mailbox and its control file share, folded.
inline std::string key_of(std::string_view name) {
    return fold(name.substr(0, name.size() < 4 ? 0 : name.size() - 4));
}

inline std::string when(const station& s, stamp t) {
    std::int64_t d = t.sec - s.start;
    return d < 0 ? "start" + std::to_string(d) + "s" : "start+" + std::to_string(d) + "s";
}

inline void note(station& s, const std::string& what) {
    s.steps.push_back("step " + std::to_string(s.step) + ": " + what);
}

inline void fail(station& s, const std::string& what) {
    s.failures.push_back("step " + std::to_string(s.step) + ": " + what);
}

// The mailboxes by the key they share with their control files: a key of two or more
// mailboxes is a set of twins.
inline std::map<std::string, std::vector<std::string>> groups(const station& s) {
    std::map<std::string, std::vector<std::string>> g;
    for (const auto& [name, box] : s.boxes)
        g[key_of(name)].push_back(name);
    return g;
}

inline std::vector<std::string> twins_of(const station& s, const std::string& name) {
    std::vector<std::string> t;
    for (const auto& [other, box] : s.boxes)
        if (key_of(other) == key_of(name))
            t.push_back(other);
    return t;
}

// Whether the area list names the mailbox: its name up to the first '.', any case.
inline unsigned reading(const station& s, const std::string& name) {
    return s.has_areas && reference::lists_area(s.areas, name.substr(0, name.find('.')))
               ? fit_area
               : fit_plain;
}

// The readings under which index is the reference build of bytes.
inline unsigned readings_fitting(const std::string& index, const std::string& bytes) {
    return (index == reference::records(bytes, false) ? fit_plain : 0) |
           (index == reference::records(bytes, true) ? fit_area : 0);
}

inline bool old_empty(const station& s, const mailbox& b) {
    return b.bytes.empty() && b.mtime.sec <= s.start - empty_age;
}

// An index as a failure message shows it: its records.
inline std::string describe_index(const std::string& index) {
    std::string d = std::to_string(index.size() / 14) + " records";
    auto le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(index[at + std::size_t(i)]);
        return v;
    };
    for (std::size_t at = 0; at + 14 <= index.size() && at < 14 * 8; at += 14)
        d += " {" + std::to_string(std::int32_t(le(at, 4))) + "," +
             std::to_string(std::int32_t(le(at + 4, 4))) + "," +
             std::to_string(std::int32_t(le(at + 8, 4))) + "," + std::to_string(le(at + 12, 2)) +
             "}";
    if (index.size() > 14 * 8)
        d += " ...";
    if (index.size() % 14)
        d += " and " + std::to_string(index.size() % 14) + " bytes more";
    return d;
}

// --- the files ---

struct file_seen {
    bool regular = false;
    std::string bytes;
    stamp mtime, ctime;
    bool operator==(const file_seen&) const = default;
};
using listing = std::map<std::string, file_seen>;

// The bytes of the file at path; false when it is gone.
inline bool read_if_there(const std::string& path, std::string& bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
    }
    bytes.clear();
    std::string buffer(65536, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int err_no = errno;
            ::close(fd);
            throw std::runtime_error("cannot read " + path + ": " + std::strerror(err_no));
        }
        if (got == 0)
            break;
        bytes.append(buffer.data(), std::size_t(got));
    }
    ::close(fd);
    return true;
}

// The files of dir; the sweep's lock file and its record of the area list, which the
// sweeps keep in the control directory for good, are left out.
inline listing list_files(const std::string& dir) {
    listing out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name == ".mailndx.lock" || name == ".mailndx.areas")
            continue;
        struct stat st;
        if (::lstat(e.path().c_str(), &st) != 0)
            continue;
        file_seen f;
        f.regular = S_ISREG(st.st_mode);
        f.mtime = {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
        f.ctime = {st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        // A watcher beside the model may remove a file between the listing and its read:
        // it is then as if listed a moment later.
        if (f.regular && !read_if_there(e.path().string(), f.bytes))
            continue;
        out[name] = f;
    }
    return out;
}

// The monotonic clock just after the last change the model made to the station (a write,
// a stamp, a rename, a removal, a run of mailndx): a watcher's settled sign later than it
// says the watcher has seen them all.
inline std::int64_t last_change = 0;

inline void changed() {
    last_change = watch_testing::monotonic_ns();
}

// Writes bytes to path opened with flags (O_APPEND, O_TRUNC, O_CREAT | O_EXCL ...).
inline bool write_with(const std::string& path, const std::string& bytes, int flags) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            ::close(fd);
            changed();
            return false;
        }
        done += std::size_t(n);
    }
    const bool closed = ::close(fd) == 0;
    changed();
    return closed;
}

inline bool set_stamp(const std::string& path, stamp t) {
    struct timespec times[2] = {{time_t(t.sec), t.nsec}, {time_t(t.sec), t.nsec}};
    const bool done = ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    changed();
    return done;
}

// The disk's free blocks, and the size of one.
inline bool free_blocks(const std::string& path, long long& blocks, long long& size) {
    struct statvfs v;
    if (::statvfs(path.c_str(), &v) != 0)
        return false;
    blocks = (long long)v.f_bavail;
    size = (long long)v.f_frsize;
    return true;
}

// --- what the station writes ---

inline const char* const bases[] = {"a", "box", "sysop", "g8abc", "all"};
constexpr unsigned base_count = 5;

// s with the letters whose bit is set in bits (the first letter bit 0) in capitals.
inline std::string recase(std::string_view s, unsigned bits) {
    std::string out;
    unsigned i = 0;
    for (char ch : s) {
        if (ch >= 'a' && ch <= 'z')
            out.push_back((bits >> (i++ % 8)) & 1 ? char(ch - 'a' + 'A') : ch);
        else if (ch >= 'A' && ch <= 'Z')
            out.push_back((bits >> (i++ % 8)) & 1 ? ch : char(ch - 'A' + 'a'));
        else
            out.push_back(ch);
    }
    return out;
}

// The extension in a letter case: mostly txt or TXT, sometimes mixed where allowed.
inline std::string pick_extension(const station& s, choices& c) {
    unsigned style = take(c, 8);
    if (style < 5)
        return "txt";
    if (style < 7 || !s.opt.odd_extensions)
        return "TXT";
    return recase("txt", 1 + take(c, 6)); // Txt, tXt ... never all small or all capitals
}

inline std::string pick_stem(std::string_view base, choices& c) {
    unsigned style = take(c, 4);
    if (style < 2)
        return std::string(base);
    if (style == 2)
        return reference::upper(base);
    return recase(base, take(c, 256));
}

inline std::string pick_name(const station& s, choices& c) {
    std::string stem = pick_stem(bases[take(c, base_count)], c);
    return stem + "." + pick_extension(s, c);
}

// A mailbox there, or "" when there is none.
inline std::string pick_box(const station& s, choices& c) {
    if (s.boxes.empty())
        return "";
    auto it = s.boxes.begin();
    std::advance(it, take(c, unsigned(std::min<std::size_t>(s.boxes.size(), 256))));
    return it->first;
}

// One whole message as the station writes it, with the lines the builder looks for in
// their usual and less usual shapes: the number after "AA" on the line after
// "Received: ", further down, on the "Received: " line itself (where it does not count),
// negative or past 16 bits; "Status: R" or another status; long lines, ">From ", lines
// that only begin like "From ".
inline std::string make_message(station& s, choices& c) {
    const std::string eol = take(c, 4) == 0 ? "\n" : "\r\n";
    const int n = ++s.serial;
    const std::string number = std::to_string(take(c, 256) * 263 + unsigned(n));
    std::string t = "From user" + std::to_string(take(c, 10)) +
                    "@gb7qrn Mon Dec 21 12:" + std::to_string(10 + take(c, 50)) + ":00 2026" + eol;
    switch (take(c, 8)) {
    case 0:
    case 1:
    case 2:
    case 3:
        t += "Received: from gb7qrm by gb7qrn" + eol + "\tid AA" + number + "; Mon, 21 Dec" + eol;
        break;
    case 4:
        t += "Received: from gb7qrm" + eol + "X-Via: gb7abc" + eol + "Message-Id: <AA " + number +
             "@gb7qrn>" + eol;
        break;
    case 5:
        t += "Received: from gb7qrm id AA" + number + eol + "\tby gb7qrn" + eol;
        break;
    case 6:
        t += "Received: by gb7qrn" + eol + "\tid AA-" + number + eol;
        break;
    default:
        t += "X-Note: see AA" + number + eol; // taken only where a search is armed
        break;
    }
    switch (take(c, 5)) {
    case 0:
        t += "Status: RO" + eol;
        break;
    case 1:
        t += "Status: R" + eol;
        break;
    case 2:
        t += "Status: O" + eol;
        break;
    default:
        break;
    }
    t += "Subject: message " + std::to_string(n) + eol + eol;
    for (unsigned lines = 1 + take(c, 4); lines > 0; --lines) {
        switch (take(c, 8)) {
        case 0:
            t += std::string(300, char('a' + take(c, 26))) + eol;
            break;
        case 1:
            t += ">From the log of gb7qrn" + eol;
            break;
        case 2:
            t += "Fromage and Received:AA7" + eol;
            break;
        case 3:
            t += eol;
            break;
        default:
            t += "the quick brown fox " + std::to_string(take(c, 256)) + eol;
            break;
        }
    }
    return t;
}

// The stamp of a write to the mailbox name: the station's clock, which moves on, and
// never before any stamp a mailbox of that name has had (which an index may carry).
inline stamp write_stamp(station& s, choices& c, const std::string& name) {
    s.vclock += 1 + take(c, 120);
    auto it = s.latest.find(key_of(name));
    const std::int64_t last = it == s.latest.end() ? s.vclock : it->second.sec + 1;
    return {std::max(s.vclock, last), long(take(c, 256)) * 3'900'000L};
}

inline stamp young_stamp(const station& s, choices& c) {
    return {s.start - empty_age + empty_margin + 10 + take(c, 256),
            long(take(c, 256)) * 3'900'000L};
}

inline stamp old_stamp(const station& s, choices& c) {
    return {s.start - empty_age - empty_margin - 10 - std::int64_t(take(c, 256)) * 30,
            long(take(c, 256)) * 3'900'000L};
}

inline int messages_in(const std::string& bytes) {
    return int(reference::records(bytes, false).size() / 14);
}

// --- the steps of the station and the operator ---

inline void remember(station& s, const std::string& name) {
    const mailbox& b = s.boxes[name];
    s.history.push_back({name, b.bytes, b.mtime});
    if (s.history.size() > 48)
        s.history.erase(s.history.begin());
}

// Every mailbox that shares a key with name may have been touched: a twin's index, the
// one control file they share, is anyone's.
inline void stir(station& s, const std::string& name) {
    for (auto& [other, box] : s.boxes)
        if (key_of(other) == key_of(name))
            box.quiet = false;
}

// may_be_gone: the mailbox may have been empty with a stamp ten minutes old since the
// last step, which a watcher deletes at once: then it is gone from the model too.
inline bool stamp_box(station& s, const std::string& name, stamp t, bool may_be_gone = false) {
    if (!set_stamp(s.mail + "/" + name, t)) {
        if (errno == ENOENT && may_be_gone && s.watch && s.boxes[name].bytes.empty()) {
            note(s, "  (empty '" + name + "' was gone: the watcher deleted it)");
            s.boxes.erase(name);
            ++s.count.deleted;
            return false;
        }
        fail(s, "the test could not stamp '" + name + "'");
        return false;
    }
    s.boxes[name].mtime = t;
    s.boxes[name].quiet = false;
    stamp& latest = s.latest[key_of(name)];
    if (t.sec > latest.sec || (t.sec == latest.sec && t.nsec > latest.nsec))
        latest = t;
    return true;
}

// The rules the steps keep for empty mailboxes: none is stamped near the ten minutes; a
// twin is never one a sweep deletes (which of a set of twins goes first is the sweep's
// business); without young empties every empty mailbox is old.
inline void keep_rules(station& s) {
    const auto g = groups(s);
    std::vector<std::string> empties;
    for (const auto& [name, box] : s.boxes)
        if (box.bytes.empty())
            empties.push_back(name);
    for (const std::string& name : empties) {
        const mailbox& box = s.boxes.at(name);
        const std::int64_t cutoff = s.start - empty_age;
        stamp t = box.mtime;
        if (t.sec > cutoff - empty_margin && t.sec < cutoff + empty_margin)
            t.sec = t.sec <= cutoff ? cutoff - empty_margin : cutoff + empty_margin;
        const bool twin = g.at(key_of(name)).size() > 1;
        if (twin && t.sec <= cutoff)
            t.sec = cutoff + empty_margin + 100;
        if (!twin && !s.opt.young_empties && t.sec > cutoff)
            t.sec = cutoff - empty_margin - 100;
        if (!(t == box.mtime)) {
            note(s, "  (kept empty '" + name + "' stamped " + when(s, t) + ")");
            stamp_box(s, name, t, true);
        }
    }
}

inline void append_to(station& s, choices& c, const std::string& name) {
    mailbox& b = s.boxes[name];
    if (messages_in(b.bytes) >= 200) {
        note(s, "append to '" + name + "' passed over: it is full");
        return;
    }
    std::string more_bytes;
    for (unsigned n = 1 + take(c, 3); n > 0; --n)
        more_bytes += make_message(s, c);
    if (!write_with(s.mail + "/" + name, more_bytes, O_APPEND)) {
        fail(s, "the test could not append to '" + name + "'");
        return;
    }
    b.bytes += more_bytes;
    b.fits = 0;
    stir(s, name);
    stamp_box(s, name, write_stamp(s, c, name));
    note(s, "append " + std::to_string(more_bytes.size()) + " bytes to '" + name + "', stamped " +
                when(s, b.mtime));
    remember(s, name);
}

// Makes a new mailbox: empty, as the station opens one for append before its first
// message, or with messages (and now and then a line or two before the first).
inline void create(station& s, choices& c, const std::string& name) {
    mailbox b;
    const bool empty = s.opt.young_empties && take(c, 6) == 0;
    if (!empty) {
        if (take(c, 8) == 0)
            b.bytes = "lead-in line" + std::string(take(c, 2) ? "\r\n" : "\n");
        for (unsigned n = 1 + take(c, 3); n > 0; --n)
            b.bytes += make_message(s, c);
    }
    if (!write_with(s.mail + "/" + name, b.bytes, O_CREAT | O_EXCL)) {
        fail(s, "the test could not make '" + name + "'");
        return;
    }
    s.boxes[name] = b;
    stir(s, name);
    stamp_box(s, name, empty ? young_stamp(s, c) : write_stamp(s, c, name));
    note(s, "make '" + name + "' with " + std::to_string(b.bytes.size()) + " bytes, stamped " +
                when(s, s.boxes[name].mtime) + (twins_of(s, name).size() > 1 ? " (a twin)" : ""));
    remember(s, name);
}

// Mail for a name: appended to the mailbox of that name, made when there is none. Where a
// mailbox of the name in another letter case is there, that one takes it, or now and then
// a twin is made.
inline void step_deliver(station& s, choices& c) {
    const std::string name = pick_name(s, c);
    if (s.boxes.count(name)) {
        append_to(s, c, name);
        return;
    }
    const std::vector<std::string> alike = twins_of(s, name);
    if (!alike.empty() && !(s.opt.twins && take(c, 3) == 0)) {
        append_to(s, c, alike[0]);
        return;
    }
    create(s, c, name);
}

inline void step_append(station& s, choices& c) {
    const std::string name = pick_box(s, c);
    if (name.empty())
        return step_deliver(s, c);
    append_to(s, c, name);
}

inline void step_empty(station& s, choices& c) {
    const std::string name = pick_box(s, c);
    if (name.empty())
        return note(s, "empty: no mailbox");
    const bool young = s.opt.young_empties && take(c, 2) == 0;
    if (!write_with(s.mail + "/" + name, "", O_TRUNC))
        return fail(s, "the test could not empty '" + name + "'");
    mailbox& b = s.boxes[name];
    if (!b.bytes.empty())
        b.fits = 0;
    b.bytes.clear();
    stir(s, name);
    stamp_box(s, name, young ? young_stamp(s, c) : old_stamp(s, c));
    note(s, "empty '" + name + "', stamped " + when(s, b.mtime));
    remember(s, name);
}

inline void step_delete(station& s, choices& c) {
    const std::string name = pick_box(s, c);
    if (name.empty())
        return note(s, "delete: no mailbox");
    const bool deleted = ::unlink((s.mail + "/" + name).c_str()) == 0;
    changed();
    if (!deleted)
        return fail(s, "the test could not delete '" + name + "'");
    stir(s, name);
    s.boxes.erase(name);
    note(s, "delete '" + name + "'");
}

// rename(2) of from over to: to takes from's file, its bytes and stamp.
inline void rename_box(station& s, const std::string& from, const std::string& to) {
    const bool renamed = ::rename((s.mail + "/" + from).c_str(), (s.mail + "/" + to).c_str()) == 0;
    changed();
    if (!renamed)
        return fail(s, "the test could not rename '" + from + "' to '" + to + "'");
    mailbox moved = s.boxes[from];
    stir(s, from);
    stir(s, to);
    s.boxes.erase(from);
    auto there = s.boxes.find(to);
    if (there != s.boxes.end()) {
        // Over another mailbox: its index was of other bytes, unless they were the same.
        moved.fits = there->second.bytes == moved.bytes ? there->second.fits : 0;
    } else if (key_of(from) != key_of(to)) {
        moved.fits = 0; // a new name: an index of that name, if any, is of another mailbox
    }
    moved.quiet = false;
    s.boxes[to] = moved;
}

// mv NAME Name: the same mailbox in another letter case, over a twin of that name if any.
inline void step_rename_case(station& s, choices& c) {
    const std::string from = pick_box(s, c);
    if (from.empty())
        return note(s, "rename: no mailbox");
    const std::string stem = from.substr(0, from.size() - 4);
    const std::string to = recase(stem, take(c, 256)) + "." + pick_extension(s, c);
    if (to == from)
        return note(s, "rename '" + from + "' to itself: nothing done");
    rename_box(s, from, to);
    note(s, "rename '" + from + "' to '" + to + "'");
}

// mv a b: a mailbox moved over another, or to a name of another mailbox's.
inline void step_rename_over(station& s, choices& c) {
    const std::string from = pick_box(s, c);
    if (from.empty())
        return note(s, "move: no mailbox");
    std::string to;
    if (take(c, 3) == 0) {
        to = pick_name(s, c);
        const std::vector<std::string> alike = twins_of(s, to);
        if (!alike.empty() && !s.boxes.count(to) && !s.opt.twins)
            to = alike[0];
    } else {
        to = pick_box(s, c);
    }
    if (to == from || (!s.opt.twins && key_of(to) == key_of(from)))
        return note(s, "move '" + from + "' to '" + to + "': nothing done");
    const bool over = s.boxes.count(to) > 0;
    rename_box(s, from, to);
    if (!s.failures.empty())
        return;
    // Without older stamps, a mailbox is moved and then written to.
    if (!s.opt.older_stamps)
        stamp_box(s, to, write_stamp(s, c, to));
    note(s, "move '" + from + "' " + (over ? "over" : "to") + " '" + to + "', stamped " +
                when(s, s.boxes[to].mtime));
    remember(s, to);
}

// cp -p: an older copy of a mailbox written back under its name with its old stamp.
inline void step_restore(station& s, choices& c) {
    if (s.history.empty())
        return note(s, "restore: no copy");
    const version v = s.history[take(c, unsigned(std::min<std::size_t>(s.history.size(), 256)))];
    std::string name = v.name;
    const std::vector<std::string> alike = twins_of(s, name);
    if (!s.boxes.count(name) && !alike.empty() && !(s.opt.twins && take(c, 2) == 0))
        name = alike[0];
    const bool there = s.boxes.count(name) > 0;
    if (!write_with(s.mail + "/" + name, v.bytes, there ? O_TRUNC : O_CREAT | O_EXCL))
        return fail(s, "the test could not restore '" + name + "'");
    mailbox& b = s.boxes[name];
    if (!there || b.bytes != v.bytes)
        b.fits = 0;
    b.bytes = v.bytes;
    stir(s, name);
    stamp_box(s, name, s.opt.older_stamps ? v.mtime : write_stamp(s, c, name));
    note(s, "restore '" + name + "' from a copy of '" + v.name + "' (" +
                std::to_string(v.bytes.size()) + " bytes), stamped " + when(s, b.mtime) +
                (twins_of(s, name).size() > 1 ? " (a twin)" : ""));
    remember(s, name);
}

// touch -d: a stamp set back or forward, the bytes unchanged.
inline void step_touch(station& s, choices& c) {
    const std::string name = pick_box(s, c);
    if (name.empty())
        return note(s, "touch: no mailbox");
    std::int64_t by = (1 + std::int64_t(take(c, 256))) * (take(c, 2) ? 1 : 37);
    // Back; but without older stamps, only where the index is of the bytes there.
    if (take(c, 2) && (s.opt.older_stamps || s.boxes[name].fits != 0))
        by = -by;
    stamp t = s.boxes[name].mtime;
    t.sec += by;
    t.nsec = long(take(c, 256)) * 3'900'000L;
    stir(s, name);
    stamp_box(s, name, t);
    note(s, "touch '" + name + "' to " + when(s, t));
}

// The area list rewritten (its entries in any case, some with a description, some lines
// that name nothing) in place, replaced by a rename, or restored with a stamp an hour old;
// or removed.
inline void step_areas(station& s, choices& c) {
    const std::string path = s.root + "/spool/areas.sys";
    if (take(c, 4) == 0) {
        ::unlink(path.c_str());
        changed();
        s.has_areas = false;
        s.areas.clear();
        return note(s, "remove the area list");
    }
    std::string list;
    for (unsigned n = 1 + take(c, 4); n > 0; --n) {
        switch (take(c, 6)) {
        case 0:
            list += "; areas of gb7qrn\r\n";
            break;
        case 1:
            list += pick_stem(bases[take(c, base_count)], c) + "\tbulletins\r\n";
            break;
        default:
            list += pick_stem(bases[take(c, base_count)], c) + " area\r\n";
            break;
        }
    }
    const unsigned how = take(c, 3);
    const std::string written = how == 1 ? s.root + "/spool/areas.new" : path;
    if (!write_with(written, list, O_CREAT | O_TRUNC))
        return fail(s, "the test could not write the area list");
    const bool renamed = how != 1 || ::rename(written.c_str(), path.c_str()) == 0;
    changed();
    if (!renamed)
        return fail(s, "the test could not rename the area list into place");
    if (how == 2) {
        const struct timespec old[2] = {{s.start - 3600, 0}, {s.start - 3600, 0}};
        const bool stamped = ::utimensat(AT_FDCWD, path.c_str(), old, 0) == 0;
        changed();
        if (!stamped)
            return fail(s, "the test could not set the area list's stamp back");
    }
    s.has_areas = true;
    s.areas = list;
    std::string shown;
    for (char ch : list)
        shown += ch == '\r' ? std::string() : ch == '\n' ? std::string("|") : std::string(1, ch);
    note(s, std::string(how == 1   ? "area list renamed into place: "
                        : how == 2 ? "area list restored with an old stamp: "
                                   : "area list: ") +
                shown);
}

// --- the checks ---

// True when text names name as a whole: not as a part of a longer name.
inline bool mentions_name(std::string_view text, std::string_view name) {
    auto part_of_name = [](char ch) {
        return reference::letter_or_digit(ch) || ch == '.' || ch == '_' || ch == '-';
    };
    for (std::size_t at = text.find(name); at != std::string_view::npos;
         at = text.find(name, at + 1)) {
        const bool before = at == 0 || !part_of_name(text[at - 1]);
        const bool after = at + name.size() == text.size() || !part_of_name(text[at + name.size()]);
        if (before && after)
            return true;
    }
    return false;
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

inline std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char ch : text)
        q += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return q + "\"";
}

// The name between prefix and "'\n" in line, or "" when the line is not so.
inline std::string name_in(const std::string& line, const std::string& prefix) {
    if (!line.starts_with(prefix) || !line.ends_with("'\n") || line.size() < prefix.size() + 2)
        return "";
    return line.substr(prefix.size(), line.size() - prefix.size() - 2);
}

inline const std::string no_mail_text =
    "Couldn't find any mail files...\n"
    "This command (without the -d option) must be executed from your\n"
    "QIRN root directory\n";

inline std::string building_prefix(const station& s) {
    return "Building Control Files for: '" + s.mail + "/";
}

inline std::string no_room_prefix(const station& s) {
    return "Can't write control file '" + s.control + "/";
}

// True when every line of err is the cause that follows a failure: "mailndx: 'PATH': why".
inline bool only_causes(const std::string& err) {
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("mailndx: '") || line.find("': ") == std::string::npos)
            return false;
    return true;
}

// Every twin named on standard error, each set of twins once at least; nothing said there
// when there are none but the causes of failures.
inline void check_twins_reported(station& s, const result& r, const std::string& what,
                                 const std::vector<std::vector<std::string>>& sets) {
    for (const auto& set : sets)
        for (const std::string& name : set)
            if (!mentions_name(r.err, name))
                fail(s, what + ": the twins '" + set[0] + "' and '" + set[1] +
                            "' were there, but standard error does not name '" + name +
                            "': " + quoted(r.err));
    if (sets.empty() && !only_causes(r.err))
        fail(s, what + ": standard error " + quoted(r.err));
}

// The mail directory holds the model's mailboxes, byte for byte with their stamps, and
// the control directory: nothing else.
inline void check_mail_dir(station& s, const listing& seen, const std::string& what) {
    for (const auto& [name, f] : seen) {
        if (name == "control")
            continue;
        auto it = s.boxes.find(name);
        if (it == s.boxes.end()) {
            fail(s, what + " left '" + name + "' in the mail directory");
        } else if (!f.regular || f.bytes != it->second.bytes || !(f.mtime == it->second.mtime)) {
            fail(s, what + " changed the mailbox '" + name + "' or its stamp");
        }
    }
    for (const auto& [name, box] : s.boxes)
        if (!seen.count(name))
            fail(s, what + ": the mailbox '" + name + "' is gone" +
                        (box.bytes.empty() ? " (empty, stamped " + when(s, box.mtime) + ")" : ""));
}

// Nothing but control files in the control directory, each of a mailbox.
inline void check_control_dir(station& s, const listing& seen, const std::string& what) {
    const auto g = groups(s);
    for (const auto& [name, f] : seen) {
        if (!f.regular || !name.ends_with(".ctl") || name.starts_with("."))
            fail(s, what + " left '" + name + "' in the control directory");
        else if (!g.count(key_of(name)))
            fail(s, what + " left the control file '" + name + "' of no mailbox");
    }
}

inline std::vector<std::string> controls_of(const listing& seen, const std::string& key) {
    std::vector<std::string> found;
    for (const auto& [name, f] : seen)
        if (f.regular && name.ends_with(".ctl") && !name.starts_with(".") && key_of(name) == key)
            found.push_back(name);
    return found;
}

// Whether nothing will make the sweep build the mailbox again: its index carries its
// stamp, which had settled before the build, and was put in place after the mailbox's
// last change.
inline bool stays_built(const std::string& name, const listing& mail, const listing& control,
                        stamp clock_before) {
    const std::vector<std::string> ctl = controls_of(control, key_of(name));
    if (ctl.size() != 1 || !mail.count(name))
        return false;
    const file_seen& m = mail.at(name);
    const file_seen& i = control.at(ctl[0]);
    const bool settled = m.mtime.sec < clock_before.sec - 4;
    const bool put_after =
        i.ctime.sec != m.ctime.sec ? i.ctime.sec > m.ctime.sec : i.ctime.nsec > m.ctime.nsec;
    return settled && i.mtime == m.mtime && put_after;
}

// The index of a mailbox that is no twin after a sweep: one control file, the reference
// build of the mailbox under the reading of the area list as it stands, whether the run
// built it or not. built: the run built it.
inline void check_index(station& s, const std::string& name, const listing& mail,
                        const listing& control, bool built, stamp clock_before,
                        const std::string& what) {
    mailbox& b = s.boxes[name];
    const std::vector<std::string> ctl = controls_of(control, key_of(name));
    if (ctl.size() != 1) {
        std::string all;
        for (const std::string& n : ctl)
            all += " '" + n + "'";
        fail(s, what + ": the mailbox '" + name + "' has " + std::to_string(ctl.size()) +
                    " control files" + all);
        return;
    }
    const std::string& index = control.at(ctl[0]).bytes;
    const unsigned now = reading(s, name);
    const unsigned allowed = now;
    const unsigned fitting = readings_fitting(index, b.bytes);
    if (!(fitting & allowed)) {
        fail(s, what + ": the control file '" + ctl[0] + "' does not fit the mailbox '" + name +
                    "' (" + std::to_string(b.bytes.size()) + " bytes, stamped " + when(s, b.mtime) +
                    (now == fit_area ? ", an area" : "") + "): it holds " + describe_index(index) +
                    " where the reference build holds " +
                    describe_index(reference::records(b.bytes, allowed == fit_area)) +
                    (built ? "" : " (the run did not build it)"));
        return;
    }
    b.fits = fitting;
    b.quiet = stays_built(name, mail, control, clock_before);
}

// --- the watcher ---

// The last lines the watcher wrote, for a failure's message.
inline std::string watcher_said(const station& s) {
    const std::string err = s.watch ? watch_testing::err_text(*s.watch) : "";
    return err.empty()
               ? " (it wrote nothing)"
               : "; it wrote " +
                     quoted(err.size() > 2000 ? "..." + err.substr(err.size() - 2000) : err);
}

// Waits for the watcher to have acted on every step done so far. False (and the model
// fails) when it does not say so within the bound or has exited.
inline bool settle_watcher(station& s, const std::string& what) {
    if (watch_testing::settle(*s.watch, last_change, s.root + "/spool"))
        return true;
    fail(s, watch_testing::has_exited(*s.watch)
                ? "the watcher exited " + std::to_string(s.watch->status) + " (" + what + ")" +
                      watcher_said(s)
                : "the watcher did not settle within the bound (" + what +
                      "): " + std::to_string(s.watch->signs) + " settled signs" + watcher_said(s));
    return false;
}

// Once the watcher has settled: the spool as after a sweep. Every mailbox but a twin has
// its one control file, the reference build of the mailbox under the area list as it
// stands, and nothing else is in the control directory; the mailboxes are as the model
// wrote them.
inline void watched_check(station& s, const std::string& what) {
    if (!settle_watcher(s, what))
        return;
    const stamp clock_before = clock_now();
    const listing mail = list_files(s.mail), control = list_files(s.control);
    const std::string after = "the watcher (settled " + what + ")";
    check_mail_dir(s, mail, after);
    check_control_dir(s, control, after);
    for (const auto& [key, names] : groups(s)) {
        if (names.size() > 1)
            continue;
        check_index(s, names[0], mail, control, true, clock_before, after);
        // Its stamp too, where the mailbox's has settled (a build within the racy window is
        // followed by another): the mailbox's, as a sweep's build leaves it. (Whether it was
        // put in place after the mailbox's last change is not held: a build in the same
        // tick of the coarse change-time clock as the change cannot tell.)
        const std::vector<std::string> ctl = controls_of(control, key);
        const file_seen* m = mail.count(names[0]) ? &mail.at(names[0]) : nullptr;
        if (s.failures.empty() && m && ctl.size() == 1 && m->mtime.sec < clock_before.sec - 4 &&
            !(control.at(ctl[0]).mtime == m->mtime))
            fail(s, after + ": the index of '" + names[0] + "' is stamped " +
                        when(s, control.at(ctl[0]).mtime) + ", not as its mailbox (" +
                        when(s, m->mtime) + "): a sweep would build it again");
    }
}

// An empty mailbox stamped ten minutes old or more is deleted by the watcher without
// waiting for a sweep, with its index.
inline void watched_empties(station& s) {
    std::vector<std::string> doomed;
    const auto g = groups(s);
    for (const auto& [name, box] : s.boxes)
        if (old_empty(s, box) && g.at(key_of(name)).size() == 1)
            doomed.push_back(name);
    if (doomed.empty() || !settle_watcher(s, "after an empty mailbox was stamped old"))
        return;
    for (const std::string& name : doomed) {
        struct stat st;
        if (::lstat((s.mail + "/" + name).c_str(), &st) == 0) {
            fail(s, "the watcher, settled, left the empty mailbox '" + name + "' stamped " +
                        when(s, s.boxes[name].mtime) + ", ten minutes old" + watcher_said(s));
            return;
        }
        note(s, "  (the watcher deleted the empty '" + name + "')");
        s.boxes.erase(name);
        ++s.count.deleted;
    }
}

// What the real run that follows a dry run did, for the dry run to be held against.
struct real_run {
    result r;
    listing mail_before, control_before, mail_after, control_after;
    bool no_room = false; // an index did not fit on the disk
};

// The dry run's lines are the real run's, "would build 'P'" for "Building Control Files
// for: 'P'"; a file it would delete is one that the real run deleted, and the other way
// round; its status and standard error are the real run's, but for a build that did not
// fit on the disk.
inline void check_dry_run(station& s, const result& dry, const real_run& real,
                          const std::string& what) {
    std::vector<std::string> said;
    std::set<std::string> deletions;
    for (const std::string& line : lines_of(dry.out)) {
        if (line.starts_with("would build '")) {
            said.push_back("Building Control Files for: '" + line.substr(13));
        } else if (line.starts_with("would delete ")) {
            std::size_t open = line.find('\'');
            std::size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
            if (close == std::string::npos)
                fail(s, what + ": the dry run said " + quoted(line));
            else
                deletions.insert(line.substr(open + 1, close - open - 1));
        } else {
            said.push_back(line);
        }
    }
    std::vector<std::string> done;
    for (const std::string& line : lines_of(real.r.out))
        if (!(s.filled && line.starts_with(no_room_prefix(s))))
            done.push_back(line);
    if (said != done)
        fail(s, what + ": the dry run said " + quoted(dry.out) + ", the run then said " +
                    quoted(real.r.out));
    if (dry.status != real.r.status && !real.no_room)
        fail(s, what + ": the dry run's status " + std::to_string(dry.status) +
                    ", the run's then " + std::to_string(real.r.status));
    if (dry.err != real.r.err && !real.no_room)
        fail(s, what + ": the dry run's standard error " + quoted(dry.err) + ", the run's then " +
                    quoted(real.r.err));
    std::set<std::string> gone;
    for (const auto& [name, f] : real.mail_before)
        if (!real.mail_after.count(name))
            gone.insert(s.mail + "/" + name);
    for (const auto& [name, f] : real.control_before)
        if (!real.control_after.count(name))
            gone.insert(s.control + "/" + name);
    for (const std::string& path : deletions)
        if (!gone.count(path))
            fail(s, what + ": the dry run would delete '" + path + "', the run then did not");
    for (const std::string& path : gone)
        if (!deletions.count(path))
            fail(s, what + ": the run deleted '" + path + "', which the dry run did not say");
}

// --- the runs ---

inline std::string run_name(const std::string& kind, bool one_core) {
    return kind + (one_core ? " on one core" : " on every core");
}

// A sweep of the spool, and all it must leave. When dry is given, it is the dry run that
// came just before, to be held against this run.
inline void sweep(station& s, bool one_core, const result* dry = nullptr) {
    const std::string what = run_name("sweep", one_core);
    if (s.watch) {
        // What the steps since the last look did, the watcher has done by now.
        watched_check(s, "before a " + what);
        if (!s.failures.empty())
            return;
    }
    note(s, what);
    const auto g = groups(s);
    std::vector<std::vector<std::string>> twin_sets;
    for (const auto& [key, names] : g)
        if (names.size() > 1)
            twin_sets.push_back(names);
    std::set<std::string> old_empties;
    for (const auto& [name, box] : s.boxes)
        if (old_empty(s, box))
            old_empties.insert(name);
    real_run real;
    real.mail_before = list_files(s.mail);
    real.control_before = list_files(s.control);
    // The indexes the sweep must make where there were none, each taking room of its own.
    long long new_indexes = 0, room = -1, block = 0;
    for (const auto& [key, names] : g)
        if (names.size() == 1 && !old_empties.count(names[0]) &&
            controls_of(real.control_before, key).empty())
            ++new_indexes;
    if (s.filled)
        free_blocks(s.control, room, block);
    const stamp clock_before = clock_now();
    real.r = s.run({"-d" + s.root}, one_core);
    changed();
    real.mail_after = list_files(s.mail);
    real.control_after = list_files(s.control);
    const result& r = real.r;
    ++s.count.sweeps;
    s.count.twins += !twin_sets.empty();
    s.count.deleted += int(old_empties.size());

    std::set<std::string> built, not_fitted; // by key
    if (s.boxes.empty()) {
        if (r.out != no_mail_text)
            fail(s, what + " of a spool without mailboxes said " + quoted(r.out));
    } else {
        for (const std::string& line : lines_of(r.out)) {
            std::string name = name_in(line, building_prefix(s));
            if (!name.empty() && g.count(key_of(name))) {
                if (g.at(key_of(name)).size() > 1)
                    fail(s, what + " built an index for the twins '" + g.at(key_of(name))[0] +
                                "' and '" + g.at(key_of(name))[1] + "': " + quoted(line));
                // A quiet mailbox is built again only where the list has changed what its
                // index must hold.
                // (A watcher beside it may have rebuilt it for a change of its own.)
                if (!s.watch && s.boxes.count(g.at(key_of(name))[0]) &&
                    s.boxes.at(g.at(key_of(name))[0]).quiet &&
                    (s.boxes.at(g.at(key_of(name))[0]).fits & reading(s, g.at(key_of(name))[0])))
                    fail(s, what + " built '" + g.at(key_of(name))[0] +
                                "' again, which nothing had changed since its last build");
                built.insert(key_of(name));
                ++s.count.builds;
                continue;
            }
            name = name_in(line, no_room_prefix(s));
            if (s.filled && !name.empty() && g.count(key_of(name))) {
                not_fitted.insert(key_of(name));
                ++s.count.no_room;
                continue;
            }
            fail(s, what + " said " + quoted(line));
        }
    }
    real.no_room = !not_fitted.empty();
    const int want = twin_sets.empty() && not_fitted.empty() ? 0 : 2;
    if (r.status != want)
        fail(s, what + " exited " + std::to_string(r.status) + ", not " + std::to_string(want) +
                    (twin_sets.empty() ? "" : " (twins were there)"));
    check_twins_reported(s, r, what, twin_sets);
    if (!not_fitted.empty() && room >= 1 + new_indexes)
        fail(s, what + ": " + std::to_string(not_fitted.size()) + " indexes did not fit, where " +
                    std::to_string(room) +
                    " free blocks were room for every build made one after another (" +
                    std::to_string(new_indexes) + " new indexes)");

    for (const std::string& name : old_empties)
        s.boxes.erase(name);
    check_mail_dir(s, real.mail_after, what);
    if (s.watch) {
        // The watcher may be at work on the control directory: it is looked at once the
        // watcher has settled; the dry run still holds against this run's lines.
        if (s.failures.empty())
            watched_check(s, "after a " + what);
        if (dry) {
            ++s.count.dry;
            check_dry_run(s, *dry, real, what);
        }
        return;
    }
    check_control_dir(s, real.control_after, what);
    for (const auto& [key, names] : groups(s)) {
        if (names.size() > 1) {
            for (const std::string& name : names) {
                s.boxes[name].fits = 0;
                s.boxes[name].quiet = false;
            }
            continue;
        }
        if (not_fitted.count(key)) {
            // The old index stays as it was, if there was one.
            for (const std::string& ctl : controls_of(real.control_after, key))
                if (!real.control_before.count(ctl) ||
                    real.control_before.at(ctl).bytes != real.control_after.at(ctl).bytes)
                    fail(s, what + " changed '" + ctl + "' but said it did not fit");
            s.boxes[names[0]].quiet = false;
            continue;
        }
        check_index(s, names[0], real.mail_after, real.control_after, built.count(key) > 0,
                    clock_before, what);
    }
    if (dry) {
        ++s.count.dry;
        check_dry_run(s, *dry, real, what);
    }
}

// A named build of target, as given on the command line, and all it must leave.
inline void named_build(station& s, const std::string& target, bool one_core,
                        const result* dry = nullptr) {
    const std::string what = run_name("named build of '" + target + "'", one_core);
    note(s, what);
    const bool has_ext = target.ends_with(".txt") || target.ends_with(".TXT");
    const std::string file = has_ext ? target : target + ".txt";
    const std::string key = key_of(file);
    const std::vector<std::string> twins = twins_of(s, file);
    real_run real;
    real.mail_before = list_files(s.mail);
    real.control_before = list_files(s.control);
    long long room = -1, block = 0;
    if (s.filled)
        free_blocks(s.control, room, block);
    const stamp clock_before = clock_now();
    real.r = s.run({"-d" + s.root, target}, one_core);
    changed();
    real.mail_after = list_files(s.mail);
    real.control_after = list_files(s.control);
    const result& r = real.r;
    ++s.count.named;
    s.count.twins += twins.size() > 1;

    const std::string building = building_prefix(s) + file + "'\n";
    const std::string no_room = no_room_prefix(s) + file.substr(0, file.size() - 3) + "ctl'\n";
    bool changes_index = false;
    if (twins.empty()) {
        const std::string want = "Can't open file '" + s.mail + "/" + file + "'\n";
        const std::string cause =
            "mailndx: '" + s.mail + "/" + file + "': " + std::strerror(ENOENT) + "\n";
        if (r.out != want || r.status != 2 || r.err != cause)
            fail(s, what + ", a mailbox that is not there, said " + quoted(r.out) + " on " +
                        quoted(r.err) + " and exited " + std::to_string(r.status) +
                        ", not 2 with " + quoted(want));
    } else if (twins.size() == 1) {
        real.no_room = s.filled && r.out == building + no_room && r.status == 2;
        s.count.no_room += real.no_room;
        if (real.no_room && room >= 1)
            fail(s, what + ": the index did not fit in " + std::to_string(room) + " free blocks");
        if (!real.no_room && (r.out != building || r.status != 0 || !r.err.empty()))
            fail(s, what + " said " + quoted(r.out) + " on " + quoted(r.err) + " and exited " +
                        std::to_string(r.status) + ", not 0 with " + quoted(building));
        changes_index = !real.no_room;
    } else {
        if (r.status != 2)
            fail(s, what + " of one of the twins exited " + std::to_string(r.status) + ", not 2");
        check_twins_reported(s, r, what, {twins});
        for (const std::string& name : twins)
            s.boxes[name].quiet = false;
    }
    check_mail_dir(s, real.mail_after, what);
    if (s.watch) {
        // The watcher may be at work on other indexes, or on this one for a change of its
        // own: the control directory is held against the reference builds after sweeps.
        if (dry) {
            ++s.count.dry;
            check_dry_run(s, *dry, real, what);
        }
        return;
    }
    // Only its own index changes, and nothing is left beside it.
    for (const auto& [name, f] : real.control_after)
        if (key_of(name) != key &&
            !(real.control_before.count(name) && real.control_before.at(name) == f))
            fail(s, what + " changed or made '" + name + "'");
    for (const auto& [name, f] : real.control_before)
        if (!real.control_after.count(name))
            fail(s, what + " deleted '" + name + "'");
    for (const auto& [name, f] : real.control_after)
        if (!f.regular || !name.ends_with(".ctl") || name.starts_with("."))
            fail(s, what + " left '" + name + "' in the control directory");
    if (changes_index) {
        mailbox& b = s.boxes[twins[0]];
        const std::vector<std::string> ctl = controls_of(real.control_after, key);
        const unsigned now = reading(s, twins[0]);
        bool fits = false;
        for (const std::string& name : ctl)
            fits = fits || (readings_fitting(real.control_after.at(name).bytes, b.bytes) & now);
        if (!fits)
            fail(s, what + ": no control file of '" + twins[0] + "' fits it afterwards");
        if (ctl.size() == 1) {
            b.fits = readings_fitting(real.control_after.at(ctl[0]).bytes, b.bytes);
            b.quiet = stays_built(twins[0], real.mail_after, real.control_after, clock_before);
        } else {
            b.fits = 0; // the sweep is to leave one
            b.quiet = false;
        }
    }
    if (dry) {
        ++s.count.dry;
        check_dry_run(s, *dry, real, what);
    }
}

// A name for a named build: a mailbox there, in any letter case, with or without its
// extension; or now and then one that is not there.
inline std::string pick_target(const station& s, choices& c) {
    std::string name = take(c, 5) == 0 ? "" : pick_box(s, c);
    if (name.empty()) {
        unsigned first = take(c, base_count);
        for (unsigned i = 0; i < base_count && name.empty(); ++i) {
            std::string base = bases[(first + i) % base_count];
            if (twins_of(s, base + ".txt").empty())
                name = base + ".txt";
        }
        if (name.empty())
            name = pick_box(s, c);
    }
    std::string stem = name.substr(0, name.size() - 4);
    if (take(c, 2))
        stem = recase(stem, take(c, 256));
    switch (take(c, 3)) {
    case 0:
        return stem + ".txt";
    case 1:
        return stem + ".TXT";
    default:
        return stem;
    }
}

inline void dry_then_sweep(station& s, bool one_core) {
    // A watcher that has settled changes nothing between the dry run and the real one.
    if (s.watch && !settle_watcher(s, "before a dry run"))
        return;
    const std::vector<std::string> args = {"--dry-run", "-d" + s.root};
    const listing mail = list_files(s.mail), control = list_files(s.control);
    const result dry = s.run(args, one_core);
    changed();
    if (list_files(s.mail) != mail || list_files(s.control) != control)
        fail(s, "a dry run of the sweep changed the spool");
    note(s, "dry run of the sweep");
    if (s.failures.empty())
        sweep(s, one_core, &dry);
}

inline void dry_then_named(station& s, const std::string& target, bool one_core) {
    if (s.watch && !settle_watcher(s, "before a dry run"))
        return;
    const std::vector<std::string> args = {"--dry-run", "-d" + s.root, target};
    const listing mail = list_files(s.mail), control = list_files(s.control);
    const result dry = s.run(args, one_core);
    changed();
    if (list_files(s.mail) != mail || list_files(s.control) != control)
        fail(s, "a dry run of a named build of '" + target + "' changed the spool");
    note(s, "dry run of a named build of '" + target + "'");
    if (s.failures.empty())
        named_build(s, target, one_core, &dry);
}

// One run of mailndx of any kind.
inline void step_run(station& s, choices& c) {
    const bool one_core = take(c, 2) == 0;
    switch (take(c, 6)) {
    case 0:
        return named_build(s, pick_target(s, c), one_core);
    case 1: {
        const std::string target = pick_target(s, c);
        const bool has_ext = target.ends_with(".txt") || target.ends_with(".TXT");
        if (!s.opt.dry_failing && twins_of(s, has_ext ? target : target + ".txt").size() != 1)
            return named_build(s, target, one_core);
        return dry_then_named(s, target, one_core);
    }
    case 2:
        return dry_then_sweep(s, one_core);
    default:
        return sweep(s, one_core);
    }
}

// The disk filled but for a few blocks, one run of mailndx, and the room given back.
inline void step_fill(station& s, choices& c) {
    // Mail for a few mailboxes first, so that the sweep has indexes to rebuild.
    for (unsigned n = take(c, 4); n > 0 && s.failures.empty(); --n)
        step_append(s, c);
    const long long leave = take(c, 4);
    if (!s.opt.fill || s.watch) {
        note(s, "fill the disk: passed over here");
        return step_run(s, c);
    }
    const std::string filler = s.root + "/filler";
    long long room = 0, block = 0;
    if (!free_blocks(s.root, room, block))
        return fail(s, "the test could not ask for the free room");
    if (room > leave) {
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail(s, "the test could not make its filler");
        const std::string chunk(std::size_t(block), 'x');
        // A file system that is full before the end is as good.
        for (long long n = room - leave; n > 0; --n)
            if (::write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()))
                break;
        ::close(fd);
    }
    free_blocks(s.root, room, block);
    note(s, "fill the disk: " + std::to_string(room) + " blocks left");
    s.filled = true;
    ++s.count.fills;
    step_run(s, c);
    s.filled = false;
    ::unlink(filler.c_str());
    note(s, "the disk's room given back");
}

inline void take_step(station& s, choices& c) {
    switch (take(c, 20)) {
    case 0:
    case 1:
    case 2:
        return step_deliver(s, c);
    case 3:
        return step_append(s, c);
    case 4:
        return step_empty(s, c);
    case 5:
        return step_delete(s, c);
    case 6:
        return step_rename_case(s, c);
    case 7:
        return step_rename_over(s, c);
    case 8:
        return step_restore(s, c);
    case 9:
        return step_touch(s, c);
    case 10:
        return step_areas(s, c);
    case 11:
        return step_fill(s, c);
    default:
        return step_run(s, c);
    }
}

// What a run of the model found: the failures of the step that went wrong (none when
// all went right), and every step up to it.
struct report {
    std::vector<std::string> failures;
    std::vector<std::string> steps;
    tally count;
    std::string text() const {
        std::string t = std::to_string(count.sweeps) + " sweeps (" + std::to_string(count.builds) +
                        " builds), " + std::to_string(count.named) + " named builds, " +
                        std::to_string(count.dry) + " of them after a dry run; " +
                        std::to_string(count.deleted) + " empty mailboxes deleted, " +
                        std::to_string(count.twins) + " runs beside twins; " +
                        std::to_string(count.fills) + " runs on a full disk, " +
                        std::to_string(count.no_room) + " indexes without room\n";
        for (const std::string& f : failures)
            t += f + "\n";
        t += "after these steps:\n";
        const std::size_t shown = 80;
        std::size_t from = steps.size() > shown ? steps.size() - shown : 0;
        if (from)
            t += "  ... " + std::to_string(from) + " steps before\n";
        for (std::size_t i = from; i < steps.size(); ++i)
            t += "  " + steps[i] + "\n";
        return t;
    }
};

// Runs the steps that c chooses on the station at root (an empty directory, or one with
// spool/mail/control in it) until c runs out or opt.max_steps are done, then two sweeps:
// the last one has nothing to build where the stamps have settled. Stops at the first
// step that goes wrong.
inline report run_station(const std::string& root, const runner& run, choices c,
                          const options& opt) {
    station s;
    s.root = root;
    s.mail = root + "/spool/mail";
    s.control = s.mail + "/control";
    s.run = run;
    s.opt = opt;
    s.start = clock_now().sec;
    s.vclock = s.start - 4 * 3600;
    try {
        std::filesystem::create_directories(s.control);
        if (!opt.watcher.empty()) {
            s.watch = std::make_unique<watch_testing::watcher>();
            watch_testing::start(*s.watch, {opt.watcher, "--watch", "-d" + root});
            if (!watch_testing::wait_ready(*s.watch, std::chrono::seconds(20)))
                fail(s, "the watcher did not say it was ready" + watcher_said(s));
        }
        while (more(c) && s.step < opt.max_steps && s.failures.empty() &&
               clock_now().sec < s.start + longest_run) {
            ++s.step;
            take_step(s, c);
            if (s.failures.empty())
                keep_rules(s);
            if (s.watch) {
                watch_testing::drain(*s.watch);
                if (s.failures.empty())
                    watched_empties(s);
            }
        }
        if (s.watch && s.failures.empty()) {
            ++s.step;
            note(s, "the steps stop; the watcher settles");
            watched_check(s, "once the steps stopped");
            const int status = watch_testing::stop(*s.watch);
            if (s.failures.empty() && status != 0)
                fail(s, "the watcher, sent SIGTERM, exited " + std::to_string(status) + ", not 0" +
                            watcher_said(s));
            s.watch.reset();
        }
        for (int last = 0; last < 2 && s.failures.empty(); ++last) {
            ++s.step;
            sweep(s, last == 0);
        }
    } catch (const std::exception& e) {
        fail(s, std::string("the test failed: ") + e.what());
    }
    return {s.failures, s.steps, s.count};
}

} // namespace station_model
