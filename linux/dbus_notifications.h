// DBusNotifications: notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus).
//
// Each post is one asynchronous `Notify` call with the application name "Norvanta", no icon,
// no actions and the server's default expiry. The call never blocks the main thread; when no
// service answers or it answers with an error, the notification is dropped and the error is
// logged at info level (category "Notifier"), without the body.
//
// Create, use and destroy on the thread of the Qt event loop. Answers that arrive after
// destruction are ignored.
#pragma once

#include <memory>
#include <string>

#include "platform/log_sink.h"
#include "platform/notifications.h"

namespace norvanta {

class DBusNotifications final : public Notifications {
public:
    // `busAddress` empty: the session bus; otherwise the bus at that address (tests run a
    // private one).
    explicit DBusNotifications(std::shared_ptr<LogSink> log, const std::string& busAddress = {});
    ~DBusNotifications() override;
    DBusNotifications(const DBusNotifications&) = delete;
    DBusNotifications& operator=(const DBusNotifications&) = delete;

    void post(const std::string& title, const std::string& body) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta
