// UpdaterModel: the "Check for Updates…" item's model over the platform's update check.
//
// Owned by the app model for the whole run. `canCheckForUpdates` mirrors the platform updater's
// flag (initial value and every change); it stays false when the updater was not started, as
// under a test host. The subscription holds the model weakly: a change that arrives after the
// model is gone is dropped. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "base/published.h"
#include "platform/updater.h"

namespace norvanta {

class UpdaterModel {
public:
    // With `startsUpdater` false nothing is subscribed and no check ever starts.
    UpdaterModel(std::shared_ptr<Updater> updater, bool startsUpdater);
    ~UpdaterModel();
    UpdaterModel(const UpdaterModel&) = delete;
    UpdaterModel& operator=(const UpdaterModel&) = delete;

    const Published<bool>& canCheckForUpdates() const { return canCheckForUpdates_; }

    // The user-initiated check; `completion` runs once, later, on the main queue with the answer
    // the view shows (a newer version, up to date, or the error). Without a started updater the
    // item is disabled and nothing happens.
    void checkForUpdates(std::function<void(UpdateCheckResult)> completion);

private:
    std::shared_ptr<Updater> updater_;
    bool isStarted_;
    Published<bool> canCheckForUpdates_{false};
    std::shared_ptr<UpdaterModel*> alive_;
};

}  // namespace norvanta
