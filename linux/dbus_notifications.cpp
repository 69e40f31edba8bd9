/*
 * Sends each notification as an asynchronous D-Bus call and logs what became of it. post builds
 * the message and hands the pending call to a watcher, whose finished signal later reports the
 * shown id or the error through Impl::logLine. The watchers are children of Impl's context object,
 * which ties their callbacks to the life of Impl. A post without a connection ends at once with a
 * log line, and nothing is queued or tried again.
 */
#include "linux/dbus_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <utility>

namespace norvanta {

namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";
constexpr const char* applicationName = "Norvanta";
// The server's default expiry.
constexpr int defaultExpiry = -1;

QDBusConnection connectionFor(const std::string& busAddress) {
    if (busAddress.empty()) return QDBusConnection::sessionBus();
    // A name of its own per instance: Qt shares connections by name.
    static std::atomic<int> counter{0};
    const QString name = QStringLiteral("norvanta-notifications-%1").arg(++counter);
    return QDBusConnection::connectToBus(QString::fromStdString(busAddress), name);
}

}  // namespace

struct DBusNotifications::Impl {
    std::shared_ptr<LogSink> log;
    QDBusConnection connection;
    bool isPrivate;
    // Parent of the watchers of calls in flight: deleting it drops their answers.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();

    Impl(std::shared_ptr<LogSink> sink, const std::string& busAddress)
        : log(std::move(sink)),
          connection(connectionFor(busAddress)),
          isPrivate(!busAddress.empty()) {}

    ~Impl() {
        // Must come before the rest of Impl goes away: the callbacks hold a raw pointer to Impl,
        // and deleting the context deletes the watchers that would run them.
        context.reset();
        // The shared session connection stays open for other users in the process.
        if (isPrivate) QDBusConnection::disconnectFromBus(connection.name());
    }

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        log->write(LogRecord{level, "com.corvellian.norvanta", "Notifier", message, message});
    }
};

DBusNotifications::DBusNotifications(std::shared_ptr<LogSink> log, const std::string& busAddress)
    : impl_(std::make_unique<Impl>(std::move(log), busAddress)) {}

DBusNotifications::~DBusNotifications() = default;

void DBusNotifications::post(const std::string& title, const std::string& body) {
    if (!impl_->connection.isConnected()) {
        impl_->logLine(LogLevel::info, "Notification dropped: no session bus");
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "Notify");
    // Order and types form the signature susssasa{sv}i that Notify expects: application name, id
    // to replace, icon, title, body, actions, hints, expiry. The 0 must be unsigned to go out as
    // `u`, and as an id it means a new notification.
    call << QString::fromLatin1(applicationName) << 0u << QString() << QString::fromStdString(title)
         << QString::fromStdString(body) << QStringList() << QVariantMap() << defaultExpiry;
    auto* watcher =
        new QDBusPendingCallWatcher(impl_->connection.asyncCall(call), impl_->context.get());
    Impl* impl = impl_.get();
    // With the context as receiver, the connection ends when the context is deleted, so the
    // captured pointer is not used after Impl.
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, impl_->context.get(),
        [impl](QDBusPendingCallWatcher* finished) {
            QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
                // The service chooses the error text, so at most 200 characters of it are logged.
                impl->logLine(LogLevel::info,
                              "Notification dropped: " + reply.error().name().toStdString() + " " +
                                  reply.error().message().left(200).toStdString());
            } else {
                impl->logLine(LogLevel::debug,
                              "Notification shown as " + std::to_string(reply.value()));
            }
            // Frees the watcher once its signal has returned; otherwise it would stay until the
            // context is deleted.
            finished->deleteLater();
        });
}

}  // namespace norvanta
