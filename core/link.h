// The link operations that pairing and unpairing need beyond sending and observing messages.
//
// `SetupLink` is what the setup flow sees of the BLE phone link, `PairingLink` what the unpairer
// sees; both refine `MessageTransport` (virtually, so that the link implements both over one
// transport). The same rules as for the other seams hold: every operation is called on the main
// thread and calls back on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/uuid.h"
#include "core/seams.h"

namespace norvanta {

struct PairingInvite;
struct PairRequest;
class SecureChannel;

class SetupLink : public virtual MessageTransport {
public:
    // Gets each pair request that arrived and decoded, with the identifier of the central that
    // sent it. Checking it against the invite is the handler's work.
    using PairRequestHandler = std::function<void(const PairRequest& request, const Uuid& central)>;

    // From now until the window closes or the invite's expiresAt passes, every pair request that
    // arrives and decodes goes to `handler`, on the main thread.
    virtual void openPairingWindow(const PairingInvite& invite, PairRequestHandler handler) = 0;
    // No further pair request reaches the handler.
    virtual void closePairingWindow() = 0;
    // From now on the device's envelopes are opened with `channel` and its messages reach the
    // observers. A given central counts as that device's connection at once (and is greeted).
    virtual void registerDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel,
                                std::optional<Uuid> central) = 0;
};

class PairingLink : public virtual MessageTransport {
public:
    using TombstoneDone = std::function<void(const Uuid& phoneID)>;

    // Called on the main thread once an unpaired device that was out of reach has been told of
    // the unpairing. Replaces any earlier callback; an empty function clears it.
    virtual void setOnTombstoneDone(TombstoneDone onTombstoneDone) = 0;
    // Calls `completion` once on the main thread: true when everything queued for the device was
    // handed to the radio, false when `timeoutSeconds` passed first or the device's connection or
    // Bluetooth was lost meanwhile.
    virtual void waitForDelivery(const Uuid& phoneID, double timeoutSeconds,
                                 std::function<void(bool delivered)> completion) = 0;
    // The device is no longer reachable as a paired device; with `keepTombstone` its keys stay
    // usable to tell it later that it was unpaired.
    virtual void forget(const Uuid& phoneID, bool keepTombstone) = 0;
};

}  // namespace norvanta
