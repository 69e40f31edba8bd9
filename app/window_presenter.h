// WindowPresenter: how the app model opens windows without knowing a user-interface toolkit.
//
// The views implement it (Qt windows in the executable, a recording double in tests) and the
// model decides when each window appears and what its completion does. The model keeps the
// state of those decisions (whether a getting-started window is held, each completion run once);
// the presenter only shows, updates and raises windows. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "prompts/password_asker.h"

namespace norvanta {

class WindowPresenter {
public:
    virtual ~WindowPresenter() = default;

    // Shows the welcome window; `finish` runs once when it closes, by "Continue" or otherwise.
    virtual void showWelcome(std::function<void()> finish) = 0;
    // Shows the getting-started window with the current accessibility flag. Its pair action
    // closes the window and then runs `onPair`; `onClose` runs once whenever it closes.
    virtual void showGettingStarted(bool isAccessibilityTrusted, std::function<void()> onPair,
                                    std::function<void()> onClose) = 0;
    // The flag changed while the getting-started window is open.
    virtual void updateGettingStarted(bool isAccessibilityTrusted) = 0;
    // Brings the open getting-started window to the front as key window.
    virtual void bringGettingStartedToFront() = 0;
    // Opens the window with this identifier ("pair" or "update-password").
    virtual void openWindow(const std::string& windowID) = 0;
    // Brings the application to the front.
    virtual void activateApplication() = 0;
    // Shows this program's own password dialog, as PasswordAsker promises: `answer` runs once,
    // later; cancelling the handle closes the dialog without an answer.
    virtual std::shared_ptr<Cancellable> askPassword(const PasswordQuestion& question,
                                                     PasswordAsker::Answer answer) = 0;
};

}  // namespace norvanta
