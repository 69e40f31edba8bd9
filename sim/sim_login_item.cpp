/*
 * Simulates login-item registration as a small state machine. The setters choose the status, the
 * approval switch and the failures, and registerItem and unregisterItem read them to move the
 * status or return an error. Each method holds the same mutex for its whole body, so a status
 * change and its count are seen together.
 */
#include "sim/sim_login_item.h"

namespace norvanta {

LoginItemStatus SimLoginItem::status() {
    std::lock_guard lock(mutex_);
    return status_;
}

Result<void> SimLoginItem::registerItem() {
    std::lock_guard lock(mutex_);
    ++registers_;
    // The attempt is already counted, so a failed call still raises registerCount. A chosen
    // failure wins over notFound.
    if (registerFailure_) return fail(registerFailure_);
    if (status_ == LoginItemStatus::notFound) return fail(LoginItemError::notFound);
    status_ = requiresApproval_ ? LoginItemStatus::requiresApproval : LoginItemStatus::enabled;
    return {};
}

Result<void> SimLoginItem::unregisterItem() {
    std::lock_guard lock(mutex_);
    ++unregisters_;
    if (unregisterFailure_) return fail(unregisterFailure_);
    // With notFound the call still succeeds but keeps that status, so only setStatus can leave it.
    if (status_ != LoginItemStatus::notFound) status_ = LoginItemStatus::notRegistered;
    return {};
}

void SimLoginItem::openSettings() {
    std::lock_guard lock(mutex_);
    ++settingsOpened_;
}

void SimLoginItem::setStatus(LoginItemStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
}

void SimLoginItem::setRequiresApproval(bool requiresApproval) {
    std::lock_guard lock(mutex_);
    requiresApproval_ = requiresApproval;
}

void SimLoginItem::failRegistration(std::error_code error) {
    std::lock_guard lock(mutex_);
    registerFailure_ = error;
}

void SimLoginItem::failUnregistration(std::error_code error) {
    std::lock_guard lock(mutex_);
    unregisterFailure_ = error;
}

int SimLoginItem::registerCount() const {
    std::lock_guard lock(mutex_);
    return registers_;
}

int SimLoginItem::unregisterCount() const {
    std::lock_guard lock(mutex_);
    return unregisters_;
}

int SimLoginItem::settingsOpenCount() const {
    std::lock_guard lock(mutex_);
    return settingsOpened_;
}

}  // namespace norvanta
