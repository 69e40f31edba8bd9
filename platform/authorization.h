// Authorization: asking the user for the administrator right, as the self-test does.
//
// `obtainAdministratorRight` shows the system's administrator prompt and blocks its thread until
// the prompt is answered, so it must never run on the main queue (detecting and filling the
// prompt need it meanwhile): the self-test runs it on a serial queue of its own. The answer is a
// 32-bit status, below. Nothing is kept: the right is given up as soon as it was obtained.
//
// On Linux the right is asked of polkit through pkexec, run on a harmless program; its exit
// status maps to the status as follows:
//
//   pkexec exit status                                     status
//   0    the program ran: the right was granted            granted (0)
//   126  the user dismissed the authentication dialog      cancelled (-60006)
//   127  not authorised, no authentication agent, or
//        the program could not be found                    denied (-60005)
//   any other status, a signal, or pkexec not started      internalFailure (-60008)
#pragma once

#include <cstdint>

namespace norvanta {

namespace authorization {

inline constexpr std::int32_t granted = 0;
inline constexpr std::int32_t denied = -60005;
inline constexpr std::int32_t cancelled = -60006;
inline constexpr std::int32_t internalFailure = -60008;

}  // namespace authorization

class Authorization {
public:
    virtual ~Authorization() = default;

    // Blocks until the administrator prompt is answered; one of the statuses above.
    virtual std::int32_t obtainAdministratorRight() = 0;
};

}  // namespace norvanta
