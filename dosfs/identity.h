// SPDX-License-Identifier: BSD-2-Clause
// The identity switch: a run that writes as root gives up root, for good, for the owner of
// the directories it writes in, so that what it makes there is that account's and nothing
// it does reaches further than that account could. And the words for an account in the
// messages. Nothing here prints.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace dosfs {

// "uid N (name)", or "uid N" when the user database has no name for it.
std::string describe_user(uid_t uid);

// Gives up root for uid, for good: the supplementary groups of uid's entry in the user
// database and its primary group (no supplementary groups and dir_gid as the primary when
// uid has no entry), then setgroups, setresgid and setresuid, each checked, and the result
// checked again afterwards (root cannot be taken back). False on any failure, with the
// failing call and its error in error ("setresuid: Operation not permitted") and err_no.
// The process must have no other threads yet.
bool become_user(uid_t uid, gid_t dir_gid, std::string& error, int& err_no);

// The groups that become_user gives uid: its primary group first, then the others of its
// entry; dir_gid alone when it has none. False (err_no set) when the database cannot be
// asked.
bool groups_of(uid_t uid, gid_t dir_gid, gid_t& primary, std::vector<gid_t>& groups, int& err_no);

} // namespace dosfs
