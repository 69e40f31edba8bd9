#include "core/prompt_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/testing/fake_filler.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

class ScriptedSource final : public PromptSource {
public:
    void start() override { ++starts; }
    std::shared_ptr<PromptFilling> filler() override { return fakeFiller; }
    void unanswered(const Uuid& promptID) override { unansweredIDs.push_back(promptID); }

    std::shared_ptr<testing::FakeFiller> fakeFiller = std::make_shared<testing::FakeFiller>();
    std::vector<Uuid> unansweredIDs;
    int starts = 0;
};

DetectedPrompt promptNumbered(std::uint8_t n) {
    DetectedPrompt prompt;
    prompt.id.bytes.fill(n);
    prompt.summary = "prompt " + std::to_string(n);
    return prompt;
}

TEST(PromptSources, EachPromptIsFilledAndReleasedByTheSourceThatAnnouncedIt) {
    auto time = std::make_shared<VirtualTime>(Date{1'750'000'000.0});
    PromptSources sources(time->makeQueue("main"));
    auto first = std::make_shared<ScriptedSource>();
    auto second = std::make_shared<ScriptedSource>();
    std::vector<Uuid> appeared, closed;
    sources.setReceiver([&](const DetectedPrompt& p) { appeared.push_back(p.id); },
                        [&](const Uuid& id) { closed.push_back(id); });
    sources.add(first);
    sources.add(second);
    sources.start();
    sources.start();
    EXPECT_EQ(first->starts, 1);
    EXPECT_EQ(second->starts, 1);

    first->onAppeared(promptNumbered(1));
    second->onAppeared(promptNumbered(2));
    EXPECT_EQ(appeared, (std::vector<Uuid>{promptNumbered(1).id, promptNumbered(2).id}));

    const Bytes password{'p', 'w'};
    sources.fill(promptNumbered(2), password, [](PromptFillOutcome) {});
    EXPECT_TRUE(first->fakeFiller->fills().empty());
    ASSERT_EQ(second->fakeFiller->fills().size(), 1u);
    sources.unanswered(promptNumbered(1).id);
    EXPECT_EQ(first->unansweredIDs, std::vector<Uuid>{promptNumbered(1).id});
    EXPECT_TRUE(second->unansweredIDs.empty());

    // Once withdrawn, a prompt belongs to nobody: a late fill finds it gone, later, not inside
    // the call.
    first->onClosed(promptNumbered(1).id);
    EXPECT_EQ(closed, std::vector<Uuid>{promptNumbered(1).id});
    std::optional<PromptFillOutcome> outcome;
    sources.fill(promptNumbered(1), password, [&](PromptFillOutcome o) { outcome = o; });
    sources.unanswered(promptNumbered(1).id);
    EXPECT_FALSE(outcome);
    time->runUntilIdle();
    EXPECT_EQ(outcome, PromptFillOutcome::promptGone());
    EXPECT_TRUE(first->fakeFiller->fills().empty());
    EXPECT_EQ(first->unansweredIDs.size(), 1u);
}

}  // namespace
}  // namespace norvanta
