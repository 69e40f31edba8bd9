/*
 * Builds pairing, registration and delivery waits on top of FakeTransport's connection set and
 * queues. Each wait sits in a list with its own scheduled time-out, and a transmit, a lost
 * connection or that time-out, whichever comes first, removes it and answers it. Callbacks handed
 * to the transport and the scheduler hold a weak reference to a liveness flag, so they do nothing
 * once the link is gone.
 */
#include "core/testing/fake_link.h"

#include <utility>

#include "protocol/pairing.h"

namespace norvanta::testing {

FakeLink::FakeLink(std::shared_ptr<Scheduler> scheduler) : scheduler_(std::move(scheduler)) {
    // A lost connection ends the waits for that device, as in the link.
    addObserver([this, alive = std::weak_ptr<bool>(alive_)](const TransportEvent& event) {
        if (alive.expired() || !event.isConnectionChanged()) return;
        // Ids are gathered first because finishWaits erases from the list being walked; the set
        // also merges several waits for one device.
        std::set<Uuid> lost;
        for (const auto& wait : waits_) {
            if (!connectedDevices().contains(wait.phoneID)) lost.insert(wait.phoneID);
        }
        for (const auto& id : lost) finishWaits(id, false);
    });
}

void FakeLink::openPairingWindow(const PairingInvite& invite, PairRequestHandler handler) {
    windowExpiresAt_ = invite.expiresAt;
    pairRequestHandler_ = std::move(handler);
}

void FakeLink::closePairingWindow() {
    windowExpiresAt_.reset();
    pairRequestHandler_ = nullptr;
}

bool FakeLink::isPairingWindowOpen() const {
    // Expiry does not clear the window, so moving the clock back to the expiry instant or earlier
    // makes it open again.
    return windowExpiresAt_ && pairRequestHandler_ && !(scheduler_->now() > *windowExpiresAt_);
}

bool FakeLink::deliverPairRequest(const PairRequest& request, const Uuid& central) {
    if (!isPairingWindowOpen()) return false;
    PairRequestHandler handler = pairRequestHandler_;  // the handler may close the window
    handler(request, central);
    return true;
}

void FakeLink::registerDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel,
                              std::optional<Uuid> central) {
    registered_[phoneID] = Registration{std::move(channel), central};
    // A device that is registered again is no longer owed the news that it was forgotten.
    tombstones_.erase(phoneID);
    // Connecting comes last, so observers of the connection event already find the registration.
    if (central) connect(phoneID);
}

void FakeLink::forget(const Uuid& phoneID, bool keepTombstone) {
    forgotten_.push_back({phoneID, keepTombstone});
    registered_.erase(phoneID);
    if (keepTombstone) tombstones_.insert(phoneID);
    // As in the link: the connection stays, so what is queued for it still leaves.
    auto devices = connectedDevices();
    devices.erase(phoneID);
    // Passing false keeps the queue, but the event still ends this device's pending waits with
    // false. A wait begun after the forget can still be answered by a transmit.
    changeConnected(std::move(devices), false);
}

bool FakeLink::tellTombstone(const Uuid& phoneID) {
    // Erased before the callback runs, so a nested call for the same device returns false.
    if (!tombstones_.erase(phoneID)) return false;
    if (auto callback = onTombstoneDone_) callback(phoneID);
    return true;
}

void FakeLink::waitForDelivery(const Uuid& phoneID, double timeoutSeconds,
                               std::function<void(bool)> completion) {
    if (queuedCount(phoneID) == 0) {
        completion(true);
        return;
    }
    const std::uint64_t id = nextWait_++;
    auto timeout =
        scheduler_->schedule(timeoutSeconds, [this, id, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) finishWait(id, false);
        });
    waits_.push_back(Wait{id, phoneID, std::move(completion), std::move(timeout)});
}

void FakeLink::transmit(const Uuid& phoneID) {
    FakeTransport::transmit(phoneID);
    finishWaits(phoneID, true);
}

void FakeLink::finishWaits(const Uuid& phoneID, bool delivered) {
    // A completion may add or end waits, so the ids are fixed beforehand; waits added meanwhile
    // are left for a later event.
    std::vector<std::uint64_t> ids;
    for (const auto& wait : waits_) {
        if (wait.phoneID == phoneID) ids.push_back(wait.id);
    }
    for (auto id : ids) finishWait(id, delivered);
}

void FakeLink::finishWait(std::uint64_t id, bool delivered) {
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
        if (it->id != id) continue;
        // Taken out of the list before the completion runs, so it is called at most once even if
        // it re-enters the link. A later call with this id finds nothing and returns.
        Wait wait = std::move(*it);
        waits_.erase(it);
        wait.timeout->cancel();
        wait.completion(delivered);
        return;
    }
}

}  // namespace norvanta::testing
