// The whole road on the simulated computer, through real components only: a phone pairs
// through the model's pairing flow (reading the code the flow drew), the password is set, and
// the self-test asks for the administrator right on a real thread; the agent's prompt is
// detected, requested, approved on the phone, filled, confirmed and closes, and the self-test's
// status comes back to the main queue as the notification of a passed test.
//
// Everything but the self-test's queue runs on virtual time on the test's thread; the
// authorization call blocks a real thread (linux/serial_queue.h) until the prompt is
// answered, and posts its status back to the virtual main queue from there.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_model.h"
#include "app/test_prompt.h"
#include "app/testing/sim_computer.h"
#include "linux/serial_queue.h"
#include "sim/sim_authorization.h"

namespace norvanta {
namespace {

using Clock = std::chrono::steady_clock;

TEST(WholeRoad, TheSelfTestPromptIsDetectedApprovedFilledAndReportedAsPassed) {
    testing::SimComputer c;
    // The world's own agent: it blocks the calling thread until its prompt is answered.
    std::shared_ptr<SimAuthorization> authorization = c.authorization;
    std::shared_ptr<SerialQueue> testQueue;
    c.queueFactory = [&](const std::string& label) -> std::shared_ptr<DispatchQueue> {
        if (label != testPromptQueueLabel) return nullptr;
        testQueue = std::make_shared<SerialQueue>(label);
        return testQueue;
    };
    auto model = c.launch(authorization);
    auto phone = c.pair(*model, "Telefoon van Eva");
    ASSERT_TRUE(model->canTest());
    const std::size_t requestsBefore = phone->receivedOfKind("request").size();

    model->startTest();
    ASSERT_TRUE(testQueue) << "the self-test runs on its own queue";
    EXPECT_TRUE(model->isTesting().get());

    // The agent shows its prompt from the self-test's thread.
    const auto giveUp = Clock::now() + std::chrono::seconds(20);
    while (!authorization->currentPrompt() && Clock::now() < giveUp) std::this_thread::yield();
    ASSERT_TRUE(authorization->currentPrompt()) << "no administrator prompt appeared";
    const SimDesktop::Prompt prompt = *authorization->currentPrompt();

    // The watcher finds it within one poll; the coordinator sends the request.
    for (int i = 0; i < 20 && phone->receivedOfKind("request").size() == requestsBefore; ++i) {
        c.time->advance(0.1);
    }
    const auto request = phone->lastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, PromptKind::admin);
    EXPECT_EQ(request->macName, "Werkplek van Eva");
    ASSERT_TRUE(phone->approve(request->id));

    // Filled, confirmed after 0.3 s, checked after 1.5 s; the status then crosses back.
    while (model->isTesting().get() && Clock::now() < giveUp) c.time->advance(0.05);
    ASSERT_FALSE(model->isTesting().get()) << "the self-test's completion never ran";
    // The prompt closed at the confirmation; the filler's own check follows 1.5 s after.
    c.time->advance(3);

    EXPECT_FALSE(c.desktop->isOpen(prompt.window));
    EXPECT_FALSE(authorization->currentPrompt());
    EXPECT_EQ(authorization->requestCount(), 1);
    EXPECT_EQ(c.notificationBodies(),
              std::vector<std::string>{"Test passed – Norvanta filled in your password."});
    const auto results = phone->receivedOfKind("result");
    ASSERT_EQ(results.size(), 1u);
    const auto* result = results[0].as<Message::FillResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->requestID, request->id);
    EXPECT_EQ(result->outcome, FillOutcome::accepted);
    EXPECT_TRUE(model->canTest()) << "ready for another test";
}

}  // namespace
}  // namespace norvanta

namespace norvanta {
namespace {

// An administrator action asked of the session's authority: the app is its agent, the phone
// sees the action's own message, and the authority's own check decides.
struct AgentRoad {
    testing::SimComputer c;
    std::shared_ptr<AppModel> model = c.launch();
    std::unique_ptr<testing::SimPhone> phone = c.pair(*model, "Telefoon van Eva");
    std::optional<bool> authorized;

