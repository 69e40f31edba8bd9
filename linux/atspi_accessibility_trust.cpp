/*
 * Makes blocking D-Bus calls to the accessibility launcher, first for its address and then for its
 * switch, and reports the right as granted only when both answers are good. isTrusted goes through
 * Impl::check, which stops at the first failed step and hands back the reason for the log.
 * requestTrust writes the same property that check reads, so its effect shows at the next
 * isTrusted. Impl holds the connection and the last answer, which is how repeated answers stay out
 * of the log. openSettings does not touch the bus.
 */
#include "linux/atspi_accessibility_trust.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <atomic>
#include <optional>
#include <utility>

namespace norvanta {

namespace {

// The launcher uses one string as both its bus name and its main interface. GetAddress is called
// on that interface, while IsEnabled belongs to the status interface and is reached through the
// standard Properties interface.
constexpr const char* serviceName = "org.a11y.Bus";
constexpr const char* objectPath = "/org/a11y/bus";
constexpr const char* busInterface = "org.a11y.Bus";
constexpr const char* statusInterface = "org.a11y.Status";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* settingsProgram = "gnome-control-center";

// Qt keeps connections by name, so each private one gets a fresh number: the first is
// norvanta-a11y-1, the next norvanta-a11y-2. An empty address gives Qt's shared session
// connection.
QDBusConnection connectionFor(const std::string& busAddress) {
    if (busAddress.empty()) return QDBusConnection::sessionBus();
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("norvanta-a11y-%1").arg(++counter);
    return QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
}

}  // namespace

struct AtspiAccessibilityTrust::Impl {
    std::shared_ptr<LogSink> log;
    QDBusConnection connection;
    bool isPrivate;
    int timeoutMs;
    // Starts as true, so a first answer of false is logged and a first answer of true is not.
    bool lastTrusted = true;  // logs only changes

    Impl(std::shared_ptr<LogSink> sink, const std::string& busAddress, int timeout)
        : log(std::move(sink)),
          connection(connectionFor(busAddress)),
          isPrivate(!busAddress.empty()),
          timeoutMs(timeout) {}

    ~Impl() {
        // Only the connection opened under its own name is closed; the session connection is
        // shared with the rest of the process.
        if (isPrivate) QDBusConnection::disconnectFromBus(connection.name());
    }

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        log->write(LogRecord{level, "com.corvellian.norvanta", "Accessibility", message, message});
    }

    QDBusMessage call(const char* interface, const char* method, const QVariantList& arguments) {
        QDBusMessage message =
            QDBusMessage::createMethodCall(serviceName, objectPath, interface, method);
        message.setArguments(arguments);
        // Blocks the thread without running the event loop. An error or a time-out comes back as
        // an error message, not an exception, so callers must look at the reply's type.
        return connection.call(message, QDBus::Block, timeoutMs);
    }

    // The reply's only argument, when the reply is one of the expected type.
    static std::optional<QVariant> onlyArgument(const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) {
            return std::nullopt;
        }
        return reply.arguments().front();
    }

    // Makes up to two calls, so with the default of 1000 ms it can block for about two seconds.
    // `why` is set on each path that returns false and left alone on success.
    bool check(std::string& why) {
        if (!connection.isConnected()) {
            why = "no session bus";
            return false;
        }
        QDBusMessage address = call(busInterface, "GetAddress", {});
        auto value = onlyArgument(address);
        if (!value || value->metaType().id() != QMetaType::QString || value->toString().isEmpty()) {
            why = "the accessibility bus does not answer";
            if (address.type() == QDBusMessage::ErrorMessage) {
                why += " (" + address.errorName().toStdString() + ")";
            }
            return false;
        }
        QDBusMessage enabled =
            call(propertiesInterface, "Get",
                 {QString::fromLatin1(statusInterface), QStringLiteral("IsEnabled")});
        value = onlyArgument(enabled);
        // Properties.Get answers a variant holding the value.
        if (!value || value->metaType().id() != qMetaTypeId<QDBusVariant>()) {
            why = "the accessibility switch cannot be read";
            return false;
        }
        const QVariant inner = value->value<QDBusVariant>().variant();
        // The inner type is tested too, because toBool would also convert a number or a string.
        if (inner.metaType().id() != QMetaType::Bool || !inner.toBool()) {
            why = "assistive technologies are switched off";
            return false;
        }
        return true;
    }
};

AtspiAccessibilityTrust::AtspiAccessibilityTrust(std::shared_ptr<LogSink> log,
                                                 const std::string& busAddress, int callTimeoutMs)
    : impl_(std::make_unique<Impl>(std::move(log), busAddress, callTimeoutMs)) {}

AtspiAccessibilityTrust::~AtspiAccessibilityTrust() = default;

bool AtspiAccessibilityTrust::isTrusted() {
    std::string why;
    const bool trusted = impl_->check(why);
    // Only the bool is compared, so two failures in a row log once even when their reasons differ.
    if (trusted != impl_->lastTrusted) {
        impl_->logLine(LogLevel::info, trusted ? std::string("Accessibility available")
                                               : "Accessibility unavailable: " + why);
        impl_->lastTrusted = trusted;
    }
    return trusted;
}

void AtspiAccessibilityTrust::requestTrust() {
    if (!impl_->connection.isConnected()) {
        impl_->logLine(LogLevel::error, "Accessibility cannot be switched on: no session bus");
        return;
    }
    // Properties.Set takes a variant as its third argument; without the QDBusVariant wrapper the
    // value would go out as a plain boolean and the signature would not match.
    QDBusMessage reply =
        impl_->call(propertiesInterface, "Set",
                    {QString::fromLatin1(statusInterface), QStringLiteral("IsEnabled"),
                     QVariant::fromValue(QDBusVariant(true))});
    if (reply.type() != QDBusMessage::ReplyMessage) {
        impl_->logLine(LogLevel::error,
                       "Accessibility cannot be switched on: " + reply.errorName().toStdString());
    }
}

bool AtspiAccessibilityTrust::openSettings() {
    // A missing program returns false without a log line; a program that is found but does not
    // start is logged.
    const QString program = QStandardPaths::findExecutable(QString::fromLatin1(settingsProgram));
    if (program.isEmpty()) return false;
    if (!QProcess::startDetached(program, {QStringLiteral("universal-access")})) {
        impl_->logLine(LogLevel::error, "Accessibility settings cannot be opened");
        return false;
    }
    return true;
}

}  // namespace norvanta
