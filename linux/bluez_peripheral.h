// BluezRadio: the Bluetooth peripheral role over BlueZ (bluetoothd on the system D-Bus).
//
// The application owns one BluezRadio and makes one manager from it. The manager follows
// bluetoothd and its first adapter that offers GATT and advertising: poweredOn while that adapter
// is powered, poweredOff while it is not, unsupported while bluetoothd is not on the bus or has
// no such adapter; every change (adapter added or removed, power, bluetoothd restarting or
// leaving) is reported, with a log line saying why. Leaving poweredOn drops every central.
//
// addService exports the service as a GATT application (one object per characteristic, flags
// from the characteristic's properties) and registers it with GattManager1.RegisterApplication;
// startAdvertising exports an LEAdvertisement1 ("peripheral", the service UUIDs, the local name)
// and registers it with LEAdvertisingManager1.RegisterAdvertisement. bluetoothd's answers become
// the two delegate callbacks, its refusals their error ("org.bluez.Error.X: text").
//
// Centrals are the devices bluetoothd names in the "device" option of its calls; each connection
// of a device gets a fresh identifier from the moment it connects, and its maximum update value
// length is the ATT MTU of the call minus 3, at most 512 (what bluetoothd reads per datagram). A
// notifying characteristic carries NotifyAcquired, so bluetoothd subscribes a device by
// AcquireNotify with that device's options: the manager answers with one end of a SOCK_SEQPACKET
// pair per device, and one datagram on it is one notification to that device only. (BlueZ 5.66,
// Debian 12's, still asks AcquireNotify once per characteristic and sends what that socket carries
// to every subscribed device; with it, only the first subscriber is seen. See the README.) The
// socket's closing, and the device's Connected going false or its object going away, are an
// unsubscription; the latter also the central's disconnection.
//
// Like the other radios the manager: refuses updateValue with queueFull while
// transmitQueueCapacity notifications wait for the sockets and says "ready" once one leaves
// after a refusal; drops (but accepts) a value longer than the central's maximum update value
// length or for a central that is not subscribed; delivers each WriteValue as a batch of one
// request and answers it when the delegate responds. Only bluetoothd (the owner of org.bluez)
// may call the exported objects. A write to a characteristic without the write property, a value
// over 512 bytes or one that would end past byte 512 is refused at once with BlueZ's error and
// never reaches the delegate; a device that keeps more than maximumUnansweredWrites writes
// unanswered is disconnected (Device1.Disconnect) with a log line, its writes refused. The others
// go on.
//
// Everything runs on the thread of the Qt event loop that the main queue serves; every
// delegate callback is posted to the main queue. Destroying the manager unregisters what it
// registered, closes every socket, refuses the writes still unanswered, and stops every callback.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "platform/bluetooth.h"
#include "platform/dispatch.h"
#include "platform/log_sink.h"

namespace norvanta {

struct BluezPeripheralOptions {
    // Empty: the system bus.
    std::string busAddress;
    std::size_t transmitQueueCapacity = 64;
    std::size_t maximumUnansweredWrites = 16;
    // Where the application and the advertisement are exported.
    std::string objectRoot = "/com/corvellian/norvanta";
};

class BluezRadio final : public BluetoothPlatform {
public:
    BluezRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
               BluezPeripheralOptions options = {});
    ~BluezRadio() override;

    std::unique_ptr<PeripheralManager> makePeripheralManager(
        PeripheralManagerDelegate& delegate) override;

    // The identifier that the newest manager gives the current connection of the device at
    // `devicePath` (a BlueZ object path), once bluetoothd has named it in a call.
    std::optional<Uuid> centralIdentifier(const std::string& devicePath) const;

    struct Shared;

private:
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<LogSink> log_;
    BluezPeripheralOptions options_;
    std::shared_ptr<Shared> shared_;
};

// Whether bluetoothd answers on the bus with at least one adapter, asked within `timeout`
// seconds; for choosing a radio at start-up. Runs the event loop of the calling thread while it
// waits. `why` says what was found.
bool hasBluezAdapter(const std::string& busAddress, double timeout, std::string* why);

}  // namespace norvanta
