// A software TPM 2.0 (swtpm) in a process of its own, listening on Unix sockets in a temporary
// directory that also holds its state: the TPM the key store's tests and benchmark run against.
// Header-only. The process is stopped and reaped, and the directory removed, when the object goes
// away, also when a test fails. Restarting keeps the state, as a reboot of the same machine does;
// two objects are two different TPMs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvanta::testing {

class SwtpmProcess {
public:
    SwtpmProcess() {
        char pattern[] = "/tmp/norvanta-swtpm-XXXXXX";
        if (mkdtemp(pattern)) directory_ = pattern;
    }
    ~SwtpmProcess() {
        stop();
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }
    SwtpmProcess(const SwtpmProcess&) = delete;
    SwtpmProcess& operator=(const SwtpmProcess&) = delete;

    static bool isInstalled() { return findSwtpm().has_value(); }

    // Starts the TPM (a fresh one the first time); empty on success, else why not.
    std::string start() {
        if (directory_.empty()) return "no temporary directory";
        auto program = findSwtpm();
        if (!program) return "swtpm is not installed (scripts/bootstrap.sh installs it)";
        stop();
        std::filesystem::remove(socketPath());
        std::filesystem::remove(socketPath() + ".ctrl");
        const std::string server = "type=unixio,path=" + socketPath();
        const std::string ctrl = "type=unixio,path=" + socketPath() + ".ctrl";
        const std::string state = "dir=" + directory_;
        const std::string log = "file=" + directory_ + "/swtpm.log";
        std::vector<std::string> args{*program,
                                      "socket",
                                      "--tpm2",
                                      "--server",
                                      server,
                                      "--ctrl",
                                      ctrl,
                                      "--tpmstate",
                                      state,
                                      "--log",
                                      log,
                                      "--flags",
                                      "not-need-init,startup-clear"};
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                dup2(devNull, STDOUT_FILENO);
                dup2(devNull, STDERR_FILENO);
            }
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // swtpm is a real process: wait until both sockets accept connections (or it died). A
        // socket file exists from bind() on, before listen(), so its presence is not enough.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "swtpm exited at start; see its log";
            }
            if (accepts(socketPath() + ".ctrl") && accepts(socketPath())) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        return "swtpm did not open its sockets within 10 s";
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pid_ = -1;
    }

    std::string tcti() const { return "swtpm:path=" + socketPath(); }

private:
    static std::optional<std::string> findSwtpm() {
        for (const char* candidate : {"/usr/bin/swtpm", "/usr/local/bin/swtpm"}) {
            if (access(candidate, X_OK) == 0) return std::string(candidate);
        }
        return std::nullopt;
    }
    std::string socketPath() const { return directory_ + "/tpm.sock"; }

    // Whether a Unix stream socket at `path` takes a connection; the probe sends nothing.
    static bool accepts(const std::string& path) {
        sockaddr_un address{};
        if (path.size() >= sizeof(address.sun_path)) return false;
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const bool connected =
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        close(fd);
        return connected;
    }

    std::string directory_;
    pid_t pid_ = -1;
};

}  // namespace norvanta::testing
