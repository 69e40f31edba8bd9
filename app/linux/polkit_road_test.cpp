// The administrator road on a real polkit: the app model as the session's authentication agent
// (the real PolkitAgent, on the private polkitd of linux/testing/polkit_harness.py, whose PAM
// service checks the harness's password with pam_matrix through the real setuid helper), a
// simulated phone on the simulated radio, and pkcheck asking for the test action.
//
// The simulated computer runs on virtual time on the test's thread; the agent's D-Bus traffic
// runs in the Qt event loop of the same thread, and its callbacks are handed to the virtual main
// queue, where the application would receive them. Outside the harness every test skips.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_model.h"
#include "app/testing/sim_computer.h"
#include "linux/polkit_agent.h"
#include "linux/testing/pkcheck_process.h"
#include "platform/suites/qt_event_loop.h"

namespace norvanta {
namespace {

// An unset variable reads as an empty string, since building a std::string from a null pointer is
// undefined. Outside the harness the fixture therefore compares "" with "1" and skips.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// An agent whose callbacks and completions run on `queue`, as the application's main queue
// delivers them.
class OnQueueAgent final : public AuthenticationAgent {
public:
    OnQueueAgent(std::shared_ptr<AuthenticationAgent> agent, std::shared_ptr<DispatchQueue> queue)
        : agent_(std::move(agent)), queue_(std::move(queue)) {}

    void start(Delegate delegate) override {
        // Each callback is wrapped before the real agent sees it, so none of them runs inside the
        // agent's own D-Bus handling. An empty callback still becomes a callable wrapper; the
        // check for it is made in the queued closure.
        agent_->start({
            .onRegistered = hop(std::move(delegate.onRegistered)),
            .onBegin = hop(std::move(delegate.onBegin)),
            .onCancel = hop(std::move(delegate.onCancel)),
        });
    }
    void check(const std::string& cookie, const std::string& userName, SecretBytes password,
               std::function<void(AgentCheck)> completion) override {
        agent_->check(cookie, userName, std::move(password), hop(std::move(completion)));
    }
    void complete(const std::string& cookie, bool dismissed) override {
        agent_->complete(cookie, dismissed);
    }

private:
    // For callbacks that take const references. The arguments are copied into the queued closure,
    // because what they refer to may be gone once the queue gets to it. The wrapper holds the
    // queue itself and not this object, so it can outlive the OnQueueAgent that made it.
    template <class... Args>
    std::function<void(const Args&...)> hop(std::function<void(const Args&...)> callback) {
        return [queue = queue_, callback](const Args&... args) {
            queue->async([callback, args...] {
                if (callback) callback(args...);
            });
        };
    }
    // For completions that take their argument by value: the template cannot deduce its const
    // references from this signature. The completion is called without a check, so it has to be
    // set.
    std::function<void(AgentCheck)> hop(std::function<void(AgentCheck)> callback) {
        return [queue = queue_, callback](AgentCheck check) {
            queue->async([callback, check] { callback(check); });
        };
    }

