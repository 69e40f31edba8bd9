#include "prompts/login_prompt_source.h"

#include <utility>

namespace norvanta {
namespace {

// The phone shows the summary in a line or two; the module may send up to a kilobyte a field.
constexpr std::size_t longestSummary = 160;

std::string cutAtCharacter(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text + "\xE2\x80\xA6";  // …
}

}  // namespace

LoginPromptSource::LoginPromptSource(std::shared_ptr<LoginRequests> requests,
                                     std::shared_ptr<DispatchQueue> mainQueue, std::string userName,
                                     std::function<Uuid()> newId)
    : requests_(std::move(requests)),
      mainQueue_(std::move(mainQueue)),
      userName_(std::move(userName)),
      newId_(std::move(newId)) {}

std::string LoginPromptSource::summary(const LoginRequest& request) {
    std::string text = request.service.empty() ? "login" : request.service;
    if (!request.tty.empty()) {
        std::string tty = request.tty;
        if (tty.rfind("/dev/", 0) == 0) tty.erase(0, 5);
        text += " on " + tty;
    }
    if (!request.remoteHost.empty()) text += " from " + request.remoteHost;
    if (!request.requestingUser.empty() && request.requestingUser != request.user) {
        text += " by " + request.requestingUser;
    }
    if (!request.command.empty()) text += ": " + request.command;
    return cutAtCharacter(std::move(text), longestSummary);
}

void LoginPromptSource::start() {
    if (isStarted_) return;
    isStarted_ = true;
    const std::weak_ptr<LoginPromptSource> weak = weak_from_this();
    requests_->start(LoginRequests::Delegate{
        .onListening = nullptr,
        .onRequest =
            [weak](LoginRequests::RequestID id, const LoginRequest& request) {
                if (auto self = weak.lock()) self->requested(id, request);
            },
        .onGone =
            [weak](LoginRequests::RequestID id) {
                if (auto self = weak.lock()) self->gone(id);
            },
    });
}

std::shared_ptr<PromptFilling> LoginPromptSource::filler() {
    if (!filler_)
        filler_ = std::make_shared<SourceFiller<LoginPromptSource>>(weak_from_this(), mainQueue_);
    return filler_;
}

void LoginPromptSource::requested(LoginRequests::RequestID id, const LoginRequest& request) {
    // Only this account's password is in the vault; another account's request (su to someone
    // else, sudo asking for root's or the target's password) is not ours to answer. Nor is
    // another user's asking for this account (su to it from their terminal): the phone would
    // hand them this account, and they could ask again and again until someone approves.
    if (request.user != userName_ ||
        (!request.requestingUser.empty() && request.requestingUser != userName_)) {
        requests_->decline(id);
        return;
    }
    DetectedPrompt prompt;
    prompt.id = newId_();
    prompt.kind = DetectedPromptKind::admin;
    prompt.summary = summary(request);
    requestOf_[prompt.id] = id;
    if (onAppeared) onAppeared(prompt);
}

void LoginPromptSource::gone(LoginRequests::RequestID id) {
    for (auto it = requestOf_.begin(); it != requestOf_.end(); ++it) {
        if (it->second != id) continue;
        const Uuid promptID = it->first;
        requestOf_.erase(it);
        if (onClosed) onClosed(promptID);
        return;
    }
}

void LoginPromptSource::fill(const DetectedPrompt& prompt, ByteView password,
                             PromptFilling::Completion completion) {
    auto found = requestOf_.find(prompt.id);
    if (found == requestOf_.end()) {
        mainQueue_->async(
            [completion = std::move(completion)] { completion(PromptFillOutcome::promptGone()); });
        return;
    }
    requests_->answer(found->second, SecretBytes(password));
    mainQueue_->async(
        [completion = std::move(completion)] { completion(PromptFillOutcome::accepted()); });
    withdraw(prompt.id);
}

void LoginPromptSource::unanswered(const Uuid& promptID) {
    auto found = requestOf_.find(promptID);
    if (found == requestOf_.end()) return;
    requests_->decline(found->second);
    withdraw(promptID);
}

void LoginPromptSource::withdraw(const Uuid& promptID) {
    requestOf_.erase(promptID);
    mainQueue_->async([weak = weak_from_this(), promptID] {
        auto self = weak.lock();
        if (self && self->onClosed) self->onClosed(promptID);
    });
}

}  // namespace norvanta
