/*
 * Gives a test its own directory for the lifetime of a TempDir, plus helpers for any path. Failed
 * setup or writing aborts the process, while reading and mode queries report failure in their
 * result.
 */
#include "state/testing/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace norvanta::testing {

TempDir::TempDir() {
    std::filesystem::path pattern = std::filesystem::temp_directory_path() / "norvanta-XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a mutable buffer, which holds the
    // real name only afterwards.
    std::string buffer = pattern.string();
    if (::mkdtemp(buffer.data()) == nullptr) std::abort();
    path_ = buffer;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests take permissions away; give them back so that everything can be removed.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Access is granted before increment() descends into the directory. Symlinks are skipped
        // because permissions() would follow them and change the target.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    // An empty file sets failbit on out, not badbit on in, so it yields an empty string.
    if (in.bad()) return std::nullopt;
    return out.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents, mode_t mode) {
    // The umask trims mode here and an existing file keeps its old bits, hence the fchmod below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) std::abort();
    if (::write(fd, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
        std::abort();
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

int modeOf(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

}  // namespace norvanta::testing
