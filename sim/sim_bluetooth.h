// A simulated Bluetooth LE radio: one peripheral (the Mac's manager) and any number of centrals
// (simulated phones), on virtual time.
//
// It models what the link relies on and what goes wrong in practice: power transitions with a
// state callback each time (power loss drops the published service, the advertisement, every
// subscription and every queued notification, without unsubscribe callbacks, and tells each
// connected central that it lost its connection); service-add and
// advertising failures on demand; a per-central maximum update value length; a bounded transmit
// queue that refuses updateValue when full and says "ready" once there is room again after a
// refusal (a frame drained at a settable rate on the injected clock, or frames dropped with a
// central that disconnected); notifications recorded in the order
// the radio sent them and handed to the receiving central; centrals that subscribe, unsubscribe,
// disconnect (which unsubscribes) and write, in single requests, long writes cut into chunks with
// increasing offsets, or batches mixing characteristics and centrals. A central that disconnects
// is reported to the delegate after its unsubscriptions; power loss reports no central, as the
// state callback stands for all of them. Write batches are counted
// with their answers so a test can check each was answered exactly once.
//
// Every callback goes to the delegate through the main queue, never inside a call. One manager
// per radio at a time (the Mac has one). Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "platform/bluetooth.h"
#include "platform/bluetooth_central.h"
#include "platform/dispatch.h"

namespace norvanta {

class SimRadio;

// One notification the radio delivered.
struct SimNotification {
    Uuid central;
    Uuid characteristic;
    Bytes value;
    friend bool operator==(const SimNotification&, const SimNotification&) = default;
};

// One request of a write batch, as a central sends it.
struct SimWrite {
    Uuid central;
    Uuid characteristic;
    std::optional<Bytes> value;
    std::int64_t offset = 0;
};

// A central connected to the simulated radio. A handle: copies refer to the same central.
class SimCentral final : public Central {
public:
    const Uuid& identifier() const { return identifier_; }
    std::int64_t maximumUpdateValueLength() const;
    bool isConnected() const;
    bool isSubscribed(const Uuid& characteristic) const;

    // Each returns false when the radio refuses (powered off, disconnected, nothing published
    // under that characteristic for a subscription).
    // Ready from connection on: runs the work at once while connected.
    void whenReady(std::function<void()> work) override;
    bool subscribe(const Uuid& characteristic) override;
    bool unsubscribe(const Uuid& characteristic);
    // Unsubscribes from everything, then tells the delegate the central is gone; frames still
    // queued for this central are lost.
    void disconnect();
    // One write request.
    bool write(const Uuid& characteristic, std::optional<Bytes> value) override;
    // One batch of chunks of at most `chunkLength` bytes with increasing offsets.
    bool writeLong(const Uuid& characteristic, ByteView value, std::size_t chunkLength);
    // Called on the main queue for every notification the radio delivers to this central.
    void setOnNotification(NotificationHandler handler) override;
    // Called on the main queue when the central loses its connection: by disconnect() or when the
    // radio leaves the powered-on state. What the central had half received is gone with it.
    void setOnDisconnection(DisconnectionHandler handler) override;

private:
    friend class SimRadio;
    SimCentral(std::shared_ptr<SimRadio> radio, Uuid identifier)
        : radio_(std::move(radio)), identifier_(identifier) {}

    std::shared_ptr<SimRadio> radio_;
    Uuid identifier_;
};

class SimRadio final : public BluetoothPlatform, public std::enable_shared_from_this<SimRadio> {
public:
    static std::shared_ptr<SimRadio> make(std::shared_ptr<DispatchQueue> mainQueue,
                                          std::shared_ptr<const Clock> clock);
    ~SimRadio() override;

    std::unique_ptr<PeripheralManager> makePeripheralManager(
        PeripheralManagerDelegate& delegate) override;

    // Power. The radio starts in BluetoothState::unknown.
    BluetoothState state() const { return state_; }
    void setState(BluetoothState state);
    void powerOn() { setState(BluetoothState::poweredOn); }
    void powerOff() { setState(BluetoothState::poweredOff); }

    // Failures on demand: while set, every addService / startAdvertising fails with this text.
    void setServiceAddFailure(std::optional<std::string> error) { serviceAddFailure_ = error; }
    void setAdvertisingFailure(std::optional<std::string> error) { advertisingFailure_ = error; }

