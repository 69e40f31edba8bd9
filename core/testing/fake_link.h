// FakeLink: a FakeTransport that also offers the link's pairing and unpairing operations
// (SetupLink and PairingLink), for tests of the setup flow, the unpairer and the app model.
//
// It models what those callers rely on: a pairing window that passes pair requests to its
// handler until it is closed or the invite's expiresAt has passed (still open at that very
// instant); registered devices, where a given central makes the device connected at once;
// delivery that the test controls (sends to a device marked as holding stay queued until the
// test transmits them), with waitForDelivery answering true at once when nothing is queued,
// true when the test transmits, and false when the time-out passes first or the device
// disconnects; forgetting with or without a tombstone, and telling a tombstoned device, after
// which onTombstoneDone is called. Time-outs run on the injected Scheduler. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/date.h"
#include "core/link.h"
#include "core/testing/fake_transport.h"

namespace norvanta::testing {

class FakeLink final : public FakeTransport, public SetupLink, public PairingLink {
public:
    struct Registration {
        std::shared_ptr<SecureChannel> channel;
        std::optional<Uuid> central;
    };
    struct Forgotten {
        Uuid phoneID;
        bool keepTombstone;
    };

    explicit FakeLink(std::shared_ptr<Scheduler> scheduler);

    void openPairingWindow(const PairingInvite& invite, PairRequestHandler handler) override;
    void closePairingWindow() override;
    void registerDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel,
                        std::optional<Uuid> central) override;

    void setOnTombstoneDone(TombstoneDone onTombstoneDone) override {
        onTombstoneDone_ = std::move(onTombstoneDone);
    }
    void waitForDelivery(const Uuid& phoneID, double timeoutSeconds,
                         std::function<void(bool)> completion) override;
    void forget(const Uuid& phoneID, bool keepTombstone) override;

    // --- test controls ---

    // Whether a pair request arriving now would reach the handler.
    bool isPairingWindowOpen() const;
    // A pair request arrives from `central`; returns whether it reached the handler.
    bool deliverPairRequest(const PairRequest& request, const Uuid& central);
    // Hands everything queued for the device to the radio; its delivery waits end with true.
    void transmit(const Uuid& phoneID) override;
    // The tombstoned device connected and was told; calls onTombstoneDone. False when the device
    // has no tombstone.
    bool tellTombstone(const Uuid& phoneID);

    const std::map<Uuid, Registration>& registered() const { return registered_; }
    const std::vector<Forgotten>& forgotten() const { return forgotten_; }
    const std::set<Uuid>& tombstones() const { return tombstones_; }

private:
    struct Wait {
        std::uint64_t id;
        Uuid phoneID;
        std::function<void(bool)> completion;
        std::shared_ptr<Cancellable> timeout;
    };
    void finishWaits(const Uuid& phoneID, bool delivered);
    void finishWait(std::uint64_t id, bool delivered);

    std::shared_ptr<Scheduler> scheduler_;
    std::optional<Date> windowExpiresAt_;
    PairRequestHandler pairRequestHandler_;
    std::map<Uuid, Registration> registered_;
    std::vector<Forgotten> forgotten_;
    std::set<Uuid> tombstones_;
    TombstoneDone onTombstoneDone_;
    std::vector<Wait> waits_;
    std::uint64_t nextWait_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvanta::testing
