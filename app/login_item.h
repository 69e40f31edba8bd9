// LoginItem: the "Open at Login" switch over the system's login-item service.
//
// Owned by the app model for the whole run; the menu shows `isEnabled`, calls `refresh` each time
// the switch is shown and `setEnabled` when it is flipped; the model calls `enableOnce` when a
// pairing completes. `isEnabled` always shows the service's real status after an attempt: a
// failed "on" snaps back to off. Failures are logged under "LoginItem" and never shown. Main
// thread only.
#pragma once

#include <memory>
#include <string>

#include "base/published.h"
#include "core/log.h"
#include "platform/login_item.h"

namespace norvanta {

class UserDefaults;

class LoginItem {
public:
    // Set once the application turned open-at-login on by itself.
    static constexpr const char* didAutoEnableLoginItemKey = "didAutoEnableLoginItem";

    // Reads the service's status at once.
    LoginItem(std::shared_ptr<LoginItemService> service, std::shared_ptr<UserDefaults> defaults,
              std::shared_ptr<LogSink> logSink = defaultLogSink());
    LoginItem(const LoginItem&) = delete;
    LoginItem& operator=(const LoginItem&) = delete;

    // Registered to open at login: enabled, or waiting for the user's approval.
    const Published<bool>& isEnabled() const { return isEnabled_; }

    void setEnabled(bool on);
    // Turns the item on the first time only, ever; a later "off" by the user stays off.
    void enableOnce();
    void refresh();

private:
    std::shared_ptr<LoginItemService> service_;
    std::shared_ptr<UserDefaults> defaults_;
    Logger log_;
    Published<bool> isEnabled_;
};

}  // namespace norvanta
