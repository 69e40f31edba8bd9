// Durable replacement of a small file, reading it back within a bound, and keeping an
// unreadable file aside.
//
// Used by the state store (one caller, on the main thread; nothing here is shared or locked).
// `replaceFileDurably` guarantees that a reader of the file, also after the process is killed
// or the machine loses power, finds either the complete old contents or the complete new ones:
// the bytes go to a temporary file beside the target, which is flushed to disk, renamed onto
// the target in one step, and the directory is flushed so that the rename itself survives.
// A failure before the rename leaves the target untouched.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class FileError {
    // A write whose cause the writer does not tell apart (a temporary file that could not be
    // created, written or flushed).
    fileWriteUnknown = 1,
    // A file to read that is larger than the reader accepts.
    fileReadTooLarge,
    // Something to read that is not a regular file (a directory, a FIFO, a socket, a device).
    fileReadNotRegular,
    // A file that belongs to another user.
    fileNotOurs,
    // A folder that belongs to another user.
    folderNotOurs,
    // A symbolic link where a folder belongs.
    folderIsLink,
    // Something else than a folder where a folder belongs.
    folderNotDirectory,
};

template <>
struct ErrorCaseNames<FileError> {
    static constexpr const char* category = "FileError";
    static constexpr std::array names{"fileWriteUnknown",  "fileReadTooLarge", "fileReadNotRegular",
                                      "fileNotOurs",       "folderNotOurs",    "folderIsLink",
                                      "folderNotDirectory"};
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::FileError)

namespace norvanta {

// The temporary file a replacement of `file` writes first: "." + its name + ".tmp", in the
// same directory (".state.json.tmp" for "state.json").
std::filesystem::path temporaryFileFor(const std::filesystem::path& file);

// Replaces `file` with `contents`:
// 1. creates the missing directories above it with mode 0700 (existing ones stay as they are);
//    a failure is the system's error;
// 2. removes a temporary file left by an earlier attempt (ignoring failure);
// 3. writes `contents` to the temporary file with mode 0600 and flushes it to disk; any failure
//    there is FileError::fileWriteUnknown and the partial temporary file is removed;
// 4. renames the temporary file onto `file`; a failure is the system's error (errno, EIO when
//    none is set) and leaves the temporary file for the next attempt to remove;
// 5. flushes the directory. The rename has already taken effect and cannot be undone, so a
//    failure of this last flush is not reported: the new contents are what readers see.
// The resulting file has mode 0600 whatever mode an earlier one had.
Result<void> replaceFileDurably(const std::filesystem::path& file, ByteView contents);

// The contents of `file`, which must be a regular file of at most `maximumSize` bytes. The file
// is opened without following a symbolic link (a link is the system's ELOOP) and without
// waiting for a writer (a FIFO is not held open), so nothing at that path can block the caller
// or make it read without end: anything but a regular file is FileError::fileReadNotRegular, a
// larger file (also one that grows while it is read) FileError::fileReadTooLarge, and a failed
// read the system's error.
Result<Bytes> readSmallFile(const std::filesystem::path& file, std::size_t maximumSize);

// Makes sure that `folder` can be trusted with secrets: it must be a directory (a symbolic link is
// FileError::folderIsLink, anything else FileError::folderNotDirectory) that belongs to this
// process's effective user (else FileError::folderNotOurs); when its mode is not 0700 it is set to
// 0700. The folder is opened once, without following a link, and checked and changed through that
// handle, so what is checked is what is changed. A missing folder is not an error (whoever makes
// it makes it 0700); other failures are the system's error.
struct PrivateFolder {
    bool exists = false;
    // The permission bits (07777) it had, and whether they were changed to 0700.
    mode_t previousMode = 0;
    bool wasRepaired = false;
};
Result<PrivateFolder> makeFolderPrivate(const std::filesystem::path& folder);

// Renames `file` to its name + ".unreadable-" + `stamp` in the same directory, without
// replacing anything already there (a "-2", "-3", ... suffix is added when the name is taken),
// sets mode 0600 on it when it is a regular file and flushes the directory. Returns the new
// path. A `file` that no longer exists is the system's ENOENT.
Result<std::filesystem::path> moveFileAside(const std::filesystem::path& file,
                                            const std::string& stamp);

}  // namespace norvanta
