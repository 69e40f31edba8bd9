// Unpairer: removes a paired device from the Mac and makes sure the device learns of it.
//
// `unpair` tells a connected device with the message "unpair" and waits up to 2.0 seconds for it
// to be handed to the radio; a device that is out of reach, or whose message did not leave in
// time, keeps a tombstone (the keys of its pairing) so that the link can tell it when it next
// shows up, after which the stored tombstone goes too. A device that sends "unpair" itself is
// removed without a tombstone. A removal counts only once it is saved: a failed save leaves the
// device paired, in the store and in the link, and onUnpairFailed says so. Only when the device
// has already been handed its "unpair" (it has let go of this Mac) is the save retried instead,
// until it succeeds: a device that no longer answers is not kept.
//
// One instance, owned by the app model; created with `create` and used on the main thread only.
// The transport observer, the tombstone callback, the delivery completions it hands to the link
// and the save retries it schedules hold it weakly and do nothing once it is gone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/uuid.h"
#include "core/link.h"
#include "core/log.h"
#include "state/state_store.h"

namespace norvanta {

class Unpairer : public std::enable_shared_from_this<Unpairer> {
public:
    // Time allowed for the "unpair" message to be handed to Bluetooth.
    static constexpr double deliveryTimeout = 2.0;
    // Seconds before the first new attempt to save the removal of a device that has let go;
    // each failed attempt doubles the wait, up to the longest.
    static constexpr double saveRetryDelay = 5.0;
    static constexpr double saveRetryLongestDelay = 300.0;

    // phoneID, the device's name as stored just before removal, and whether the device itself
    // asked to be unpaired.
    using Unpaired =
        std::function<void(const Uuid& phoneID, const std::string& name, bool byDevice)>;

    // Registers the transport observer and the link's tombstone callback.
    static std::shared_ptr<Unpairer> create(std::shared_ptr<PairingLink> link,
                                            std::shared_ptr<StateStore> stateStore,
                                            std::shared_ptr<Scheduler> scheduler,
                                            std::shared_ptr<LogSink> logSink = defaultLogSink());
    Unpairer(const Unpairer&) = delete;
    Unpairer& operator=(const Unpairer&) = delete;

    // Called once per completed unpairing, after the state and the link were updated.
    Unpaired onUnpaired;
    // Called when an unpairing could not be saved and the device stays paired, in the store and
    // in the link, with nothing further under way for it.
    std::function<void(const Uuid& phoneID)> onUnpairFailed;

    // Starts unpairing a stored device; the outcome comes through onUnpaired, onUnpairFailed and
    // the log. A device that is not stored, or whose "unpair" is already on its way, is ignored;
    // for one whose removal waits for a new save, the save is tried at once.
    void unpair(const Uuid& phoneID);

    // The devices whose "unpair" message is on its way.
    const std::set<Uuid>& unpairing() const { return unpairing_; }
    // The devices that have let go and whose removal waits for a new save.
    std::set<Uuid> savesPending() const;

private:
    struct SaveRetry {
        std::shared_ptr<Cancellable> task;
        double delay = saveRetryDelay;
    };

    Unpairer(std::shared_ptr<PairingLink> link, std::shared_ptr<StateStore> stateStore,
             std::shared_ptr<Scheduler> scheduler, std::shared_ptr<LogSink> logSink);

    bool isStored(const Uuid& phoneID) const;
    void sendFinished(const Uuid& phoneID, bool delivered);
    // False when the removal could not be saved; nothing changed then.
    bool finishUnpairing(const Uuid& phoneID, bool keepTombstone, bool byDevice);
    void unpairFailed(const Uuid& phoneID);
    void scheduleSave(const Uuid& phoneID, double delay);
    void retrySave(const Uuid& phoneID);
    void handleEvent(const TransportEvent& event);
    void tombstoneDone(const Uuid& phoneID);

    std::shared_ptr<PairingLink> link_;
    std::shared_ptr<StateStore> stateStore_;
    std::shared_ptr<Scheduler> scheduler_;
    std::set<Uuid> unpairing_;
    std::map<Uuid, SaveRetry> saveRetries_;
    Logger log_;
};

}  // namespace norvanta
