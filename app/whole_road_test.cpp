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
