/*
 * Switches the login item through the service and publishes the status read back afterwards.
 * enableOnce goes through setEnabled, which ends in refresh whether or not the attempt worked.
 */
#include "app/login_item.h"

#include <utility>

#include "app/user_defaults.h"

namespace norvanta {

namespace {

// Waiting for approval counts as on: the user asked for it and the system will honour it.
bool isOn(LoginItemStatus status) {
    return status == LoginItemStatus::enabled || status == LoginItemStatus::requiresApproval;
}

}  // namespace

// The service must not be null, since its status is read here. isEnabled_ reads through service_,
// which is declared earlier and so is already set.
LoginItem::LoginItem(std::shared_ptr<LoginItemService> service,
                     std::shared_ptr<UserDefaults> defaults, std::shared_ptr<LogSink> logSink)
    : service_(std::move(service)),
      defaults_(std::move(defaults)),
      log_("LoginItem", std::move(logSink)),
      isEnabled_(isOn(service_->status())) {}

void LoginItem::setEnabled(bool on) {
    Result<void> outcome = on ? service_->registerItem() : service_->unregisterItem();
    if (!outcome) {
        log_.error("Open at Login %{public}s mislukt: %{public}s", on ? "aanzetten" : "uitzetten",
                   outcome.error());
    } else if (on && service_->status() == LoginItemStatus::requiresApproval) {
        service_->openSettings();
    }
    refresh();
}

void LoginItem::enableOnce() {
    if (defaults_->boolForKey(didAutoEnableLoginItemKey)) return;
    // Stored before the attempt, so a failed registration also uses up the one automatic try.
    defaults_->setBool(didAutoEnableLoginItemKey, true);
    setEnabled(true);
}

void LoginItem::refresh() {
    isEnabled_.set(isOn(service_->status()));
}

}  // namespace norvanta
