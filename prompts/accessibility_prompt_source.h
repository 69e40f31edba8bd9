// AccessibilityPromptSource: the prompts found in other programs' windows through the
// accessibility interface, filled by typing into them.
//
// The watcher announces and withdraws the prompts; the filler types into them. A prompt left
// unanswered stays in its window for the person to answer there, so `unanswered` has nothing to
// do. Main queue only; the watcher and the filler work on their own queues.
#pragma once

#include <memory>
#include <utility>

#include "core/prompt_source.h"
#include "prompts/prompt_filler.h"
#include "prompts/prompt_watcher.h"

namespace norvanta {

class AccessibilityPromptSource final : public PromptSource {
public:
    AccessibilityPromptSource(std::shared_ptr<PromptWatcher> watcher,
                              std::shared_ptr<PromptFilling> filler)
        : watcher_(std::move(watcher)), filler_(std::move(filler)) {}
    // The watcher may outlive this source; its callbacks run on the main queue, as this does.
    ~AccessibilityPromptSource() override {
        watcher_->onAppeared = nullptr;
        watcher_->onClosed = nullptr;
    }
    AccessibilityPromptSource(const AccessibilityPromptSource&) = delete;
    AccessibilityPromptSource& operator=(const AccessibilityPromptSource&) = delete;

    void start() override {
        watcher_->onAppeared = [this](const DetectedPrompt& prompt) {
            if (onAppeared) onAppeared(prompt);
        };
        watcher_->onClosed = [this](const Uuid& promptID) {
            if (onClosed) onClosed(promptID);
        };
        watcher_->start();
    }
    std::shared_ptr<PromptFilling> filler() override { return filler_; }

    const std::shared_ptr<PromptWatcher>& watcher() const { return watcher_; }

private:
    std::shared_ptr<PromptWatcher> watcher_;
    std::shared_ptr<PromptFilling> filler_;
};

}  // namespace norvanta
