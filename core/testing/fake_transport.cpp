/*
 * Keeps the connected set, the per-device queues and a record of sends, and reports changes to
 * observers synchronously. A send is accepted for devices that are connected and not refusing, and
 * its drop handler is kept only where the device is holding. Losing a connection can then discard
 * that queue and call those handlers before observers hear of the change.
 */
#include "core/testing/fake_transport.h"

#include <utility>

namespace norvanta::testing {

std::set<Uuid> FakeTransport::send(const Message& message, const std::set<Uuid>& phoneIDs,
                                   DropHandler onDropped) {
    std::set<Uuid> queued;
    for (const Uuid& id : phoneIDs) {
        if (connected_.contains(id) && !refusing_.contains(id)) queued.insert(id);
    }
    for (const Uuid& id : queued) {
        // One entry per send, holding just the drop handler. Devices that are not holding count as
        // accepted but queue nothing, so their handler is never called.
        if (holding_.contains(id)) queued_[id].push_back(onDropped);
    }
    // Recorded even when no device accepted, with both the addressed and the accepted ids.
    sent_.push_back(Sent{message.copy(), phoneIDs, queued});
    return queued;
}

std::size_t FakeTransport::queuedCount(const Uuid& phoneID) const {
    auto found = queued_.find(phoneID);
    return found == queued_.end() ? 0 : found->second.size();
}

void FakeTransport::setConnected(std::set<Uuid> devices) {
    changeConnected(std::move(devices), true);
}

void FakeTransport::changeConnected(std::set<Uuid> devices, bool losesQueued) {
    // Setting the same devices again raises no event and drops nothing.
    if (devices == connected_) return;
    std::vector<std::pair<Uuid, DropHandler>> dropped;
    if (losesQueued) {
        for (const Uuid& id : connected_) {
            if (devices.contains(id)) continue;
            auto found = queued_.find(id);
            if (found == queued_.end()) continue;
            for (auto& handler : found->second) {
                // Sends may come without a handler; those are discarded silently.
                if (handler) dropped.emplace_back(id, std::move(handler));
            }
            queued_.erase(found);
        }
    }
    // Updated before any handler runs, so a handler that sends again to the lost device is turned
    // down instead of queueing anew.
    connected_ = std::move(devices);
    for (auto& [id, handler] : dropped) handler(id);
    auto event = TransportEvent::connectionChanged();
    deliver(event);
}

void FakeTransport::connect(const Uuid& phoneID) {
    auto devices = connected_;
    devices.insert(phoneID);
    setConnected(std::move(devices));
}

void FakeTransport::disconnect(const Uuid& phoneID) {
    auto devices = connected_;
    devices.erase(phoneID);
    setConnected(std::move(devices));
}

void FakeTransport::deliver(const TransportEvent& event) {
    // By index: an observer may register another while being called, and the new one hears
    // only later events, as with the link.
    const std::size_t count = observers_.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Called through a copy, because registering another observer during the call can move the
        // stored ones.
        Observer observer = observers_[i];
        observer(event);
    }
}

TransportEvent FakeTransport::deliverMessage(Message message, const Uuid& from) {
    auto event = TransportEvent::message(std::move(message), from);
    deliver(event);
    return event;
}

std::vector<FakeTransport::Sent> FakeTransport::takeSent() {
    std::vector<Sent> taken = std::move(sent_);
    // A moved-from vector has no guaranteed contents; clearing it makes the next record start at
    // index 0.
    sent_.clear();
    return taken;
}

}  // namespace norvanta::testing
