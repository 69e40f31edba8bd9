// The simulated facilities of the application: authorization through the desktop's agent,
// notifications, accessibility trust, login item and updater.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "base/testing/result_error.h"
#include "sim/sim_accessibility_trust.h"
#include "sim/sim_authorization.h"
#include "sim/sim_desktop.h"
#include "sim/sim_directory.h"
#include "sim/sim_login_item.h"
#include "sim/sim_notifications.h"
#include "sim/sim_updater.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

// Exercises the simulated services through their public calls and checks the results they report.
// The fixture joins a virtual clock, a user directory and a desktop with a running agent, for the
// tests that need prompts or the accessibility right. An authorization request blocks its caller,
// so it runs on a real second thread while the test answers the prompt and advances virtual time.
// The login item, updater and version tests need no desktop and stand outside the fixture.
class SimComputer : public ::testing::Test {
public:
    SimComputer() { directory.setUser("anna", "correct horse"); }

    // The authorization call blocks its thread; the test's thread answers the prompt and turns
    // virtual time, as the simulated computer's main thread would.
    std::future<std::error_code> askOnOtherThread(SimAuthorization& authorization) {
        // Holds `authorization` by reference. Tests declare it before the future, whose destructor
        // waits for the thread, so the object outlives the call.
        auto result = std::async(std::launch::async, [&authorization] {
            return testing::errorOf(authorization.obtainAdministratorRight());
        });
        // Measured in real time, since the other thread is a real one. The loop ends when a prompt
        // appears, when the call returns without one, or after 10 seconds; callers must therefore
        // check that there is a prompt.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!authorization.currentPrompt() && std::chrono::steady_clock::now() < giveUp &&
               result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        }
        return result;
    }

    void type(const SimDesktop::Prompt& prompt, const std::string& password) {
        ASSERT_TRUE(desktop.setAttribute(desktop.element(prompt.secureField), ax::value, password));
    }
    void press(SimDesktop::NodeId button) {
        ASSERT_TRUE(desktop.performAction(desktop.element(button), ax::pressAction));
    }

    // The order of these members matters: the queues need the clock, the directory needs its
    // queue, and the desktop needs the clock and the directory.
    VirtualTime time;
    std::shared_ptr<VirtualQueue> main = time.makeQueue("main");
    std::shared_ptr<VirtualQueue> directoryQueue = time.makeQueue("directory");
    SimDirectory directory{*directoryQueue, "anna"};
    SimDesktop desktop{time, &directory, "Anna Jansen", "anna"};
    std::int32_t agent = desktop.launch("authorization-agent");
};

