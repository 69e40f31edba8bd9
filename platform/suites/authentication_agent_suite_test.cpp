// One suite for every AuthenticationAgent: each test is a promise of
// platform/authentication_agent.h. A backend brings the agent, a way for a program to ask its
// authority for an action (and to give up asking), the account that may answer, and a way to
// let time pass.
//
// The polkit backend runs on the real polkitd and the real helper, and only inside
// linux/testing/polkit_harness.py (ctest runs it there, label "polkit"); elsewhere its tests
// skip and say so. The simulated authority runs everywhere, on virtual time.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/polkit_agent.h"
#include "linux/testing/pkcheck_process.h"
#include "platform/authentication_agent.h"
#include "platform/suites/qt_event_loop.h"
#include "sim/sim_directory.h"
#include "sim/sim_polkit_authority.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

// The longest either backend's `runUntil` waits: real seconds for polkit, virtual seconds for the
// simulation, where a condition that never comes true costs about 2000 steps of 0.01 and no real
// waiting.
constexpr double patienceSeconds = 20.0;

// A program asking the authority for the test action.
class SuiteRequester {
public:
    virtual ~SuiteRequester() = default;
    // Also true for a program that gave up, so a test must wait for this before it reads
    // `wasAuthorized`.
    virtual bool hasEnded() = 0;
    // Once ended: whether the authority granted the action.
    virtual bool wasAuthorized() = 0;
    // The program gives up (it exits) while the authentication runs.
    virtual void giveUp() = 0;
};

// An unset variable reads as an empty string, because a std::string must not be built from a null
// pointer. Unset and empty therefore look the same to the callers.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

class PolkitBackend {
public:
    static constexpr const char* name = "Polkit";

    // A non-empty answer makes `SetUp` skip the test before it makes an agent, so the other
    // methods here may count on the harness's variables.
    std::string whyNot() const {
        if (environment("NORVANTA_POLKIT_HARNESS") != "1") {
            return "needs the private polkit: run inside linux/testing/polkit_harness.py "
                   "(ctest -L polkit does)";
        }
        return {};
    }

    // The bus and the helper both come from the environment, so the agent registers with the
    // polkitd of the harness and checks passwords with the helper named there.
    std::unique_ptr<AuthenticationAgent> makeAgent() {
        PolkitAgentOptions options;
        options.busAddress = environment("DBUS_SYSTEM_BUS_ADDRESS");
        options.helperPath = environment("NORVANTA_POLKIT_HELPER");
        return std::make_unique<PolkitAgent>(nullptr, options);
    }

    std::unique_ptr<SuiteRequester> request() { return std::make_unique<Pkcheck>(actionID()); }

    std::string actionID() const { return environment("NORVANTA_POLKIT_ACTION"); }
    std::string message() const {
        return "Authentication is required to run the Norvanta test action";
    }
    std::string userName() const { return environment("NORVANTA_POLKIT_USER"); }
    AgentIdentity identity() const {
        // `std::stoul` throws when the variable is empty or does not begin with a number, so this
        // may be called only where the harness has set it.
        return {AgentIdentity::Kind::unixUser,
                static_cast<std::uint32_t>(std::stoul(environment("NORVANTA_POLKIT_UID")))};
    }
    std::string password() const {
        // The bytes are taken as they are, a trailing newline included, so the file must hold the
        // password and nothing else. A file that can't be opened gives an empty password.
        QFile file(QString::fromStdString(environment("NORVANTA_POLKIT_PASSWORD_FILE")));
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // Turns the event loop until `done` holds or patience runs out. The condition is asked once
    // more at the end, so one that came true in the very last turn still counts.
    bool runUntil(const std::function<bool()>& done) {
        const auto giveUp =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(patienceSeconds);
        while (!done() && std::chrono::steady_clock::now() < giveUp) QtEventLoop::turn();
        return done();
    }
    void runFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) QtEventLoop::turn();
    }

private:
    // pkcheck --allow-user-interaction about its own process.
    class Pkcheck final : public SuiteRequester {
    public:
        explicit Pkcheck(const std::string& action) : process_(action) {}
        bool hasEnded() override { return process_.hasEnded(); }
        bool wasAuthorized() override { return process_.wasAuthorized(); }
        void giveUp() override { process_.giveUp(); }

    private:
        testing::PkcheckProcess process_;
    };

    QtEventLoop loop_;
};

class SimBackend {
public:
    static constexpr const char* name = "Sim";
    static constexpr std::uint32_t uid = 1000;

