#include "prompts/agent_prompt_source.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace norvanta {

std::shared_ptr<AgentPromptSource> AgentPromptSource::create(Environment environment) {
    auto source = std::shared_ptr<AgentPromptSource>(new AgentPromptSource(std::move(environment)));
    source->filler_ =
        std::make_shared<SourceFiller<AgentPromptSource>>(source, source->env_.mainQueue);
    return source;
}

AgentPromptSource::AgentPromptSource(Environment environment)
    : env_(std::move(environment)), log_("AuthenticationAgent", env_.logSink) {}

std::shared_ptr<PromptFilling> AgentPromptSource::filler() {
    return filler_;
}

void AgentPromptSource::start() {
    if (isStarted_) return;
    isStarted_ = true;
    const std::weak_ptr<AgentPromptSource> weak = weak_from_this();
    env_.agent->start({
        .onRegistered =
            [weak](const Result<void>& answer) {
                auto self = weak.lock();
                if (!self) return;
                if (answer) {
                    self->log_.info("Geregistreerd als authenticatieagent van de sessie");
                } else {
                    self->log_.error("Registratie als authenticatieagent mislukt: %{public}s",
                                     answer.error().message());
                }
                if (auto callback = self->env_.onRegistered) callback(answer);
            },
        .onBegin =
            [weak](const AgentRequest& request) {
                if (auto self = weak.lock()) self->begin(request);
            },
        .onCancel =
            [weak](const std::string& cookie) {
                if (auto self = weak.lock()) self->cancelled(cookie);
            },
    });
}

bool AgentPromptSource::namesOurUser(const AgentRequest& request) const {
    return std::any_of(
        request.identities.begin(), request.identities.end(), [&](const AgentIdentity& identity) {
            return identity.kind == AgentIdentity::Kind::unixUser && identity.id == env_.userID;
        });
}

std::optional<std::string> AgentPromptSource::cookieOf(const Uuid& promptID) const {
    for (const auto& [cookie, authentication] : authentications_) {
        if (authentication.promptID == promptID) return cookie;
    }
    return std::nullopt;
}

void AgentPromptSource::begin(const AgentRequest& request) {
    if (authentications_.contains(request.cookie)) return;
    Authentication& authentication = authentications_[request.cookie];
    authentication.request = request;
    log_.info("Authenticatie gevraagd voor %{public}s", request.actionID);
    if (!namesOurUser(request)) {
        // Only the user whose password is kept can be answered by a device.
        log_.info("Authenticatie voor %{public}s vraagt een ander account: eigen dialoog",
                  request.actionID);
        askPerson(request.cookie, {});
        return;
    }
    const Uuid promptID = env_.newId();
    authentication.promptID = promptID;
    DetectedPrompt prompt{promptID, DetectedPromptKind::admin, request.message, 0, nullptr};
    if (onAppeared) onAppeared(prompt);
}

void AgentPromptSource::fill(const DetectedPrompt& prompt, ByteView password,
                             PromptFilling::Completion done) {
    auto gone = [this](PromptFilling::Completion completion, PromptFillOutcome outcome) {
        env_.mainQueue->async(
            [completion = std::move(completion), outcome] { completion(outcome); });
    };
    const auto cookie = cookieOf(prompt.id);
    if (!cookie) return gone(std::move(done), PromptFillOutcome::promptGone());
    Authentication& authentication = authentications_.at(*cookie);
    if (authentication.isChecking || authentication.dialog) {
        return gone(std::move(done),
                    PromptFillOutcome::failed("The authentication is being answered already"));
    }
    authentication.isChecking = true;
    const std::weak_ptr<AgentPromptSource> weak = weak_from_this();
    env_.agent->check(*cookie, env_.userName, SecretBytes(Bytes(password.begin(), password.end())),
                      [weak, cookie = *cookie, done = std::move(done)](AgentCheck check) {
                          auto self = weak.lock();
                          if (!self || !self->authentications_.contains(cookie)) {
                              done(PromptFillOutcome::promptGone());
                              return;
                          }
                          self->authentications_.at(cookie).isChecking = false;
                          switch (check) {
                              case AgentCheck::authenticated:
                                  done(PromptFillOutcome::accepted());
                                  self->finish(cookie, /*dismissed=*/false);
                                  return;
                              case AgentCheck::refused:
                                  done(PromptFillOutcome::rejected());
                                  self->askPerson(cookie, storedPasswordRefusedText);
                                  return;
                              case AgentCheck::ended:
                                  done(PromptFillOutcome::promptGone());
                                  self->askPerson(cookie, {});
                                  return;
                          }
                      });
}

