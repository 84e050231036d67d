// SPDX-License-Identifier: BSD-2-Clause
// A machine in small for the tests of the checked walk and of the opens that use it:
// directories and links of root's and of another account's, as a station and a shared tree
// have them. Root only: the tests that use it skip elsewhere.
#pragma once

#include "test_util.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dosfs::testing {

inline void make_owned_dir(const std::string& path, uid_t uid, mode_t mode) {
    std::filesystem::create_directories(path);
    ASSERT_EQ(::chown(path.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

inline void give(const std::string& path, uid_t uid) {
    if (::lchown(path.c_str(), uid, uid) != 0)
        throw std::runtime_error("cannot give away " + path);
}

inline void make_link(const std::string& target, const std::string& path, uid_t uid) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0);
}

// The group that may write the shared directories of the tests: one no account is in.
constexpr gid_t shared_gid = 4321;

// A machine in small: root's directories, a sticky one as /tmp is, a shared tree of root's
// that a group may write, and a station's, with a mail directory its group may write.
struct walk_fixture {
    scratch_dir s;
    std::string root_dir, sticky, station, shared;
    struct stat shared_st = {};
    walk_fixture() {
        ::chmod(s.path.c_str(), 0755);
        root_dir = s / "rootdir";
        sticky = s / "sticky";
        station = s / "station";
        make_owned_dir(root_dir + "/sub", 0, 0755);
        make_owned_dir(sticky + "/theirs", nobody_id, 0755);
        ::chmod(sticky.c_str(), 01777);
        make_link("theirs", sticky + "/to_theirs", nobody_id);
        make_link("../rootdir", sticky + "/to_root", nobody_id);
        make_owned_dir(station, nobody_id, 0755);
        make_owned_dir(station + "/own/deeper", nobody_id, 0755);
        give(station + "/own", nobody_id);
        make_owned_dir(station + "/rootsub", 0, 0755);
        make_owned_dir(station + "/a", nobody_id, 0755);
        make_link(root_dir, station + "/to_root", nobody_id);
        make_link("../rootdir", station + "/to_root_relative", nobody_id);
        make_link("own", station + "/to_own", nobody_id);
        make_link(station + "/own", station + "/to_own_absolute", nobody_id);
        make_link("../own", station + "/a/up_to_own", nobody_id);
        make_link("../station/own", station + "/up_through_root", nobody_id);
        make_link("to_own", station + "/to_link_to_own", nobody_id);
        make_link("loop", station + "/loop", nobody_id);
        // Root's own link in the station's directory proves nothing: its target counts.
        make_link(root_dir, station + "/roots_link_to_root", 0);
        write_file(station + "/file", "x");
        give(station + "/file", nobody_id);
        make_owned_dir(station + "/mail/own", nobody_id, 0755);
        make_owned_dir(station + "/mail", nobody_id, 02775);
        make_link("own", station + "/mail/to_own", nobody_id);
        shared = s / "shared";
        make_owned_dir(shared + "/realsub", nobody_id, 0755);
        make_owned_dir(shared + "/rootsub", 0, 0755);
        make_owned_dir(shared, 0, 0775);
        if (::chown(shared.c_str(), 0, shared_gid) != 0)
            throw std::runtime_error("cannot give " + shared + " its group");
        make_link(root_dir, shared + "/to_rootsub", 0);
        write_file(shared + "/src.c", "root's source");
        ::chmod((shared + "/src.c").c_str(), 0644);
        write_file(shared + "/secret", "root's secret");
        ::chmod((shared + "/secret").c_str(), 0600);
        make_link("src.c", shared + "/to_src", nobody_id);
        ::stat(shared.c_str(), &shared_st);
    }
};

// The child's findings, one bit each, as its exit status: 0 when all hold.
inline int child_status(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

} // namespace dosfs::testing
