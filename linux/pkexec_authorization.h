// PkexecAuthorization: the administrator right asked of polkit, by running a harmless program
// through pkexec; the exit status maps to an answer as written in platform/authorization.h.
//
// The child is started with posix_spawn and a fixed argument list (pkexec, the program), never
// through a shell, with this process's environment (pkexec needs the session's to find the
// authentication agent). The call blocks until pkexec exits. Safe to call from any thread but
// the main queue's.
#pragma once

#include <cstdint>
#include <string>

#include "platform/authorization.h"

namespace norvanta {

// The answer for pkexec's wait status (as waitpid reports it).
Result<void> authorizationResultForWaitStatus(int waitStatus);

class PkexecAuthorization final : public Authorization {
public:
    explicit PkexecAuthorization(std::string pkexecPath = "/usr/bin/pkexec",
                                 std::string programPath = "/bin/true");

    Result<void> obtainAdministratorRight() override;

private:
    const std::string pkexecPath_;
    const std::string programPath_;
};

}  // namespace norvanta
