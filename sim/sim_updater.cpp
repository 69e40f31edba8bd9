/*
 * Plays an update check through work queued on the main queue. checkForUpdates refuses or starts a
 * check, answer turns the published version into a result, and a finishing step reopens checking
 * and calls the completion. Refusals take the same queued path as answers. There is no lock, so
 * calls must stay on that queue.
 */
#include "sim/sim_updater.h"

#include <utility>

namespace norvanta {

SimUpdater::SimUpdater(DispatchQueue& mainQueue, bool isConfigured, std::string runningVersion,
                       double latencySeconds, double timeoutSeconds)
    : mainQueue_(mainQueue),
      isConfigured_(isConfigured),
      runningVersion_(std::move(runningVersion)),
      latencySeconds_(latencySeconds),
      timeoutSeconds_(timeoutSeconds),
      canCheck_(isConfigured),
      alive_(std::make_shared<SimUpdater*>(this)) {}

SimUpdater::~SimUpdater() = default;

bool SimUpdater::canCheckForUpdates() const {
    return canCheck_;
}

void SimUpdater::setOnCanCheckChanged(std::function<void(bool)> onChange) {
    onCanCheckChanged_ = std::move(onChange);
}

void SimUpdater::publish(AvailableUpdate update) {
    published_ = std::move(update);
}

void SimUpdater::failChecks(std::optional<UpdateError> error) {
    failure_ = error;
}

void SimUpdater::setServerSilent(bool isSilent) {
    isSilent_ = isSilent;
}

void SimUpdater::setCanCheck(bool canCheck) {
    // Setting the same value again does not call the callback.
    if (canCheck_ == canCheck) return;
    canCheck_ = canCheck;
    if (onCanCheckChanged_) onCanCheckChanged_(canCheck);
}

UpdateCheckResult SimUpdater::answer() const {
    if (failure_) return fail(*failure_);
    if (!published_) return fail(UpdateError::httpStatus);  // nothing published: 404
    auto order = compareVersions(published_->version, runningVersion_);
    if (!order) return fail(UpdateError::malformedFeed);
    if (*order > 0) return std::optional<AvailableUpdate>(*published_);
    // An equal or older published version is a successful answer without an update.
    return std::optional<AvailableUpdate>();
}

void SimUpdater::checkForUpdates(std::function<void(UpdateCheckResult)> completion) {
    std::weak_ptr<SimUpdater*> weak = alive_;
    // This lambda reaches mainQueue_ through this, so it may be called only while the updater
    // exists: directly below, or after the weak pointer has locked.
    auto finishLater = [this, weak, completion = std::move(completion)](
                           double delay, UpdateCheckResult result, bool endsCheck) mutable {
        mainQueue_.after(delay, [weak, completion = std::move(completion),
                                 result = std::move(result), endsCheck]() mutable {
            auto self = weak.lock();
            if (!self) return;
            // A refused call must not end the check that is running. The flags are reset before
            // the completion runs, so the completion can start the next check at once.
            if (endsCheck) {
                (*self)->isChecking_ = false;
                (*self)->setCanCheck(true);
            }
            completion(std::move(result));
        });
    };
    if (!isConfigured_) return finishLater(0, fail(UpdateError::notConfigured), false);
    if (isChecking_) return finishLater(0, fail(UpdateError::checkInProgress), false);
    ++checks_;
    isChecking_ = true;
    setCanCheck(false);
    // Silence is decided when the check starts; turning it off later does not shorten this wait.
    if (isSilent_) return finishLater(timeoutSeconds_, fail(UpdateError::timedOut), true);
    // The server's answer is what it publishes when the answer arrives, not when asked.
    mainQueue_.after(latencySeconds_, [weak, finishLater]() mutable {
        auto self = weak.lock();
        if (!self) return;
        finishLater(0, (*self)->answer(), true);
    });
}

}  // namespace norvanta
