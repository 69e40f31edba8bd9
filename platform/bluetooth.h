// Bluetooth LE in the peripheral role: what the phone link needs of the platform to publish one
// GATT service, advertise it, notify subscribed centrals and receive their writes.
//
// A BluetoothPlatform makes one PeripheralManager per delegate. The manager reports its power
// state, a BluetoothState, once after creation and again on every change, answers addService and
// startAdvertising through the delegate, and delivers subscriptions, write batches, the loss of a
// central's connection and "ready to update" to it. Some stacks never say that a central went away;
// the delegate must not rely on hearing it. Every delegate callback runs on the main queue, never
// inside a call to the manager. The delegate must outlive the manager; once the manager is
// destroyed no further callback of it runs. The simulated radio lives in
// sim/sim_bluetooth.h; a BlueZ implementation can sit behind the same header.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"

namespace norvanta {

// The manager's power state; only poweredOn means usable. The values are the stack's numbers,
// which the logs show.
enum class BluetoothState : std::int64_t {
    unknown = 0,
    resetting,
    unsupported,
    unauthorized,
    poweredOff,
    poweredOn,
};

// Characteristic property and attribute permission bits, as values on the wire of the stack.
namespace CharacteristicProperty {
inline constexpr std::uint32_t write = 8;
inline constexpr std::uint32_t notify = 16;
}  // namespace CharacteristicProperty
namespace AttributePermission {
inline constexpr std::uint32_t readable = 1;
inline constexpr std::uint32_t writeable = 2;
}  // namespace AttributePermission

// The success result of an answered write request.
inline constexpr std::int64_t attErrorSuccess = 0;

struct CharacteristicDescription {
    Uuid type;
    std::uint32_t properties = 0;
    std::uint32_t permissions = 0;
    // Absent: the value is dynamic, served through notifications and write requests.
    std::optional<Bytes> value;
    friend bool operator==(const CharacteristicDescription&,
                           const CharacteristicDescription&) = default;
};

struct ServiceDescription {
    Uuid type;
    bool isPrimary = true;
    std::vector<CharacteristicDescription> characteristics;
    friend bool operator==(const ServiceDescription&, const ServiceDescription&) = default;
};

struct AdvertisementData {
    std::vector<Uuid> serviceUUIDs;
    std::string localName;
    friend bool operator==(const AdvertisementData&, const AdvertisementData&) = default;
};

// A connected central as the peripheral sees it.
struct BluetoothCentral {
    // Stable for the life of the connection.
    Uuid identifier;
    // The largest value one notification to this central may carry.
    std::int64_t maximumUpdateValueLength = 20;
    friend bool operator==(const BluetoothCentral&, const BluetoothCentral&) = default;
};

// One request of a write batch.
struct WriteRequest {
    Uuid characteristic;
    // Absent when the central wrote no value at all.
    std::optional<Bytes> value;
    std::int64_t offset = 0;
    BluetoothCentral central;
};

enum class UpdateResult { accepted, queueFull };

class PeripheralManagerDelegate {
public:
    virtual ~PeripheralManagerDelegate() = default;

    virtual void peripheralManagerDidUpdateState(BluetoothState state) = 0;
    // `error` is the platform's description of why the service was not added.
    virtual void peripheralManagerDidAddService(const ServiceDescription& service,
                                                const std::optional<std::string>& error) = 0;
    virtual void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) = 0;
    virtual void peripheralManagerDidSubscribe(const BluetoothCentral& central,
                                               const Uuid& characteristic) = 0;
    virtual void peripheralManagerDidUnsubscribe(const BluetoothCentral& central,
                                                 const Uuid& characteristic) = 0;
    // One batch of one or more requests; the delegate answers it once, through the first.
    virtual void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) = 0;
    // Sent once after updateValue answered queueFull, when the transmit queue has room again.
    virtual void peripheralManagerIsReadyToUpdateSubscribers() = 0;
    // The central's connection is gone: after the unsubscriptions it brings, and after every
    // callback of that central sent before. Not sent when the manager leaves poweredOn (the state
    // callback stands for every connection then), nor by stacks that cannot tell.
    virtual void peripheralManagerDidDisconnect(const BluetoothCentral& central) = 0;
};

class PeripheralManager {
public:
    virtual ~PeripheralManager() = default;

    virtual BluetoothState state() const = 0;
    virtual void removeAllServices() = 0;
    // Answered by peripheralManagerDidAddService.
    virtual void addService(const ServiceDescription& service) = 0;
    // Answered by peripheralManagerDidStartAdvertising.
    virtual void startAdvertising(const AdvertisementData& advertisement) = 0;
    // Queues one notification of `value` on `characteristic` to `central` only. queueFull means
    // nothing was queued and peripheralManagerIsReadyToUpdateSubscribers follows later. The queue
    // may have room again before that callback runs, and a call in between may be accepted.
    virtual UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                                     const BluetoothCentral& central) = 0;
    // Answers a write batch; `request` is its first request.
    virtual void respond(const WriteRequest& request, std::int64_t result) = 0;
};

class BluetoothPlatform {
public:
    virtual ~BluetoothPlatform() = default;

    // The manager's first state callback follows on the main queue.
    virtual std::unique_ptr<PeripheralManager> makePeripheralManager(
        PeripheralManagerDelegate& delegate) = 0;
};

}  // namespace norvanta
