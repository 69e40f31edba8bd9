// RecordingWindowPresenter: the window seam for tests. It records every call in order and keeps
// the completions of the windows it "shows", so a test can press "Continue", "Later" or
// "Pair iPhone or iPad…" as a user would (closing runs the window's close completion, pairing
// closes first and then runs the pair action, as the real windows do).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/window_presenter.h"
#include "prompts/testing/scripted_password_asker.h"

namespace norvanta::testing {

class RecordingWindowPresenter final : public WindowPresenter {
public:
    void showWelcome(std::function<void()> finish) override {
        calls.push_back("showWelcome");
        finish_ = std::move(finish);
    }
    void showGettingStarted(bool isAccessibilityTrusted, std::function<void()> onPair,
                            std::function<void()> onClose) override {
        calls.push_back(std::string("showGettingStarted ") +
                        (isAccessibilityTrusted ? "trusted" : "untrusted"));
        onPair_ = std::move(onPair);
        onClose_ = std::move(onClose);
        isGettingStartedOpen = true;
    }
    void updateGettingStarted(bool isAccessibilityTrusted) override {
        calls.push_back(std::string("updateGettingStarted ") +
                        (isAccessibilityTrusted ? "trusted" : "untrusted"));
    }
    void bringGettingStartedToFront() override { calls.push_back("bringGettingStartedToFront"); }
    void openWindow(const std::string& windowID) override {
        calls.push_back("openWindow " + windowID);
    }
    void activateApplication() override { calls.push_back("activateApplication"); }
    // The password dialog is the scripted one: `passwords` answers it as a person would.
    std::shared_ptr<Cancellable> askPassword(const PasswordQuestion& question,
                                             PasswordAsker::Answer answer) override {
        calls.push_back("askPassword");
        return passwords.ask(question, std::move(answer));
    }
    ScriptedPasswordAsker passwords;

    // The welcome window's "Continue" (or its close button: the same completion).
    void finishWelcome() {
        if (finish_) std::exchange(finish_, nullptr)();
    }
    // The getting-started window's "Later" or close button.
    void closeGettingStarted() {
        isGettingStartedOpen = false;
        onPair_ = nullptr;
        if (onClose_) std::exchange(onClose_, nullptr)();
    }
    // "Pair iPhone or iPad…": closes the window, then runs the pair action.
    void pairFromGettingStarted() {
        auto onPair = std::exchange(onPair_, nullptr);
        closeGettingStarted();
        if (onPair) onPair();
    }
    bool isWelcomeOpen() const { return static_cast<bool>(finish_); }
    // The welcome completion as handed over, so a test can call it more than once.
    std::function<void()> welcomeCompletion() const { return finish_; }

    std::vector<std::string> calls;
    bool isGettingStartedOpen = false;

private:
    std::function<void()> finish_;
    std::function<void()> onPair_;
    std::function<void()> onClose_;
};

}  // namespace norvanta::testing