    // Sets up one account and one action that fit together: the directory knows the password that
    // `password()` returns, and the account is an administrator because the action is defined with
    // `authAdmin`. The methods called here return constants, so they can be used during
    // construction.
    SimBackend() {
        directory_->setUser("eva", password());
        authority_->addAccount({uid, "eva", /*isAdmin=*/true});
        authority_->defineAction({actionID(), message(), SimPolkitAuthority::Implicit::authAdmin});
    }

    std::string whyNot() const { return {}; }
    std::unique_ptr<AuthenticationAgent> makeAgent() {
        auto agent = authority_->makeAgent(uid);
        // The suite owns the agent alone; the authority keeps no strong reference.
        return std::unique_ptr<AuthenticationAgent>(new Owned(std::move(agent)));
    }
    std::unique_ptr<SuiteRequester> request() {
        return std::make_unique<Requester>(*authority_, actionID());
    }
    std::string actionID() const { return "org.norvanta.test.admin"; }
    std::string message() const { return "Authentication is required to run the test action"; }
    std::string userName() const { return "eva"; }
    AgentIdentity identity() const { return {AgentIdentity::Kind::unixUser, uid}; }
    std::string password() const { return "correct paard batterij"; }

    // The condition is tested before each step of 0.01 virtual seconds, so one that already holds
    // moves no time, and the clock stops within one step of the moment it comes true.
    bool runUntil(const std::function<bool()>& done) {
        for (double waited = 0; !done() && waited < patienceSeconds; waited += 0.01) {
            time_.advance(0.01);
        }
        return done();
    }
    void runFor(double seconds) { time_.advance(seconds); }

private:
    // The authority hands out a shared agent while the suite wants a sole owner. This wrapper
    // holds the suite's reference and passes every call on unchanged; destroying it lets go of the
    // agent.
    class Owned final : public AuthenticationAgent {
    public:
        explicit Owned(std::shared_ptr<AuthenticationAgent> agent) : agent_(std::move(agent)) {}
        void start(Delegate delegate) override { agent_->start(std::move(delegate)); }
        void check(const std::string& cookie, const std::string& userName, SecretBytes password,
                   std::function<void(AgentCheck)> completion) override {
            agent_->check(cookie, userName, std::move(password), std::move(completion));
        }
        void complete(const std::string& cookie, bool dismissed) override {
            agent_->complete(cookie, dismissed);
        }

    private:
        std::shared_ptr<AuthenticationAgent> agent_;
    };
    class Requester final : public SuiteRequester {
    public:
        Requester(SimPolkitAuthority& authority, const std::string& action) {
            // The callback holds its own reference to the answer, not to this object, so an answer
            // that comes after the requester is gone still writes to live memory. `answer_` has
            // its initial value before this body runs, so there is something to copy.
            handle_ = authority.checkAuthorization(
                action, uid, [answer = answer_](bool granted) { *answer = granted; });
        }
        // Asks whether there is an answer, not what it was: a denial stores false, which makes
        // `has_value()` true and `wasAuthorized()` false. The flag covers a program that gave up
        // and may never get an answer.
        bool hasEnded() override { return answer_->has_value() || gaveUp_; }
        bool wasAuthorized() override { return answer_->value_or(false); }
        void giveUp() override {
            // Set before cancelling, so the requester already counts as ended if the cancellation
            // calls back at once.
            gaveUp_ = true;
            handle_->cancel();
        }

    private:
        std::shared_ptr<std::optional<bool>> answer_ = std::make_shared<std::optional<bool>>();
        std::shared_ptr<Cancellable> handle_;
        bool gaveUp_ = false;
    };

