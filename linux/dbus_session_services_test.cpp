// Notifications and accessibility trust against services on a private session bus (python-
// dbusmock), never the user's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "linux/atspi_accessibility_trust.h"
#include "linux/dbus_notifications.h"
#include "linux/testing/private_session_bus.h"
#include "linux/testing/qt_event_loop_test.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

// Gives each test its own folder, bus and log. Tests are skipped, not failed, when the machine has
// no private bus or no dbusmock.
class SessionBusTest : public testing::QtEventLoopTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.isValid());
        if (bus.address().empty()) GTEST_SKIP() << "no private session bus: " << bus.why();
        if (!testing::PrivateSessionBus::hasDbusmock()) {
            GTEST_SKIP() << "python3-dbusmock is missing (scripts/bootstrap.sh installs it)";
        }
    }

    // The file is closed when the function returns, so its content is written out before a mock or
    // a shell opens it.
    QString writeFile(const QString& name, const QByteArray& text) {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        return path;
    }
    // A file that cannot be opened reads as empty, which lets spinUntil poll for a file that
    // another process has yet to create.
    QByteArray readFile(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Matches the start of a line only, so a test can leave out the changing rest, such as a
    // notification's id or an error's text.
    bool logged(const std::string& start) {
        for (const auto& line : log->messages()) {
            if (line.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    // Members are destroyed in reverse order, so the bus goes before the folder that holds the
    // mock's template and log.
    QTemporaryDir folder;
    testing::PrivateSessionBus bus;
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
};

TEST_F(SessionBusTest, NotificationArrivesWithApplicationNameTitleAndBody) {
    const QString calls = folder.filePath("calls.log");
    ASSERT_TRUE(bus.startMock({"--template", "notification_daemon", "-l", calls},
                              "org.freedesktop.Notifications"))
        << bus.why();
    DBusNotifications notifications(log, bus.address());
    // The dash is not ASCII, so the test also shows that the text crosses the bus as UTF-8.
    const std::string body = "Test passed – Norvanta filled in your password.";
    notifications.post("Norvanta", body);

    // The mock logs the arguments in call order: application name, id 0, empty icon, title, body.
    // The text looked for ends at the body's closing quote, so the arguments after it do not
    // matter.
    const QByteArray expected =
        QByteArray("Notify \"Norvanta\" 0 \"\" \"Norvanta\" \"") + body.c_str() + "\"";
    EXPECT_TRUE(spinUntil([&] { return readFile(calls).contains(expected); }))
        << readFile(calls).toStdString();
    // The answer comes after the mock has logged the call, so it needs a wait of its own.
    EXPECT_TRUE(spinUntil([&] { return logged("Notification shown"); }));
}

TEST_F(SessionBusTest, RefusingOrMissingServiceDropsTheNotification) {
    // A service that answers every Notify with an error.
    const QString refusing = writeFile("refusing.py", R"(import dbus
BUS_NAME = 'org.freedesktop.Notifications'
MAIN_OBJ = '/org/freedesktop/Notifications'
MAIN_IFACE = 'org.freedesktop.Notifications'
SYSTEM_BUS = False
def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'Notify', 'susssasa{sv}i', 'u',
                   'raise dbus.exceptions.DBusException("refused", name="org.example.Refused")')
)");
    // No mock runs yet, so the bus itself answers that the service is unknown.
    DBusNotifications unanswered(log, bus.address());
    unanswered.post("Norvanta", "secret body");
    ASSERT_TRUE(spinUntil([&] { return logged("Notification dropped: "); }));
    EXPECT_TRUE(logged("Notification dropped: org.freedesktop.DBus.Error.ServiceUnknown"));

    // From here the name has an owner whose Notify raises an error, which tests a refusal by the
    // service and not by the bus.
    ASSERT_TRUE(bus.startMock({"--template", refusing}, "org.freedesktop.Notifications"))
        << bus.why();
    DBusNotifications refused(log, bus.address());
    refused.post("Norvanta", "secret body");
    EXPECT_TRUE(spinUntil([&] { return logged("Notification dropped: org.example.Refused"); }));
    // Covers the lines of both posts, since they share one log.
    for (const auto& line : log->messages()) EXPECT_EQ(line.find("secret body"), std::string::npos);
}

class AccessibilityBusTest : public SessionBusTest {
protected:
    // The AT-SPI bus launcher: GetAddress and the org.a11y.Status switches.
    bool startLauncher(bool isEnabled) {
        const QString launcher = writeFile("a11y.py", R"(import dbus
BUS_NAME = 'org.a11y.Bus'
MAIN_OBJ = '/org/a11y/bus'
MAIN_IFACE = 'org.a11y.Bus'
SYSTEM_BUS = False
def load(mock, parameters):
    mock.AddMethod(MAIN_IFACE, 'GetAddress', '', 's', 'ret = "unix:path=/nonexistent/a11y"')
    mock.AddProperties('org.a11y.Status', {
        'IsEnabled': dbus.Boolean(parameters.get('enabled', False)),
        'ScreenReaderEnabled': dbus.Boolean(False)})
)");
        return bus.startMock({"--template", launcher, "--parameters",
                              isEnabled ? R"({"enabled": true})" : R"({"enabled": false})"},
                             "org.a11y.Bus");
    }

    // IsEnabled read straight from the launcher, not through the code under test.
    bool launcherIsEnabled() {
        QDBusMessage get = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                          "org.freedesktop.DBus.Properties", "Get");
        get << QString("org.a11y.Status") << QString("IsEnabled");
        QDBusMessage reply = bus.connection().call(get);
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    }
};

TEST_F(AccessibilityBusTest, TrustedOnlyWithTheBusAndTheSwitchOn) {
    AtspiAccessibilityTrust trust(log, bus.address(), 2000);
    // The object starts out assuming trust, so this first false is a change and gets logged.
    EXPECT_FALSE(trust.isTrusted());  // no launcher on the bus
    EXPECT_TRUE(logged("Accessibility unavailable: the accessibility bus does not answer"));
    trust.requestTrust();  // nobody to ask: logged, nothing else
    EXPECT_TRUE(logged("Accessibility cannot be switched on"));

    // The launcher starts after `trust` has connected, so this also shows that one object notices
    // a service that appears later.
    ASSERT_TRUE(startLauncher(false)) << bus.why();
    EXPECT_FALSE(trust.isTrusted());
    EXPECT_FALSE(launcherIsEnabled());
    trust.requestTrust();
    // Asks the launcher first, so that a wrong write and a wrong read in the code under test
    // cannot hide each other.
    EXPECT_TRUE(launcherIsEnabled());
    EXPECT_TRUE(trust.isTrusted());
}

TEST_F(AccessibilityBusTest, OpenSettingsRunsTheControlCenterOnlyWhenOnPath) {
    const QString output = folder.filePath("opened");
    // The script writes its arguments joined by spaces to the output file, so the test sees
    // exactly what the program was started with.
    const QString program = writeFile(
        "gnome-control-center", "#!/bin/sh\nprintf '%s' \"$*\" > '" + output.toUtf8() + "'\n");
    // findExecutable passes over files without execute permission.
    chmod(program.toLocal8Bit().constData(), 0755);
    const char* savedPath = std::getenv("PATH");
    // Copied before PATH is changed, since setenv may invalidate the pointer that getenv returned.
    const std::string restore = savedPath ? savedPath : "";

    AtspiAccessibilityTrust trust(log, bus.address());
    // Points PATH at a folder that does not exist, so even an installed control center is not
    // found.
    setenv("PATH", folder.filePath("empty").toLocal8Bit().constData(), 1);
    EXPECT_FALSE(trust.openSettings());
    setenv("PATH", folder.path().toLocal8Bit().constData(), 1);
    EXPECT_TRUE(trust.openSettings());
    setenv("PATH", restore.c_str(), 1);
    // The program runs detached, so its output may appear only after openSettings has returned.
    // PATH can be restored before that, as the child already has its own environment.
    EXPECT_TRUE(spinUntil([&] { return readFile(output) == "universal-access"; }));
}

}  // namespace
}  // namespace norvanta
