// PolkitAgent against the real polkitd and the real setuid polkit-agent-helper-1, with pkcheck
// as the requester. Runs only inside linux/testing/polkit_harness.py (ctest starts it so), as
// the harness's unprivileged user in the harness's session.
#include "linux/polkit_agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "linux/testing/qt_event_loop_test.h"
#include "platform/testing/capturing_log_sink.h"

// Takes requests of a running polkitd from their start to their end: pkcheck, run as a child
// process, raises one, the agent reports it through onBegin, the test answers with check and
// complete, and the child's exit status shows what the authority decided. Requester owns the
// child, while PolkitAgentTest holds the lists that the agent's callbacks fill. Agent and test
// share one thread, so waiting is done by running the Qt event loop; a blocking wait would keep
// the agent from answering. Paths, names and the password come from environment variables read in
// SetUp, and a change to `options` reaches only agents built after it.
extern char** environ;

// An identity as the authority sends it, for a forged call.
struct ForgedIdentity {
    // The kind names what `details` holds: "unix-user" goes with a "uid" entry.
    QString kind;
    QVariantMap details;
};
// Has to stand at global scope, since the macro specializes a template of Qt's; that is why this
// type is outside the namespace.
Q_DECLARE_METATYPE(ForgedIdentity)

QDBusArgument& operator<<(QDBusArgument& out, const ForgedIdentity& identity) {
    // The begin and end calls make the two members one D-Bus struct, "(sa{sv})". Without them they
    // would go out as two separate values.
    out.beginStructure();
    out << identity.kind << identity.details;
    out.endStructure();
    return out;
}
// The test only sends identities, but qDBusRegisterMetaType needs both directions to compile.
const QDBusArgument& operator>>(const QDBusArgument& in, ForgedIdentity& identity) {
    in.beginStructure();
    in >> identity.kind >> identity.details;
    in.endStructure();
    return in;
}

