#include "linux/proc_process_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>

namespace norvanta {

namespace {

// Plain system calls: a scan reads one of these per process every 400 ms, and a stream's set-up
// (its buffer, its locale) costs several times the read itself.
std::optional<std::string> readSmallFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

std::optional<std::string> readLink(const std::string& path) {
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::vector<std::string> resolved(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr),
                                                         &std::free);
        if (real && std::find(out.begin(), out.end(), real.get()) == out.end()) {
            out.emplace_back(real.get());
        }
    }
    return out;
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every directory from the file's up to the root is owned by root and writable by no one else,
// so no one but root can put another file at the path.
bool onlyRootCanReplace(const std::string& path) {
    std::string dir = path;
    while (true) {
        auto slash = dir.rfind('/');
        if (slash == std::string::npos) return false;
        dir = slash == 0 ? "/" : dir.substr(0, slash);
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
        if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        if (dir == "/") return true;
    }
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The pids of /proc (or the folder standing in for it) whose process has one of `names`, in
// ascending order; false when the folder cannot be read.
template <class NameOf>
bool pidsNamed(const std::string& proc, const std::vector<std::string>& names, NameOf nameOf,
               std::vector<std::int32_t>& found) {
    std::unique_ptr<DIR, DirCloser> dir(::opendir(proc.c_str()));
    if (!dir) return false;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view text(entry->d_name);
        std::int32_t pid = 0;
        auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc() || rest != text.data() + text.size() || pid <= 0) continue;
        // Cheap check first: most processes have another name and cost one small read.
        if (std::find(names.begin(), names.end(), nameOf(pid)) == names.end()) continue;
        found.push_back(pid);
    }
    std::sort(found.begin(), found.end());
    return true;
}

}  // namespace

TrustedPrograms defaultTrustedPrograms() {
    return {};
}

TrustedPrograms desktopAgentPrograms() {
    return {
        {
            "/usr/lib/policykit-1-gnome/polkit-gnome-authentication-agent-1",
            "/usr/libexec/polkit-gnome-authentication-agent-1",
            "/usr/lib/x86_64-linux-gnu/libexec/polkit-kde-authentication-agent-1",
            "/usr/libexec/polkit-mate-authentication-agent-1",
            "/usr/bin/lxqt-policykit-agent",
            "/usr/bin/lxpolkit",
        },
        {},
        {},
        {},
    };
}

ProcProcessSearch::ProcProcessSearch(TrustedPrograms programs,
                                     std::vector<std::string> extraAgentPaths, std::string procRoot)
    : proc_(std::move(procRoot)) {
    authorizationAgentPaths_ = resolved(programs.authorizationAgentPaths);
    keyringPrompterPaths_ = resolved(programs.keyringPrompterPaths);
    std::vector<std::string> agents = programs.authorizationAgentPaths;
    for (auto* more :
         {&programs.keyringPrompterPaths, &programs.agentPathsOfNoKind, &extraAgentPaths}) {
        agents.insert(agents.end(), more->begin(), more->end());
    }
    agentPaths_ = resolved(agents);
    settingsPaths_ = resolved(programs.settingsPaths);
    for (const auto& path : programs.settingsPaths) settingsNames_.push_back(baseName(path));
}

std::string ProcProcessSearch::processName(std::int32_t pid) const {
    const std::string dir = proc_ + "/" + std::to_string(pid);
    auto comm = readSmallFile(dir + "/comm");
    if (!comm) return {};
    if (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->size() < 15) return *comm;
    // Cut short by the kernel: the command line's first word tells the whole name.
    auto cmdline = readSmallFile(dir + "/cmdline");
    if (!cmdline || cmdline->empty()) return *comm;
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    std::string name = baseName(first);
    return name.starts_with(*comm) ? name : *comm;
}

