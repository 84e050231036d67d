// SPDX-License-Identifier: BSD-2-Clause
#include "area_record.h"

#include "open_file.h"
#include "record.h"
#include "scan.h"
#include "station.h"
#include "text_reader.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/vfs.h>
#include <unistd.h>

namespace mailndx {

bool operator==(const area_reading& a, const area_reading& b) {
    return a.names == b.names && a.sum == b.sum && a.mix == b.mix;
}

area_reading reading_of(const area_names* list) {
    if (!list)
        return {};
    return {list->count, list->sum, list->mix};
}

namespace {

constexpr const char* record_head = "mailndx area record 1";
constexpr const char* record_temp = ".mailndx.areas.new";
// A record is a few lines; anything larger is not one.
constexpr std::size_t most_record = 4096;

std::string record_body(const area_record& r) {
    const struct stat& st = r.id.st;
    std::ostringstream o;
    o << record_head << '\n'
      << "reader " << r.reader << '\n'
      << "list " << r.id.err_no << ' ' << r.id.link << ' ' << st.st_dev << ' ' << st.st_ino << ' '
      << st.st_size << ' ' << st.st_mode << ' ' << st.st_uid << ' ' << st.st_gid << ' '
      << st.st_mtim.tv_sec << ' ' << st.st_mtim.tv_nsec << ' ' << st.st_ctim.tv_sec << ' '
      << st.st_ctim.tv_nsec << '\n'
      << "trusted " << r.id_trusted << '\n'
      << "reading " << r.reading.names << ' ' << r.reading.sum << ' ' << r.reading.mix << '\n'
      << "checked " << r.checked_at.sec << ' ' << r.checked_at.nsec << '\n';
    return o.str();
}

// The last line: a hash of the lines before it, so that a record cut short or mixed with
// other bytes (a power cut after an unsynced write) is no record.
std::string check_line(const std::string& body) {
    return "sum " + std::to_string(name_sum_hash(body)) + "\n";
}

bool parse_record(const std::string& text, area_record& r) {
    const std::size_t last = text.rfind("sum ");
    if (last == std::string::npos || text.substr(last) != check_line(text.substr(0, last)))
        return false;
    std::istringstream in(text.substr(0, last));
    std::string head, word;
    std::getline(in, head);
    if (head != record_head)
        return false;
    struct stat& st = r.id.st;
    st = {};
    long long dev, ino, size, mode, uid, gid, msec, mnsec, csec, cnsec;
    in >> word >> r.reader;
    if (word != "reader")
        return false;
    in >> word >> r.id.err_no >> r.id.link >> dev >> ino >> size >> mode >> uid >> gid >> msec >>
        mnsec >> csec >> cnsec;
    if (word != "list")
        return false;
    st.st_dev = dev_t(dev);
    st.st_ino = ino_t(ino);
    st.st_size = off_t(size);
    st.st_mode = mode_t(mode);
    st.st_uid = uid_t(uid);
    st.st_gid = gid_t(gid);
    st.st_mtim = {time_t(msec), long(mnsec)};
    st.st_ctim = {time_t(csec), long(cnsec)};
    in >> word >> r.id_trusted;
    if (word != "trusted")
        return false;
    in >> word >> r.reading.names >> r.reading.sum >> r.reading.mix;
    if (word != "reading")
        return false;
    in >> word >> r.checked_at.sec >> r.checked_at.nsec;
    return word == "checked" && !in.fail();
}

} // namespace

area_record read_area_record(int control_fd) {
    area_record r;
    if (control_fd < 0)
        return r;
    struct stat st;
    int err_no = 0;
    int fd = dosfs::open_regular_at(control_fd, "", area_record_name, {.refuse_links = true}, st,
                                    err_no);
    if (fd < 0)
        return r;
    std::string text;
    if (std::size_t(st.st_size) <= most_record) {
        text.resize(most_record + 1);
        std::size_t got = 0;
        ssize_t n;
        while (got < text.size() &&
               ((n = ::read(fd, &text[got], text.size() - got)) > 0 || (n < 0 && errno == EINTR)))
            if (n > 0)
                got += std::size_t(n);
        text.resize(got);
    }
    ::close(fd);
    r.valid = text.size() <= most_record && parse_record(text, r);
    return r;
}

namespace {

// Writes all of text at the start of fd. False with the errno on failure.
bool write_all_at(int fd, const std::string& text, int& err_no) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err_no = n < 0 ? errno : EIO;
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// Rewrites the record in place, over the blocks it has, so that a nearly full disk still
// takes it and the control directory does not change. False, with err_no 0, where there
// is no record of the sweep's own to rewrite (none, another kind of file, a second name).
bool rewrite_in_place(int control_fd, const std::string& text, int& err_no) {
    int fd = ::openat(control_fd, area_record_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ::close(fd);
        return false;
    }
    // Written before it is cut: a record read between the two has its check line
    // followed by the old one's tail, and so is none.
    if (write_all_at(fd, text, err_no) && ::ftruncate(fd, off_t(text.size())) != 0)
        err_no = errno;
    if (::close(fd) != 0 && err_no == 0)
        err_no = errno;
    return true;
}

} // namespace

bool write_area_record(int control_fd, const area_record& r, int& err_no) {
    err_no = 0;
    if (control_fd < 0) {
        err_no = ENOENT;
        return false;
    }
    const std::string body = record_body(r);
    const std::string text = body + check_line(body);
    if (rewrite_in_place(control_fd, text, err_no))
        return err_no == 0;
    // Made afresh. Only a sweep writes the record, and it holds the sweep's lock: a
    // temporary file of a fixed name is its own. One a killed sweep left is made afresh.
    ::unlinkat(control_fd, record_temp, 0);
    int fd = ::openat(control_fd, record_temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0644);
    if (fd < 0) {
        err_no = errno;
        return false;
    }
    write_all_at(fd, text, err_no);
    if (::close(fd) != 0 && err_no == 0)
        err_no = errno;
    if (err_no == 0 && ::renameat(control_fd, record_temp, control_fd, area_record_name) != 0)
        err_no = errno;
    if (err_no != 0)
        ::unlinkat(control_fd, record_temp, 0);
    return err_no == 0;
}

namespace {

// File systems whose change time is their modification time (FAT, exFAT): a list
// restored with its old stamp and size looks the same there.
bool keeps_change_times(int dir_fd) {
    constexpr long msdos_magic = 0x4d44, exfat_magic = 0x2011bab0;
    struct statfs fs;
    if (dir_fd < 0 || ::fstatfs(dir_fd, &fs) != 0)
        return false;
    return long(fs.f_type) != msdos_magic && long(fs.f_type) != exfat_magic;
}

} // namespace

bool id_trustworthy(const area_list_id& id, dosfs::stamp clock, int spool_fd) {
    if (id.link || !keeps_change_times(spool_fd))
        return false;
    // A missing list is told by its name: it stays missing until one is made, which is a
    // change of the name.
    if (id.err_no != 0)
        return id.err_no == ENOENT;
    return S_ISREG(id.st.st_mode) &&
           dosfs::settled({id.st.st_ctim.tv_sec, id.st.st_ctim.tv_nsec}, clock);
}

reading_rule rule_of(const area_record& r, const area_reading& now, uid_t reader,
                     dosfs::stamp clock) {
    reading_rule rule;
    rule.all =
        !r.valid || r.reader != reader || !(r.reading == now) || dosfs::later(r.checked_at, clock);
    rule.since = r.checked_at;
    return rule;
}

bool to_weigh(const reading_rule& rule, const struct stat& control) {
    return rule.all ||
           !dosfs::settled({control.st_ctim.tv_sec, control.st_ctim.tv_nsec}, rule.since);
}

namespace {

// The status of the record at byte at of records.
std::uint16_t status_of(const std::string& records, std::size_t at) {
    return std::uint16_t(std::uint8_t(records[at + status_at]) |
                         std::uint8_t(records[at + status_at + 1]) << 8);
}

} // namespace

reading_verdict weigh_reading(int control_dir, const std::string& control_name, int mail_dir,
                              const std::string& mail_name, bool checked, bool area) {
    struct stat st;
    int err_no = 0;
    const int control_fd = open_regular_in(control_dir, control_name, false, st, err_no);
    std::string stored;
    if (control_fd < 0 || !dosfs::read_rest(control_fd, stored, err_no))
        return reading_verdict::unread;
    // An index that is no whole number of records is no matter of the list: the sweep
    // leaves it as it leaves any index its stamps call up to date.
    if (stored.size() % record_size != 0)
        return reading_verdict::fits;
    bool any_read = false;
    for (std::size_t at = 0; at < stored.size(); at += record_size) {
        const std::uint16_t status = status_of(stored, at);
        // No build writes another status: such an index is no list's.
        if (status != status_read && status != status_unread)
            return reading_verdict::fits;
        any_read = any_read || status == status_read;
    }
    if (area)
        return any_read ? reading_verdict::differs : reading_verdict::fits;
    if (any_read)
        return reading_verdict::fits;
    const int fd = open_regular_in(mail_dir, mail_name, checked, st, err_no);
    if (fd < 0)
        return reading_verdict::unread;
    // No build can index a mailbox this large; its index is no matter of the list.
    if (std::uint64_t(st.st_size) > max_offset) {
        ::close(fd);
        return reading_verdict::fits;
    }
    thread_local dosfs::text_reader reader;
    dosfs::open_text(reader, fd, dosfs::mailbox_piece);
    std::string fresh;
    const scan_end end = scan_all(reader, false, fresh);
    dosfs::close_text(reader);
    if (end != scan_end::done)
        return reading_verdict::unread;
    if (fresh.size() != stored.size())
        return reading_verdict::fits;
    // Only the read status is the list's: a record that a fresh build marks read differs.
    for (std::size_t at = 0; at < fresh.size(); at += record_size)
        if (status_of(fresh, at) != status_of(stored, at))
            return reading_verdict::differs;
    return reading_verdict::fits;
}

} // namespace mailndx
