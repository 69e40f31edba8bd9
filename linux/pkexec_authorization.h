// PkexecAuthorization: the administrator right asked of polkit, by running a harmless program
// through pkexec; the exit status maps to a status as written in platform/authorization.h.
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

// The status for pkexec's wait status (as waitpid reports it).
std::int32_t authorizationStatusForWaitStatus(int waitStatus);

class PkexecAuthorization final : public Authorization {
public:
    explicit PkexecAuthorization(std::string pkexecPath = "/usr/bin/pkexec",
                                 std::string programPath = "/bin/true");

    std::int32_t obtainAdministratorRight() override;

private:
    const std::string pkexecPath_;
    const std::string programPath_;
};

}  // namespace norvanta
