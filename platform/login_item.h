// LoginItemService: the system's registration of this application to open at login.
//
// The app model's login item reads the status, registers and unregisters through it. The four
// statuses are the system's own: registered and active (`enabled`), not registered
// (`notRegistered`), registered but waiting for the user to approve it in the system's settings
// (`requiresApproval`), and the application itself not found by the service (`notFound`). A
// failed registration or unregistration changes nothing and answers an error of the platform's
// own category, or `LoginItemError` for the cases below.
//
// On Linux the registration is an XDG autostart entry, `$XDG_CONFIG_HOME/autostart/
// norvanta.desktop` (`~/.config` when the variable is unset or not absolute), written whole and
// atomically. An entry that we did not write (without our marker key or starting another
// program) is the user's: it is never overwritten or removed, and both operations answer
// `notOurs`. `requiresApproval` never happens there, and there are no settings to open.
//
// Call from the main thread.
#pragma once

#include <array>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class LoginItemStatus { notRegistered = 0, enabled = 1, requiresApproval = 2, notFound = 3 };

enum class LoginItemError {
    notOurs = 1,      // an entry of the same name that someone else wrote
    notFound,         // the program to start at login does not exist
    unrepresentable,  // the program's path cannot be written into the entry
};

template <>
struct ErrorCaseNames<LoginItemError> {
    static constexpr const char* category = "LoginItemError";
    static constexpr std::array<const char*, 3> names{"notOurs", "notFound", "unrepresentable"};
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;

    virtual LoginItemStatus status() = 0;
    virtual Result<void> registerItem() = 0;
    virtual Result<void> unregisterItem() = 0;
    // Opens the system's login-item settings, where there are any.
    virtual void openSettings() = 0;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::LoginItemError)
