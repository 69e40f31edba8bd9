// PromptSource: one place password prompts come from, and the way to answer them.
//
// The accessibility watcher finds prompts in other programs' windows; an authentication agent
// is asked by the system itself; a login module asks over a socket. Each announces its prompts
// and withdraws them, and each answers its own prompts through its own filler. The request
// coordinator does not care where a prompt came from: PromptSources joins every source to it.
//
// Contract of a source: `onAppeared` and `onClosed` are set before `start` and called on the main
// queue, never inside a call to the source. Every prompt announced is withdrawn with `onClosed`
// once it is gone, whether it was filled, answered another way or abandoned, so no one needs to
// remember it longer. Its filler fills only prompts this source announced. `unanswered` tells the
// source that no device will answer the prompt (dropped, declined, expired); a source whose
// prompt has no window of its own then lets the person answer it another way.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/uuid.h"
#include "core/seams.h"

namespace norvanta {

class PromptSource {
public:
    virtual ~PromptSource() = default;

    std::function<void(const DetectedPrompt&)> onAppeared;
    std::function<void(const Uuid& promptID)> onClosed;

    // The first call starts looking for prompts, or listening for them.
    virtual void start() = 0;
    // Fills this source's prompts.
    virtual std::shared_ptr<PromptFilling> filler() = 0;
    // No device will answer this prompt. Unknown ids are ignored.
    virtual void unanswered(const Uuid& promptID) { (void)promptID; }
};

// The filler of a source that fills through its own private `fill`, reaching the source weakly:
// once the source is gone, a fill finds its prompt gone (later, never inside the call). A source
// names it a friend.
template <class Source>
class SourceFiller final : public PromptFilling {
public:
    SourceFiller(std::weak_ptr<Source> source, std::shared_ptr<DispatchQueue> mainQueue)
        : source_(std::move(source)), mainQueue_(std::move(mainQueue)) {}

    void fill(const DetectedPrompt& prompt, ByteView password, Completion completion) override {
        if (auto source = source_.lock()) {
            source->fill(prompt, password, std::move(completion));
            return;
        }
        mainQueue_->async(
            [completion = std::move(completion)] { completion(PromptFillOutcome::promptGone()); });
    }

private:
    std::weak_ptr<Source> source_;
    std::shared_ptr<DispatchQueue> mainQueue_;
};

// Joins the sources to one receiver (the request coordinator): their prompts go to
// `onAppeared`/`onClosed`, each fill goes to the filler of the source that announced the prompt,
// and `unanswered` goes back to that source. A fill for a prompt no source announced (or one
// already withdrawn) completes at once as `promptGone`. Main queue only.
class PromptSources final : public PromptFilling {
public:
    using Appeared = std::function<void(const DetectedPrompt&)>;
    using Closed = std::function<void(const Uuid& promptID)>;

    explicit PromptSources(std::shared_ptr<DispatchQueue> mainQueue);

    // Before `start`.
    void setReceiver(Appeared onAppeared, Closed onClosed);
    void add(std::shared_ptr<PromptSource> source);
    // Starts every source, in the order they were added.
    void start();

    void fill(const DetectedPrompt& prompt, ByteView password, Completion completion) override;
    void unanswered(const Uuid& promptID);

    const std::vector<std::shared_ptr<PromptSource>>& sources() const { return sources_; }

private:
    // What the sources' callbacks reach; they hold it weakly.
    struct Receiver {
        Appeared onAppeared;
        Closed onClosed;
        // The source of each prompt announced and not yet withdrawn.
        std::map<Uuid, std::weak_ptr<PromptSource>> owners;
    };
    std::shared_ptr<PromptSource> ownerOf(const Uuid& promptID) const;

    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<Receiver> receiver_ = std::make_shared<Receiver>();
    std::vector<std::shared_ptr<PromptSource>> sources_;
    bool isStarted_ = false;
};

}  // namespace norvanta
