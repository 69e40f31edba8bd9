/*
 * Mirrors the platform updater's availability flag into a published value; isStarted_ gates the
 * subscription, its removal and the check alike.
 */
#include "app/updater_model.h"

#include <utility>

namespace norvanta {

UpdaterModel::UpdaterModel(std::shared_ptr<Updater> updater, bool startsUpdater)
    : updater_(std::move(updater)),
      isStarted_(startsUpdater),
      alive_(std::make_shared<UpdaterModel*>(this)) {
    if (!isStarted_) return;
    canCheckForUpdates_.set(updater_->canCheckForUpdates());
    updater_->setOnCanCheckChanged([weak = std::weak_ptr<UpdaterModel*>(alive_)](bool canCheck) {
        if (auto self = weak.lock()) (*self)->canCheckForUpdates_.set(canCheck);
    });
}

UpdaterModel::~UpdaterModel() {
    if (isStarted_) updater_->setOnCanCheckChanged(nullptr);
}

void UpdaterModel::checkForUpdates(std::function<void(UpdateCheckResult)> completion) {
    // Returning here drops the completion uncalled, so a caller must not wait for an answer from
    // an updater that was not started.
    if (!isStarted_) return;
    updater_->checkForUpdates(std::move(completion));
}

}  // namespace norvanta
