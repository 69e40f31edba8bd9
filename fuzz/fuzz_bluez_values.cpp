// Feeds hostile values to the readers of what bluetoothd sends the BlueZ peripheral (the options
// of its calls, a{sv}; its object tree, a{oa{sa{sv}}}; InterfacesRemoved and PropertiesChanged)
// and the BlueZ central (a remote object's interfaces, and its PropertiesChanged).
// bluetoothd is trusted to be bluetoothd, but what it passes on comes from devices and from other
// processes' objects, so the readers must take any well-typed message without harm.
//
// Input: a program. Each byte picks what to append next from small tables (keys and interface
// names the readers know, and some they do not; variants of every type they read, and others),
// so the fuzzer reaches every branch without having to invent D-Bus's wire format, which sd-bus
// checks itself. After the message is sealed it is read back, and the results must keep the
// readers' promises: an MTU within ATT's range, a chosen adapter that exists and is powered when
// the state says so.
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "linux/bluez_values.h"

namespace {

using namespace norvanta;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

class Program {
public:
    Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    bool done() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

const char* const keys[] = {"device",    "mtu",
                            "offset",    "link",
                            "type",      "Powered",
                            "Connected", "Address",
                            "",          "prepare-authorize",
                            "UUIDs",     "ServicesResolved",
                            "UUID",      "MTU",
                            "Value"};
const char* const interfaces[] = {"org.bluez.Adapter1",
                                  "org.bluez.Device1",
                                  "org.bluez.GattManager1",
                                  "org.bluez.LEAdvertisingManager1",
                                  "org.freedesktop.DBus.Properties",
                                  "org.bluez.Media1",
                                  "org.bluez.GattCharacteristic1"};
const char* const uuids[] = {"73E8A140-D566-4F7A-8ABF-A09EE64B41FB",
                             "63df5bb4-5faf-4cb1-a615-8cf04a61a06f", "not a uuid", ""};
const char* const paths[] = {"/org/bluez/hci0", "/org/bluez/hci1", "/org/bluez/hci0/dev_00_11", "/",
                             "/org/bluez/hci0/dev_00_11/service0001"};

template <typename T, std::size_t N>
const T& pick(Program& p, const T (&table)[N]) {
    return table[p.next() % N];
}

// One variant of a type the program picks, with a value from it.
int appendVariant(sd_bus_message* m, Program& p, int depth) {
    switch (p.next() % 8) {
        case 0:
            return sd_bus_message_append(m, "v", "b", p.next() & 1);
        case 1: {
            const std::uint16_t q = static_cast<std::uint16_t>(p.next() << 8 | p.next());
            return sd_bus_message_append(m, "v", "q", q);
        }
        case 2:
            return sd_bus_message_append(m, "v", "s",
                                         p.next() & 1 ? pick(p, keys) : pick(p, uuids));
        case 3:
            return sd_bus_message_append(m, "v", "o", pick(p, paths));
        case 4:
            return sd_bus_message_append(m, "v", "u", static_cast<std::uint32_t>(p.next()));
        case 5: {
            int r = sd_bus_message_open_container(m, 'v', "ay");
            const std::uint8_t bytes[3] = {p.next(), p.next(), p.next()};
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes, p.next() % 4);
            if (r >= 0) r = sd_bus_message_close_container(m);
            return r;
        }
        case 6: {
            if (depth > 2) return sd_bus_message_append(m, "v", "b", 1);
            int r = sd_bus_message_open_container(m, 'v', "a{sv}");
            if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
            const int n = p.next() % 3;
            for (int i = 0; r >= 0 && i < n; ++i) {
                r = sd_bus_message_open_container(m, 'e', "sv");
                if (r >= 0) r = sd_bus_message_append(m, "s", pick(p, keys));
                if (r >= 0) r = appendVariant(m, p, depth + 1);
                if (r >= 0) r = sd_bus_message_close_container(m);
            }
            if (r >= 0) r = sd_bus_message_close_container(m);
            if (r >= 0) r = sd_bus_message_close_container(m);
            return r;
        }
        default:
            return sd_bus_message_append(m, "v", "as", 2, pick(p, uuids), pick(p, uuids));
    }
}

int appendDictionary(sd_bus_message* m, Program& p) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    const int n = p.next() % 6;
    for (int i = 0; r >= 0 && i < n; ++i) {
        r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(m, "s", pick(p, keys));
        if (r >= 0) r = appendVariant(m, p, 0);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

int appendInterfaces(sd_bus_message* m, Program& p) {
    int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    const int n = p.next() % 4;
    for (int i = 0; r >= 0 && i < n; ++i) {
        r = sd_bus_message_open_container(m, 'e', "sa{sv}");
        if (r >= 0) r = sd_bus_message_append(m, "s", pick(p, interfaces));
        if (r >= 0) r = appendDictionary(m, p);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

sd_bus* bus() {
    // A bus over a socket pair nobody answers: enough to make and read messages.
    static sd_bus* made = [] {
        sd_bus* b = nullptr;
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
        if (sd_bus_new(&b) < 0 || sd_bus_set_fd(b, fds[0], fds[0]) < 0 || sd_bus_start(b) < 0) {
            __builtin_trap();
        }
        return b;
    }();
    return made;
}

sd_bus_message* sealed(sd_bus_message* m) {
    if (sd_bus_message_seal(m, 1, 0) < 0 || sd_bus_message_rewind(m, 1) < 0) {
        sd_bus_message_unref(m);
        return nullptr;
    }
    return m;
}

void checkObjects(const BluezObjects& objects) {
    const BluezState state = chooseAdapter(objects);
    if (state.state == BluetoothState::poweredOn || state.state == BluetoothState::poweredOff) {
        auto it = objects.find(state.adapterPath);
        check(it != objects.end() && it->second.isAdapter && it->second.hasGattManager &&
              it->second.hasAdvertisingManager);
        check(it->second.isPowered == (state.state == BluetoothState::poweredOn));
    } else {
        check(state.adapterPath.empty() && state.state == BluetoothState::unsupported);
    }
}

// Only identifiers that parse are kept.
void checkRemote(const RemoteObject& remote) {
    for (const auto& uuid : remote.uuids) check(Uuid::parse(uuid.text()) == uuid);
    if (remote.uuid) check(Uuid::parse(remote.uuid->text()) == *remote.uuid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Program p(data, size);
    const int which = p.next() % 6;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus(), &m, "org.bluez", "/", "a.b", "C") < 0) return 0;
    int r = 0;
    BluezObjects objects;
    // A tree to change, for the signals.
    objects["/org/bluez/hci0"] = BluezObject{true, true, true, true, false, false};
    objects["/org/bluez/hci0/dev_00_11"] = BluezObject{false, false, false, false, true, true};
    switch (which) {
        case 0:
            r = appendDictionary(m, p);
            break;
        case 1: {
            r = sd_bus_message_open_container(m, 'a', "{oa{sa{sv}}}");
            const int n = p.next() % 4;
            for (int i = 0; r >= 0 && i < n; ++i) {
                r = sd_bus_message_open_container(m, 'e', "oa{sa{sv}}");
                if (r >= 0) r = sd_bus_message_append(m, "o", pick(p, paths));
                if (r >= 0) r = appendInterfaces(m, p);
                if (r >= 0) r = sd_bus_message_close_container(m);
            }
            if (r >= 0) r = sd_bus_message_close_container(m);
            break;
        }
        case 2:
            r = sd_bus_message_append(m, "o", pick(p, paths));
            if (r >= 0)
                r = sd_bus_message_append(m, "as", 2, pick(p, interfaces), pick(p, interfaces));
            break;
        case 4:
            r = appendInterfaces(m, p);
            break;
        default:
            r = sd_bus_message_append(m, "s", pick(p, interfaces));
            if (r >= 0) r = appendDictionary(m, p);
            if (r >= 0) r = sd_bus_message_append(m, "as", 0);
            break;
    }
    if (r < 0 || !(m = sealed(m))) {
        if (r < 0) sd_bus_message_unref(m);
        return 0;
    }
    switch (which) {
        case 0: {
            const auto options = readCallOptions(m);
            if (options) {
                const auto mtu = effectiveMtu(options->mtu);
                check(mtu >= defaultAttMtu && mtu <= maximumAttMtu);
                if (options->mtu && *options->mtu >= defaultAttMtu &&
                    *options->mtu <= maximumAttMtu) {
                    check(mtu == *options->mtu);
                }
                const std::size_t offset = options->offset.value_or(0);
                const bool fits = offset + 1 <= maximumAttributeValueLength;
                check(checkWrite(offset, 1).has_value() != fits);
            }
            break;
        }
        case 1:
            objects.clear();
            if (readManagedObjects(m, objects) >= 0) checkObjects(objects);
            break;
        case 2: {
            std::string path;
            bool wasDevice = false;
            if (readInterfacesRemoved(m, objects, path, wasDevice) >= 0) checkObjects(objects);
            break;
        }
        case 3: {
            auto& object = objects["/org/bluez/hci0"];
            if (readPropertiesChanged(m, object) >= 0) checkObjects(objects);
            break;
        }
        case 4: {
            RemoteObject remote;
            if (readRemoteInterfaces(m, remote) >= 0) checkRemote(remote);
            break;
        }
        default: {
            RemoteObject remote;
            std::optional<Bytes> value;
            const char* interface = nullptr;
            if (sd_bus_message_read(m, "s", &interface) >= 0 && interface &&
                readRemoteProperties(m, interface, remote, &value) >= 0) {
                checkRemote(remote);
                // The programs write at most 3 bytes.
                if (value) check(value->size() < 4);
            }
            break;
        }
    }
    sd_bus_message_unref(m);
    (void)p.done();
    return 0;
}
