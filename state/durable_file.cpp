#include "state/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/file_descriptor.h"

namespace norvanta {

namespace fs = std::filesystem;

namespace {

constexpr mode_t directoryMode = 0700;
constexpr mode_t fileMode = 0600;

std::error_code systemError(int value) {
    return {value != 0 ? value : EIO, std::generic_category()};
}
std::error_code lastSystemError() {
    return systemError(errno);
}

fs::path directoryOf(const fs::path& file) {
    fs::path dir = file.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Flushes a directory so that entries created or renamed in it survive a power loss.
bool syncDirectory(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::error_code createDirectories(const fs::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? std::error_code{} : systemError(ENOTDIR);
    }
    if (errno != ENOENT) return lastSystemError();
    fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto error = createDirectories(parent)) return error;
    }
    if (::mkdir(dir.c_str(), directoryMode) != 0) {
        // Someone else may have made it in the meantime; an existing directory is accepted.
        if (errno == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        return lastSystemError();
    }
    // The umask may have taken bits away; a directory made here gets exactly 0700.
    if (::chmod(dir.c_str(), directoryMode) != 0) return lastSystemError();
    syncDirectory(parent.empty() ? fs::path(".") : parent);
    return {};
}

bool writeAll(int fd, ByteView contents) {
    std::size_t written = 0;
    while (written < contents.size()) {
        ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool writeNewFile(const fs::path& path, ByteView contents) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, fileMode) == 0 && writeAll(fd, contents) && ::fsync(fd) == 0;
    // close reports delayed write errors on some file systems, so its result counts too.
    ok = (::close(fd) == 0) && ok;
    if (!ok) ::unlink(path.c_str());
    return ok;
}

// Sets errno to EEXIST when `target` is taken.
bool renameWithoutReplacing(const fs::path& from, const fs::path& target) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL) return false;
    // File systems without the no-replace flag: check first. Only this process writes here,
    // so nothing can take the name between the check and the rename.
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), target.c_str()) == 0;
}

}  // namespace

Result<Bytes> readSmallFile(const fs::path& file, std::size_t maximumSize) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return fail(lastSystemError());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(lastSystemError());
    if (!S_ISREG(info.st_mode)) return fail(FileError::fileReadNotRegular);
    if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > maximumSize) {
        return fail(FileError::fileReadTooLarge);
    }
    // Reading on to one byte past the bound tells a file that grew since fstat.
    Bytes contents(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == contents.size()) {
            if (filled > maximumSize) break;
            contents.resize(std::min(contents.size() * 2, maximumSize + 1));
        }
        ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(lastSystemError());
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maximumSize) return fail(FileError::fileReadTooLarge);
    contents.resize(filled);
    return contents;
}

Result<PrivateFolder> makeFolderPrivate(const fs::path& folder) {
    // O_PATH opens a folder of ours whatever its mode, even one we took every right from.
    FileDescriptor fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return PrivateFolder{};
        return fail(lastSystemError());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(lastSystemError());
    if (S_ISLNK(info.st_mode)) return fail(FileError::folderIsLink);
    if (!S_ISDIR(info.st_mode)) return fail(FileError::folderNotDirectory);
    if (info.st_uid != ::geteuid()) return fail(FileError::folderNotOurs);
    const mode_t mode = info.st_mode & 07777;
    if (mode == directoryMode) return PrivateFolder{true, mode, false};
    // A handle opened with O_PATH cannot be changed through fchmod; its entry in /proc can, and
    // it names exactly the folder checked above.
    const std::string handle = "/proc/self/fd/" + std::to_string(fd.get());
    if (::chmod(handle.c_str(), directoryMode) != 0) return fail(lastSystemError());
    return PrivateFolder{true, mode, true};
}

fs::path temporaryFileFor(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".tmp");
}

Result<void> replaceFileDurably(const fs::path& file, ByteView contents) {
    const fs::path dir = directoryOf(file);
    if (auto error = createDirectories(dir)) return fail(error);

    const fs::path temporary = temporaryFileFor(file);
    ::unlink(temporary.c_str());

    if (!writeNewFile(temporary, contents)) return fail(FileError::fileWriteUnknown);

    if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(lastSystemError());

    syncDirectory(dir);
    return {};
}

Result<fs::path> moveFileAside(const fs::path& file, const std::string& stamp) {
    const std::string base = file.filename().string() + ".unreadable-" + stamp;
    for (int attempt = 1;; ++attempt) {
        fs::path target =
            file.parent_path() / (attempt == 1 ? base : base + "-" + std::to_string(attempt));
        if (!renameWithoutReplacing(file, target)) {
            if (errno == EEXIST) continue;
            return fail(lastSystemError());
        }
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::chmod(target.c_str(), fileMode);
        }
        syncDirectory(directoryOf(file));
        return target;
    }
}

}  // namespace norvanta
