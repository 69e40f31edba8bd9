// The welcome window: what Norvanta does and what the desktop will ask for next. Owned by the app
// model while it is open; its completion runs exactly once, whether the user chooses "Continue"
// or closes the window another way. Main thread only.
#pragma once

#include <QPointer>
#include <functional>
#include <memory>

#include "app/views/closing_window.h"

namespace norvanta::views {

class WelcomeWindowController {
public:
    WelcomeWindowController() = default;
    ~WelcomeWindowController();
    WelcomeWindowController(const WelcomeWindowController&) = delete;
    WelcomeWindowController& operator=(const WelcomeWindowController&) = delete;

    void show(std::function<void()> finish);
    // The window while it is open, else null.
    QWidget* window() const { return window_; }

private:
    void continueChosen();
    void willClose();

    QPointer<ClosingWindow> window_;
    std::function<void()> finish_;
};

}  // namespace norvanta::views