    // The order of these four members matters, since each initialiser uses earlier ones: the queue
    // comes from the clock, the directory needs the queue, and the authority needs both queue and
    // directory.
    VirtualTime time_{Date{1'750'000'000.0}};
    std::shared_ptr<DispatchQueue> mainQueue_ = time_.makeQueue("main");
    std::shared_ptr<SimDirectory> directory_ =
        std::make_shared<SimDirectory>(*mainQueue_, "eva", 0.05, 2.0);
    std::shared_ptr<SimPolkitAuthority> authority_ =
        SimPolkitAuthority::create(mainQueue_, directory_);
};

// GoogleTest puts these names in the test names, so a test reads "AuthenticationAgentSuite/Sim"
// instead of ending in the type's index.
struct BackendNames {
    template <class T>
    static std::string GetName(int) {
        return T::name;
    }
};

// Starts one agent per test and records what it reports, so tests compare plain lists. Calls to
// the agent go through the helpers below, which raise `calling` for their duration; a callback
// that finds it raised ran inside the call and fails the test.
template <class Backend>
class AuthenticationAgentSuite : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from `SetUp` and the test body does not run, so no test sees the null
        // agent.
        if (const std::string why = backend.whyNot(); !why.empty()) GTEST_SKIP() << why;
        agent = backend.makeAgent();
        // Every callback checks that it does not run inside a call to the agent.
        calling = true;
        agent->start({
            .onRegistered =
                [this](const Result<void>& result) {
                    EXPECT_FALSE(calling) << "onRegistered ran inside a call";
                    registration = result;
                    ++registrations;
                },
            .onBegin =
                [this](const AgentRequest& request) {
                    EXPECT_FALSE(calling) << "onBegin ran inside a call";
                    begun.push_back(request);
                },
            .onCancel =
                [this](const std::string& cookie) {
                    EXPECT_FALSE(calling) << "onCancel ran inside a call";
                    cancelled.push_back(cookie);
                },
        });
        // Must be lowered before the wait below, because the callbacks are expected to run during
        // that wait.
        calling = false;
        ASSERT_TRUE(backend.runUntil([&] { return registration.has_value(); }));
        // The first `has_value()` above asks whether any report came; this one asks whether the
        // reported result is a success.
        ASSERT_TRUE(registration->has_value()) << registration->error().message();
    }

    // Runs a check and waits for its completion, which must come once and later.
    std::optional<AgentCheck> check(const std::string& cookie, const std::string& password) {
        auto result = startCheck(cookie, password);
        EXPECT_TRUE(backend.runUntil([&] { return result->has_value(); }));
        // Still empty when the wait ran out. An empty optional equals no `AgentCheck`, so the
        // caller's comparison fails too.
        return *result;
    }
    std::shared_ptr<std::optional<AgentCheck>> startCheck(const std::string& cookie,
                                                          const std::string& password) {
        // Shared with the completion, so the result outlives this function and a caller that
        // stopped waiting.
        auto result = std::make_shared<std::optional<AgentCheck>>();
        calling = true;
        agent->check(cookie, backend.userName(), SecretBytes(asBytes(password)),
                     [this, result](AgentCheck outcome) {
                         EXPECT_FALSE(calling) << "a check completed inside a call";
                         EXPECT_FALSE(result->has_value()) << "a check completed twice";
                         *result = outcome;
                     });
        calling = false;
        return result;
    }
    void complete(const std::string& cookie, bool dismissed) {
        calling = true;
        agent->complete(cookie, dismissed);
        calling = false;
    }
    // A request, once the agent heard of it.
    std::unique_ptr<SuiteRequester> request() {
        // Waits for one request more than before, not merely for a non-empty list, so a second
        // request in the same test is not mistaken for the first.
        const std::size_t before = begun.size();
        auto requester = backend.request();
        // EXPECT and not ASSERT, because a GoogleTest ASSERT can only be used in a function that
        // returns void.
        EXPECT_TRUE(backend.runUntil([&] { return begun.size() > before; }));
        return requester;
    }

    // Declared before `agent` and so destroyed after it: the event loop or simulated authority the
    // agent works with is still there while the agent goes.
    Backend backend;
    std::unique_ptr<AuthenticationAgent> agent;
    bool calling = false;
    std::optional<Result<void>> registration;
    // Counted apart from `registration`, which a second report would simply overwrite.
    int registrations = 0;
    std::vector<AgentRequest> begun;
    std::vector<std::string> cancelled;
};

using Backends = ::testing::Types<SimBackend, PolkitBackend>;
// Runs each test below once per backend. The tests write `this->` because the fixture's members
// depend on the template parameter and would not be found by bare name.
TYPED_TEST_SUITE(AuthenticationAgentSuite, Backends, BackendNames);

TYPED_TEST(AuthenticationAgentSuite, ARequestArrivesWithTheActionsOwnWordsAndItsIdentities) {
    auto requester = this->request();
    ASSERT_EQ(this->begun.size(), 1u);
    const AgentRequest& request = this->begun.front();
    EXPECT_FALSE(request.cookie.empty());
    EXPECT_EQ(request.actionID, this->backend.actionID());
    EXPECT_EQ(request.message, this->backend.message());
    // Searched for, not compared with the whole list, since an authority may offer other
    // identities besides this one.
    EXPECT_NE(
        std::find(request.identities.begin(), request.identities.end(), this->backend.identity()),
        request.identities.end());
    // Gives the authority time to answer wrongly by itself; without it the next check could pass
    // only because nothing had run yet.
    this->backend.runFor(0.05);
    EXPECT_FALSE(requester->hasEnded()) << "the authority answered before the agent did";
    EXPECT_EQ(this->registrations, 1);
}

