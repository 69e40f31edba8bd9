#include "setup/unpairer.h"

#include <algorithm>
#include <utility>

namespace norvanta {

std::shared_ptr<Unpairer> Unpairer::create(std::shared_ptr<PairingLink> link,
                                           std::shared_ptr<StateStore> stateStore,
                                           std::shared_ptr<Scheduler> scheduler,
                                           std::shared_ptr<LogSink> logSink) {
    std::shared_ptr<Unpairer> unpairer(new Unpairer(std::move(link), std::move(stateStore),
                                                    std::move(scheduler), std::move(logSink)));
    std::weak_ptr<Unpairer> weak = unpairer;
    unpairer->link_->addObserver([weak](const TransportEvent& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    unpairer->link_->setOnTombstoneDone([weak](const Uuid& phoneID) {
        if (auto self = weak.lock()) self->tombstoneDone(phoneID);
    });
    return unpairer;
}

Unpairer::Unpairer(std::shared_ptr<PairingLink> link, std::shared_ptr<StateStore> stateStore,
                   std::shared_ptr<Scheduler> scheduler, std::shared_ptr<LogSink> logSink)
    : link_(std::move(link)),
      stateStore_(std::move(stateStore)),
      scheduler_(std::move(scheduler)),
      log_("Unpairer", std::move(logSink)) {}

std::set<Uuid> Unpairer::savesPending() const {
    std::set<Uuid> ids;
    for (const auto& [phoneID, retry] : saveRetries_) ids.insert(phoneID);
    return ids;
}

bool Unpairer::isStored(const Uuid& phoneID) const {
    const auto& devices = stateStore_->state().devices;
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& device) { return device.phoneID == phoneID; });
}

void Unpairer::unpair(const Uuid& phoneID) {
    if (!isStored(phoneID)) return;
    if (unpairing_.contains(phoneID)) return;
    if (saveRetries_.contains(phoneID)) {
        // The device has let go already: nothing is sent again, only the save is tried.
        retrySave(phoneID);
        return;
    }
    if (link_->connectedDevices().contains(phoneID) &&
        !link_->send(Message::Unpair{}, {phoneID}).empty()) {
        // Inserted before the wait: its completion may come at once when nothing is queued.
        unpairing_.insert(phoneID);
        std::weak_ptr<Unpairer> weak = weak_from_this();
        link_->waitForDelivery(phoneID, deliveryTimeout, [weak, phoneID](bool delivered) {
            if (auto self = weak.lock()) self->sendFinished(phoneID, delivered);
        });
        return;
    }
    log_.info("Toestel niet verbonden: ontkoppelen met tombstone");
    if (!finishUnpairing(phoneID, true, false)) unpairFailed(phoneID);
}

void Unpairer::sendFinished(const Uuid& phoneID, bool delivered) {
    unpairing_.erase(phoneID);
    // Gone already when the device unpaired itself meanwhile.
    if (!isStored(phoneID)) return;
    if (!delivered) log_.info("unpair niet op tijd verstuurd: ontkoppelen met tombstone");
    if (finishUnpairing(phoneID, !delivered, false)) return;
    if (!delivered) {
        unpairFailed(phoneID);
        return;
    }
    // The device has let go of this Mac: keeping it paired would keep a device that no longer
    // answers, so the removal stands and its save is tried again.
    log_.info("unpair afgeleverd, ontkoppelen niet opgeslagen: later opnieuw");
    scheduleSave(phoneID, saveRetryDelay);
}

void Unpairer::unpairFailed(const Uuid& phoneID) {
    // A removal that is still on its way, or waits for its save, is not given up.
    if (unpairing_.contains(phoneID) || saveRetries_.contains(phoneID)) return;
    if (auto callback = onUnpairFailed) callback(phoneID);
}

void Unpairer::scheduleSave(const Uuid& phoneID, double delay) {
    std::weak_ptr<Unpairer> weak = weak_from_this();
    auto task = scheduler_->schedule(delay, [weak, phoneID] {
        if (auto self = weak.lock()) self->retrySave(phoneID);
    });
    saveRetries_[phoneID] = SaveRetry{std::move(task), delay};
}

void Unpairer::retrySave(const Uuid& phoneID) {
    auto found = saveRetries_.find(phoneID);
    if (found == saveRetries_.end()) return;
    const double delay = found->second.delay;
    found->second.task->cancel();
    saveRetries_.erase(found);
    // Gone already when the device unpaired itself meanwhile.
    if (!isStored(phoneID)) return;
    if (finishUnpairing(phoneID, false, false)) return;
    scheduleSave(phoneID, std::min(delay * 2, saveRetryLongestDelay));
}

bool Unpairer::finishUnpairing(const Uuid& phoneID, bool keepTombstone, bool byDevice) {
    std::string name;
    for (const auto& device : stateStore_->state().devices) {
        if (device.phoneID == phoneID) {
            name = device.name;
            break;
        }
    }
    if (auto saved = stateStore_->removeDevice(phoneID, keepTombstone); !saved) {
        // Nothing changed, in the store or in the link; the caller decides what follows.
        log_.error("Ontkoppelen opslaan mislukt: %{public}s", saved.error());
        return false;
    }
    link_->forget(phoneID, keepTombstone);
    log_.info("Ontkoppeld%{public}s", keepTombstone ? ", tombstone bewaard" : "");
    if (auto callback = onUnpaired) callback(phoneID, name, byDevice);
    return true;
}

void Unpairer::handleEvent(const TransportEvent& event) {
    const auto* received = event.received();
    if (received == nullptr || !received->message.is<Message::Unpair>()) return;
    if (!isStored(received->from)) return;
    log_.info("Een toestel heeft ontkoppeld");
    if (!finishUnpairing(received->from, false, true)) unpairFailed(received->from);
}

void Unpairer::tombstoneDone(const Uuid& phoneID) {
    if (auto removed = stateStore_->removeTombstone(phoneID); !removed) {
        // The file keeps it, so the next launch tells the device once more.
        log_.error("Tombstone verwijderen mislukt: %{public}s", removed.error());
    }
}

}  // namespace norvanta