    std::shared_ptr<AuthenticationAgent> agent_;
    std::shared_ptr<DispatchQueue> queue_;
};

class PolkitRoad : public ::testing::Test {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests can count
    // on the harness's variables and on `password`.
    void SetUp() override {
        if (environment("NORVANTA_POLKIT_HARNESS") != "1") {
            GTEST_SKIP() << "needs the private polkit: run inside linux/testing/polkit_harness.py "
                            "(ctest -L polkit does)";
        }
        QFile file(QString::fromStdString(environment("NORVANTA_POLKIT_PASSWORD_FILE")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The whole file is the password: nothing is trimmed, so a trailing newline would become
        // part of it.
        password = file.readAll().toStdString();
    }

    // Norvanta with a phone paired under `keptPassword` (the account's, unless a test says it
    // changed since). `beforeStart` runs first, on the computer already built.
    void launch(const std::string& keptPassword, const std::function<void()>& beforeStart = {}) {
        // Built before anything else, because `beforeStart` may call `runUntil`, which advances
        // this computer's clock, and `polkitAgent`, which logs to its sink.
        c = std::make_unique<testing::SimComputer>(environment("NORVANTA_POLKIT_USER"),
                                                   keptPassword);
        if (beforeStart) beforeStart();
        AppModel::Platform platform = c->platform();
        // The real agent has to be in the platform before the model is created from it.
        platform.authenticationAgent = std::make_shared<OnQueueAgent>(polkitAgent(), c->mainQueue);
        platform.userID =
            static_cast<std::uint32_t>(std::stoul(environment("NORVANTA_POLKIT_UID")));
        model = AppModel::create(platform);
        model->setWindowPresenter(c->presenter);
        model->applicationDidFinishLaunching();
        // The log line of a refused registration contains these words too, so the wait ends on
        // either outcome. A test that cares which one it was reads `isAuthenticationAgent`.
        ASSERT_TRUE(runUntil([&] { return c->sink->mentions("als authenticatieagent"); }));
        phone = c->pair(*model, "Telefoon");
    }
    // Makes a new, unregistered agent on each call, which lets a test set up a second one that
    // competes for the same session.
    std::shared_ptr<AuthenticationAgent> polkitAgent() {
        PolkitAgentOptions options;
        options.busAddress = environment("DBUS_SYSTEM_BUS_ADDRESS");
        options.helperPath = environment("NORVANTA_POLKIT_HELPER");
        return std::make_shared<PolkitAgent>(c ? c->sink : nullptr, options);
    }

    // Turns the Qt loop and moves virtual time along until `done` holds, for at most 20 s.
    bool runUntil(const std::function<bool()>& done) {
        // The limit is real time, because polkitd and pkcheck are separate processes that virtual
        // time cannot hurry. Virtual time moves 2 ms a turn, so 500 turns make one virtual second
        // however long they really take.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            QtEventLoop::turn();
            c->time->advance(0.002);
        }
        // Asked once more, so a condition that came true in the last turn still counts.
        return done();
    }
    // Measures real seconds, and ends at 20 s at the latest because `runUntil` does.
    void runFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        runUntil([&] { return std::chrono::steady_clock::now() >= end; });
    }
    std::unique_ptr<testing::PkcheckProcess> ask() {
        return std::make_unique<testing::PkcheckProcess>(environment("NORVANTA_POLKIT_ACTION"));
    }
    // Counts everything of this kind since the phone was paired, so a test waits for a running
    // total. Needs the phone that `launch` sets.
    std::size_t received(const char* kind) const { return phone->receivedOfKind(kind).size(); }

