// SimLoginItem: the simulated computer's login-item service.
//
// Any of the four statuses can be set on demand. Registering succeeds into `enabled`, or into
// `requiresApproval` while the simulated system asks for the user's approval
// (`setRequiresApproval`); unregistering succeeds into `notRegistered`. While the application is
// not found (status `notFound`), registering fails with LoginItemError::notFound. Either call
// fails with a chosen error on demand, leaving the status as it was. Calls are counted.
// Thread-safe.
#pragma once

#include <mutex>
#include <system_error>

#include "platform/login_item.h"

namespace norvanta {

class SimLoginItem final : public LoginItemService {
public:
    LoginItemStatus status() override;
    Result<void> registerItem() override;
    Result<void> unregisterItem() override;
    void openSettings() override;

    void setStatus(LoginItemStatus status);
    void setRequiresApproval(bool requiresApproval);
    // Every following registration (or unregistration) fails with `error`; an empty code ends it.
    void failRegistration(std::error_code error);
    void failUnregistration(std::error_code error);

    int registerCount() const;
    int unregisterCount() const;
    int settingsOpenCount() const;

private:
    mutable std::mutex mutex_;
    LoginItemStatus status_ = LoginItemStatus::notRegistered;
    bool requiresApproval_ = false;
    std::error_code registerFailure_;
    std::error_code unregisterFailure_;
    int registers_ = 0;
    int unregisters_ = 0;
    int settingsOpened_ = 0;
};

}  // namespace norvanta
