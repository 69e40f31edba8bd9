// FileDescriptor: owns one open file descriptor and closes it when it goes, so that no early
// return of a file operation leaks one. A negative value owns nothing. Not copyable.
#pragma once

#include <unistd.h>

#include <utility>

namespace norvanta {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over (to close it oneself and see close's error, say).
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace norvanta
