// Helpers for tests that work on real files: a scratch directory removed afterwards, and
// whole-file reads and writes. Used by the tests of every program, never by the programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <ctime>

namespace dosfs::testing {

// Owns the directory at path from construction to destruction. Copying is deleted because two
// owners would both remove it.
struct scratch_dir {
    std::string path;
    scratch_dir() {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp writes the chosen name over the six X's, so the template must be a modifiable
        // string. An empty TMPDIR counts as unset.
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qirn-test-XXXXXX";
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~scratch_dir() {
        // Errors go to ec and are dropped, as an exception leaving a destructor would end the
        // program. Each directory is opened up before the iterator steps into it; links are passed
        // over, since changing their permissions would reach the target.
        std::error_code ec;
        // Tests may leave read-only directories behind; open them up before removing.
        for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path, ec);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

inline void write_file(const std::string& path, const std::string& bytes) {
    // Missing parent directories are made first, so tests can name nested paths directly.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    // For an empty file this sets failbit on s, which is not checked; the result is then an empty
    // string.
    s << f.rdbuf();
    return s.str();
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

inline void set_mtime(const std::string& path, std::int64_t sec, long nsec = 0) {
    struct timespec times[2];
    times[0].tv_sec = time_t(sec);
    times[0].tv_nsec = nsec;
    // Access and modification time get the same stamp. A link is stamped itself, not its target,
    // which matches the lstat in mtime_of.
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot stamp " + path);
}

inline struct timespec mtime_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        throw std::runtime_error("cannot stat " + path);
    return st.st_mtim;
}

} // namespace dosfs::testing