TYPED_TEST(AuthenticationAgentSuite, RightPasswordThenCompleteGrantsTheAction) {
    auto requester = this->request();
    const std::string cookie = this->begun.front().cookie;
    EXPECT_EQ(this->check(cookie, this->backend.password()), AgentCheck::authenticated);
    // An authenticated check does not finish the request by itself. Completing it, not dismissed,
    // lets the authority give its answer.
    this->complete(cookie, false);
    ASSERT_TRUE(this->backend.runUntil([&] { return requester->hasEnded(); }));
    EXPECT_TRUE(requester->wasAuthorized());
}

TYPED_TEST(AuthenticationAgentSuite, WrongPasswordIsRefusedAndDismissingDeniesTheAction) {
    auto requester = this->request();
    const std::string cookie = this->begun.front().cookie;
    // The suffix makes the password differ from the right one whatever the backend's password is.
    EXPECT_EQ(this->check(cookie, this->backend.password() + "-not"), AgentCheck::refused);
    // Refused checks may be followed by another; the authentication is still open.
    EXPECT_FALSE(requester->hasEnded());
    this->complete(cookie, true);
    ASSERT_TRUE(this->backend.runUntil([&] { return requester->hasEnded(); }));
    EXPECT_FALSE(requester->wasAuthorized());
    // Finished: a completion again is ignored, a check ends.
    this->complete(cookie, false);
    // Uses the right password on purpose: `ended` can then only come from the finished cookie, not
    // from a refusal.
    EXPECT_EQ(this->check(cookie, this->backend.password()), AgentCheck::ended);
}

TYPED_TEST(AuthenticationAgentSuite, CompletingWithoutACheckDoesNotGrantTheAction) {
    auto requester = this->request();
    // The same call that follows a good check in the granting test. Only the check is missing, so
    // the denial shows that `dismissed` being false grants nothing by itself.
    this->complete(this->begun.front().cookie, false);
    ASSERT_TRUE(this->backend.runUntil([&] { return requester->hasEnded(); }));
    EXPECT_FALSE(requester->wasAuthorized());
}

TYPED_TEST(AuthenticationAgentSuite, OneCheckAtATimePerCookie) {
    auto requester = this->request();
    const std::string cookie = this->begun.front().cookie;
    auto first = this->startCheck(cookie, this->backend.password());
    // Started before the main queue has turned, so the first check is still running. Both carry
    // the right password, so `ended` for this one can only mean that the cookie was busy.
    auto second = this->startCheck(cookie, this->backend.password());
    ASSERT_TRUE(this->backend.runUntil([&] { return first->has_value() && second->has_value(); }));
    EXPECT_EQ(*second, AgentCheck::ended);
    EXPECT_EQ(*first, AgentCheck::authenticated);
    this->complete(cookie, false);
}

TYPED_TEST(AuthenticationAgentSuite, WithdrawnRequestIsCancelledAndItsCheckEnds) {
    auto requester = this->request();
    const std::string cookie = this->begun.front().cookie;
    requester->giveUp();
    ASSERT_TRUE(this->backend.runUntil([&] { return !this->cancelled.empty(); }));
    // Comparing the whole list also catches a cancellation reported twice or for another cookie.
    EXPECT_EQ(this->cancelled, std::vector<std::string>{cookie});
    EXPECT_EQ(this->check(cookie, this->backend.password()), AgentCheck::ended);
    // Completing a withdrawn request must be ignored; nothing is left to observe, so the call only
    // has to return.
    this->complete(cookie, false);
}

// No program asks for anything here, so the empty lists at the end show that unknown cookies
// neither begin nor cancel a request. The check must still complete, and only after the call has
// returned.
TYPED_TEST(AuthenticationAgentSuite, UnknownCookiesEndAndAreIgnored) {
    EXPECT_EQ(this->check("no-such-cookie", this->backend.password()), AgentCheck::ended);
    this->complete("no-such-cookie", false);
    this->complete("no-such-cookie", true);
    EXPECT_TRUE(this->begun.empty());
    EXPECT_TRUE(this->cancelled.empty());
}

}  // namespace
}  // namespace norvanta