TEST_F(SimComputer, AuthorizationPromptAnsweredWithTheRightPasswordGrants) {
    SimAuthorization authorization(desktop, agent);
    auto status = askOnOtherThread(authorization);
    auto prompt = authorization.currentPrompt();
    ASSERT_TRUE(prompt.has_value());
    // An administrator prompt naming the user, as the watcher expects one.
    EXPECT_EQ(desktop.value(prompt->nameField, "AXValue"), SimDesktop::Value("Anna Jansen"));

    // A wrong password clears the field after the directory's pause and keeps the call waiting.
    type(*prompt, "wrong");
    press(prompt->okButton);
    // Virtual time, long enough for the directory's pause after a wrong password to pass.
    time.advance(3);
    EXPECT_TRUE(desktop.isOpen(prompt->window));
    // Waits 50 real milliseconds: the blocked thread does not follow virtual time, so this is how
    // the test sees that the call has not returned.
    EXPECT_EQ(status.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(desktop.value(prompt->secureField, "AXValue"), SimDesktop::Value(std::string()));

    // Uses the same prompt as before, because a wrong password leaves the window open.
    type(*prompt, "correct horse");
    press(prompt->okButton);
    time.advance(1);
    // An empty error code means success.
    EXPECT_EQ(status.get(), std::error_code()) << "granted";
    EXPECT_FALSE(desktop.isOpen(prompt->window));
    EXPECT_FALSE(authorization.currentPrompt().has_value());
}

TEST_F(SimComputer, AuthorizationStatusesForOtherAnswers) {
    struct Case {
        const char* name;
        std::function<void(SimComputer&, const SimDesktop::Prompt&)> answer;
        std::error_code status;
    };
    const Case cases[] = {
        {"cancelled", [](SimComputer& c, const SimDesktop::Prompt& p) { c.press(p.cancelButton); },
         AuthorizationError::cancelled},
        {"window closed",
         [](SimComputer& c, const SimDesktop::Prompt& p) { c.desktop.closeWindow(p.window); },
         AuthorizationError::internalFailure},
        {"agent exited", [](SimComputer& c, const SimDesktop::Prompt&) { c.desktop.exit(c.agent); },
         AuthorizationError::internalFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored in the fixture's member, because the "agent exited" row ends the process through
        // `c.agent`. A new agent for each row keeps one answer from affecting the next.
        agent = desktop.launch("authorization-agent");
        SimAuthorization authorization(desktop, agent);
        auto status = askOnOtherThread(authorization);
        auto prompt = authorization.currentPrompt();
        ASSERT_TRUE(prompt.has_value());
        c.answer(*this, *prompt);
        // Runs what the answer set in motion before `get`, which would otherwise block the only
        // thread that turns virtual time.
        time.runUntilIdle();
        EXPECT_EQ(status.get(), c.status);
    }
    // No agent at all: refused at once, no prompt.
    desktop.exit(agent);
    SimAuthorization authorization(desktop, agent);
    // Called on the test's own thread, which works only because a refusal without a prompt returns
    // at once.
    EXPECT_EQ(testing::errorOf(authorization.obtainAdministratorRight()),
              AuthorizationError::denied);
}

TEST_F(SimComputer, NotificationsShownOnlyWhenAllowedAndRunning) {
    SimNotifications notifications(*main, time, 0.01);
    notifications.post("Norvanta", "Test cancelled.");
    EXPECT_TRUE(notifications.shown().empty());  // the service answers later
    time.advance(0.01);
    ASSERT_EQ(notifications.shown().size(), 1u);
    EXPECT_EQ(notifications.shown()[0].title, "Norvanta");
    EXPECT_EQ(notifications.shown()[0].body, "Test cancelled.");
    // Times are floating-point sums, so the moment is compared with a small tolerance.
    EXPECT_NEAR(notifications.shown()[0].at, 0.01, 1e-9);

    notifications.setAuthorized(false);
    notifications.post("Norvanta", "refused");
    notifications.setAuthorized(true);
    notifications.setAvailable(false);
    time.advance(1);  // the first post finds the service stopped too when it arrives
    notifications.post("Norvanta", "no service");
    time.advance(1);
    EXPECT_EQ(notifications.shown().size(), 1u);
    // Each dropped post counts once: "refused" and "no service" make 2, while the notification
    // shown earlier stays in the list.
    EXPECT_EQ(notifications.droppedCount(), 2);
}

TEST_F(SimComputer, AccessibilityTrustGatesTheDesktopAndIsGrantedOnRequest) {
    SimAccessibilityTrust trust(desktop);
    const auto prompt = desktop.showKeychainPrompt(agent);
    // The desktop starts with the right granted, as the prompt tests above rely on, so it is taken
    // away here. The prompt was opened first, to have an element to read.
    desktop.setTrusted(false);
    EXPECT_FALSE(trust.isTrusted());
    EXPECT_EQ(testing::errorOf(desktop.copyAttribute(desktop.element(prompt.okButton), ax::title)),
              AXError::apiDisabled);

    trust.requestTrust();  // the user does not grant it
    EXPECT_FALSE(trust.isTrusted());
    trust.setUserGrantsOnRequest(true);
    trust.requestTrust();
    EXPECT_TRUE(trust.isTrusted());
    EXPECT_TRUE(desktop.copyAttribute(desktop.element(prompt.okButton), ax::title));
    // Counts requests, not grants: the one the user did not grant is included.
    EXPECT_EQ(trust.requestCount(), 2);
    EXPECT_TRUE(trust.openSettings());
    EXPECT_EQ(trust.settingsOpenCount(), 1);
}

TEST(SimLoginItem, StatusesRegistrationAndFailuresOnDemand) {
    SimLoginItem item;
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);

    item.failUnregistration(std::make_error_code(std::errc::permission_denied));
    auto refused = item.unregisterItem();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(item.status(), LoginItemStatus::enabled);
    // An empty error code ends the failure that was set up; the item stayed enabled in between.
    item.failUnregistration({});
    ASSERT_TRUE(item.unregisterItem());
    EXPECT_EQ(item.status(), LoginItemStatus::notRegistered);

    item.setRequiresApproval(true);
    // Registration itself succeeds when approval is required; only the status tells that the user
    // still has to act.
    ASSERT_TRUE(item.registerItem());
    EXPECT_EQ(item.status(), LoginItemStatus::requiresApproval);

    item.setStatus(LoginItemStatus::notFound);
    auto missing = item.registerItem();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), make_error_code(LoginItemError::notFound));
    // Counts the failed attempt too: two successful registrations and the one that ended in
    // `notFound`.
    EXPECT_EQ(item.registerCount(), 3);
}

