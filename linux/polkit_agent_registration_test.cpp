// How PolkitAgent reads the authority's answers to its registration, against stand-in
// authorities (python-dbusmock) on a private bus; the real polkitd is in polkit_agent_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QFile>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "linux/polkit_agent.h"
#include "linux/testing/private_session_bus.h"
#include "linux/testing/qt_event_loop_test.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

// Lets a short-lived agent register on a private bus and judges two things: the result handed to
// onRegistered, and the arguments that a mocked org.freedesktop.PolicyKit1 wrote to its log file.
// The mock's answer is python code, so a test picks acceptance or a given D-Bus error by the text
// it passes to startAuthority. That call has to come before registerAgent, because the agent asks
// whoever owns the name at that moment; the test without an authority builds on the name having no
// owner. The folder with the mock's log, the bus and the captured log are fixture members and so
// outlive the agent, which is gone when registerAgent returns.
class PolkitAgentRegistrationTest : public testing::QtEventLoopTest {
protected:
    // A skip or a failed assertion here keeps the test body from running, so the tests may take
    // the folder and the bus for granted.
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        if (bus.address().empty()) GTEST_SKIP() << "no private bus: " << bus.why();
        if (!testing::PrivateSessionBus::hasDbusmock()) {
            GTEST_SKIP() << "python3-dbusmock is missing (scripts/bootstrap.sh installs it)";
        }
    }

    // A stand-in authority whose RegisterAuthenticationAgent runs `code` (python).
    void startAuthority(const QString& code) {
        // After "-l" and its file come the bus name, the object path and the interface that the
        // mock is to offer. The file is what authorityLog reads back.
        ASSERT_TRUE(bus.startMock(
            {"-l", folder.filePath("authority.log"), "org.freedesktop.PolicyKit1",
             "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority"},
            "org.freedesktop.PolicyKit1"))
            << bus.why();
        // AddMethod takes the interface, the method name, the input signature, the output
        // signature and the python body. Adding a name that is there already replaces its body,
        // which the test of the refusals uses.
        QDBusMessage add = QDBusMessage::createMethodCall("org.freedesktop.PolicyKit1",
                                                          "/org/freedesktop/PolicyKit1/Authority",
                                                          "org.freedesktop.DBus.Mock", "AddMethod");
        // "(sa{sv})ss" is the subject as a struct of kind and details, then the locale, then the
        // object path. In the python body args[0][0] is therefore the kind, such as
        // 'unix-process', and args[2] the path.
        add << QStringLiteral("org.freedesktop.PolicyKit1.Authority")
            << QStringLiteral("RegisterAuthenticationAgent") << QStringLiteral("(sa{sv})ss")
            << QString() << code;
        // A blocking call: the method is in place before an agent can ask for it.
        const QDBusMessage reply = bus.connection().call(add);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }

    // Registers an agent on the bus at `address` and returns what onRegistered reported, or an
    // empty optional when nothing came within 15 seconds. Callers hence test twice: first that
    // there was an answer, then whether it was a success.
    std::optional<Result<void>> registerAgent(const std::string& address) {
        PolkitAgentOptions options;
        options.busAddress = address;
        PolkitAgent agent(log, options);
        std::optional<Result<void>> result;
        agent.start({.onRegistered = [&](const Result<void>& r) { result = r; },
                     .onBegin = nullptr,
                     .onCancel = nullptr});
        // The answer arrives through the Qt event loop, which spinUntil keeps running; a plain
        // sleep would never see it.
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, std::chrono::seconds(15)));
        return result;
    }

    // Reads the file afresh on every call. When it can't be opened the result is empty, and the
    // searches in it then fail.
    QByteArray authorityLog() {
        QFile file(folder.filePath("authority.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Declared before `bus`, so the directory is removed after the bus object is destroyed.
    QTemporaryDir folder;
    testing::PrivateSessionBus bus;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
};

// Nothing owns org.freedesktop.login1 on this bus, so neither session lookup can yield a session
// and only the unix-process subject is left.
TEST_F(PolkitAgentRegistrationTest, WithoutLogindTheProcessRegistersItself) {
    startAuthority("");
    const auto result = registerAgent(bus.address());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->has_value());
    // The unix-process subject as polkit types it (pid u, start-time t, uid i); the locale;
    // our path. The stand-in logs what it got in dbus-python's words.
    const QByteArray calls = authorityLog();
    // The comma after a number keeps a longer one from matching: for pid 4242 the text ends in
    // "dbus.UInt32(4242,", which 42421 doesn't contain. For the start time only the type is
    // compared.
    for (const QByteArray& expected :
         {QByteArray("RegisterAuthenticationAgent dbus.Struct((dbus.String('unix-process')"),
          "dbus.String('pid'): dbus.UInt32(" + QByteArray::number(::getpid()) + ",",
          QByteArray("dbus.String('start-time'): dbus.UInt64("),
          "dbus.String('uid'): dbus.Int32(" + QByteArray::number(::getuid()) + ","}) {
        EXPECT_TRUE(calls.contains(expected))
            << expected.toStdString() << " in " << calls.toStdString();
    }
    EXPECT_TRUE(calls.contains("\"/org/norvanta/PolicyKit1/AuthenticationAgent\""))
        << calls.toStdString();
}

TEST_F(PolkitAgentRegistrationTest, OutsideAnySessionTheDisplaySessionThenTheProcess) {
    // logind knows no session for our pid, but the user's display session; an authority that
    // does not take it for a process outside it refuses, and the process registers itself.
    ASSERT_TRUE(bus.startMock({"--session", "--template", "logind"}, "org.freedesktop.login1"))
        << bus.why();
    const QString manager = "org.freedesktop.login1.Manager";
    // Calls a method of the mock's own control interface on the object at `path`. An error is
    // recorded, but the test goes on.
    auto mockCall = [&](const QString& path, const QString& member, const QVariantList& args) {
        QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.login1", path,
                                                           "org.freedesktop.DBus.Mock", member);
        call.setArguments(args);
        const QDBusMessage reply = bus.connection().call(call);
        EXPECT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    };
    // Has to come first: it also creates the object of the user, on which Display is set further
    // down.
    mockCall("/org/freedesktop/login1", "AddSession",
             {"c7", "seat0", QVariant::fromValue<quint32>(::getuid()), "someone", true});
    // Replaces the template's own answer, so the lookup by pid fails with the error logind gives
    // for a process outside every session.
    mockCall("/org/freedesktop/login1", "AddMethod",
             {manager, "GetSessionByPID", "u", "o",
              "raise dbus.exceptions.DBusException('no session', "
              "name='org.freedesktop.login1.NoSessionForPID')"});
    // For uid 1000 this returns /org/freedesktop/login1/user/1000, the very path on which Display
    // is set below.
    mockCall("/org/freedesktop/login1", "AddMethod",
             {manager, "GetUser", "u", "o",
              "ret = dbus.ObjectPath('/org/freedesktop/login1/user/%d' % args[0])"});
    QDBusMessage display = QDBusMessage::createMethodCall(
        "org.freedesktop.login1", "/org/freedesktop/login1/user/" + QString::number(::getuid()),
        "org.freedesktop.DBus.Properties", "Set");
    // Display is a struct of session id and object path, "(so)". It is put together by hand
    // because no Qt type is registered for it here.
    QDBusArgument sessionStruct;
    sessionStruct.beginStructure();
    sessionStruct << QStringLiteral("c7") << QDBusObjectPath("/org/freedesktop/login1/session/c7");
    sessionStruct.endStructure();
    // Properties.Set wants a variant as its third argument. Without the QDBusVariant around it the
    // bare struct would be sent, and the signature would not fit.
    display << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("Display")
            << QVariant::fromValue(QDBusVariant(QVariant::fromValue(sessionStruct)));
    const QDBusMessage updated = bus.connection().call(display);
    ASSERT_NE(updated.type(), QDBusMessage::ErrorMessage) << updated.errorMessage().toStdString();
    // Refuses by the kind of subject: the first registration, with 'unix-session', raises, and the
    // second, with 'unix-process', gets through.
    startAuthority(
        "if args[0][0] == 'unix-session': raise dbus.exceptions.DBusException('Passed session "
        "and the session the caller is in differs. They must be equal for now.', "
        "name='org.freedesktop.PolicyKit1.Error.Failed')");

    const auto result = registerAgent(bus.address());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->has_value());
    const QByteArray calls = authorityLog();
    // The refused call is in the log as well, so both attempts can be found there. The search
    // shows that they were made, not in which order.
    EXPECT_TRUE(
        calls.contains("dbus.String('unix-session'), dbus.Dictionary({dbus.String("
                       "'session-id'): dbus.String('c7'"))
        << calls.toStdString();
    EXPECT_TRUE(calls.contains("dbus.String('unix-process')")) << calls.toStdString();
    EXPECT_TRUE(log->mentions("the authority refused the display session"));
}

