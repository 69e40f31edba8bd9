/*
 * Turns sd-bus messages into plain structs by walking nested containers in step with their
 * signatures. Each reader enters a container, loops over its entries until sd-bus answers 0, and
 * exits it again, so the read position is right for whichever reader runs next. The peripheral's
 * path goes from the object tree through interfaces to properties and fills a map of flags, from
 * which an adapter is then picked. The central's path has its own readers that fill one remote
 * object. No state is kept here between calls: results go to the caller's objects, and errors come
 * back as negative errno values or, for call options, as an empty optional.
 */
#include "linux/bluez_values.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace norvanta {

namespace {

// Walks an a{sv}; `onEntry(key, signature)` reads the variant and answers 1, or answers 0 to
// have it skipped.
template <typename OnEntry>
int readVariantDictionary(sd_bus_message* m, OnEntry&& onEntry) {
    // Entering moves the read position inside the array, so each successful enter needs a matching
    // exit before the caller can read on.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0) return r;
        char type = 0;
        const char* contents = nullptr;
        // Peeking leaves the position in front of the variant, so the callback can still read it
        // whole or leave it to be skipped. For a variant, `contents` is the signature of the value
        // inside.
        r = sd_bus_message_peek_type(m, &type, &contents);
        if (r < 0) return r;
        if (type != 'v') return -EBADMSG;
        r = onEntry(std::string_view(key), std::string_view(contents ? contents : ""));
        if (r < 0) return r;
        // A callback that answers 0 must not have touched the variant, because the skip starts
        // from here. One that answers 1 must have read all of it, or leaving the entry fails.
        if (r == 0) {
            r = sd_bus_message_skip(m, "v");
            if (r < 0) return r;
        }
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    // The loop ends on 0 at the end of the array and on a negative value for an error; only the
    // first may go on to the exit.
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// A signature other than "b" answers 0 before anything is read, which lets readVariantDictionary
// skip the variant and leaves `value` as it was.
int readBoolean(sd_bus_message* m, std::string_view signature, bool& value) {
    if (signature != "b") return 0;
    // sd-bus stores a D-Bus boolean through an int pointer, so a bool's address here would be
    // written past its end.
    int b = 0;
    const int r = sd_bus_message_read(m, "v", "b", &b);
    if (r < 0) return r;
    value = b != 0;
    return 1;
}

// Accepts only the unsigned 16-bit type "q". A 32-bit "u" is skipped rather than narrowed, and the
// optional stays empty.
template <typename T>
int readNumber(sd_bus_message* m, std::string_view signature, std::optional<T>& value) {
    if (signature != "q") return 0;
    std::uint16_t q = 0;
    const int r = sd_bus_message_read(m, "v", "q", &q);
    if (r < 0) return r;
    value = q;
    return 1;
}

// `expected` serves both as the signature to match and as the type to read, "o" for an object path
// or "s" for a string. The text is copied into the optional because the pointer refers to memory
// of the message.
int readText(sd_bus_message* m, std::string_view signature, const char* expected,
             std::optional<std::string>& value) {
    if (signature != expected) return 0;
    const char* text = nullptr;
    const int r = sd_bus_message_read(m, "v", expected, &text);
    if (r < 0) return r;
    value = text ? text : "";
    return 1;
}

// Changes only the flags whose keys are in the dictionary, so a message that reports one property
// leaves the others alone. Dictionaries of other interfaces are skipped whole to keep the position
// right.
int readProperties(sd_bus_message* m, std::string_view interface, BluezObject& object) {
    if (interface == "org.bluez.Adapter1") {
        return readVariantDictionary(m, [&](std::string_view key, std::string_view signature) {
            return key == "Powered" ? readBoolean(m, signature, object.isPowered) : 0;
        });
    }
    if (interface == "org.bluez.Device1") {
        return readVariantDictionary(m, [&](std::string_view key, std::string_view signature) {
            return key == "Connected" ? readBoolean(m, signature, object.isConnected) : 0;
        });
    }
    return sd_bus_message_skip(m, "a{sv}");
}

// Removing an interface also clears the flag read from its properties. Otherwise an adapter that
// came back without a Powered entry would still count as powered.
void markInterface(std::string_view interface, BluezObject& object, bool present) {
    if (interface == "org.bluez.Adapter1") {
        object.isAdapter = present;
        if (!present) object.isPowered = false;
    } else if (interface == "org.bluez.Device1") {
        object.isDevice = present;
        if (!present) object.isConnected = false;
    } else if (interface == "org.bluez.GattManager1") {
        object.hasGattManager = present;
    } else if (interface == "org.bluez.LEAdvertisingManager1") {
        object.hasAdvertisingManager = present;
    }
}

int readInterfaces(sd_bus_message* m, BluezObject& object) {
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* interface = nullptr;
        r = sd_bus_message_read(m, "s", &interface);
        if (r < 0) return r;
        // Presence is recorded before the properties are read, so an interface with an empty
        // dictionary counts too. For the two manager interfaces, presence is all that is kept.
        markInterface(interface, object, true);
        r = readProperties(m, interface, object);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The powered and connected flags need no test, as markInterface clears them together with the
// interface they belong to.
bool isEmpty(const BluezObject& object) {
    return !object.isAdapter && !object.isDevice && !object.hasGattManager &&
           !object.hasAdvertisingManager;
}

std::optional<Uuid> uuidOf(const char* text) {
    return text ? Uuid::parse(text) : std::nullopt;
}

// Reads one variant whose meaning `key` gives on `interface` into `remote`; `value` receives a
// characteristic's Value. Unknown keys and unexpected types are skipped.
int readRemoteProperty(sd_bus_message* m, std::string_view interface, std::string_view key,
                       RemoteObject& remote, std::optional<Bytes>* value) {
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) return r;
    const std::string_view signature = contents ? contents : "";
    auto readBoolean = [&](bool& out) {
        int b = 0;
        const int rr = sd_bus_message_read(m, "v", "b", &b);
        out = b != 0;
        return rr;
    };
    if (interface == "org.bluez.Device1") {
        if (key == "Connected" && signature == "b") return readBoolean(remote.isConnected);
        if (key == "ServicesResolved" && signature == "b") return readBoolean(remote.isResolved);
        if (key == "UUIDs" && signature == "as") {
            // The list is read as a whole array, so the variant is entered and left by hand
            // instead of through a "v" read.
            r = sd_bus_message_enter_container(m, 'v', "as");
            if (r < 0) return r;
            char** strings = nullptr;
            r = sd_bus_message_read_strv(m, &strings);
            if (r < 0) return r;
            // The new list replaces the old one, and only once it has been read. Strings that do
            // not parse as UUIDs are left out without failing the message.
            remote.uuids.clear();
            // sd_bus_message_read_strv hands the caller ownership of each string and of the array,
            // so both are freed here. The null test covers a list that was not allocated.
            for (char** s = strings; s && *s; ++s) {
                if (auto u = uuidOf(*s)) remote.uuids.push_back(*u);
                free(*s);
            }
            free(strings);
            return sd_bus_message_exit_container(m);
        }
    } else if (interface == "org.bluez.GattCharacteristic1") {
        if (key == "UUID" && signature == "s") {
            const char* text = nullptr;
            r = sd_bus_message_read(m, "v", "s", &text);
            remote.uuid = uuidOf(text);
            return r;
        }
        if (key == "MTU" && signature == "q") return sd_bus_message_read(m, "v", "q", &remote.mtu);
        // Without a place to put it, Value falls through to the skip at the end, which is what
        // happens when readRemoteInterfaces passes null.
        if (key == "Value" && signature == "ay" && value) {
            r = sd_bus_message_enter_container(m, 'v', "ay");
            if (r < 0) return r;
            const void* data = nullptr;
            std::size_t size = 0;
            r = sd_bus_message_read_array(m, 'y', &data, &size);
            if (r < 0) return r;
            // The bytes belong to the message, so they are copied out. An empty array still sets
            // the optional, which tells an empty value from no value.
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            *value = Bytes(bytes, bytes + size);
            return sd_bus_message_exit_container(m);
        }
    }
    return sd_bus_message_skip(m, "v");
}

}  // namespace

// One malformed entry discards all the options, while an unknown key or an unexpected type only
// leaves its own field empty.
std::optional<CallOptions> readCallOptions(sd_bus_message* m) {
    CallOptions options;
    const int r = readVariantDictionary(m, [&](std::string_view key, std::string_view signature) {
        if (key == "device") return readText(m, signature, "o", options.device);
        if (key == "mtu") return readNumber(m, signature, options.mtu);
        if (key == "offset") return readNumber(m, signature, options.offset);
        if (key == "link") return readText(m, signature, "s", options.link);
        if (key == "type") return readText(m, signature, "s", options.type);
        return 0;
    });
    if (r < 0) return std::nullopt;
    return options;
}

// An option of 10 gives 23, 185 stays 185 and 600 gives 517.
std::uint16_t effectiveMtu(std::optional<std::uint16_t> mtu) {
    if (!mtu) return defaultAttMtu;
    return std::clamp(*mtu, defaultAttMtu, maximumAttMtu);
}

std::optional<std::string> checkWrite(std::size_t offset, std::size_t size) {
    if (size > maximumAttributeValueLength) return "InvalidValueLength";
    // Both numbers are known to be at most 512 before they are added, so the sum cannot wrap.
    // Offset 500 with 12 bytes ends at 512 and fits; with 13 bytes it is refused.
    if (offset > maximumAttributeValueLength || offset + size > maximumAttributeValueLength) {
        return "InvalidOffset";
    }
    return std::nullopt;
}

// Bits other than write and notify add no flag, so the list can be empty.
std::vector<std::string> characteristicFlags(std::uint32_t properties) {
    std::vector<std::string> flags;
    if (properties & CharacteristicProperty::write) flags.push_back("write");
    if (properties & CharacteristicProperty::notify) flags.push_back("notify");
    return flags;
}

// `objects` is not cleared first, and entries stored before an error stay in it.
int readManagedObjects(sd_bus_message* m, BluezObjects& objects) {
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* path = nullptr;
        r = sd_bus_message_read(m, "o", &path);
        if (r < 0) return r;
        BluezObject object;
        r = readInterfaces(m, object);
        if (r < 0) return r;
        // Paths with none of the four known interfaces are left out, so the map holds only objects
        // that matter here.
        if (!isEmpty(object)) objects[path] = object;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int readInterfacesAdded(sd_bus_message* m, BluezObjects& objects, std::string& path) {
    const char* p = nullptr;
    int r = sd_bus_message_read(m, "o", &p);
    if (r < 0) return r;
    path = p;
    // Starts from a copy of the known object, because the message names only the interfaces that
    // were added. The map changes only after the whole message has been read, though `path` is
    // already set by then.
    BluezObject object = objects.count(path) ? objects[path] : BluezObject{};
    r = readInterfaces(m, object);
    if (r < 0) return r;
    if (!isEmpty(object)) objects[path] = object;
    return 0;
}

int readInterfacesRemoved(sd_bus_message* m, BluezObjects& objects, std::string& path,
                          bool& wasDevice) {
    const char* p = nullptr;
    int r = sd_bus_message_read(m, "o", &p);
    if (r < 0) return r;
    path = p;
    wasDevice = false;
    r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return r;
    // The iterator stays valid through the loop since nothing is erased until after it. An unknown
    // path still has its names read, so `wasDevice` is right for it as well.
    auto it = objects.find(path);
    const char* interface = nullptr;
    while ((r = sd_bus_message_read(m, "s", &interface)) > 0) {
        if (std::string_view(interface) == "org.bluez.Device1") wasDevice = true;
        if (it != objects.end()) markInterface(interface, it->second, false);
    }
    if (r < 0) return r;
    // The object goes only when its last known interface has gone; losing one of several keeps the
    // entry.
    if (it != objects.end() && isEmpty(it->second)) objects.erase(it);
    return sd_bus_message_exit_container(m);
}

// For an interface other than these two it answers 0, with `object` untouched and the rest of the
// message unread.
int readPropertiesChanged(sd_bus_message* m, BluezObject& object) {
    const char* interface = nullptr;
    int r = sd_bus_message_read(m, "s", &interface);
    if (r < 0) return r;
    const std::string_view name(interface);
    if (name != "org.bluez.Adapter1" && name != "org.bluez.Device1") return 0;
    // A change is only ever reported for an interface that exists.
    markInterface(name, object, true);
    if (name == "org.bluez.Device1" && !object.isDevice) object.isDevice = true;
    return readProperties(m, name, object);
}

// The map is ordered by path, so the first adapter with both managers wins even if it is powered
// off and a later one is on. If none qualifies, the state stays unsupported and the reason names
// the last adapter passed over, if there was one.
BluezState chooseAdapter(const BluezObjects& objects) {
    BluezState result;
    result.reason = "no Bluetooth adapter";
    for (const auto& [path, object] : objects) {
        if (!object.isAdapter) continue;
        if (!object.hasGattManager || !object.hasAdvertisingManager) {
            result.reason = "adapter " + path + " offers no GATT server or advertising";
            continue;
        }
        result.adapterPath = path;
        result.state = object.isPowered ? BluetoothState::poweredOn : BluetoothState::poweredOff;
        result.reason = "adapter " + path + (object.isPowered ? " is powered" : " is powered off");
        return result;
    }
    return result;
}

int readRemoteProperties(sd_bus_message* m, std::string_view interface, RemoteObject& remote,
                         std::optional<Bytes>* value) {
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* key = nullptr;
        r = sd_bus_message_read(m, "s", &key);
        if (r < 0) return r;
        // No skip is needed here, unlike in readVariantDictionary, because readRemoteProperty
        // itself consumes the variant whenever it succeeds.
        r = readRemoteProperty(m, interface, key ? key : "", remote, value);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// Interface flags are only set, never cleared, and properties that are absent keep what `remote`
// already held.
int readRemoteInterfaces(sd_bus_message* m, RemoteObject& remote) {
    int r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
        const char* interface = nullptr;
        r = sd_bus_message_read(m, "s", &interface);
        if (r < 0) return r;
        const std::string_view name = interface ? interface : "";
        if (name == "org.bluez.Adapter1") remote.isAdapter = true;
        if (name == "org.bluez.Device1") remote.isDevice = true;
        if (name == "org.bluez.GattCharacteristic1") remote.isCharacteristic = true;
        r = readRemoteProperties(m, name, remote, nullptr);
        if (r < 0) return r;
        r = sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

}  // namespace norvanta
