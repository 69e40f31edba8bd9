// AtspiAccessibilityTrust: the accessibility right on a Linux desktop, as the AT-SPI bus
// launcher on the session bus tells it.
//
// Trusted when org.a11y.Bus answers `GetAddress` with an address and its `org.a11y.Status`
// property `IsEnabled` is true: only then do applications expose their windows on the
// accessibility bus. `requestTrust` sets `IsEnabled` to true (the desktop's own switch for
// assistive technologies). `openSettings` starts "gnome-control-center universal-access" when
// that program is on PATH, detached and without a shell, and otherwise does nothing. Each bus
// call waits at most `callTimeoutMs`.
//
// Create, use and destroy on the thread of the Qt event loop.
#pragma once

#include <memory>
#include <string>

#include "platform/accessibility_trust.h"
#include "platform/log_sink.h"

namespace norvanta {

class AtspiAccessibilityTrust final : public AccessibilityTrust {
public:
    // `busAddress` empty: the session bus; otherwise the bus at that address.
    explicit AtspiAccessibilityTrust(std::shared_ptr<LogSink> log,
                                     const std::string& busAddress = {}, int callTimeoutMs = 1000);
    ~AtspiAccessibilityTrust() override;
    AtspiAccessibilityTrust(const AtspiAccessibilityTrust&) = delete;
    AtspiAccessibilityTrust& operator=(const AtspiAccessibilityTrust&) = delete;

    bool isTrusted() override;
    void requestTrust() override;
    bool openSettings() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta
