/*
 * Runs pkexec as a child process, waits for it and turns its wait status into an answer. Failing
 * to start or wait for it gives internalFailure too, so success means exit status 0.
 */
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

Result<void> authorizationResultForWaitStatus(int waitStatus) {
    // Must come before WEXITSTATUS: a child killed by SIGKILL has wait status 9, whose exit byte
    // reads as 0 and would count as granted.
    if (!WIFEXITED(waitStatus)) return fail(AuthorizationError::internalFailure);
    switch (WEXITSTATUS(waitStatus)) {
        case 0:
            return {};
        case dismissedStatus:
            return fail(AuthorizationError::cancelled);
        case notAuthorisedStatus:
            return fail(AuthorizationError::denied);
        default:
            return fail(AuthorizationError::internalFailure);
    }
}

PkexecAuthorization::PkexecAuthorization(std::string pkexecPath, std::string programPath)
    : pkexecPath_(std::move(pkexecPath)), programPath_(std::move(programPath)) {}

Result<void> PkexecAuthorization::obtainAdministratorRight() {
    // argv takes non-const pointers and the members are const, hence local copies.
    std::string pkexec = pkexecPath_;
    std::string program = programPath_;
    char* argv[] = {pkexec.data(), program.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, pkexec.c_str(), nullptr, nullptr, argv, environ) != 0) {
        return fail(AuthorizationError::internalFailure);
    }
    int waitStatus = 0;
    // A signal can interrupt the wait; EINTR repeats it so the child is still reaped.
    while (waitpid(child, &waitStatus, 0) < 0) {
        if (errno != EINTR) return fail(AuthorizationError::internalFailure);
    }
    return authorizationResultForWaitStatus(waitStatus);
}

}  // namespace norvanta
