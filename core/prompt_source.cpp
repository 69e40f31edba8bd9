#include "core/prompt_source.h"

#include <utility>

namespace norvanta {

PromptSources::PromptSources(std::shared_ptr<DispatchQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

void PromptSources::setReceiver(Appeared onAppeared, Closed onClosed) {
    receiver_->onAppeared = std::move(onAppeared);
    receiver_->onClosed = std::move(onClosed);
}

void PromptSources::add(std::shared_ptr<PromptSource> source) {
    const std::weak_ptr<Receiver> weakReceiver = receiver_;
    const std::weak_ptr<PromptSource> weakSource = source;
    source->onAppeared = [weakReceiver, weakSource](const DetectedPrompt& prompt) {
        auto receiver = weakReceiver.lock();
        if (!receiver) return;
        receiver->owners[prompt.id] = weakSource;
        if (auto callback = receiver->onAppeared) callback(prompt);
    };
    source->onClosed = [weakReceiver](const Uuid& promptID) {
        auto receiver = weakReceiver.lock();
        if (!receiver) return;
        receiver->owners.erase(promptID);
        if (auto callback = receiver->onClosed) callback(promptID);
    };
    sources_.push_back(std::move(source));
}

void PromptSources::start() {
    if (isStarted_) return;
    isStarted_ = true;
    for (const auto& source : sources_) source->start();
}

std::shared_ptr<PromptSource> PromptSources::ownerOf(const Uuid& promptID) const {
    auto found = receiver_->owners.find(promptID);
    return found == receiver_->owners.end() ? nullptr : found->second.lock();
}

void PromptSources::fill(const DetectedPrompt& prompt, ByteView password, Completion completion) {
    if (auto source = ownerOf(prompt.id)) {
        source->filler()->fill(prompt, password, std::move(completion));
        return;
    }
    // The completion is promised for later, never inside the call.
    mainQueue_->async(
        [completion = std::move(completion)] { completion(PromptFillOutcome::promptGone()); });
}

void PromptSources::unanswered(const Uuid& promptID) {
    if (auto source = ownerOf(promptID)) source->unanswered(promptID);
}

}  // namespace norvanta
