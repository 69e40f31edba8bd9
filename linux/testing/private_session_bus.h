// A private D-Bus session bus for tests, with python-dbusmock services on it: the tests of the
// facilities that speak to session services never touch the user's own bus. Every process it
// starts (the bus daemon, the mocks) is stopped by its destructor. Header-only; needs a
// QCoreApplication.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::testing {

class PrivateSessionBus {
public:
    static constexpr const char* python = "/usr/bin/python3";

    PrivateSessionBus() {
        // A session bus without the system's service files: nothing is started on demand, so
        // the only services are the mocks the test starts (the system's own AT-SPI launcher,
        // for one, would otherwise answer).
        const QString config = folder_.filePath("session.conf");
        QFile file(config);
        if (!folder_.isValid() || !file.open(QIODevice::WriteOnly)) {
            why_ = "no folder for the bus configuration";
            return;
        }
        file.write(
            R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        file.close();
        auto daemon = std::make_unique<QProcess>();
        daemon->start("dbus-daemon", {"--config-file=" + config, "--nofork", "--print-address"});
        if (!daemon->waitForStarted(5000)) {
            why_ = "dbus-daemon cannot be started (install dbus-daemon)";
            return;
        }
        while (!daemon->canReadLine() && daemon->waitForReadyRead(5000)) {
        }
        address_ = daemon->readLine().trimmed().toStdString();
        processes_.push_back(std::move(daemon));
        if (address_.empty()) why_ = "dbus-daemon printed no address";
    }

    ~PrivateSessionBus() {
        if (connection_) QDBusConnection::disconnectFromBus(connectionName);
        // The mocks first, the bus last.
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            QProcess& process = **it;
            if (process.state() == QProcess::NotRunning) continue;
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(3000);
            }
        }
    }

    // Empty when the bus could not be started; then why() says what is missing.
    const std::string& address() const { return address_; }
    const std::string& why() const { return why_; }

    // Starts `python3 -m dbusmock` with `arguments` on this bus and waits until `busName` has an
    // owner; false (with why()) when it does not come.
    bool startMock(const QStringList& arguments, const QString& busName) {
        auto mock = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(address_));
        mock->setProcessEnvironment(environment);
        mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        mock->start(python, QStringList{"-m", "dbusmock"} + arguments);
        QProcess* started = mock.get();
        processes_.push_back(std::move(mock));
        if (!started->waitForStarted(5000)) {
            why_ = "python3 cannot be started";
            return false;
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (connection().interface()->isServiceRegistered(busName)) return true;
            if (started->state() == QProcess::NotRunning) break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(20);
        }
        why_ = "dbusmock did not take " + busName.toStdString() + " (install python3-dbusmock)";
        return false;
    }

    // Whether python3 can import dbusmock.
    static bool hasDbusmock() {
        QProcess probe;
        probe.start(python, {"-c", "import dbusmock"});
        return probe.waitForFinished(15000) && probe.exitStatus() == QProcess::NormalExit &&
               probe.exitCode() == 0;
    }

    // A connection of the test's own to the bus.
    QDBusConnection connection() {
        if (!connection_) {
            connection_ = true;
            return QDBusConnection::connectToBus(QString::fromStdString(address_), connectionName);
        }
        return QDBusConnection(connectionName);
    }

private:
    static constexpr const char* connectionName = "norvanta-test-private-bus";
    QTemporaryDir folder_;
    std::string address_;
    std::string why_;
    bool connection_ = false;
    std::vector<std::unique_ptr<QProcess>> processes_;
};

}  // namespace norvanta::testing
