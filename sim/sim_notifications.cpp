/*
 * Delivers posts after a delay on the service queue and records each as shown or dropped. The
 * queued work judges the two switches under the state's mutex, which the setters and readers take
 * as well.
 */
#include "sim/sim_notifications.h"

#include <utility>

namespace norvanta {

SimNotifications::SimNotifications(DispatchQueue& serviceQueue, const Clock& clock,
                                   double latencySeconds)
    : serviceQueue_(serviceQueue),
      clock_(clock),
      latencySeconds_(latencySeconds),
      state_(std::make_shared<State>()) {}

SimNotifications::~SimNotifications() = default;

void SimNotifications::setAuthorized(bool isAuthorized) {
    std::lock_guard lock(state_->mutex);
    state_->isAuthorized = isAuthorized;
}

void SimNotifications::setAvailable(bool isAvailable) {
    std::lock_guard lock(state_->mutex);
    state_->isAvailable = isAvailable;
}

void SimNotifications::post(const std::string& title, const std::string& body) {
    // Capturing this would dangle if the object were destroyed before the work is due. The raw
    // clock pointer is used only after the weak pointer has locked.
    std::weak_ptr<State> weakState = state_;
    const Clock* clock = &clock_;
    serviceQueue_.after(latencySeconds_, [weakState, clock, title, body] {
        auto state = weakState.lock();
        if (!state) return;
        std::lock_guard lock(state->mutex);
        // Judged at delivery: with a latency of 0.01 s, setAuthorized(false) right after post
        // still drops that notification.
        if (state->isAuthorized && state->isAvailable) {
            state->shown.push_back(Shown{title, body, clock->monotonicSeconds()});
        } else {
            ++state->dropped;
        }
    });
}

std::vector<SimNotifications::Shown> SimNotifications::shown() const {
    std::lock_guard lock(state_->mutex);
    return state_->shown;
}

int SimNotifications::droppedCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

}  // namespace norvanta
