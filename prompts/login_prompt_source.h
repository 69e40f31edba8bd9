// LoginPromptSource: the password requests of terminal logins (sudo, su, pkexec), as the login
// module brings them, made prompts of kind admin.
//
// Each request of the account that runs Norvanta becomes a prompt whose summary is built from
// what the module sent ("sudo on pts/3: sudo apt update"). Filling it hands the module the
// password, which the system's own check then verifies; the fill therefore reports accepted once
// the module has it, not whether the system took it. A prompt left unanswered is declined at
// once, so the person gets the terminal's own password question without waiting. A request for
// any other account, or one that another user asks for (su to this account from their
// terminal), is declined at once and never announced. When the module stops waiting the
// prompt is withdrawn. Main queue only.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/uuid.h"
#include "core/prompt_source.h"
#include "platform/dispatch.h"
#include "platform/login_requests.h"

namespace norvanta {

class LoginPromptSource final : public PromptSource,
                                public std::enable_shared_from_this<LoginPromptSource> {
public:
    // `userName` is the account that runs Norvanta, the one whose password the vault holds.
    LoginPromptSource(std::shared_ptr<LoginRequests> requests,
                      std::shared_ptr<DispatchQueue> mainQueue, std::string userName,
                      std::function<Uuid()> newId);
    LoginPromptSource(const LoginPromptSource&) = delete;
    LoginPromptSource& operator=(const LoginPromptSource&) = delete;

    void start() override;
    std::shared_ptr<PromptFilling> filler() override;
    void unanswered(const Uuid& promptID) override;

    // The summary the phone shows for a request.
    static std::string summary(const LoginRequest& request);

private:
    friend class SourceFiller<LoginPromptSource>;

    void requested(LoginRequests::RequestID id, const LoginRequest& request);
    void gone(LoginRequests::RequestID id);
    void fill(const DetectedPrompt& prompt, ByteView password,
              PromptFilling::Completion completion);
    // Forgets the prompt and withdraws it on a later turn.
    void withdraw(const Uuid& promptID);

    std::shared_ptr<LoginRequests> requests_;
    std::shared_ptr<DispatchQueue> mainQueue_;
    const std::string userName_;
    std::function<Uuid()> newId_;
    std::shared_ptr<SourceFiller<LoginPromptSource>> filler_;
    bool isStarted_ = false;
    // The module's request behind each prompt announced and not yet withdrawn.
    std::map<Uuid, LoginRequests::RequestID> requestOf_;
};

}  // namespace norvanta