void AgentPromptSource::unanswered(const Uuid& promptID) {
    if (const auto cookie = cookieOf(promptID)) askPerson(*cookie, {});
}

void AgentPromptSource::askPerson(const std::string& cookie, std::string errorText) {
    auto found = authentications_.find(cookie);
    if (found == authentications_.end() || found->second.dialog || found->second.isChecking) {
        return;
    }
    const AgentRequest& request = found->second.request;
    PasswordQuestion question{request.message, {}, std::move(errorText)};
    if (namesOurUser(request)) question.userNames.push_back(env_.userName);
    for (const auto& identity : request.identities) {
        if (identity.kind != AgentIdentity::Kind::unixUser || identity.id == env_.userID) continue;
        std::string name = env_.userNameOf ? env_.userNameOf(identity.id) : std::string();
        if (!name.empty() && std::find(question.userNames.begin(), question.userNames.end(),
                                       name) == question.userNames.end()) {
            question.userNames.push_back(std::move(name));
        }
    }
    if (question.userNames.empty()) {
        // Nobody this dialog could name may answer: the person cannot authenticate here.
        log_.error("Authenticatie voor %{public}s: geen account om naar te vragen",
                   request.actionID);
        finish(cookie, /*dismissed=*/true);
        return;
    }
    const std::weak_ptr<AgentPromptSource> weak = weak_from_this();
    found->second.dialog =
        env_.asker->ask(question, [weak, cookie](std::optional<PasswordAnswer> answer) {
            if (auto self = weak.lock()) {
                self->answered(cookie, std::move(answer));
            } else if (answer) {
                answer->password.wipe();
            }
        });
}

void AgentPromptSource::answered(const std::string& cookie, std::optional<PasswordAnswer> answer) {
    auto found = authentications_.find(cookie);
    if (found == authentications_.end()) {
        if (answer) answer->password.wipe();
        return;
    }
    found->second.dialog.reset();
    if (!answer) {
        log_.info("Authenticatie voor %{public}s geannuleerd in de dialoog",
                  found->second.request.actionID);
        finish(cookie, /*dismissed=*/true);
        return;
    }
    found->second.isChecking = true;
    const std::weak_ptr<AgentPromptSource> weak = weak_from_this();
    env_.agent->check(cookie, answer->userName, std::move(answer->password),
                      [weak, cookie](AgentCheck check) {
                          auto self = weak.lock();
                          if (!self) return;
                          auto it = self->authentications_.find(cookie);
                          if (it == self->authentications_.end()) return;
                          it->second.isChecking = false;
                          if (check == AgentCheck::authenticated) {
                              self->finish(cookie, /*dismissed=*/false);
                          } else {
                              self->askPerson(cookie, askAgainText);
                          }
                      });
}

void AgentPromptSource::finish(const std::string& cookie, bool dismissed) {
    auto found = authentications_.find(cookie);
    if (found == authentications_.end()) return;
    Authentication authentication = std::move(found->second);
    authentications_.erase(found);
    if (authentication.dialog) authentication.dialog->cancel();
    env_.agent->complete(cookie, dismissed);
    if (authentication.promptID && onClosed) onClosed(*authentication.promptID);
}

void AgentPromptSource::cancelled(const std::string& cookie) {
    auto found = authentications_.find(cookie);
    if (found == authentications_.end()) return;
    Authentication authentication = std::move(found->second);
    authentications_.erase(found);
    log_.info("Authenticatie voor %{public}s ingetrokken door het systeem",
              authentication.request.actionID);
    if (authentication.dialog) authentication.dialog->cancel();
    if (authentication.promptID && onClosed) onClosed(*authentication.promptID);
}

}  // namespace norvanta
