// Notifications: short messages to the user from the desktop's notification service.
//
// The app model owns one and posts its three kinds of notice through it (a device that unpaired
// itself, a password that seems to have changed, the self-test's outcome). A notification has a
// title and a body and is shown at once; there is no answer. Posting never blocks and never
// fails visibly: when the user has not allowed notifications, no service answers, or the service
// refuses, the notification is dropped (implementations may log that at debug or info level,
// never the body at a level that leaves the machine by default).
//
// Call from the main thread.
#pragma once

#include <string>

namespace norvanta {

class Notifications {
public:
    virtual ~Notifications() = default;

    virtual void post(const std::string& title, const std::string& body) = 0;
};

}  // namespace norvanta
