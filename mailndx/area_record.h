// SPDX-License-Identifier: BSD-2-Clause
// The area list as an input of every index. Whether a mailbox is a listed area decides the
// read status of each of its records, so an index fits only the list its build read. This
// module owns what a sweep keeps of the list it last checked every index against (a
// record in the control directory, which the station never reads), the rule that tells
// which indexes may hold another list's reading, and the look at one index that tells
// whether its reading is the list's. The sweep (sweep.h) and --check (check.h) ask it.
//
// The rule. A record holds the list's identity (area_list_id), a hash of what it says
// (the set of names: order, comments and descriptions do not count) and the clock just
// before the recording sweep's last look at the list, which found it as the sweep had read
// it. Every index whose change time is earlier than that clock, by more than a coarse
// stamp's granularity, holds the recorded reading: the sweep weighed it, or the record
// before held it. An index changed since may come from any list (a named build takes no
// lock, and may read a list that changes back before the next sweep): those are weighed
// by every sweep, and by a sweep whose list says something else than the record, every
// index.
#pragma once

#include "area_list.h"
#include "files.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace mailndx {

// What a list says for reading purposes: its set of names, as a count and two sums of
// hashes of each name, so that the order of the entries does not count.
struct area_reading {
    std::uint64_t names = 0, sum = 0, mix = 0;
};
bool operator==(const area_reading& a, const area_reading& b);
// The reading of list; null (a list that names no area) reads as an empty list.
area_reading reading_of(const area_names* list);

// The record's name in the control directory (the temporary file of its write is this
// with ".new"). Hidden, and not a temporary file of the sweep's cleanup.
inline constexpr const char* area_record_name = ".mailndx.areas";

struct area_record {
    bool valid = false; // a record was read whole
    uid_t reader = 0;   // the account that read the list (its readability is that account's)
    area_list_id id;
    // The identity may be trusted to tell an unchanged list: taken when its change time was
    // settled, of a regular file that is no link, on a file system that keeps change times.
    bool id_trusted = false;
    area_reading reading;
    dosfs::stamp checked_at;
};

// Reads the record in the control directory open as control_fd; invalid when there is
// none or it is not whole.
area_record read_area_record(int control_fd);
// Writes the record: over the old one in place, or made afresh and renamed into place;
// without a sync, as a record lost to a power cut only costs the next sweep a look at every
// index. False with the errno on failure.
bool write_area_record(int control_fd, const area_record& r, int& err_no);

// True when the identity id, taken with clock read just before, may be trusted to tell
// that the list is unchanged while it stays the same (see area_record::id_trusted).
// spool_fd is the directory the list is in.
bool id_trustworthy(const area_list_id& id, dosfs::stamp clock, int spool_fd);

// Which indexes a sweep weighs for their reading: every one, or those whose change time is
// not settled before since.
struct reading_rule {
    bool all = true;
    dosfs::stamp since;
};
// The rule for a list that says now, read by reader, given the last record and the clock.
// A record made by a clock later than this one's (a clock set back) tells nothing.
reading_rule rule_of(const area_record& r, const area_reading& now, uid_t reader,
                     dosfs::stamp clock);
// True when the rule has the index (as a stat found it) weighed.
bool to_weigh(const reading_rule& rule, const struct stat& control);

// The look at one index whose stamps say it is up to date: whether the read status of its
// records is what the list gives its mailbox (area: the mailbox is a listed area). In an
// area every record is unread. Outside one, a record read tells that the index was built
// outside one; an index with none reads alike either way only where the mailbox has no
// "Status: R" piece, so the mailbox is scanned and each record's status compared with a
// fresh build's. Only the status counts: an index that differs otherwise (no whole number
// of records, other records, a status no build writes) is no matter of the list. Where the
// index or the mailbox cannot be read the look cannot tell (unread): the index is left as
// it is, and the sweep does not record the list as checked, so the next sweep looks again.
// The files are reached through the directories open as control_dir and mail_dir.
enum class reading_verdict { fits, differs, unread };
reading_verdict weigh_reading(int control_dir, const std::string& control_name, int mail_dir,
                              const std::string& mail_name, bool checked, bool area);

} // namespace mailndx