namespace norvanta {
namespace {

using Clock = std::chrono::steady_clock;

// An unset variable reads as an empty string, because a std::string must not be built from a null
// pointer. The comparisons in SetUp then simply don't match.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// On the steady clock, so a change of the system time during a test doesn't distort the figures.
double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// `pkcheck --allow-user-interaction` about its own process, as a program of the session asks.
class Requester {
public:
    // About the process `subject`, or about itself when it is 0.
    explicit Requester(const std::string& action, pid_t subject = 0) {
        // With 0 the script says "--process $$", the shell's own pid, and with 1234 it says
        // "--process 1234".
        const std::string process = subject ? std::to_string(subject) : std::string("$$");
        // `exec` puts pkcheck in the shell's place under the same pid. Only so does "$$" name
        // pkcheck itself, and only so do kill and waitpid on pid_ reach pkcheck and not a shell
        // around it.
        const std::string script = "exec pkcheck --allow-user-interaction --action-id " + action +
                                   " --process " + process + " >/dev/null 2>&1";
        // argv wants writable char pointers, so the texts are held in local strings that live
        // until posix_spawn has returned.
        std::string sh = "/bin/sh", dashC = "-c", body = script;
        char* argv[] = {sh.data(), dashC.data(), body.data(), nullptr};
        // posix_spawn returns an error number, with 0 for success. A pid of -1 marks a child that
        // never started, which the destructor then leaves alone.
        if (posix_spawn(&pid_, sh.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
        started_ = Clock::now();
    }
    // Kills and reaps the child only while its status has not been collected. Once it has, the
    // system may have given the pid to another process.
    ~Requester() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // A copy would be a second owner of the same child, and both would try to kill and reap it.
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;

    // Tells that the spawn succeeded. It stays true after the child has ended, which hasEnded
    // reports.
    bool isRunning() const { return pid_ > 0; }
    // Asks without blocking: with WNOHANG waitpid returns 0 while the child runs. The status is
    // stored because the system hands it out only once; later calls answer from status_. A child
    // that never started doesn't count as ended.
    bool hasEnded() {
        if (status_) return true;
        int status = 0;
        if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_.has_value();
    }
    // pkcheck's exit status: 0 authorized, 1 not authorized, 2 no agent, 3 dismissed.
    int exitStatus() const { return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1; }
    // Only sends the signal; the dead child is reaped by hasEnded or by the destructor.
    void kill() { ::kill(pid_, SIGKILL); }
    Clock::time_point started() const { return started_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    Clock::time_point started_;
};

class PolkitAgentTest : public testing::QtEventLoopTest {
protected:
    void SetUp() override {
        if (environment("NORVANTA_POLKIT_HARNESS") != "1") {
            GTEST_SKIP() << "needs the private polkit: run inside linux/testing/polkit_harness.py "
                            "(ctest -L polkit does)";
        }
        // Lets one program serve both kinds of harness run. This fixture wants "0" and the derived
        // one "1", so in a run with "1" the tests of this fixture skip and those of the derived
        // one go ahead. An unset variable matches neither.
        if (environment("NORVANTA_POLKIT_OUTSIDE_SESSION") != (outsideSession() ? "1" : "0")) {
            GTEST_SKIP() << (outsideSession() ? "needs the harness's --outside-session"
                                              : "needs the harness's session");
        }
        QFile file(QString::fromStdString(environment("NORVANTA_POLKIT_PASSWORD_FILE")));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // Taken byte for byte: nothing is trimmed, so a newline at the end of the file would be
        // part of the password.
        password = file.readAll().toStdString();
        ASSERT_FALSE(password.empty());
        action = environment("NORVANTA_POLKIT_ACTION");
        user = environment("NORVANTA_POLKIT_USER");
        uid = static_cast<std::uint32_t>(std::stoul(environment("NORVANTA_POLKIT_UID")));
        // A non-empty address gives every agent a connection of its own, so two agents in this
        // process are two different senders to the authority.
        options.busAddress = environment("DBUS_SYSTEM_BUS_ADDRESS");
        options.helperPath = environment("NORVANTA_POLKIT_HELPER");
    }

    // An agent, started and registered (or failed, with `registration` saying why).
    std::unique_ptr<PolkitAgent> startAgent(std::optional<Result<void>>& registration,
                                            std::vector<AgentRequest>& begun,
                                            std::vector<std::string>& cancelled) {
        // The callbacks keep references to the three arguments, so the caller's variables have to
        // outlive the returned agent. The agent is returned even when its registration failed.
        auto agent = std::make_unique<PolkitAgent>(log, options);
        agent->start({
            .onRegistered =
                [&](const Result<void>& result) {
                    registration = result;
                    // Counts the reports of whatever agent was started here. The restart test
                    // relies on it to show that a renewed registration isn't reported.
                    ++registrations;
                },
            .onBegin =
                [&](const AgentRequest& request) {
                    begun.push_back(request);
                    // Kept by the fixture and not by the caller: the nth time belongs to the nth
                    // entry of `begun` as long as a single agent gets requests.
                    begunAt.push_back(Clock::now());
                },
            .onCancel = [&](const std::string& cookie) { cancelled.push_back(cookie); },
        });
        // A refusal ends the wait as well as a success; which of them it was, the caller reads
        // from `registration`.
        EXPECT_TRUE(spinUntil([&] { return registration.has_value(); }));
        return agent;
    }

    // Called by the tests themselves and not from SetUp, so that a test can first change
    // `options`, as the one with the hanging helper does.
    void SetUpAgent() {
        agent = startAgent(registration, begun, cancelled);
        ASSERT_TRUE(registration && registration->has_value())
            << (registration ? registration->error().message() : "no answer");
    }

    // Which kind of harness run the fixture needs. SetUp asks it, when the object is fully built,
    // so the override of the derived fixture is the one that answers.
    virtual bool outsideSession() const { return false; }

    // Runs one check of the fixture's agent and user, and spins the loop until its completion. The
    // result is empty when none came in 20 seconds, which no comparison with an AgentCheck
    // accepts. The time covers the way from the call to the completion.
    std::optional<AgentCheck> checkAndWait(const std::string& cookie, const std::string& secret,
                                           double* milliseconds = nullptr) {
        std::optional<AgentCheck> result;
        const auto start = Clock::now();
        agent->check(cookie, user, SecretBytes(asBytes(secret)),
                     [&](AgentCheck outcome) { result = outcome; });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, std::chrono::seconds(20)));
        if (milliseconds) *milliseconds = millisecondsSince(start);
        return result;
    }

    bool waitForEnd(Requester& requester) {
        // Spins and doesn't block in waitpid: pkcheck ends only after the authority has the
        // agent's answer, and the agent works on this thread's event loop.
        return spinUntil([&] { return requester.hasEnded(); }, std::chrono::seconds(20));
    }

    std::string password, action, user;
    std::uint32_t uid = 0;
    PolkitAgentOptions options;
    // Shared with the agent, so the lines it logged can still be read after it is gone.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::optional<Result<void>> registration;
    int registrations = 0;
    std::vector<AgentRequest> begun;
    std::vector<Clock::time_point> begunAt;
    std::vector<std::string> cancelled;
    // Declared last and so destroyed first, while the lists and counters its callbacks write to
    // still exist.
    std::unique_ptr<PolkitAgent> agent;
};

TEST_F(PolkitAgentTest, RegistersForTheSession) {
    SetUpAgent();
    // With the variable at "c2" the subject has to read "unix-session:c2".
    EXPECT_EQ(agent->subject(), "unix-session:" + environment("NORVANTA_POLKIT_SESSION"));
}

TEST_F(PolkitAgentTest, RightPasswordAuthorizesTheRequester) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(requester.isRunning());
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    // A reference into the vector, which another request could invalidate when the vector grows.
    // This test raises just one.
    const AgentRequest& request = begun.front();
    std::printf(
        "pkcheck started → onBegin: %.1f ms\n",
        std::chrono::duration<double, std::milli>(begunAt.front() - requester.started()).count());
    EXPECT_EQ(request.actionID, action);
    // The policy's text, not the requester's.
    EXPECT_EQ(request.message, "Authentication is required to run the Norvanta test action");
    EXPECT_FALSE(request.cookie.empty());
    EXPECT_EQ(request.identities,
              (std::vector<AgentIdentity>{{AgentIdentity::Kind::unixUser, uid}}));
    // onBegin alone decides nothing: pkcheck keeps waiting for the authority's answer.
    EXPECT_FALSE(requester.hasEnded());

