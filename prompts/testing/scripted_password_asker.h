// ScriptedPasswordAsker: the password dialog as a test drives it. Every question is kept; the
// test answers the open one (or cancels it) as the person would, and sees when the program
// closed it. Main queue only; answers run inside `type` and `cancel`, as a click would run them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "prompts/password_asker.h"

namespace norvanta::testing {

class ScriptedPasswordAsker final : public PasswordAsker {
public:
    struct Dialog {
        PasswordQuestion question;
        Answer answer;
        bool isOpen = true;
    };

    std::shared_ptr<Cancellable> ask(const PasswordQuestion& question, Answer answer) override {
        dialogs_.push_back(std::make_shared<Dialog>(Dialog{question, std::move(answer), true}));
        return std::make_shared<Closer>(dialogs_.back());
    }

    const std::vector<std::shared_ptr<Dialog>>& dialogs() const { return dialogs_; }
    // The dialog still open, if any.
    std::shared_ptr<Dialog> open() const {
        for (const auto& dialog : dialogs_) {
            if (dialog->isOpen) return dialog;
        }
        return nullptr;
    }
    // The person types `password` for `userName` (the first offered one when empty) and presses
    // the confirm button. False when no dialog is open.
    bool type(const std::string& password, std::string userName = {}) {
        auto dialog = open();
        if (!dialog) return false;
        dialog->isOpen = false;
        if (userName.empty()) userName = dialog->question.userNames.front();
        dialog->answer(PasswordAnswer{std::move(userName),
                                      SecretBytes(Bytes(password.begin(), password.end()))});
        return true;
    }
    bool cancel() {
        auto dialog = open();
        if (!dialog) return false;
        dialog->isOpen = false;
        dialog->answer(std::nullopt);
        return true;
    }

private:
    class Closer final : public Cancellable {
    public:
        explicit Closer(std::weak_ptr<Dialog> dialog) : dialog_(std::move(dialog)) {}
        void cancel() override {
            if (auto dialog = dialog_.lock()) dialog->isOpen = false;
        }

    private:
        std::weak_ptr<Dialog> dialog_;
    };

    std::vector<std::shared_ptr<Dialog>> dialogs_;
};

}  // namespace norvanta::testing
