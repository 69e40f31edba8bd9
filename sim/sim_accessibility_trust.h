// SimAccessibilityTrust: the simulated computer's accessibility right, kept by the simulated
// desktop (whose calls all fail with AXError::apiDisabled while it is not granted).
//
// `requestTrust` models the system's offer to grant the right: the user grants it at once when
// told to (`setUserGrantsOnRequest`), else nothing changes. `openSettings` opens the simulated
// settings (counted). Thread-safe; the desktop must outlive it.
#pragma once

#include <mutex>

#include "platform/accessibility_trust.h"
#include "sim/sim_desktop.h"

namespace norvanta {

class SimAccessibilityTrust final : public AccessibilityTrust {
public:
    explicit SimAccessibilityTrust(SimDesktop& desktop) : desktop_(desktop) {}

    bool isTrusted() override { return desktop_.isProcessTrusted(); }
    void requestTrust() override {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (grantsOnRequest_) desktop_.setTrusted(true);
    }
    bool openSettings() override {
        std::lock_guard lock(mutex_);
        ++settingsOpened_;
        return true;
    }

    void setUserGrantsOnRequest(bool grants) {
        std::lock_guard lock(mutex_);
        grantsOnRequest_ = grants;
    }
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int settingsOpenCount() const {
        std::lock_guard lock(mutex_);
        return settingsOpened_;
    }

private:
    SimDesktop& desktop_;
    mutable std::mutex mutex_;
    bool grantsOnRequest_ = false;
    int requests_ = 0;
    int settingsOpened_ = 0;
};

}  // namespace norvanta
