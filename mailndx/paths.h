// SPDX-License-Identifier: BSD-2-Clause
// The names of a mailbox: where its file and its control file are, the name shown in
// messages and the name opened, and the few path steps the run takes on them (a path's
// directory, its last component, the extension swap).
#pragma once

#include <string>
#include <vector>

namespace mailndx {

// A mailbox's names. The one shown in messages and the one opened are two fields: on a
// file system that keeps letter case, the name as DOS lists it (x.TXT) may not exist, and
// only the name found on disk (x.Txt) opens.
struct mailbox_paths {
    std::string directory; // where the mailbox file is
    std::string file_name; // the name's last component, as shown
    std::string control;   // the control file's path
    std::string mail;      // the mailbox file's path, as shown in messages
    std::string opened;    // the mailbox file's path as found on disk; empty until looked up
    std::string mailbox;   // the file name cut at its first '.', as the area list names it
};

// The paths of a mailbox name as given on the command line: a bare name lives in
// root/spool/mail, a name with a directory part in that directory.
mailbox_paths derive_paths(const std::string& root, const std::string& name);

// The paths of a file name the sweep found in root/spool/mail. It is the name of a
// directory entry, so nothing in it separates directories: other\x.txt is one file. The
// name is opened as found and shown as a DOS directory search lists it (dos_listed).
mailbox_paths derive_found_paths(const std::string& root, const std::string& found_name);

// A mailbox's name as a DOS directory search lists it, as far as the builder cares: its
// extension in capitals when it is in mixed case. The search matches "*.txt" whatever the
// case, and the builder takes only ".txt" or ".TXT" for the extension, so x.Txt would
// otherwise be taken for x.Txt.txt.
std::string dos_listed(const std::string& name);

// The directory part of a path, and its last component: a name in the directory the run
// holds open.
std::string directory_of(const std::string& path);
std::string leaf(const std::string& path);

// The names in dir as messages list them: 'dir/a', 'dir/b' and 'dir/c'.
std::string quoted_list(const std::string& dir, const std::vector<std::string>& names);

// name with its last three characters replaced: the extension swap of the sweep.
std::string with_extension(const std::string& name, const char* ext);

} // namespace mailndx
