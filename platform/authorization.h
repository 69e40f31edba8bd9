// Authorization: asking the user for the administrator right, as the self-test does.
//
// `obtainAdministratorRight` shows the system's administrator prompt and blocks its thread until
// the prompt is answered, so it must never run on the main queue (detecting and filling the
// prompt need it meanwhile): the self-test runs it on a serial queue of its own. It returns
// nothing when the right was granted and an AuthorizationError otherwise. The error's value is
// the platform's 32-bit status, which the self-test shows to the person; a service may pass on
// a status outside the cases below as it got it. Nothing is kept: the right is given up as soon
// as it was obtained.
//
// On Linux the right is asked of polkit through pkexec, run on a harmless program; its exit
// status maps to the answer as follows:
//
//   pkexec exit status                                     answer
//   0    the program ran: the right was granted            granted (no error)
//   126  the user dismissed the authentication dialog      cancelled (-60006)
//   127  not authorised, no authentication agent, or
//        the program could not be found                    denied (-60005)
//   any other status, a signal, or pkexec not started      internalFailure (-60008)
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class AuthorizationError : std::int32_t {
    denied = -60005,           // refused, or nobody could be asked
    cancelled = -60006,        // the person dismissed the prompt
    internalFailure = -60008,  // the prompt could not be shown or went away unanswered
};

template <>
struct ErrorCaseNames<AuthorizationError> {
    static constexpr const char* category = "Authorization";
    static constexpr std::array names{"denied", "cancelled", "internalFailure"};
    static constexpr std::array values{AuthorizationError::denied, AuthorizationError::cancelled,
                                       AuthorizationError::internalFailure};
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::AuthorizationError)

namespace norvanta {

class Authorization {
public:
    virtual ~Authorization() = default;

    // Blocks until the administrator prompt is answered; nothing when the right was granted.
    virtual Result<void> obtainAdministratorRight() = 0;
};

}  // namespace norvanta
