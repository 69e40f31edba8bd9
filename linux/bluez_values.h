// The values BlueZ sends us, read from sd-bus messages: for the peripheral, the options of its
// calls on our characteristics, its object tree and the changes to it, and which adapter that
// leaves us; for the central, the remote device and its characteristics.
// Only typed reads: a value of an unexpected type is skipped, never trusted; a message that does
// not have the promised shape is an error (a negative errno). Plain functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "platform/bluetooth.h"

struct sd_bus_message;

namespace norvanta {

// ATT: the MTU every link starts with, the largest one, and the largest attribute value.
inline constexpr std::uint16_t defaultAttMtu = 23;
inline constexpr std::uint16_t maximumAttMtu = 517;
inline constexpr std::size_t maximumAttributeValueLength = 512;

// The options bluetoothd passes to ReadValue, WriteValue and AcquireNotify.
struct CallOptions {
    std::optional<std::string> device;
    std::optional<std::uint16_t> mtu;
    std::optional<std::uint16_t> offset;
    std::optional<std::string> link;
    std::optional<std::string> type;
};

// Reads the a{sv} at the message's read position.
std::optional<CallOptions> readCallOptions(sd_bus_message* m);

// The MTU a link has, from the option: the default when absent, clamped to ATT's range.
std::uint16_t effectiveMtu(std::optional<std::uint16_t> mtu);

// The BlueZ error name (without its "org.bluez.Error." prefix) that refuses a write of `size`
// bytes at `offset`, or nothing when the write fits an attribute value.
std::optional<std::string> checkWrite(std::size_t offset, std::size_t size);

// BlueZ's characteristic flags for our property bits.
std::vector<std::string> characteristicFlags(std::uint32_t properties);

// What the peripheral needs to know of one object of bluetoothd.
struct BluezObject {
    bool isAdapter = false;
    bool hasGattManager = false;
    bool hasAdvertisingManager = false;
    bool isPowered = false;
    bool isDevice = false;
    bool isConnected = false;
};
using BluezObjects = std::map<std::string, BluezObject>;

// GetManagedObjects' answer, a{oa{sa{sv}}}, into `objects`.
int readManagedObjects(sd_bus_message* m, BluezObjects& objects);
// InterfacesAdded (o, a{sa{sv}}); `path` is the object's.
int readInterfacesAdded(sd_bus_message* m, BluezObjects& objects, std::string& path);
// InterfacesRemoved (o, as); `wasDevice` when its Device1 went.
int readInterfacesRemoved(sd_bus_message* m, BluezObjects& objects, std::string& path,
                          bool& wasDevice);
// PropertiesChanged (s, a{sv}, as) of Adapter1 or Device1 on `object`.
int readPropertiesChanged(sd_bus_message* m, BluezObject& object);

struct BluezState {
    BluetoothState state = BluetoothState::unsupported;
    // Empty when no adapter serves.
    std::string adapterPath;
    std::string reason;
};

// The first adapter (by path) that offers GATT and advertising, and the state it gives.
BluezState chooseAdapter(const BluezObjects& objects);

// What a central needs of one object of bluetoothd: the adapter, the remote device (its
// advertised service UUIDs, whether it is connected and its services resolved) and its
// characteristics (UUID, the link's MTU).
struct RemoteObject {
    bool isAdapter = false;
    bool isDevice = false;
    std::vector<Uuid> uuids;
    bool isConnected = false;
    bool isResolved = false;
    bool isCharacteristic = false;
    std::optional<Uuid> uuid;
    std::uint16_t mtu = defaultAttMtu;
};

// An object's interfaces, a{sa{sv}} (from GetManagedObjects or InterfacesAdded).
int readRemoteInterfaces(sd_bus_message* m, RemoteObject& object);
// The a{sv} of one interface (PropertiesChanged); `value` receives a characteristic's Value.
int readRemoteProperties(sd_bus_message* m, std::string_view interface, RemoteObject& object,
                         std::optional<Bytes>* value);

}  // namespace norvanta