TEST(SimUpdater, ChecksAnswerOnTheMainQueueAndBlockSecondChecks) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    SimUpdater updater(*main, true, "1.2", 0.2, 15);
    std::vector<bool> changes;
    updater.setOnCanCheckChanged([&](bool can) { changes.push_back(can); });
    std::vector<UpdateCheckResult> answers;
    auto record = [&](UpdateCheckResult result) { answers.push_back(std::move(result)); };

    updater.publish({"1.10", "Faster.", "https://example.org/get"});
    updater.checkForUpdates(record);
    EXPECT_FALSE(updater.canCheckForUpdates());
    // Asked while the first check is under way, so it is refused, but the refusal also arrives
    // later through the queue.
    updater.checkForUpdates(record);
    EXPECT_TRUE(answers.empty());  // never inside the call
    time.advance(0.2);
    ASSERT_EQ(answers.size(), 2u);
    // The refusal comes first in the list, ahead of the result of the check that was started
    // earlier.
    EXPECT_EQ(answers[0].error(), make_error_code(UpdateError::checkInProgress));
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(*answers[1], AvailableUpdate({"1.10", "Faster.", "https://example.org/get"}));
    // One change to false and one back to true: the refused second check caused no change of its
    // own.
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));

    updater.publish({"1.2.0", "", "https://example.org/get"});
    updater.checkForUpdates(record);
    time.advance(0.2);
    ASSERT_TRUE(answers[2]);
    // "1.2.0" equals the current "1.2", as a missing part counts as 0, so the check succeeds with
    // no update to offer.
    EXPECT_FALSE(answers[2]->has_value());  // up to date

    updater.setServerSilent(true);
    updater.checkForUpdates(record);
    time.advance(14.9);
    EXPECT_EQ(answers.size(), 3u);
    // Reaches the 15 s given to the constructor, at which a check without an answer ends.
    time.advance(0.1);
    EXPECT_EQ(answers[3].error(), make_error_code(UpdateError::timedOut));

    SimUpdater unconfigured(*main, false, "1.2");
    EXPECT_FALSE(unconfigured.canCheckForUpdates());
    unconfigured.checkForUpdates(record);
    time.runUntilIdle();
    // Even a check that cannot start reports its error through the queue, so time has to run
    // before the answer is there.
    EXPECT_EQ(answers[4].error(), make_error_code(UpdateError::notConfigured));
}

TEST(Versions, NumericDottedComparison) {
    struct Case {
        const char* a;
        const char* b;
        // 1, 0 or -1 for a newer, equal or older `a`; empty when a version cannot be read.
        std::optional<int> order;
    };
    // Parts compare as numbers, so 10 is above 9, and the first difference decides: 0 against 1
    // settles "0.9.9" and "1". The largest part accepted is 2147483647, the top of a 32-bit signed
    // integer; one more gives no order, like an empty part, a letter or a sign.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.2", "1.2.0", 0},
        {"0.9.9", "1", -1},
        {"2147483647", "1", 1},
        {"2147483648", "1", std::nullopt},
        {"1..2", "1", std::nullopt},
        {"1.2a", "1", std::nullopt},
        {"", "1", std::nullopt},
        {"1.", "1", std::nullopt},
        {"-1", "1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(compareVersions(c.a, c.b), c.order);
    }
}

}  // namespace
}  // namespace norvanta