ProcessMatches ProcProcessSearch::processesNamed(const std::vector<std::string>& names) {
    ProcessMatches matches;
    std::vector<std::int32_t> found;
    const auto nameOf = [this](std::int32_t pid) { return processName(pid); };
    if (!pidsNamed(proc_, names, nameOf, found)) return matches;
    for (auto pid : found) {
        if (trust(pid, false) == ProcessTrust::trusted) matches.pids.push_back(pid);
    }
    matches.searchWorked = true;
    return matches;
}

std::vector<std::int32_t> ProcProcessSearch::settingsApplications() {
    std::vector<std::int32_t> pids;
    if (settingsPaths_.empty()) return pids;
    // The settings application is trusted by its own list, not the agents'.
    std::vector<std::int32_t> found;
    const auto nameOf = [this](std::int32_t pid) { return processName(pid); };
    if (!pidsNamed(proc_, settingsNames_, nameOf, found)) return pids;
    for (auto pid : found) {
        if (trust(pid, true) == ProcessTrust::trusted) pids.push_back(pid);
    }
    return pids;
}

ProcessTrust ProcProcessSearch::trust(std::int32_t pid, bool isSettings) {
    if (pid <= 0) return ProcessTrust::gone;
    const std::string dir = proc_ + "/" + std::to_string(pid);
    struct stat processInfo {};
    if (::stat(dir.c_str(), &processInfo) != 0) return ProcessTrust::gone;

    auto exe = readLink(dir + "/exe");
    if (!exe) return errno == ENOENT ? ProcessTrust::gone : ProcessTrust::untrusted;
    // The kernel marks an image whose file was removed.
    if (exe->ends_with(" (deleted)")) return ProcessTrust::untrusted;
    const auto& paths = isSettings ? settingsPaths_ : agentPaths_;
    if (std::find(paths.begin(), paths.end(), *exe) == paths.end()) {
        return ProcessTrust::untrusted;
    }

    struct stat file {};
    struct stat image {};
    if (::lstat(exe->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return ProcessTrust::untrusted;
    }
    if (file.st_uid != 0 || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return ProcessTrust::untrusted;
    }
    if (!onlyRootCanReplace(*exe)) return ProcessTrust::untrusted;
    // The running image is the file now at the path: not replaced since the process started.
    if (::stat((dir + "/exe").c_str(), &image) != 0 || image.st_dev != file.st_dev ||
        image.st_ino != file.st_ino) {
        return ProcessTrust::untrusted;
    }

    auto ownNamespace = readLink(proc_ + "/self/ns/mnt");
    auto processNamespace = readLink(dir + "/ns/mnt");
    if (!ownNamespace || !processNamespace || *ownNamespace != *processNamespace) {
        return ProcessTrust::untrusted;
    }
    // The process may have exited and its pid been reused while we looked.
    struct stat after {};
    if (::stat(dir.c_str(), &after) != 0 || after.st_ino != processInfo.st_ino) {
        return ProcessTrust::gone;
    }
    return ProcessTrust::trusted;
}

AgentKind ProcProcessSearch::agentKind(std::int32_t pid) {
    // The kind belongs to the executable that passes the trust rule, never to a name.
    if (trust(pid, false) != ProcessTrust::trusted) return AgentKind::unknown;
    auto exe = readLink(proc_ + "/" + std::to_string(pid) + "/exe");
    if (!exe) return AgentKind::unknown;
    const auto isIn = [&](const std::vector<std::string>& paths) {
        return std::find(paths.begin(), paths.end(), *exe) != paths.end();
    };
    if (isIn(authorizationAgentPaths_)) return AgentKind::authorization;
    if (isIn(keyringPrompterPaths_)) return AgentKind::keyring;
    return AgentKind::unknown;
}

std::string ProcProcessSearch::fullUserName() {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
        return {};
    }
    std::string gecos = entry.pw_gecos ? entry.pw_gecos : "";
    return gecos.substr(0, gecos.find(','));
}

std::string ProcProcessSearch::shortUserName() {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) {
        return {};
    }
    return entry.pw_name ? entry.pw_name : "";
}

}  // namespace norvanta
