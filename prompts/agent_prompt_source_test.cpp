#include "prompts/agent_prompt_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/testing/capturing_log_sink.h"
#include "prompts/testing/scripted_password_asker.h"
#include "sim/sim_directory.h"
#include "sim/sim_polkit_authority.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

constexpr std::uint32_t evaUid = 1000;
constexpr std::uint32_t adminUid = 1001;
constexpr const char* evaPassword = "correct paard batterij";
constexpr const char* adminPassword = "beheer";
constexpr const char* action = "org.norvanta.test.admin";
constexpr const char* message = "Authentication is required to change the system clock";

// The source over the simulated authority on virtual time, with Eva (whose password is kept)
// and, unless the case says otherwise, Eva as the administrator.
struct AgentWorld {
    VirtualTime time{Date{1'750'000'000.0}};
    std::shared_ptr<DispatchQueue> mainQueue = time.makeQueue("main");
    std::shared_ptr<SimDirectory> directory =
        std::make_shared<SimDirectory>(*mainQueue, "eva", 0.05, 2.0);
    std::shared_ptr<SimPolkitAuthority> authority =
        SimPolkitAuthority::create(mainQueue, directory);
    std::shared_ptr<testing::ScriptedPasswordAsker> asker =
        std::make_shared<testing::ScriptedPasswordAsker>();
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::shared_ptr<AgentPromptSource> source;
    std::vector<DetectedPrompt> appeared;
    std::vector<Uuid> closed;
    std::optional<Result<void>> registered;
    int ids = 0;

    explicit AgentWorld(bool evaIsAdmin = true) {
        directory->setUser("eva", evaPassword);
        directory->setUser("beheer", adminPassword);
        authority->addAccount({evaUid, "eva", evaIsAdmin});
        authority->addAccount({adminUid, "beheer", true});
        authority->defineAction({action, message, SimPolkitAuthority::Implicit::authAdmin});
        source = AgentPromptSource::create({
            .agent = authority->makeAgent(evaUid),
            .asker = asker,
            .mainQueue = mainQueue,
            .userID = evaUid,
            .userName = "eva",
            .userNameOf = [this](std::uint32_t uid) { return authority->accountName(uid); },
            .newId =
                [this] {
                    Uuid id;
                    id.bytes.fill(static_cast<std::uint8_t>(++ids));
                    return id;
                },
            .logSink = logs,
            .onRegistered = [this](const Result<void>& answer) { registered = answer; },
        });
        source->onAppeared = [this](const DetectedPrompt& p) { appeared.push_back(p); };
        source->onClosed = [this](const Uuid& id) { closed.push_back(id); };
    }

    // A program of the session asks; the answer lands in the returned value.
    std::shared_ptr<std::optional<bool>> request(std::shared_ptr<Cancellable>* handle = nullptr) {
        auto answer = std::make_shared<std::optional<bool>>();
        auto h = authority->checkAuthorization(action, evaUid,
                                               [answer](bool authorized) { *answer = authorized; });
        if (handle) *handle = h;
        time.runUntilIdle();
        return answer;
    }

    std::optional<PromptFillOutcome> fill(const std::string& password) {
        std::optional<PromptFillOutcome> outcome;
        const Bytes bytes(password.begin(), password.end());
        source->filler()->fill(appeared.at(0), bytes,
                               [&outcome](PromptFillOutcome o) { outcome = std::move(o); });
        time.advance(5);
        return outcome;
    }
};

TEST(AgentPromptSource, RegistersAndAnnouncesTheActionsOwnMessage) {
    AgentWorld w;
    w.source->start();
    w.time.runUntilIdle();
    ASSERT_TRUE(w.registered);
    EXPECT_TRUE(*w.registered);
    auto answer = w.request();
    ASSERT_EQ(w.appeared.size(), 1u);
    EXPECT_EQ(w.appeared[0].kind, DetectedPromptKind::admin);
    EXPECT_EQ(w.appeared[0].summary, message);
    EXPECT_FALSE(w.appeared[0].target);
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(w.asker->dialogs().empty());
}

TEST(AgentPromptSource, TheKeptPasswordAuthorizesAndThePromptIsWithdrawn) {
    AgentWorld w;
    w.source->start();
    auto answer = w.request();
    EXPECT_EQ(w.fill(evaPassword), PromptFillOutcome::accepted());
    EXPECT_EQ(*answer, std::optional<bool>(true));
    EXPECT_EQ(w.closed, std::vector<Uuid>{w.appeared[0].id});
    EXPECT_TRUE(w.asker->dialogs().empty());
    EXPECT_EQ(w.source->authenticationCount(), 0u);
}

TEST(AgentPromptSource, ARefusedKeptPasswordLeavesThePersonTheDialog) {
    AgentWorld w;
    w.source->start();
    auto answer = w.request();
    EXPECT_EQ(w.fill("an old password"), PromptFillOutcome::rejected());
    ASSERT_TRUE(w.asker->open());
    EXPECT_EQ(w.asker->open()->question.message, message);
    EXPECT_EQ(w.asker->open()->question.userNames, (std::vector<std::string>{"eva", "beheer"}));
    EXPECT_EQ(w.asker->open()->question.errorText, storedPasswordRefusedText);
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(w.closed.empty());

    // A typo first: asked again, then accepted.
    ASSERT_TRUE(w.asker->type("typo"));
    w.time.advance(5);
    ASSERT_TRUE(w.asker->open());
    EXPECT_EQ(w.asker->open()->question.errorText, askAgainText);
    ASSERT_TRUE(w.asker->type(evaPassword));
    w.time.advance(5);
    EXPECT_EQ(*answer, std::optional<bool>(true));
    EXPECT_EQ(w.closed, std::vector<Uuid>{w.appeared[0].id});
}

TEST(AgentPromptSource, UnansweredPromptsGoToTheDialogAndCancellingDismisses) {
    AgentWorld w;
    w.source->start();
    auto answer = w.request();
    w.source->unanswered(w.appeared[0].id);
    w.source->unanswered(w.appeared[0].id);
    ASSERT_EQ(w.asker->dialogs().size(), 1u);
    EXPECT_EQ(w.asker->open()->question.userNames, (std::vector<std::string>{"eva", "beheer"}));
    EXPECT_EQ(w.asker->open()->question.errorText, "");
    // The dialog is answering it: a late fill does not race it.
    EXPECT_EQ(w.fill(evaPassword),
              PromptFillOutcome::failed("The authentication is being answered already"));
    ASSERT_TRUE(w.asker->cancel());
    w.time.runUntilIdle();
    EXPECT_EQ(*answer, std::optional<bool>(false));
    EXPECT_EQ(w.closed, std::vector<Uuid>{w.appeared[0].id});
}

TEST(AgentPromptSource, AnotherAccountIsAskedForInTheDialogOnly) {
    AgentWorld w(/*evaIsAdmin=*/false);
    w.source->start();
    auto answer = w.request();
    EXPECT_TRUE(w.appeared.empty());
    ASSERT_TRUE(w.asker->open());
    EXPECT_EQ(w.asker->open()->question.userNames, std::vector<std::string>{"beheer"});
    // Eva's own password does not answer for the administrator.
    ASSERT_TRUE(w.asker->type(evaPassword, "eva"));
    w.time.advance(5);
    ASSERT_TRUE(w.asker->type(adminPassword));
    w.time.advance(5);
    EXPECT_EQ(*answer, std::optional<bool>(true));
}

TEST(AgentPromptSource, TheAuthorityWithdrawingClosesDialogAndPrompt) {
    AgentWorld w;
    w.source->start();
    std::shared_ptr<Cancellable> handle;
    auto answer = w.request(&handle);
    w.source->unanswered(w.appeared[0].id);
    ASSERT_TRUE(w.asker->open());
    handle->cancel();
    w.time.runUntilIdle();
    EXPECT_FALSE(w.asker->open());
    EXPECT_EQ(w.closed, std::vector<Uuid>{w.appeared[0].id});
    EXPECT_EQ(w.source->authenticationCount(), 0u);
    // A fill that comes after finds the prompt gone.
    EXPECT_EQ(w.fill(evaPassword), PromptFillOutcome::promptGone());
}

TEST(AgentPromptSource, AnOccupiedSessionIsReported) {
    AgentWorld w;
    w.authority->occupySession(true);
    w.source->start();
    w.time.runUntilIdle();
    ASSERT_TRUE(w.registered);
    EXPECT_EQ(w.registered->error(), make_error_code(AgentError::agentExists));
    auto answer = w.request();
    EXPECT_TRUE(w.appeared.empty());
    EXPECT_EQ(*answer, std::optional<bool>(false));
    EXPECT_EQ(w.logs->lines().back().message,
              "Registratie als authenticatieagent mislukt: agentExists");
}

TEST(AgentPromptSource, TwoRequestsAtOnceAreTwoPrompts) {
    AgentWorld w;
    w.source->start();
    auto first = w.request();
    auto second = w.request();
    ASSERT_EQ(w.appeared.size(), 2u);
    std::optional<PromptFillOutcome> outcome;
    const Bytes bytes(evaPassword, evaPassword + std::string(evaPassword).size());
    w.source->filler()->fill(w.appeared[1], bytes, [&](PromptFillOutcome o) { outcome = o; });
    w.time.advance(5);
    EXPECT_EQ(outcome, PromptFillOutcome::accepted());
    EXPECT_EQ(*second, std::optional<bool>(true));
    EXPECT_FALSE(*first);
    EXPECT_EQ(w.source->authenticationCount(), 1u);
}

}  // namespace
}  // namespace norvanta