    double took = 0;
    EXPECT_EQ(checkAndWait(request.cookie, password, &took), AgentCheck::authenticated);
    std::printf("check → authenticated: %.1f ms\n", took);
    const auto completed = Clock::now();
    // The successful check doesn't yet answer BeginAuthentication; this does, with the plain
    // reply, and only then can pkcheck end.
    agent->complete(request.cookie, false);
    ASSERT_TRUE(waitForEnd(requester));
    std::printf("complete → pkcheck ended: %.1f ms\n", millisecondsSince(completed));
    EXPECT_EQ(requester.exitStatus(), 0);
    EXPECT_FALSE(log->mentions(password));
    // Neither the password nor the cookie may reach the log. The agent numbers its authentications
    // there, hence the "Authentication 1" below.
    EXPECT_FALSE(log->mentions(request.cookie));
    EXPECT_TRUE(log->mentions("Authentication 1 completed"));
}

// The figures for the closing note: medians over rounds of the whole road, each one checked.
TEST_F(PolkitAgentTest, TimingsOverRepeatedRequests) {
    SetUpAgent();
    constexpr int rounds = 20;
    std::vector<double> toBegin, toAuthenticated, toAnswered;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        // `begun` is never emptied, so a round waits for one entry more than it found: the fourth
        // round starts with 3 and goes on at 4. The newest entry, back(), is then its own request.
        const std::size_t before = begun.size();
        Requester requester(action);
        ASSERT_TRUE(spinUntil([&] { return begun.size() > before; }));
        toBegin.push_back(
            std::chrono::duration<double, std::milli>(begunAt.back() - requester.started())
                .count());
        double took = 0;
        // An assertion, so that a round that went wrong ends the test and doesn't slip into the
        // medians.
        ASSERT_EQ(checkAndWait(begun.back().cookie, password, &took), AgentCheck::authenticated);
        toAuthenticated.push_back(took);
        const auto completed = Clock::now();
        agent->complete(begun.back().cookie, false);
        ASSERT_TRUE(waitForEnd(requester));
        // The check's time plus the time from complete to pkcheck's end, which is the wait a user
        // would notice after entering the password.
        toAnswered.push_back(took + millisecondsSince(completed));
        ASSERT_EQ(requester.exitStatus(), 0);
    }
    // Takes the values by copy, since it sorts them. With 20 rounds it picks index 10, the upper
    // of the two middle values. It needs at least one value.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf(
        "over %d rounds, medians: pkcheck started → onBegin %.1f ms; check → "
        "authenticated %.1f ms; check → pkcheck ended authorized %.1f ms\n",
        rounds, median(toBegin), median(toAuthenticated), median(toAnswered));
}

