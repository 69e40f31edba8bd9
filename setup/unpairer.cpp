#include "setup/unpairer.h"

#include <algorithm>
#include <utility>

namespace norvanta {

std::shared_ptr<Unpairer> Unpairer::create(std::shared_ptr<PairingLink> link,
                                           std::shared_ptr<StateStore> stateStore,
                                           std::shared_ptr<LogSink> logSink) {
    std::shared_ptr<Unpairer> unpairer(
        new Unpairer(std::move(link), std::move(stateStore), std::move(logSink)));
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
                   std::shared_ptr<LogSink> logSink)
    : link_(std::move(link)),
      stateStore_(std::move(stateStore)),
      log_("Unpairer", std::move(logSink)) {}

bool Unpairer::isStored(const Uuid& phoneID) const {
    const auto& devices = stateStore_->state().devices;
    return std::any_of(devices.begin(), devices.end(),
                       [&](const auto& device) { return device.phoneID == phoneID; });
}

void Unpairer::unpair(const Uuid& phoneID) {
    if (!isStored(phoneID)) return;
    if (unpairing_.contains(phoneID)) return;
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
    finishUnpairing(phoneID, true, false);
}

void Unpairer::sendFinished(const Uuid& phoneID, bool delivered) {
    unpairing_.erase(phoneID);
    // Gone already when the device unpaired itself meanwhile.
    if (!isStored(phoneID)) return;
    if (!delivered) log_.info("unpair niet op tijd verstuurd: ontkoppelen met tombstone");
    finishUnpairing(phoneID, !delivered, false);
}

void Unpairer::finishUnpairing(const Uuid& phoneID, bool keepTombstone, bool byDevice) {
    std::string name;
    for (const auto& device : stateStore_->state().devices) {
        if (device.phoneID == phoneID) {
            name = device.name;
            break;
        }
    }
    if (auto saved = stateStore_->removeDevice(phoneID, keepTombstone); !saved) {
        // Still paired in the store and in the link, so the device keeps working.
        log_.error("Ontkoppelen opslaan mislukt: %{public}s", saved.error());
        return;
    }
    link_->forget(phoneID, keepTombstone);
    log_.info("Ontkoppeld%{public}s", keepTombstone ? ", tombstone bewaard" : "");
    if (auto callback = onUnpaired) callback(phoneID, name, byDevice);
}

void Unpairer::handleEvent(const TransportEvent& event) {
    const auto* received = event.received();
    if (received == nullptr || !received->message.is<Message::Unpair>()) return;
    if (!isStored(received->from)) return;
    log_.info("Een toestel heeft ontkoppeld");
    finishUnpairing(received->from, false, true);
}

void Unpairer::tombstoneDone(const Uuid& phoneID) {
    if (auto removed = stateStore_->removeTombstone(phoneID); !removed) {
        // The file keeps it, so the next launch tells the device once more.
        log_.error("Tombstone verwijderen mislukt: %{public}s", removed.error());
    }
}

}  // namespace norvanta
