// SPDX-License-Identifier: BSD-2-Clause
// The paths of a mailbox name, for any root and any name: the mail path has the mailbox
// extension, the control file lies in a directory "control" beside the mailbox and has
// its name, and nothing is lost or made up on the way.
#include "build.h"
#include "fuzz_input.h"

#include <cstdlib>

namespace {

bool has_mailbox_extension(std::string_view s) {
    return s.ends_with(".txt") || s.ends_with(".TXT");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in = fuzz::as_text(data, size);
    std::string root = fuzz::take_field(in);
    std::string name(in);
    mailndx::mailbox_paths p = mailndx::derive_paths(root, name);

    // Where the mailbox lies: the name's own directory part, else the mail directory.
    std::size_t sep = name.rfind('/');
    if (sep == std::string::npos)
        sep = name.rfind('\\');
    std::string directory = sep == std::string::npos ? root + "/spool/mail" : name.substr(0, sep);
    std::string file_name = sep == std::string::npos ? name : name.substr(sep + 1);
    if (p.directory != directory || p.file_name != file_name)
        std::abort();

    if (!has_mailbox_extension(p.mail))
        std::abort();
    bool had = has_mailbox_extension(file_name);
    if (p.mail != directory + "/" + file_name + (had ? "" : ".txt"))
        std::abort();

    // The control file: "control" in the mailbox's directory, the mailbox's name with ctl.
    std::string base = had ? file_name.substr(0, file_name.size() - 4) : file_name;
    if (p.control != directory + "/control/" + base + ".ctl")
        std::abort();
    std::string_view control_dir(p.control);
    control_dir = control_dir.substr(0, control_dir.rfind('/'));
    if (!control_dir.ends_with("/control"))
        std::abort();

    // The mailbox name: the file name before its first '.'.
    if (p.mailbox.find('.') != std::string::npos ||
        file_name.compare(0, p.mailbox.size(), p.mailbox))
        std::abort();
    if (p.mailbox.size() < file_name.size() && file_name[p.mailbox.size()] != '.')
        std::abort();
    return 0;
}
