// SPDX-License-Identifier: BSD-2-Clause
// Helpers for the tests of mailndx: control files read back as records, and a station's
// directory tree to run it on.
#pragma once

#include "build.h"
#include "test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace mailndx {

inline std::ostream& operator<<(std::ostream& os, const control_record& r) {
    return os << '{' << r.offset << ", " << r.size << ", " << r.number << ", " << r.status << '}';
}

} // namespace mailndx

namespace mailndx::testing {

using mailndx::decode_records;

// What mailndx prints when a sweep finds no mail directory to list.
inline const std::string no_mail =
    "Couldn't find any mail files...\n"
    "This command (without the -d option) must be executed from your\n"
    "QIRN root directory\n";

// The sweep's lock file, which every sweep leaves in the control directory for the next.
inline const std::string lock_file = ".mailndx.lock";

// A station's root directory with an empty spool/mail/control in it, but for the lock file
// that a sweep before left there, open to whichever user a test runs the program as: a
// scratch directory, or the path given (made if need be, and left for its owner to
// remove).
struct station {
    dosfs::testing::scratch_dir dir;
    std::string root;
    explicit station(const std::string& at = "") : root(at.empty() ? dir.path : at) {
        std::filesystem::create_directories(root + "/spool/mail/control");
        dosfs::testing::write_file(ctl(lock_file), "");
        ::chmod(ctl(lock_file).c_str(), 0666);
    }
    std::string mail(const std::string& n) const { return root + "/spool/mail/" + n; }
    std::string ctl(const std::string& n) const { return root + "/spool/mail/control/" + n; }
    // The entries of the control directory but the lock file and the record of the area
    // list.
    std::vector<std::string> control_entries() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(ctl("")))
            if (e.path().filename() != lock_file &&
                e.path().filename() != dosfs::testing::area_record_file)
                found.push_back(e.path().filename().string());
        return found;
    }
    // The temporary files in the control directory.
    std::vector<std::string> temps() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(ctl("")))
            if (e.path().filename().string().ends_with(".tmp"))
                found.push_back(e.path().string());
        return found;
    }
    // What mailndx prints about the mailbox file or control file named.
    std::string building(const std::string& name) const {
        return "Building Control Files for: '" + mail(name) + "'\n";
    }
    std::string cant_write(const std::string& name) const {
        return "Can't write control file '" + ctl(name) + "'\n";
    }
    std::string cant_create(const std::string& name) const {
        return "Can't create control file '" + ctl(name) + "'\n";
    }
    std::string cant_open(const std::string& name) const {
        return "Can't open file '" + mail(name) + "'\n";
    }
};

// Makes every control file of the station count as put in place after its mailboxes last
// changed, as a build's index is. A test that writes a mailbox and its index by hand,
// moments apart, leaves their change times in one tick of the file system's coarse clock
// (or the index's first), and a sweep takes such an index for out of date. Each control
// file gets its own stamps again until its change time is later than every mailbox's.
inline void index_after_mail(const std::string& root) {
    auto ctime_of = [](const std::filesystem::path& p, struct timespec& t) {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0)
            return false;
        t = st.st_ctim;
        return true;
    };
    auto before = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    };
    struct timespec newest = {0, 0}, t;
    for (const auto& e : std::filesystem::directory_iterator(root + "/spool/mail"))
        if (e.is_regular_file() && ctime_of(e.path(), t) && before(newest, t))
            newest = t;
    for (const auto& e : std::filesystem::directory_iterator(root + "/spool/mail/control")) {
        if (!e.is_regular_file())
            continue;
        for (int tries = 0; tries < 3000 && ctime_of(e.path(), t) && !before(newest, t); ++tries) {
            ::usleep(1000);
            struct stat st;
            ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
            struct timespec times[2] = {st.st_atim, st.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
}

inline void index_after_mail(const station& s) {
    index_after_mail(s.root);
}

// The control file a named build makes of a mailbox x that holds bytes, in a station of its
// own with the area list given (none when empty).
inline std::string built_index(const std::string& bytes, const std::string& areas = "") {
    station s;
    dosfs::testing::write_file(s.mail("x.txt"), bytes);
    if (!areas.empty())
        dosfs::testing::write_file(s.root + "/spool/areas.sys", areas);
    std::ostringstream messages;
    run_state run(messages);
    run.root = s.root;
    build_control_file(run, "x");
    EXPECT_FALSE(run.failed) << messages.str();
    return dosfs::testing::read_file(s.ctl("x.ctl"));
}

#ifdef MAILNDX_PATH
// Runs the built mailndx on the station, with the names given after its -d option.
inline dosfs::testing::run_result mailndx_run(const station& s, std::vector<std::string> names,
                                              const dosfs::testing::run_options& opts = {}) {
    names.insert(names.begin(), {MAILNDX_PATH, "-d" + s.root});
    return dosfs::testing::run_program(names, "", opts);
}
#endif

} // namespace mailndx::testing