TEST_F(PolkitAgentTest, WrongPasswordIsRefusedAndDismissingLeavesTheRequesterUnauthorized) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    const std::string cookie = begun.front().cookie;
    double took = 0;
    EXPECT_EQ(checkAndWait(cookie, password + "x", &took), AgentCheck::refused);
    std::printf("check (wrong password) → refused: %.1f ms\n", took);
    // A refused check leaves the authentication open: pkcheck still waits, and the same cookie
    // could be checked again.
    EXPECT_FALSE(requester.hasEnded());
    agent->complete(cookie, true);
    ASSERT_TRUE(waitForEnd(requester));
    EXPECT_EQ(requester.exitStatus(), 3) << "pkcheck's status for a dismissed authentication";
    // The authentication is gone: a later check or completion does nothing.
    EXPECT_EQ(checkAndWait(cookie, password), AgentCheck::ended);
    agent->complete(cookie, false);
}

// The authority grants only what its own check told it, but the agent can still withhold it:
// dismissing after a successful check leaves the requester unauthorized (polkit 122).
TEST_F(PolkitAgentTest, DismissingAfterASuccessfulCheckDenies) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    EXPECT_EQ(checkAndWait(begun.front().cookie, password), AgentCheck::authenticated);
    agent->complete(begun.front().cookie, true);
    ASSERT_TRUE(waitForEnd(requester));
    EXPECT_EQ(requester.exitStatus(), 3) << "pkcheck's status for a dismissed authentication";
}

TEST_F(PolkitAgentTest, CompletingWithoutASuccessfulCheckDoesNotAuthorize) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    // The same plain reply as after a successful check. Here no helper has vouched for the user to
    // the authority, so the reply on its own grants nothing.
    agent->complete(begun.front().cookie, false);
    ASSERT_TRUE(waitForEnd(requester));
    EXPECT_NE(requester.exitStatus(), 0);
}

TEST_F(PolkitAgentTest, RequesterGoneCancelsTheAuthentication) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    // Killed outright, pkcheck can't withdraw its request itself. The authority notices that it is
    // gone and cancels the authentication at the agent.
    requester.kill();
    const auto killed = Clock::now();
    ASSERT_TRUE(spinUntil([&] { return !cancelled.empty(); }));
    std::printf("pkcheck killed → onCancel: %.1f ms\n", millisecondsSince(killed));
    // Compares the whole list, so a second cancellation or a foreign cookie would fail too.
    EXPECT_EQ(cancelled, std::vector<std::string>{begun.front().cookie});
    // Even the right password gets `ended`, because the agent no longer knows the cookie.
    EXPECT_EQ(checkAndWait(begun.front().cookie, password), AgentCheck::ended);
}

