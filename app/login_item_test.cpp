// The login item and the updater model over the simulated login-item service and updater.
#include "app/login_item.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/testing/memory_user_defaults.h"
#include "app/updater_model.h"
#include "platform/testing/capturing_log_sink.h"
#include "sim/sim_login_item.h"
#include "sim/sim_updater.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

// Every item made from one fixture shares its service, defaults and log sink, so a second item
// sees what the first one left behind, as after a relaunch.
struct LoginItemFixture {
    std::shared_ptr<SimLoginItem> service = std::make_shared<SimLoginItem>();
    std::shared_ptr<testing::MemoryUserDefaults> defaults =
        std::make_shared<testing::MemoryUserDefaults>();
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    // LoginItem cannot be copied; returning it straight from the constructor call builds it in the
    // caller's variable.
    LoginItem make() { return LoginItem(service, defaults, sink); }
};

TEST(LoginItem, ShowsOnWhileEnabledOrAwaitingApproval) {
    const struct {
        LoginItemStatus status;
        bool isEnabled;
    } cases[] = {
        {LoginItemStatus::notRegistered, false},
        {LoginItemStatus::enabled, true},
        {LoginItemStatus::requiresApproval, true},
        {LoginItemStatus::notFound, false},
    };
    for (const auto& c : cases) {
        // Adds the enum's number to any failure message, so the failing row can be told apart.
        SCOPED_TRACE(static_cast<int>(c.status));
        LoginItemFixture f;
        // The status must be set before make, because the constructor takes its first reading from
        // it.
        f.service->setStatus(c.status);
        LoginItem item = f.make();
        EXPECT_EQ(item.isEnabled().get(), c.isEnabled);
        // refresh follows a change made elsewhere (the user in the system's settings).
        f.service->setStatus(c.isEnabled ? LoginItemStatus::notRegistered
                                         : LoginItemStatus::enabled);
        // The new status is the opposite of the row's expectation, so the flag has to flip: the
        // requiresApproval row starts on, moves to notRegistered and must now show off.
        item.refresh();
        EXPECT_EQ(item.isEnabled().get(), !c.isEnabled);
    }
}

TEST(LoginItem, SwitchingOnThatNeedsApprovalOpensTheSettingsAndShowsOn) {
    LoginItemFixture f;
    // Registration then succeeds but leaves the item awaiting approval, which is the one case
    // where setEnabled opens the settings.
    f.service->setRequiresApproval(true);
    LoginItem item = f.make();
    item.setEnabled(true);
    EXPECT_TRUE(item.isEnabled().get());
    EXPECT_EQ(f.service->settingsOpenCount(), 1);
    item.setEnabled(false);
    EXPECT_FALSE(item.isEnabled().get());
    // Still 1, because the settings branch requires the switch to go on.
    EXPECT_EQ(f.service->settingsOpenCount(), 1);
}

TEST(LoginItem, AFailedSwitchIsLoggedAndShowsTheRealStatus) {
    LoginItemFixture f;
    LoginItem item = f.make();
    f.service->failRegistration(make_error_code(LoginItemError::notOurs));
    item.setEnabled(true);
    EXPECT_FALSE(item.isEnabled().get()) << "a failed on snaps back to off";
    // The verb follows the direction asked for, aanzetten for on and uitzetten for off, and the
    // error comes last.
    EXPECT_TRUE(
        f.sink->contains(LogLevel::error, "LoginItem", "Open at Login aanzetten mislukt: notOurs"));

    // An empty error code lifts the failure, so the item can really go on before the off attempt
    // is made to fail.
    f.service->failRegistration({});
    item.setEnabled(true);
    // Fatal on failure: the failed off below proves nothing unless the item is on first.
    ASSERT_TRUE(item.isEnabled().get());
    f.service->failUnregistration(make_error_code(LoginItemError::notOurs));
    item.setEnabled(false);
    EXPECT_TRUE(item.isEnabled().get());
    EXPECT_TRUE(
        f.sink->contains(LogLevel::error, "LoginItem", "Open at Login uitzetten mislukt: notOurs"));
    // Neither failed attempt opened the settings, nor did the successful on, which needed no
    // approval.
    EXPECT_EQ(f.service->settingsOpenCount(), 0);
}

TEST(LoginItem, EnableOnceTurnsItOnOnlyOnceEvenAfterTheUserTurnedItOff) {
    LoginItemFixture f;
    {
        LoginItem item = f.make();
        item.enableOnce();
        EXPECT_TRUE(item.isEnabled().get());
        EXPECT_TRUE(f.defaults->boolForKey("didAutoEnableLoginItem"));
        item.setEnabled(false);
        // The key was stored by the first call, so this one returns before it reaches the service
        // and the off stands.
        item.enableOnce();
        EXPECT_FALSE(item.isEnabled().get());
    }
    // A later launch remembers it too.
    LoginItem later = f.make();
    // This item has no memory of its own; it returns early because it reads the key from the
    // shared defaults.
    later.enableOnce();
    EXPECT_FALSE(later.isEnabled().get());
    // Three enableOnce calls over two items gave one registration, the very first.
    EXPECT_EQ(f.service->registerCount(), 1);
}

TEST(UpdaterModel, MirrorsWhetherACheckCanStartAndHandsTheAnswerOver) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto updater = std::make_shared<SimUpdater>(*main, true, "1.0");
    updater->publish({"1.1", "Sneller koppelen.", "https://example.org/download"});
    UpdaterModel model(updater, true);
    EXPECT_TRUE(model.canCheckForUpdates().get());

    std::optional<UpdateCheckResult> answer;
    model.checkForUpdates([&](UpdateCheckResult result) { answer = std::move(result); });
    EXPECT_FALSE(model.canCheckForUpdates().get()) << "no second check while one runs";
    // The answer is not delivered within the call; it arrives once virtual time moves on.
    EXPECT_FALSE(answer);
    time.advance(1);
    // Three layers are checked before the version is read: an answer came, it is not an error, and
    // it holds an update. Each check is fatal because the next line dereferences that layer.
    ASSERT_TRUE(answer && *answer);
    ASSERT_TRUE(answer->value());
    EXPECT_EQ(answer->value()->version, "1.1");
    EXPECT_TRUE(model.canCheckForUpdates().get());
}

TEST(UpdaterModel, AnUpdaterThatWasNotStartedNeverOffersOrRunsACheck) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto updater = std::make_shared<SimUpdater>(*main, true, "1.0");
    UpdaterModel model(updater, false);
    EXPECT_FALSE(model.canCheckForUpdates().get());
    bool answered = false;
    model.checkForUpdates([&](UpdateCheckResult) { answered = true; });
    // Far longer than the 1 that was enough for an answer in the test above, so silence here means
    // that no check ran.
    time.advance(30);
    EXPECT_FALSE(answered);
    EXPECT_EQ(updater->checkCount(), 0);
}

TEST(UpdaterModel, ChangesAfterTheModelIsGoneAreDropped) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto updater = std::make_shared<SimUpdater>(*main, true, "1.0");
    {
        UpdaterModel model(updater, true);
        // Started on the updater directly, so the check is still running when the model is
        // destroyed at the end of this block.
        updater->checkForUpdates([](UpdateCheckResult) {});
    }
    // The check ends and the updater reports the flag again, to nobody.
    time.advance(1);
    // The updater finished its check and set its flag again without needing the model.
    EXPECT_TRUE(updater->canCheckForUpdates());
}

}  // namespace
}  // namespace norvanta
