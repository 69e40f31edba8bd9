// TempDir: a fresh directory under the system's temporary directory for one test, removed with
// everything in it when the test ends; plus small file helpers the state tests share.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

namespace norvanta::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& contents, mode_t mode = 0644);
// Permission bits (07777) of the entry itself, or -1 when it does not exist.
int modeOf(const std::filesystem::path& path);

}  // namespace norvanta::testing
