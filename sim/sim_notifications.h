// SimNotifications: the simulated computer's notification service.
//
// Owned by whoever builds the simulated computer. Like the real service it answers later, on its
// own queue, `latencySeconds` after a post: a notification is shown when the user allowed
// notifications and the service runs, and dropped otherwise (counted, not shown). Posts that
// were shown are kept with the virtual time they were shown at.
//
// Thread-safe. The service queue and the clock must outlive it; answers still due when it is
// destroyed are dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/notifications.h"

namespace norvanta {

class SimNotifications final : public Notifications {
public:
    struct Shown {
        std::string title;
        std::string body;
        double at = 0;  // monotonic virtual seconds

        friend bool operator==(const Shown&, const Shown&) = default;
    };

    SimNotifications(DispatchQueue& serviceQueue, const Clock& clock, double latencySeconds = 0.01);
    ~SimNotifications() override;

    // Whether the user allows this application's notifications; true at start.
    void setAuthorized(bool isAuthorized);
    // Whether the service runs; true at start.
    void setAvailable(bool isAvailable);

    void post(const std::string& title, const std::string& body) override;

    std::vector<Shown> shown() const;
    int droppedCount() const;

private:
    struct State {
        mutable std::mutex mutex;
        bool isAuthorized = true;
        bool isAvailable = true;
        std::vector<Shown> shown;
        int dropped = 0;
    };

    DispatchQueue& serviceQueue_;
    const Clock& clock_;
    const double latencySeconds_;
    // Shared with the answers in flight, which do nothing once the service is gone.
    std::shared_ptr<State> state_;
};

}  // namespace norvanta
