// AgentPromptSource: the authentications that the system's authority asks this program, as the
// session's authentication agent, to carry out, as prompts of kind admin.
//
// Each authentication that names the user whose password this program holds (among the
// identities the authority accepts) is announced as a prompt whose summary is the action's
// message as the authority gives it. Filling it hands the password to the system's own check
// through the agent: accepted when the check accepted it (the authentication is then
// completed), rejected when it refused it. Every other way the authentication goes on without
// a device (no device answered, the person declined on the phone, the request expired, the
// stored password was refused, or the user is not among the identities) opens this program's
// own password dialog, so that an administrator action is never made impossible by this program
// being the agent; the person may try again there until the check accepts or they cancel, and
// cancelling dismisses the authentication. When the authority cancels the authentication, the
// dialog closes and the prompt is withdrawn (the devices get the request withdrawn).
//
// Owned by the app model as one of its prompt sources; main queue only. Callbacks it hands out
// hold it weakly. Passwords are handed on as secrets and wiped on every path; cookies are never
// logged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/uuid.h"
#include "core/log.h"
#include "core/prompt_source.h"
#include "platform/authentication_agent.h"
#include "platform/dispatch.h"
#include "prompts/password_asker.h"

namespace norvanta {

inline constexpr const char* askAgainText = "Sorry, that didn't work. Please try again.";
inline constexpr const char* storedPasswordRefusedText =
    "The password kept for your devices was not accepted. Type your password to go on.";

class AgentPromptSource final : public PromptSource,
                                public std::enable_shared_from_this<AgentPromptSource> {
public:
    struct Environment {
        std::shared_ptr<AuthenticationAgent> agent;
        std::shared_ptr<PasswordAsker> asker;
        std::shared_ptr<DispatchQueue> mainQueue;
        // The account whose password this program holds.
        std::uint32_t userID = 0;
        std::string userName;
        // The name of another account the authority accepts; empty when unknown.
        std::function<std::string(std::uint32_t uid)> userNameOf;
        // Makes a new random prompt id.
        std::function<Uuid()> newId;
        std::shared_ptr<LogSink> logSink = defaultLogSink();
        // How the registration went: an error means another agent (or none) answers this
        // session's authentications, and their prompts must be found another way.
        std::function<void(const Result<void>&)> onRegistered;
    };

    static std::shared_ptr<AgentPromptSource> create(Environment environment);
    AgentPromptSource(const AgentPromptSource&) = delete;
    AgentPromptSource& operator=(const AgentPromptSource&) = delete;

    void start() override;
    std::shared_ptr<PromptFilling> filler() override;
    void unanswered(const Uuid& promptID) override;

    // Authentications in progress.
    std::size_t authenticationCount() const { return authentications_.size(); }

private:
    friend class SourceFiller<AgentPromptSource>;
    struct Authentication {
        AgentRequest request;
        // Set when it was announced as a prompt.
        std::optional<Uuid> promptID;
        // The open dialog, if any.
        std::shared_ptr<Cancellable> dialog;
        bool isChecking = false;
    };

    explicit AgentPromptSource(Environment environment);

    void begin(const AgentRequest& request);
    void cancelled(const std::string& cookie);
    void fill(const DetectedPrompt& prompt, ByteView password, PromptFilling::Completion done);
    void askPerson(const std::string& cookie, std::string errorText);
    void answered(const std::string& cookie, std::optional<PasswordAnswer> answer);
    // Completes the authentication with the authority and forgets it.
    void finish(const std::string& cookie, bool dismissed);
    bool namesOurUser(const AgentRequest& request) const;
    std::optional<std::string> cookieOf(const Uuid& promptID) const;

    Environment env_;
    Logger log_;
    std::shared_ptr<SourceFiller<AgentPromptSource>> filler_;
    std::map<std::string, Authentication> authentications_;
    bool isStarted_ = false;
};

}  // namespace norvanta