TEST_F(PolkitAgentTest, CancelMidCheckStopsTheHelperAndTheCheckEnds) {
    // A helper that never answers, so that the check is surely running when the authority
    // withdraws the authentication.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString hanging = folder.filePath("hanging-helper");
    {
        // The inner scope closes the file before the agent runs it: the text has to be written
        // out, and the system refuses to execute a file that is still open for writing.
        QFile script(hanging);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // Follows the helper's dialogue up to the answer and then reports neither success nor
        // failure. `exec` turns the shell itself into the sleep, so ending the helper's pid leaves
        // no sleeping child behind.
        script.write(
            "#!/bin/sh\nread -r cookie\necho 'PAM_PROMPT_ECHO_OFF Password: '\n"
            "read -r answer\nexec sleep 60\n");
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // Before SetUpAgent, because the agent gets its options when it is built.
    options.helperPath = hanging.toStdString();
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    std::optional<AgentCheck> result;
    agent->check(begun.front().cookie, user, SecretBytes(asBytes(password)),
                 [&](AgentCheck outcome) { result = outcome; });
    // Gives the helper time to start and take its input, and shows that the check is still open
    // before the requester is killed.
    spinFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(result);
    requester.kill();
    ASSERT_TRUE(spinUntil([&] { return !cancelled.empty(); }));
    // A cancelled check still calls its completion, unlike one cut off by the agent's destruction,
    // so the caller isn't left waiting.
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, AgentCheck::ended);
}

TEST_F(PolkitAgentTest, SecondAgentForTheSessionIsTold) {
    SetUpAgent();
    std::optional<Result<void>> second;
    std::vector<AgentRequest> secondBegun;
    std::vector<std::string> secondCancelled;
    // Another object path but the same session as subject, so the refusal is about the session and
    // not about the path.
    options.objectPath = "/org/norvanta/test/SecondAgent";
    // Lives on to the end of the test although its registration failed; it must get no requests,
    // which the empty secondBegun confirms.
    auto other = startAgent(second, secondBegun, secondCancelled);
    ASSERT_TRUE(second);
    ASSERT_FALSE(second->has_value());
    EXPECT_EQ(second->error(), make_error_code(AgentError::agentExists));
    EXPECT_TRUE(log->mentions("agentExists"));
    // The first one still serves the session.
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    EXPECT_TRUE(secondBegun.empty());
    // Once the first goes, the session is free again.
    agent.reset();
    std::optional<Result<void>> third;
    auto replacement = startAgent(third, secondBegun, secondCancelled);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->has_value());
}

TEST_F(PolkitAgentTest, TwoRequestsAtOnceAreTheirOwn) {
    SetUpAgent();
    Requester first(action);
    Requester second(action);
    // Waits for both, so that two authentications are open at once before the first check begins.
    ASSERT_TRUE(spinUntil([&] { return begun.size() == 2; }));
    ASSERT_NE(begun[0].cookie, begun[1].cookie);
    std::optional<AgentCheck> right, wrong;
    // The two checks start with no wait in between and run side by side. Each must get its own
    // outcome, though one password is right and the other wrong.
    agent->check(begun[0].cookie, user, SecretBytes(asBytes(password)),
                 [&](AgentCheck outcome) { right = outcome; });
    agent->check(begun[1].cookie, user, SecretBytes(asBytes(password + "x")),
                 [&](AgentCheck outcome) { wrong = outcome; });
    // One check at a time per cookie.
    std::optional<AgentCheck> again;
    // The event loop hasn't run since the first check on this cookie, so that one is surely still
    // open. The second ends at once as `ended` and must not disturb the first.
    agent->check(begun[0].cookie, user, SecretBytes(asBytes(password)),
                 [&](AgentCheck outcome) { again = outcome; });
    ASSERT_TRUE(spinUntil([&] { return right && wrong && again; }, std::chrono::seconds(20)));
    EXPECT_EQ(again, AgentCheck::ended);
    EXPECT_EQ(right, AgentCheck::authenticated);
    EXPECT_EQ(wrong, AgentCheck::refused);
    agent->complete(begun[0].cookie, false);
    agent->complete(begun[1].cookie, true);
    ASSERT_TRUE(waitForEnd(first));
    ASSERT_TRUE(waitForEnd(second));
    // Which pkcheck got which cookie is polkitd's business; one is authorized, one is not.
    std::vector<int> statuses{first.exitStatus(), second.exitStatus()};
    // Sorted because either child may hold the first cookie: 3 and 0 become 0 and 3, and the
    // comparison fits both cases.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{0, 3}));
}