    // Transmit queue: at most `capacity` frames waiting; one frame leaves every 1/rate seconds.
    // A sender refused earlier is told "ready" at once if the new capacity leaves room.
    void setTransmitQueueCapacity(std::size_t capacity);
    void setDrainRate(double framesPerSecond);
    std::size_t transmitQueueLength() const { return transmitQueue_.size(); }

    SimCentral connectCentral(std::int64_t maximumUpdateValueLength);
    // The handle of a central connected earlier.
    SimCentral central(const Uuid& identifier);
    // A batch from one or several centrals; false when powered off or a central is unknown or
    // disconnected (nothing is delivered then).
    bool writeBatch(std::vector<SimWrite> batch);

    // Observation.
    const std::vector<ServiceDescription>& services() const { return services_; }
    const std::optional<AdvertisementData>& advertisement() const { return advertisement_; }
    const std::vector<SimNotification>& notifications() const { return notifications_; }
    std::vector<Bytes> notificationsTo(const Uuid& central) const;
    std::size_t writeBatchesDelivered() const { return batchesDelivered_; }
    std::size_t writeBatchesAnswered() const { return batchesAnswered_; }
    // Answers that did not name the first request of a delivered, unanswered batch.
    std::size_t strayAnswers() const { return strayAnswers_; }
    // updateValue calls with a value longer than the central's limit, or for a central that is
    // not subscribed; the radio drops those values.
    std::size_t rejectedUpdates() const { return rejectedUpdates_; }
    std::size_t refusedUpdates() const { return refusedUpdates_; }
    std::size_t acceptedUpdates() const { return acceptedUpdates_; }

private:
    class Manager;
    friend class SimCentral;
    friend class Manager;

    struct CentralState {
        std::int64_t maximumUpdateValueLength = 20;
        bool isConnected = true;
        std::set<Uuid> subscriptions;
        SimCentral::NotificationHandler onNotification;
        SimCentral::DisconnectionHandler onDisconnection;
    };
    struct Queued {
        Uuid central;
        Uuid characteristic;
        Bytes value;
    };

    SimRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<const Clock> clock);

    // Runs `work` on the main queue with the current manager's delegate, if it still exists.
    void toDelegate(std::function<void(PeripheralManagerDelegate&)> work);
    BluetoothCentral describe(const Uuid& central) const;
    bool hasCharacteristic(const Uuid& characteristic) const;
    void scheduleDrain();
    void drainOne();
    void dropQueuedFor(const Uuid& central);
    void tellDisconnected(const CentralState& central);
    void readyIfRoom();

    // Manager operations.
    void managerAddService(const ServiceDescription& service);
    void managerStartAdvertising(const AdvertisementData& advertisement);
    UpdateResult managerUpdateValue(ByteView value, const Uuid& characteristic,
                                    const BluetoothCentral& central);
    void managerRespond(const WriteRequest& request, std::int64_t result);

    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    BluetoothState state_ = BluetoothState::unknown;
    std::optional<std::string> serviceAddFailure_;
    std::optional<std::string> advertisingFailure_;
    std::vector<ServiceDescription> services_;
    std::optional<AdvertisementData> advertisement_;

    PeripheralManagerDelegate* delegate_ = nullptr;
    // Replaced with every manager; callbacks of a gone manager find it expired.
    std::shared_ptr<int> managerToken_;

    std::size_t capacity_ = 16;
    double drainInterval_ = 1.0 / 200;
    std::deque<Queued> transmitQueue_;
    std::shared_ptr<Cancellable> drain_;
    bool needsReady_ = false;

    std::map<Uuid, CentralState> centrals_;
    std::vector<SimNotification> notifications_;
    // First requests of delivered batches not yet answered, by central and offset/characteristic.
    std::vector<WriteRequest> unanswered_;
    std::size_t batchesDelivered_ = 0;
    std::size_t batchesAnswered_ = 0;
    std::size_t strayAnswers_ = 0;
    std::size_t rejectedUpdates_ = 0;
    std::size_t refusedUpdates_ = 0;
    std::size_t acceptedUpdates_ = 0;
};

}  // namespace norvanta
