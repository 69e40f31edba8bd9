// PkcheckProcess: a program of the session asking polkit for an action: `pkcheck
// --allow-user-interaction` about its own process, started at once and ended (killed and
// reaped) when the object goes unless it ended first. Header-only; test thread only.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <optional>
#include <string>

extern char** environ;

namespace norvanta::testing {

class PkcheckProcess {
public:
    explicit PkcheckProcess(const std::string& action) {
        std::string sh = "/bin/sh", dashC = "-c";
        std::string body = "exec pkcheck --allow-user-interaction --action-id " + action +
                           " --process $$ >/dev/null 2>&1";
        char* argv[] = {sh.data(), dashC.data(), body.data(), nullptr};
        if (posix_spawn(&pid_, sh.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~PkcheckProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PkcheckProcess(const PkcheckProcess&) = delete;
    PkcheckProcess& operator=(const PkcheckProcess&) = delete;

    bool hasEnded() {
        int status = 0;
        if (!status_ && pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value() || pid_ <= 0;
    }
    // Once ended: whether polkit authorized the action (pkcheck's status 0).
    bool wasAuthorized() const {
        return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
    }
    // The program gives up while the authentication runs.
    void giveUp() {
        if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace norvanta::testing