TEST_F(PolkitAgentTest, CallsFromAnyoneButTheAuthorityAreRefused) {
    SetUpAgent();
    // A program of the same user on the same bus, calling the agent directly.
    qDBusRegisterMetaType<ForgedIdentity>();
    // The registrations let Qt marshal the list as "a(sa{sv})" and the map as "a{ss}". Without
    // them the forged call couldn't be put together.
    qDBusRegisterMetaType<QList<ForgedIdentity>>();
    qDBusRegisterMetaType<QMap<QString, QString>>();
    // A named connection of its own gives the intruder a unique name on the bus that differs from
    // the authority's.
    QDBusConnection intruder = QDBusConnection::connectToBus(
        QString::fromStdString(options.busAddress), QStringLiteral("norvanta-test-intruder"));
    ASSERT_TRUE(intruder.isConnected());
    std::vector<QString> agents;
    // Finds the agent's address by elimination: unique names begin with ':', the intruder's own is
    // left out, and of the rest the one whose connection belongs to this process is the agent's.
    // That there is just one rests on the agent having its own connection.
    for (const QString& name : intruder.interface()->registeredServiceNames().value()) {
        if (!name.startsWith(':') || name == intruder.baseService()) continue;
        if (intruder.interface()->servicePid(name).value() == static_cast<uint>(::getpid())) {
            agents.push_back(name);
        }
    }
    ASSERT_EQ(agents.size(), 1u);
    for (const char* member : {"BeginAuthentication", "CancelAuthentication"}) {
        SCOPED_TRACE(member);
        QDBusMessage call = QDBusMessage::createMethodCall(
            agents.front(), QString::fromStdString(options.objectPath),
            "org.freedesktop.PolicyKit1.AuthenticationAgent", member);
        // The arguments have the order and types of a genuine call, so the refusal can only be
        // about the sender and not about the form of the message.
        if (std::string(member) == "BeginAuthentication") {
            const QList<ForgedIdentity> identities{{"unix-user", {{"uid", uid}}}};
            call << QString::fromStdString(action) << QStringLiteral("Install updates") << QString()
                 << QVariant::fromValue(QMap<QString, QString>()) << QStringLiteral("forged-cookie")
                 << QVariant::fromValue(identities);
        } else {
            call << QStringLiteral("forged-cookie");
        }
        // Asynchronous because the agent answers on this same thread. A blocking call would hold
        // up the event loop and run into its 5000 ms limit.
        const QDBusPendingCall pending = intruder.asyncCall(call, 5000);
        ASSERT_TRUE(spinUntil([&] { return pending.isFinished(); }));
        EXPECT_EQ(pending.reply().type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(pending.reply().errorName(), "org.freedesktop.DBus.Error.AccessDenied");
    }
    // The refused calls must not have come through as far as onBegin.
    EXPECT_TRUE(begun.empty());
    EXPECT_TRUE(log->mentions("not the authority"));
    // Qt keeps a named connection until it is told to drop it, even when no object refers to it
    // any more.
    QDBusConnection::disconnectFromBus(QStringLiteral("norvanta-test-intruder"));
}

TEST_F(PolkitAgentTest, AuthorityRestartWithdrawsItsRequestsAndTheAgentRegistersAgain) {
    SetUpAgent();
    Requester before(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    {
        // The scope closes the file, so the command line is written out before the wait for its
        // effect begins.
        QFile control(QString::fromStdString(environment("NORVANTA_POLKIT_CONTROL")));
        ASSERT_TRUE(control.open(QIODevice::WriteOnly));
        control.write("restart-polkitd\n");
    }
    // The old polkitd can't be counted on to cancel. The agent itself withdraws the authentication
    // when the authority's name loses its owner.
    ASSERT_TRUE(spinUntil([&] { return !cancelled.empty(); }, std::chrono::seconds(15)));
    EXPECT_EQ(cancelled, std::vector<std::string>{begun.front().cookie});
    ASSERT_TRUE(waitForEnd(before));
    EXPECT_NE(before.exitStatus(), 0);
    ASSERT_TRUE(spinUntil([&] { return log->mentions("The authority is back"); },
                          std::chrono::seconds(15)));
    // Registered with the new polkitd, which sends its requests here.
    const std::size_t seen = begun.size();
    std::unique_ptr<Requester> after;
    // The condition also does work each time it is tried. A pkcheck that ended because no agent
    // was registered yet is dropped and a new one started. With `seen` at 1, the wait is over when
    // `begun` holds a second entry.
    ASSERT_TRUE(spinUntil(
        [&] {
            // The registration may still be under way: ask again until it is in place.
            if (after && after->hasEnded()) after.reset();
            if (!after) after = std::make_unique<Requester>(action);
            return begun.size() > seen;
        },
        std::chrono::seconds(15)));
    EXPECT_EQ(checkAndWait(begun.back().cookie, password), AgentCheck::authenticated);
    agent->complete(begun.back().cookie, false);
    ASSERT_TRUE(waitForEnd(*after));
    EXPECT_EQ(after->exitStatus(), 0);
    // The agent has registered twice by now, but onRegistered tells only of the first time.
    EXPECT_EQ(registrations, 1);
}

TEST_F(PolkitAgentTest, DestroyingTheAgentMidCheckEndsTheHelperAndAnswersTheAuthority) {
    SetUpAgent();
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    bool called = false;
    agent->check(begun.front().cookie, user, SecretBytes(asBytes(password + "x")),
                 [&](AgentCheck) { called = true; });
    // Follows the check with no turn of the event loop in between, so the check is surely open
    // when the agent goes.
    agent.reset();
    // pkcheck ends only because the destructor answered the open authentication; otherwise it
    // would go on waiting.
    ASSERT_TRUE(waitForEnd(requester));
    EXPECT_NE(requester.exitStatus(), 0);
    // A completion still queued would run in this time, so the expectation below doesn't pass
    // merely for being too early.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
}

// Where logind knows no session for the agent's process (a user service), it registers for the
// user's display session, as polkit itself names the session of such a process; the session's
// requests then reach it.
class PolkitAgentOutsideSessionTest : public PolkitAgentTest {
protected:
    // Turns the condition in SetUp around, so these tests run only in the harness started with
    // --outside-session.
    bool outsideSession() const override { return true; }
};

TEST_F(PolkitAgentOutsideSessionTest, RegistersForTheDisplaySessionAndServesIt) {
    SetUpAgent();
    // The same subject as inside the session, though found another way: through the user's display
    // session and not through this process's pid.
    EXPECT_EQ(agent->subject(), "unix-session:" + environment("NORVANTA_POLKIT_SESSION"));
    EXPECT_TRUE(log->mentions("No login session for this process"));
    // The child is outside the session like this process, and its request still has to reach the
    // agent of the display session.
    Requester requester(action);
    ASSERT_TRUE(spinUntil([&] { return !begun.empty(); }));
    EXPECT_EQ(checkAndWait(begun.front().cookie, password), AgentCheck::authenticated);
    agent->complete(begun.front().cookie, false);
    ASSERT_TRUE(waitForEnd(requester));
    EXPECT_EQ(requester.exitStatus(), 0);
}

}  // namespace
}  // namespace norvanta