    AgentRoad() {
        c.time->advance(1);
        EXPECT_TRUE(model->isAuthenticationAgent().get());
    }
    std::optional<PasswordRequest> ask() {
        const std::size_t before = phone->receivedOfKind("request").size();
        (void)c.polkit->checkAuthorization(World::adminActionID, World::userID,
                                           [this](bool answer) { authorized = answer; });
        for (int i = 0; i < 20 && phone->receivedOfKind("request").size() == before; ++i) {
            c.time->advance(0.01);
        }
        if (phone->receivedOfKind("request").size() == before) return std::nullopt;
        return phone->lastRequest();
    }
};

TEST(WholeRoad, AnAdministratorActionIsApprovedOnThePhoneAndAuthorized) {
    AgentRoad road;
    const auto request = road.ask();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, PromptKind::admin);
    EXPECT_EQ(request->summary, World::adminActionMessage);
    ASSERT_TRUE(road.phone->approve(request->id));
    road.c.time->advance(1);
    EXPECT_EQ(road.authorized, std::optional<bool>(true));
    const auto results = road.phone->receivedOfKind("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].as<Message::FillResult>()->outcome, FillOutcome::accepted);
    EXPECT_TRUE(road.c.presenter->passwords.dialogs().empty());
}

TEST(WholeRoad, DeclinedOnThePhoneThePersonTypesThePasswordInOurDialog) {
    AgentRoad road;
    const auto request = road.ask();
    ASSERT_TRUE(request);
    ASSERT_TRUE(road.phone->decline(request->id));
    road.c.time->advance(0.5);
    ASSERT_TRUE(road.c.presenter->passwords.open());
    EXPECT_EQ(road.c.presenter->passwords.open()->question.message, World::adminActionMessage);
    EXPECT_FALSE(road.authorized);
    ASSERT_TRUE(road.c.presenter->passwords.type(testing::macPassword));
    road.c.time->advance(1);
    EXPECT_EQ(road.authorized, std::optional<bool>(true));
}

TEST(WholeRoad, AChangedAccountPasswordIsRefusedByTheSystemAndThePhoneIsTold) {
    AgentRoad road;
    road.c.directory->setUser(road.c.options().userShortName, "a new password");
    const auto request = road.ask();
    ASSERT_TRUE(request);
    ASSERT_TRUE(road.phone->approve(request->id));
    road.c.time->advance(3);
    const auto results = road.phone->receivedOfKind("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].as<Message::FillResult>()->outcome, FillOutcome::rejected);
    EXPECT_FALSE(road.authorized);
    // The person can still authenticate, with the new password.
    ASSERT_TRUE(road.c.presenter->passwords.open());
    ASSERT_TRUE(road.c.presenter->passwords.type("a new password"));
    road.c.time->advance(1);
    EXPECT_EQ(road.authorized, std::optional<bool>(true));
}

TEST(WholeRoad, TheRequesterGoingAwayWithdrawsTheRequestFromThePhone) {
    AgentRoad road;
    const std::size_t before = road.phone->receivedOfKind("request").size();
    auto handle = road.c.polkit->checkAuthorization(World::adminActionID, World::userID,
                                                    [&](bool answer) { road.authorized = answer; });
    road.c.time->advance(0.2);
    ASSERT_EQ(road.phone->receivedOfKind("request").size(), before + 1);
    handle->cancel();
    road.c.time->advance(0.2);
    const auto revokes = road.phone->receivedOfKind("revoke");
    ASSERT_EQ(revokes.size(), 1u);
    EXPECT_EQ(revokes[0].as<Message::Revoke>()->reason, RevokeReason::closedOnMac);
    EXPECT_FALSE(road.authorized);
}

}  // namespace
}  // namespace norvanta