    // Declared first and so destroyed last, after the phone, the model and the computer.
    QtEventLoop loop;
    std::string password;
    std::unique_ptr<testing::SimComputer> c;
    std::shared_ptr<AppModel> model;
    std::unique_ptr<testing::SimPhone> phone;
};

TEST_F(PolkitRoad, ApprovedOnThePhoneIsAuthorizedByPolkit) {
    launch(password);
    ASSERT_TRUE(model->isAuthenticationAgent().get());
    auto pkcheck = ask();
    ASSERT_TRUE(runUntil([&] { return received("request") == 1; }));
    const auto request = phone->lastRequest();
    EXPECT_EQ(request->kind, PromptKind::admin);
    EXPECT_EQ(request->summary, "Authentication is required to run the Norvanta test action");
    ASSERT_TRUE(phone->approve(request->id));
    // Polkit's answer to pkcheck and the result sent to the phone travel separately, so the wait
    // is for both, in whichever order they come.
    ASSERT_TRUE(runUntil([&] { return pkcheck->hasEnded() && received("result") == 1; }));
    EXPECT_TRUE(pkcheck->wasAuthorized());
    EXPECT_EQ(phone->receivedOfKind("result")[0].as<Message::FillResult>()->outcome,
              FillOutcome::accepted);
    EXPECT_TRUE(c->presenter->passwords.dialogs().empty());
}

TEST_F(PolkitRoad, AChangedPasswordIsRefusedThePhoneToldAndOurDialogTakesTheNewOne) {
    launch("the password before it changed");
    auto pkcheck = ask();
    ASSERT_TRUE(runUntil([&] { return received("request") == 1; }));
    ASSERT_TRUE(phone->approve(phone->lastRequest()->id));
    ASSERT_TRUE(runUntil([&] { return received("result") == 1; }));
    EXPECT_EQ(phone->receivedOfKind("result")[0].as<Message::FillResult>()->outcome,
              FillOutcome::rejected);
    EXPECT_EQ(c->notificationBodies().size(), 1u) << "the password seems to have changed";
    ASSERT_TRUE(runUntil([&] { return c->presenter->passwords.open() != nullptr; }));
    // A refused password does not end polkit's request: the same pkcheck is still waiting, and the
    // password typed next answers it.
    EXPECT_FALSE(pkcheck->hasEnded());
    ASSERT_TRUE(c->presenter->passwords.type(password));
    ASSERT_TRUE(runUntil([&] { return pkcheck->hasEnded(); }));
    EXPECT_TRUE(pkcheck->wasAuthorized());
}

TEST_F(PolkitRoad, DeclinedOnThePhoneThenCancelledInOurDialogIsNotAuthorized) {
    launch(password);
    auto pkcheck = ask();
    ASSERT_TRUE(runUntil([&] { return received("request") == 1; }));
    ASSERT_TRUE(phone->decline(phone->lastRequest()->id));
    // Declining only moves the question to the dialog; pkcheck gets its refusal once that is
    // cancelled as well.
    ASSERT_TRUE(runUntil([&] { return c->presenter->passwords.open() != nullptr; }));
    ASSERT_TRUE(c->presenter->passwords.cancel());
    ASSERT_TRUE(runUntil([&] { return pkcheck->hasEnded(); }));
    EXPECT_FALSE(pkcheck->wasAuthorized());
}

TEST_F(PolkitRoad, TheRequesterGivingUpWithdrawsTheRequestFromThePhone) {
    launch(password);
    auto pkcheck = ask();
    ASSERT_TRUE(runUntil([&] { return received("request") == 1; }));
    pkcheck->giveUp();
    ASSERT_TRUE(runUntil([&] { return received("revoke") == 1; }));
    EXPECT_EQ(phone->receivedOfKind("revoke")[0].as<Message::Revoke>()->reason,
              RevokeReason::closedOnMac);
    // A late approval finds no request: nothing is filled, nothing reported.
    ASSERT_TRUE(phone->approve(phone->lastRequest()->id));
    // There is no event to wait for when nothing should happen, so the test gives a wrong result
    // 0.3 s to show up.
    runFor(0.3);
    EXPECT_EQ(received("result"), 0u);
}

TEST_F(PolkitRoad, TwoRequestsAtOnceAreAnsweredOneAfterTheOther) {
    launch(password);
    auto first = ask();
    auto second = ask();
    for (std::size_t n = 1; n <= 2; ++n) {
        // The second request reaches the phone after the first is settled: totals go from one
        // request and one result to two and two. Which pkcheck comes first is left open.
        ASSERT_TRUE(runUntil([&] { return received("request") == n; })) << "request " << n;
        ASSERT_TRUE(phone->approve(phone->lastRequest()->id));
        ASSERT_TRUE(runUntil([&] { return received("result") == n; }));
    }
    ASSERT_TRUE(runUntil([&] { return first->hasEnded() && second->hasEnded(); }));
    EXPECT_TRUE(first->wasAuthorized());
    EXPECT_TRUE(second->wasAuthorized());
}

TEST_F(PolkitRoad, AnotherAgentHoldingTheSessionIsLoggedAndNothingBreaks) {
    std::shared_ptr<AuthenticationAgent> desktopAgent;
    // Lives outside the lambda below because `onBegin` fills it long after `launch` has returned.
    std::vector<AgentRequest> askedOfIt;
    launch(password, [&] {
        desktopAgent = polkitAgent();
        std::optional<Result<void>> registered;
        desktopAgent->start({
            .onRegistered = [&](const Result<void>& answer) { registered = answer; },
            .onBegin = [&](const AgentRequest& request) { askedOfIt.push_back(request); },
            .onCancel = nullptr,
        });
        // Registration has to be finished before the model starts, or the model's agent could get
        // the session first. The wait also keeps `registered` alive until the callback has written
        // to it.
        ASSERT_TRUE(runUntil([&] { return registered.has_value(); }));
        ASSERT_TRUE(*registered);
    });
    EXPECT_FALSE(model->isAuthenticationAgent().get());
    EXPECT_TRUE(c->sink->mentions("Registratie als authenticatieagent mislukt: agentExists"));
    ASSERT_TRUE(phone) << "pairing works as ever";
    auto pkcheck = ask();
    ASSERT_TRUE(runUntil([&] { return askedOfIt.size() == 1; }));
    EXPECT_EQ(received("request"), 0u);
    // The agent that holds the session has to end the request itself; dismissing it lets pkcheck
    // finish unauthorized.
    desktopAgent->complete(askedOfIt[0].cookie, /*dismissed=*/true);
    ASSERT_TRUE(runUntil([&] { return pkcheck->hasEnded(); }));
    EXPECT_FALSE(pkcheck->wasAuthorized());
}

}  // namespace
}  // namespace norvanta
