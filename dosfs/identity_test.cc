// SPDX-License-Identifier: BSD-2-Clause
#include "identity.h"
#include "test_util.h"
#include "walk_testing.h"

#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dosfs;
using dosfs::testing::nobody_id;
using dosfs::testing::scratch_dir;
using dosfs::testing::write_file;
namespace fs = std::filesystem;
using dosfs::testing::child_status;

namespace {

// Each switch runs through child_status, since it cannot be undone and the next case needs root
// again.
TEST(BecomeUser, TakesTheUsersGroupsAndCannotGoBack) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    scratch_dir s;
    const std::string secret = s / "secret";
    // Root owns it and the chmod leaves it to its owner alone, so opening it after the switch must
    // fail.
    write_file(secret, "root's");
    ::chmod(secret.c_str(), 0600);
    struct passwd* pw = ::getpwuid(nobody_id);
    ASSERT_NE(pw, nullptr);
    const gid_t nobody_gid = pw->pw_gid;
    std::vector<gid_t> want(64);
    // n goes in as the room in want and comes back as the number of groups; above 64 the call
    // returns -1.
    int n = int(want.size());
    ASSERT_GE(::getgrouplist(pw->pw_name, nobody_gid, want.data(), &n), 0);
    want.resize(std::size_t(n));
    std::set<gid_t> want_supplementary(want.begin(), want.end());
    // become_user leaves the primary group out of setgroups, so it is not expected among the
    // supplementary ones.
    want_supplementary.erase(nobody_gid);
    // A user id that the user database does not know.
    uid_t stranger = 4000000;
    // getpwuid may overwrite the storage pw points to, so pw is not read from here on.
    while (::getpwuid(stranger))
        ++stranger;
    constexpr gid_t dir_gid = 4321;

    struct become_case {
        const char* what;
        uid_t uid;
        gid_t gid;
        std::set<gid_t> groups;
    };
    const std::vector<become_case> cases = {
        {"a user of the database", nobody_id, nobody_gid, want_supplementary},
        {"a user id with no entry", stranger, dir_gid, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = child_status([&] {
            std::string error;
            int err_no = 0;
            if (!become_user(c.uid, dir_gid, error, err_no))
                return 1;
            // Each check sets its own bit, so one status names every failure: 10 is 2 + 8, wrong
            // user ids and wrong groups. 1 is kept for a failed switch.
            int bits = 0;
            uid_t ru, eu, su;
            gid_t rg, eg, sg;
            ::getresuid(&ru, &eu, &su);
            ::getresgid(&rg, &eg, &sg);
            if (ru != c.uid || eu != c.uid || su != c.uid)
                bits |= 2;
            if (rg != c.gid || eg != c.gid || sg != c.gid)
                bits |= 4;
            std::vector<gid_t> now(256);
            int count = ::getgroups(int(now.size()), now.data());
            if (count < 0 || std::set<gid_t>(now.begin(), now.begin() + count) != c.groups)
                bits |= 8;
            // A user id of -1 leaves that id alone, so the first call tries to regain only the
            // effective one.
            if (::setresuid(uid_t(-1), 0, uid_t(-1)) == 0 || ::setuid(0) == 0)
                bits |= 16;
            if (::open(secret.c_str(), O_RDONLY) >= 0)
                bits |= 32;
            return bits;
        });
        EXPECT_EQ(status, 0);
    }
    // Without root the switch fails at its first step, and says which.
    int status = child_status([&] {
        std::string error;
        int err_no = 0;
        if (!become_user(nobody_id, nobody_gid, error, err_no))
            return 1;
        if (become_user(stranger, dir_gid, error, err_no))
            return 2;
        // The first switch dropped the right to call setgroups along with root, and that call
        // comes before setresgid and setresuid.
        return error == "setgroups: Operation not permitted" && err_no == EPERM ? 0 : 3;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
