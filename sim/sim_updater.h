// SimUpdater: the simulated computer's update check, against a simulated feed server.
//
// Configured or not at construction (a real updater without a feed URL or a public key cannot
// check). A check takes `latencySeconds` of virtual time and answers on the main queue with the
// version the server publishes, compared with the running version; the server can instead fail
// the next checks with a chosen error, or stay silent, in which case the check ends with
// UpdateError::timedOut after `timeoutSeconds`. While a check runs, `canCheckForUpdates` is false
// and a second check fails with checkInProgress.
//
// Main queue only, like the real updater.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "platform/updater.h"

namespace norvanta {

class SimUpdater final : public Updater {
public:
    SimUpdater(DispatchQueue& mainQueue, bool isConfigured, std::string runningVersion,
               double latencySeconds = 0.2, double timeoutSeconds = 15);
    ~SimUpdater() override;

    bool canCheckForUpdates() const override;
    void setOnCanCheckChanged(std::function<void(bool)> onChange) override;
    void checkForUpdates(std::function<void(UpdateCheckResult)> completion) override;

    // What the server publishes; an unparsable version makes checks fail with malformedFeed.
    void publish(AvailableUpdate update);
    // The following checks fail with `error` (e.g. badSignature, httpStatus); nullopt ends it.
    void failChecks(std::optional<UpdateError> error);
    void setServerSilent(bool isSilent);
    int checkCount() const { return checks_; }

private:
    void setCanCheck(bool canCheck);
    UpdateCheckResult answer() const;

    DispatchQueue& mainQueue_;
    const bool isConfigured_;
    const std::string runningVersion_;
    const double latencySeconds_;
    const double timeoutSeconds_;
    bool isChecking_ = false;
    bool canCheck_;
    std::function<void(bool)> onCanCheckChanged_;
    std::optional<AvailableUpdate> published_;
    std::optional<UpdateError> failure_;
    bool isSilent_ = false;
    int checks_ = 0;
    // Checks in flight hold it weakly and do nothing once the updater is gone.
    std::shared_ptr<SimUpdater*> alive_;
};

}  // namespace norvanta
