// SPDX-License-Identifier: BSD-2-Clause
#include "paths.h"

#include "files.h"
#include "name_cache.h"

#include <string_view>

namespace mailndx {
namespace {

// Turns a mailbox name, typed or found on disk, into the paths the run uses. Both derive functions
// end in paths_in, which takes only .txt and .TXT for the extension; a found name goes through
// dos_listed first, so that a mixed-case extension counts too.
bool has_mailbox_extension(std::string_view file_name) {
    return file_name.ends_with(".txt") || file_name.ends_with(".TXT");
}

// The paths of a file name in a directory: the extension swap and the mailbox's name.
mailbox_paths paths_in(std::string directory, std::string file_name) {
    mailbox_paths p;
    p.directory = std::move(directory);
    p.file_name = std::move(file_name);
    bool has_ext = has_mailbox_extension(p.file_name);
    p.control = p.directory + "/control/";
    // The cut leaves the dot in place, so x.TXT gives x.ctl; a bare x also gives x.ctl, with x.txt
    // as its mail file.
    if (has_ext)
        p.control += p.file_name.substr(0, p.file_name.size() - 3) + "ctl";
    else
        p.control += p.file_name + ".ctl";
    p.mail = p.directory + "/" + p.file_name + (has_ext ? "" : ".txt");
    // Without a dot, find returns npos and the whole name is kept; a.b.txt gives a.
    p.mailbox = p.file_name.substr(0, p.file_name.find('.'));
    return p;
}

} // namespace

mailbox_paths derive_paths(const std::string& root, const std::string& name) {
    std::size_t sep = name.rfind('/');
    // A backslash is looked for only in a name that holds no slash at all.
    if (sep == std::string::npos)
        sep = name.rfind('\\');
    if (sep == std::string::npos)
        return paths_in(root + "/spool/mail", name);
    return paths_in(name.substr(0, sep), name.substr(sep + 1));
}

mailbox_paths derive_found_paths(const std::string& root, const std::string& found_name) {
    mailbox_paths p = paths_in(root + "/spool/mail", dos_listed(found_name));
    // For a found x.Txt, mail ends in x.TXT while opened keeps the spelling on disk.
    p.opened = p.directory + "/" + found_name;
    return p;
}

std::string dos_listed(const std::string& name) {
    if (name.size() < 4 || has_mailbox_extension(name))
        return name;
    std::string_view ext = std::string_view(name).substr(name.size() - 4);
    std::string listed = name.substr(0, name.size() - 4);
    if (ext[0] != '.' || dosfs::fold_name(ext) != ".TXT")
        return name;
    return listed + ".TXT";
}

std::string leaf(const std::string& path) {
    // Without a slash, npos + 1 wraps to 0 and the whole path comes back.
    return path.substr(path.rfind('/') + 1);
}

std::string directory_of(const std::string& path) {
    std::string dir, name;
    dosfs::split_path(path, dir, name);
    return dir;
}

std::string quoted_list(const std::string& dir, const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            list += i + 1 == names.size() ? " and " : ", ";
        list += "'" + dir + "/" + names[i] + "'";
    }
    return list;
}

// Needs a name of at least three characters and an ext without its dot: x.TXT with ctl gives
// x.ctl.
std::string with_extension(const std::string& name, const char* ext) {
    return name.substr(0, name.size() - 3) + ext;
}

} // namespace mailndx