// Both refusals bear the same D-Bus error name, so only the message can tell an agent that exists
// already from another refusal. With no logind on this bus the subject is the process from the
// start, and no other subject is left to try after the refusal.
TEST_F(PolkitAgentRegistrationTest, AuthoritysRefusalsMapToTheirErrors) {
    struct Case {
        const char* name;
        QString code;
        AgentError expected;
    };
    const Case cases[] = {
        {"another agent",
         "raise dbus.exceptions.DBusException('An authentication agent already exists for the "
         "given subject', name='org.freedesktop.PolicyKit1.Error.Failed')",
         AgentError::agentExists},
        {"other refusal",
         "raise dbus.exceptions.DBusException('Passed session and the session the caller is in "
         "differs.', name='org.freedesktop.PolicyKit1.Error.Failed')",
         AgentError::refused},
    };
    // One authority, its method replaced per case.
    startAuthority("");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDBusMessage add = QDBusMessage::createMethodCall("org.freedesktop.PolicyKit1",
                                                          "/org/freedesktop/PolicyKit1/Authority",
                                                          "org.freedesktop.DBus.Mock", "AddMethod");
        add << QStringLiteral("org.freedesktop.PolicyKit1.Authority")
            << QStringLiteral("RegisterAuthenticationAgent") << QStringLiteral("(sa{sv})ss")
            << QString() << c.code;
        ASSERT_NE(bus.connection().call(add).type(), QDBusMessage::ErrorMessage);
        const auto result = registerAgent(bus.address());
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error(), make_error_code(c.expected));
    }
    // The captured log belongs to the fixture and gathers the lines of both cases, so it can be
    // searched after the loop.
    EXPECT_TRUE(log->mentions("Not the authentication agent (agentExists)"));
}

TEST_F(PolkitAgentRegistrationTest, NoAuthorityOrNoBusIsNoAuthority) {
    // Nothing owns org.freedesktop.PolicyKit1 on this bus.
    auto result = registerAgent(bus.address());
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), make_error_code(AgentError::noAuthority));

    // Nothing was created under this name in the fresh folder, so the connection itself fails,
    // where the first half had a bus but no owner of the name.
    result = registerAgent("unix:path=" + folder.filePath("no-bus-here").toStdString());
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), make_error_code(AgentError::noAuthority));
}

}  // namespace
}  // namespace norvanta
