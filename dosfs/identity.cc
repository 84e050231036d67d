// SPDX-License-Identifier: BSD-2-Clause
#include "identity.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace dosfs {
namespace {

// Calls a getpw*_r or getgr*_r style lookup with a buffer that grows until it fits.
template <typename Lookup> int with_buffer(Lookup lookup) {
    std::vector<char> buf(1024);
    for (;;) {
        int err = lookup(buf);
        if (err != ERANGE || buf.size() >= (1u << 24))
            return err;
        buf.resize(buf.size() * 4);
    }
}

std::string failure(const char* call, int err_no) {
    return std::string(call) + ": " + std::strerror(err_no);
}

} // namespace

std::string describe_user(uid_t uid) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::string name;
    with_buffer([&](std::vector<char>& buf) {
        int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (err == 0 && found)
            name = found->pw_name;
        return err;
    });
    std::string text = "uid " + std::to_string(uid);
    if (!name.empty())
        text += " (" + name + ")";
    return text;
}

bool groups_of(uid_t uid, gid_t dir_gid, gid_t& primary, std::vector<gid_t>& groups, int& err_no) {
    struct passwd pw;
    struct passwd* found = nullptr;
    std::string name;
    int err = with_buffer([&](std::vector<char>& buf) {
        int e = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (e == 0 && found) {
            name = found->pw_name;
            primary = found->pw_gid;
        }
        return e;
    });
    // No entry: getpwuid_r says so with no result, or, in some libraries, with one of
    // these.
    const bool no_entry =
        (err == 0 && !found) || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM;
    groups.clear();
    if (no_entry) {
        primary = dir_gid;
        groups.push_back(dir_gid);
        return true;
    }
    if (err != 0) {
        err_no = err;
        return false;
    }
    int count = 16;
    for (;;) {
        groups.resize(std::size_t(count));
        int n = count;
        if (::getgrouplist(name.c_str(), primary, groups.data(), &n) >= 0) {
            groups.resize(std::size_t(n));
            break;
        }
        if (n <= count) {
            // Failed without saying how many it needs.
            if (count >= 65536) {
                err_no = ENOMEM;
                return false;
            }
            n = count * 4;
        }
        count = n;
    }
    // The primary group first, once.
    groups.erase(std::remove(groups.begin(), groups.end(), primary), groups.end());
    groups.insert(groups.begin(), primary);
    return true;
}

bool become_user(uid_t uid, gid_t dir_gid, std::string& error, int& err_no) {
    gid_t gid = dir_gid;
    std::vector<gid_t> groups;
    if (!groups_of(uid, dir_gid, gid, groups, err_no)) {
        error = failure("getpwuid_r", err_no);
        return false;
    }
    // With no entry the process keeps the directory's group only, as its primary.
    std::vector<gid_t> supplementary(groups.begin() + 1, groups.end());
    const auto step_failed = [&](const char* call) {
        err_no = errno;
        error = failure(call, err_no);
        return false;
    };
    if (::setgroups(supplementary.size(), supplementary.data()) != 0)
        return step_failed("setgroups");
    if (::setresgid(gid, gid, gid) != 0)
        return step_failed("setresgid");
    if (::setresuid(uid, uid, uid) != 0)
        return step_failed("setresuid");
    // Checked again: a kernel or a security module that let a call pass without doing
    // all it says must not leave the run with more than the owner has.
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    bool same = ::getresuid(&ru, &eu, &su) == 0 && ru == uid && eu == uid && su == uid &&
                ::getresgid(&rg, &eg, &sg) == 0 && rg == gid && eg == gid && sg == gid;
    int n = ::getgroups(0, nullptr);
    std::vector<gid_t> now(n > 0 ? std::size_t(n) : 0);
    same = same && n >= 0 && ::getgroups(n, now.data()) == n;
    std::sort(now.begin(), now.end());
    std::sort(supplementary.begin(), supplementary.end());
    supplementary.erase(std::unique(supplementary.begin(), supplementary.end()),
                        supplementary.end());
    now.erase(std::unique(now.begin(), now.end()), now.end());
    same = same && now == supplementary;
    if (same && uid != 0 && ::setresuid(uid_t(-1), 0, uid_t(-1)) == 0)
        same = false;
    if (!same) {
        err_no = EPERM;
        error = "the user and groups did not change as asked";
        return false;
    }
    return true;
}

} // namespace dosfs
