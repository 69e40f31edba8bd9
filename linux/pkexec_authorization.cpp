#include "linux/pkexec_authorization.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace norvanta {

namespace {

// pkexec's own exit statuses.
constexpr int dismissedStatus = 126;
constexpr int notAuthorisedStatus = 127;

}  // namespace

std::int32_t authorizationStatusForWaitStatus(int waitStatus) {
    if (!WIFEXITED(waitStatus)) return authorization::internalFailure;
    switch (WEXITSTATUS(waitStatus)) {
        case 0:
            return authorization::granted;
        case dismissedStatus:
            return authorization::cancelled;
        case notAuthorisedStatus:
            return authorization::denied;
        default:
            return authorization::internalFailure;
    }
}

PkexecAuthorization::PkexecAuthorization(std::string pkexecPath, std::string programPath)
    : pkexecPath_(std::move(pkexecPath)), programPath_(std::move(programPath)) {}

std::int32_t PkexecAuthorization::obtainAdministratorRight() {
    std::string pkexec = pkexecPath_;
    std::string program = programPath_;
    char* argv[] = {pkexec.data(), program.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, pkexec.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return authorization::internalFailure;
    }
    int waitStatus = 0;
    while (waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) return authorization::internalFailure;
    }
    return authorizationStatusForWaitStatus(waitStatus);
}

}  // namespace norvanta
