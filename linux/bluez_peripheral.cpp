/*
 * Plays the LE peripheral through bluetoothd: it exports GATT objects and an advertisement on
 * D-Bus and turns bluetoothd's calls into delegate callbacks. Bus signals keep a picture of
 * bluetoothd's objects, from which an adapter and a state are chosen; only when that state is
 * poweredOn can services be registered. Incoming writes wait in their connection until respond
 * answers them, and outgoing values pass through a queue per subscription into a socket shared
 * with bluetoothd. State belongs to one event-loop thread without locks, and callbacks are posted
 * to the main queue, never made from inside a bus handler.
 */
#include "linux/bluez_peripheral.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "base/error.h"
#include "linux/bluez_bus.h"
#include "linux/bluez_values.h"

namespace norvanta {

namespace {

constexpr const char* bluezName = "org.bluez";
// checkWrite returns only the last part of an error name, and writeValue puts this in front of it.
constexpr const char* errorPrefix = "org.bluez.Error.";

void writeLog(LogSink* log, LogLevel level, const std::string& message) {
    if (!log) return;
    log->write(LogRecord{level, "com.corvellian.norvanta", "BluezRadio", message, message});
}

// A new identifier is drawn for each connection, so a device that comes back counts as a different
// central. A short read from getrandom is handled like a failed one, by filling all 16 bytes from
// random_device.
Uuid randomIdentifier() {
    std::array<std::uint8_t, 16> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // Uniqueness per connection is all the identifier needs.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    return Uuid::version4(bytes);
}

// Gives "name: message", or the name alone when there is no message. Both null and an error
// without a name are allowed.
std::string errorText(const sd_bus_error* error) {
    if (!error || !error->name) return "unknown error";
    std::string text = error->name;
    if (error->message) text += std::string(": ") + error->message;
    return text;
}

// A notification carries MTU - 3 bytes, and bluetoothd reads at most one attribute value's
// worth from the acquired socket.
std::int64_t updateLength(std::uint16_t mtu) {
    // For an MTU of 185 this is 182; with a large MTU the limit on attribute values wins.
    return std::min<std::int64_t>(mtu - 3, static_cast<std::int64_t>(maximumAttributeValueLength));
}

// Used wherever a UUID goes out on the bus. The detour over unsigned char is needed because
// tolower is undefined for negative char values.
std::string lower(const Uuid& uuid) {
    std::string text = uuid.text();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

class Core;

// Handed to sd-bus as the userdata of an exported object, so its address must not change while the
// slot of that object lives.
struct ExportedService {
    Core* core = nullptr;
    std::string path;
    Uuid type;
    bool isPrimary = true;
};

// Userdata like ExportedService; the method handlers find their way back to the Core through it.
struct ExportedCharacteristic {
    Core* core = nullptr;
    std::string path;
    std::string servicePath;
    Uuid type;
    std::uint32_t properties = 0;
};

struct ExportedAdvertisement {
    Core* core = nullptr;
    AdvertisementData data;
};

// One device's notifications on one characteristic: our end of the pair handed to bluetoothd.
struct Subscription {
    // Owned here; the other end of the pair belongs to bluetoothd alone once it has been handed
    // over.
    int fd = -1;
    std::unique_ptr<QSocketNotifier> readable;
    std::unique_ptr<QSocketNotifier> writable;
    // Values accepted but not yet sent, oldest first. Their number is part of Core's queued_, so
    // emptying this without dropWaiting would leave that count too high.
    std::deque<Bytes> waiting;
    Subscription() = default;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() {
        // The notifiers go before the descriptor is closed. Otherwise the event loop would watch a
        // closed number, which the system may already have given to another file.
        readable.reset();
        writable.reset();
        if (fd >= 0) close(fd);
    }
};

// A write that bluetoothd still awaits an answer to. The call holds a reference of its own, taken
// in writeValue and given back in respond or endConnection, whichever comes first.
struct Unanswered {
    WriteRequest first;
    sd_bus_message* call = nullptr;
};

// What is known of one connected device, under the object path that is its key in connections_. It
// can exist before the delegate has heard of the device.
struct Connection {
    Uuid identifier;
    // A callback has named it: its loss is reported.
    bool isShown = false;
    // Holds until a call from bluetoothd brings the MTU of this connection.
    std::int64_t maximumUpdateValueLength = defaultAttMtu - 3;
    std::map<Uuid, std::unique_ptr<Subscription>> subscriptions;
    std::deque<Unanswered> unanswered;
};

// Declared ahead because the tables below need their addresses, while their bodies need the
// complete Core.
int onGetString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*);
int onGetCharacteristic(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error*);
int onGetAdvertisement(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error*);
int onWriteValue(sd_bus_message* m, void* userdata, sd_bus_error* error);
int onReadValue(sd_bus_message* m, void* userdata, sd_bus_error* error);
int onAcquireNotify(sd_bus_message* m, void* userdata, sd_bus_error* error);
int onStartNotify(sd_bus_message* m, void* userdata, sd_bus_error* error);
int onRelease(sd_bus_message* m, void* userdata, sd_bus_error* error);

const sd_bus_vtable serviceVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", onGetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Primary", "b", onGetString, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Every call is bluetoothd's, checked by sender; UNPRIVILEGED because bluetoothd runs as
// another user.
#define NORVANTA_CHARACTERISTIC_METHODS                                                       \
    SD_BUS_METHOD("ReadValue", "a{sv}", "ay", onReadValue, SD_BUS_VTABLE_UNPRIVILEGED),       \
        SD_BUS_METHOD("WriteValue", "aya{sv}", "", onWriteValue, SD_BUS_VTABLE_UNPRIVILEGED), \
        SD_BUS_METHOD("AcquireNotify", "a{sv}", "hq", onAcquireNotify,                        \
                      SD_BUS_VTABLE_UNPRIVILEGED),                                            \
        SD_BUS_METHOD("StartNotify", "", "", onStartNotify, SD_BUS_VTABLE_UNPRIVILEGED),      \
        SD_BUS_METHOD("StopNotify", "", "", onStartNotify, SD_BUS_VTABLE_UNPRIVILEGED)

const sd_bus_vtable characteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    NORVANTA_CHARACTERISTIC_METHODS,
    SD_BUS_VTABLE_END,
};

// Its presence tells bluetoothd to subscribe devices through AcquireNotify.
const sd_bus_vtable notifyingCharacteristicVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("UUID", "s", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Service", "o", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Flags", "as", onGetCharacteristic, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("NotifyAcquired", "b", onGetCharacteristic, 0, 0),
    NORVANTA_CHARACTERISTIC_METHODS,
    SD_BUS_VTABLE_END,
};
#undef NORVANTA_CHARACTERISTIC_METHODS

// The properties are not marked constant, since startAdvertising can replace the data behind them
// while the object stays exported.
const sd_bus_vtable advertisementVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Type", "s", onGetAdvertisement, 0, 0),
    SD_BUS_PROPERTY("ServiceUUIDs", "as", onGetAdvertisement, 0, 0),
    SD_BUS_PROPERTY("LocalName", "s", onGetAdvertisement, 0, 0),
    SD_BUS_METHOD("Release", "", "", onRelease, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Owns one sd-bus slot. Letting it go removes the match or exported object behind it, or cancels
// the call still pending, so how long a Slot lives decides how long its handler can run.
struct Slot {
    sd_bus_slot* slot = nullptr;
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { reset(); }
    void reset() {
        if (slot) sd_bus_slot_unref(slot);
        slot = nullptr;
    }
    // Gives sd-bus the place to store a new slot. Whatever was held is released first, so reuse
    // does not leak it.
    sd_bus_slot** out() {
        reset();
        return &slot;
    }
};

// Held by shared_ptr so that pending calls can keep a weak reference and find out whether it still
// exists when the reply arrives. Match handlers and exported objects use a bare pointer instead,
// which works because the destructor releases their slots.
class Core final : public std::enable_shared_from_this<Core> {
public:
    Core(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
         BluezPeripheralOptions options, PeripheralManagerDelegate& delegate)
        : mainQueue_(std::move(mainQueue)),
          log_(std::move(log)),
          options_(std::move(options)),
          delegate_(&delegate) {}

    // The order matters. Without the token, work already posted no longer reaches the delegate.
    // Unanswered writes are then refused and registrations withdrawn while the bus is still there.
    // The slots go next, so that no handler can find a half-destroyed object, and after them the
    // context, which takes along the work queued by later. The bus goes last.
    ~Core() {
        token_.reset();
        dropAll("the manager is gone");
        if (bus_) {
            if (isAdvertisementRegistered_) {
                sd_bus_call_method_async(bus_->bus(), nullptr, bluezName, adapterPath_.c_str(),
                                         "org.bluez.LEAdvertisingManager1",
                                         "UnregisterAdvertisement", nullptr, nullptr, "o",
                                         advertisementPath().c_str());
            }
            if (isApplicationRegistered_) {
                sd_bus_call_method_async(bus_->bus(), nullptr, bluezName, adapterPath_.c_str(),
                                         "org.bluez.GattManager1", "UnregisterApplication", nullptr,
                                         nullptr, "o", applicationPath().c_str());
            }
        }
        slots_.clear();
        applicationSlots_.clear();
        advertisementSlots_.clear();
        context_.reset();
        bus_.reset();
    }

    // The matches are asked for before refresh asks for the objects, so no change can fall between
    // the two. If the bus cannot be reached, a default state is reported and bus_ stays null;
    // methods that use the bus unchecked have first made sure of poweredOn.
    void start() {
        auto bus = BluezBus::connect(options_.busAddress);
        if (!bus) {
            report(BluezState{},
                   "cannot reach the bus of bluetoothd: " + errorDescription(bus.error()));
            return;
        }
        bus_ = std::move(*bus);
        sd_bus* b = bus_->bus();
        // The reference into the vector is used only before the next emplace_back. The Slot itself
        // lies on the heap, so sd-bus can go on using it when the vector grows.
        auto& owner = slots_.emplace_back(std::make_unique<Slot>());
        sd_bus_add_match_async(
            b, owner->out(),
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='org.bluez'",
            &Core::onOwnerChanged, nullptr, this);
        auto& added = slots_.emplace_back(std::make_unique<Slot>());
        // With no member named, this one match brings both InterfacesAdded and InterfacesRemoved;
        // onObjectsChanged tells them apart.
        sd_bus_match_signal_async(b, added->out(), bluezName, nullptr,
                                  "org.freedesktop.DBus.ObjectManager", nullptr,
                                  &Core::onObjectsChanged, nullptr, this);
        auto& changed = slots_.emplace_back(std::make_unique<Slot>());
        sd_bus_match_signal_async(b, changed->out(), bluezName, nullptr,
                                  "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                  &Core::onPropertiesChanged, nullptr, this);
        refresh();
    }

    // Unknown until the first report. It is the state last posted to the delegate, so it can be
    // ahead of a callback still waiting in the queue.
    BluetoothState state() const { return reported_.value_or(BluetoothState::unknown); }

    // Connections and subscriptions are left alone; they end with their sockets or devices. The
    // slots are cleared before the characteristics because the exported objects point at them.
    void removeAllServices() {
        if (isApplicationRegistered_ && bus_) {
            sd_bus_call_method_async(bus_->bus(), nullptr, bluezName, adapterPath_.c_str(),
                                     "org.bluez.GattManager1", "UnregisterApplication", nullptr,
                                     nullptr, "o", applicationPath().c_str());
            bus_->kick();
        }
        isApplicationRegistered_ = false;
        applicationSlots_.clear();
        services_.clear();
        characteristics_.clear();
    }

    void addService(const ServiceDescription& service) {
        // Refusals are posted as well, so the caller gets its answer after addService has
        // returned, just as when bluetoothd replies.
        if (current_.state != BluetoothState::poweredOn) {
            post([service](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidAddService(service, "Bluetooth is not powered on.");
            });
            return;
        }
        // One application holds every service; a new service registers it again.
        if (isApplicationRegistered_) {
            sd_bus_call_method_async(bus_->bus(), nullptr, bluezName, adapterPath_.c_str(),
                                     "org.bluez.GattManager1", "UnregisterApplication", nullptr,
                                     nullptr, "o", applicationPath().c_str());
            // Cleared without waiting for a reply: messages on one bus connection keep their
            // order, so bluetoothd sees this call before the new registration.
            isApplicationRegistered_ = false;
        }
        services_.push_back(service);
        // The objects have to be exported before RegisterApplication goes out, since bluetoothd
        // answers that call by reading them back from this process.
        exportApplication();
        auto& slot = slots_.emplace_back(std::make_unique<Slot>());
        // From a successful call on, the sd-bus slot owns this object through the destroy callback
        // set below. When the call fails there is no slot to do so, and it is deleted by hand.
        auto* call = new PendingCall{weak_from_this(), service, {}, slot.get()};
        const int r = sd_bus_call_method_async(bus_->bus(), slot->out(), bluezName,
                                               adapterPath_.c_str(), "org.bluez.GattManager1",
                                               "RegisterApplication", &Core::onRegistered, call,
                                               "oa{sv}", applicationPath().c_str(), 0);
        if (r < 0) {
            delete call;
            post([service, e = errorDescription(busError(r))](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidAddService(service, e);
            });
            return;
        }
        sd_bus_slot_set_destroy_callback(slot->slot,
                                         [](void* p) { delete static_cast<PendingCall*>(p); });
        bus_->kick();
    }

    // At most one advertisement is kept. A second call withdraws the registered one, replaces the
    // data and registers the same object path again.
    void startAdvertising(const AdvertisementData& advertisement) {
        if (current_.state != BluetoothState::poweredOn) {
            post([](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidStartAdvertising("Bluetooth is not powered on.");
            });
            return;
        }
        sd_bus* b = bus_->bus();
        if (isAdvertisementRegistered_) {
            sd_bus_call_method_async(b, nullptr, bluezName, adapterPath_.c_str(),
                                     "org.bluez.LEAdvertisingManager1", "UnregisterAdvertisement",
                                     nullptr, nullptr, "o", advertisementPath().c_str());
            isAdvertisementRegistered_ = false;
        }
        // The exported object points at this one member, so the new data shows in its properties
        // without exporting again. That is why the export below happens only the first time.
        advertisement_.core = this;
        advertisement_.data = advertisement;
        if (advertisementSlots_.empty()) {
            auto& object = advertisementSlots_.emplace_back(std::make_unique<Slot>());
            sd_bus_add_object_vtable(b, object->out(), advertisementPath().c_str(),
                                     "org.bluez.LEAdvertisement1", advertisementVtable,
                                     &advertisement_);
        }
        auto& slot = slots_.emplace_back(std::make_unique<Slot>());
        // Same ownership as in addService: the slot frees it after success, this method after a
        // failed call.
        auto* call = new PendingCall{weak_from_this(), {}, advertisement, slot.get()};
        const int r = sd_bus_call_method_async(b, slot->out(), bluezName, adapterPath_.c_str(),
                                               "org.bluez.LEAdvertisingManager1",
                                               "RegisterAdvertisement", &Core::onAdvertising, call,
                                               "oa{sv}", advertisementPath().c_str(), 0);
        if (r < 0) {
            delete call;
            post([e = errorDescription(busError(r))](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidStartAdvertising(e);
            });
            return;
        }
        sd_bus_slot_set_destroy_callback(slot->slot,
                                         [](void* p) { delete static_cast<PendingCall*>(p); });
        bus_->kick();
    }

    // Only a full queue is reported to the caller. A value for an unknown central, without a
    // subscription or longer than its limit (183 bytes where 182 fit) counts as accepted and is
    // dropped.
    UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                             const BluetoothCentral& central) {
        // The capacity is shared by all centrals, so one slow device can fill it for the others.
        // The flag makes signalReady call the delegate once there is room again.
        if (queued_ >= options_.transmitQueueCapacity) {
            needsReady_ = true;
            return UpdateResult::queueFull;
        }
        auto* connection = find(central.identifier);
        if (!connection) return UpdateResult::accepted;
        auto it = connection->second.subscriptions.find(characteristic);
        // Like a radio stack: accepted, but what cannot go out never does.
        if (it == connection->second.subscriptions.end() ||
            static_cast<std::int64_t>(value.size()) > connection->second.maximumUpdateValueLength) {
            return UpdateResult::accepted;
        }
        it->second->waiting.emplace_back(value.begin(), value.end());
        // Counted before drain, which subtracts one for each value sent; the other way round the
        // unsigned count would wrap below zero. When the socket has room the value is gone again
        // before this method returns.
        ++queued_;
        drain(connection->first, characteristic, *it->second);
        return UpdateResult::accepted;
    }

    // Finds the waiting call by characteristic, offset and value. Of two equal writes the older
    // one is answered first. A write whose connection has ended was already refused in
    // endConnection, so nothing is found and nothing happens.
    void respond(const WriteRequest& request, std::int64_t result) {
        auto* connection = find(request.central.identifier);
        if (!connection) return;
        auto& unanswered = connection->second.unanswered;
        auto it = std::find_if(unanswered.begin(), unanswered.end(), [&](const Unanswered& u) {
            return u.first.characteristic == request.characteristic &&
                   u.first.offset == request.offset && u.first.value == request.value;
        });
        if (it == unanswered.end()) return;
        // For a failure only the lowest five bits of the result are kept and moved into the
        // application range: 0x85 stays 0x85, 0x03 becomes 0x83, and 0xa0 becomes 0x80.
        if (result == attErrorSuccess) {
            sd_bus_reply_method_return(it->call, "");
        } else {
            // BlueZ passes application errors on as ATT codes 0x80 to 0x9f.
            sd_bus_reply_method_errorf(it->call, "org.bluez.Error.Failed", "0x%02x",
                                       static_cast<unsigned>(0x80 + (result & 0x1f)));
        }
        // Gives back the reference taken in writeValue; the entry must go with it, because its
        // pointer is no longer ours to use.
        sd_bus_message_unref(it->call);
        unanswered.erase(it);
        bus_->kick();
    }

    std::optional<Uuid> identifierOf(const std::string& devicePath) const {
        auto it = connections_.find(devicePath);
        if (it == connections_.end()) return std::nullopt;
        return it->second.identifier;
    }

    // --- exported objects ---

    bool isFromBluez(sd_bus_message* m) const {
        // A message carries the unique name of its sender, not org.bluez, so it is compared with
        // the unique name learnt from bluetoothd's own reply. While that name is empty, everyone
        // is refused.
        const char* sender = sd_bus_message_get_sender(m);
        return sender && !bluezOwner_.empty() && bluezOwner_ == sender;
    }

    // Subscribes one device. The checks come first, so a refused call leaves no connection and no
    // socket behind. Only after the reply has been sent is anything recorded or the delegate told.
    int acquireNotify(const ExportedCharacteristic& c, sd_bus_message* m, sd_bus_error* error) {
        if (!isFromBluez(m)) return refuseStranger(m, error);
        auto options = readCallOptions(m);
        if (!options) return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments", nullptr);
        if (!(c.properties & CharacteristicProperty::notify)) {
            return sd_bus_error_set(error, "org.bluez.Error.NotSupported", nullptr);
        }
        if (!options->device || !isOurDevice(*options->device)) {
            return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments",
                                    "no device of this adapter");
        }
        // A SEQPACKET pair keeps the borders of messages, so one send is one notification. It is
        // nonblocking because sending happens on the event loop.
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
            return sd_bus_error_set_errno(error, errno);
        }
        const std::uint16_t mtu = effectiveMtu(options->mtu);
        const int r = sd_bus_reply_method_return(m, "hq", pair[1], mtu);
        // The reply holds its own duplicate, so our copy is closed whether or not sending worked.
        // Kept open, it would hide from the other end the moment when bluetoothd closes its side.
        close(pair[1]);
        if (r < 0) {
            close(pair[0]);
            return r;
        }
        const std::string path = *options->device;
        auto& connection = connectionFor(path);
        // Set before describe, which copies the limit into the central that the delegate receives.
        connection.maximumUpdateValueLength = updateLength(mtu);
        connection.isShown = true;
        const BluetoothCentral central = describe(connection);
        // A device that subscribes again replaces its old subscription. The delegate hears the end
        // of the old one before the start of the new, and the values still waiting leave the
        // shared count.
        if (auto old = connection.subscriptions.find(c.type);
            old != connection.subscriptions.end()) {
            dropWaiting(*old->second);
            connection.subscriptions.erase(old);
            post([central, t = c.type](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidUnsubscribe(central, t);
            });
        }
        auto subscription = std::make_unique<Subscription>();
        subscription->fd = pair[0];
        subscription->readable = std::make_unique<QSocketNotifier>(pair[0], QSocketNotifier::Read);
        subscription->writable = std::make_unique<QSocketNotifier>(pair[0], QSocketNotifier::Write);
        // An idle socket can nearly always be written to, so an enabled notifier would fire on
        // every turn of the loop. drain switches it on only while values are waiting.
        subscription->writable->setEnabled(false);
        const Uuid type = c.type;
        // Serves as the identity of this subscription: handlers compare it with the current one
        // for path and type before they touch it, so one that has been replaced is left alone.
        // With context_ as receiver, the connections also end when the context goes.
        Subscription* raw = subscription.get();
        QObject::connect(raw->readable.get(), &QSocketNotifier::activated, context_.get(),
                         [this, path, type, raw] { socketReadable(path, type, raw); });
        QObject::connect(raw->writable.get(), &QSocketNotifier::activated, context_.get(),
                         [this, path, type, raw] {
                             if (auto* s = subscriptionOf(path, type); s == raw) {
                                 drain(path, type, *s);
                             }
                         });
        connection.subscriptions.emplace(type, std::move(subscription));
        writeLog(log_.get(), LogLevel::info,
                 "Central " + connection.identifier.text() + " (" + path +
                     ") subscribed, maximum update value length " +
                     std::to_string(connection.maximumUpdateValueLength));
        post([central, type](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidSubscribe(central, type);
        });
        // A positive value tells sd-bus that the call has been handled; the reply went out above.
        return 1;
    }

    // Takes a write in and leaves the call open: bluetoothd gets its reply only when the delegate
    // answers through respond, or when the connection ends.
    int writeValue(const ExportedCharacteristic& c, sd_bus_message* m, sd_bus_error* error) {
        if (!isFromBluez(m)) return refuseStranger(m, error);
        const void* data = nullptr;
        std::size_t size = 0;
        // The value has to be read before the options, in the order of the signature. The data
        // points into the message itself and is copied below.
        if (sd_bus_message_read_array(m, 'y', &data, &size) < 0) {
            return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments", nullptr);
        }
        auto options = readCallOptions(m);
        if (!options) return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments", nullptr);
        if (!(c.properties & CharacteristicProperty::write)) {
            return sd_bus_error_set(error, "org.bluez.Error.NotPermitted", "Write not permitted");
        }
        if (!options->device || !isOurDevice(*options->device)) {
            return sd_bus_error_set(error, "org.bluez.Error.InvalidArguments",
                                    "no device of this adapter");
        }
        // A write without an offset starts at 0; checkWrite judges the offset and size together
        // and names the error if they will not do.
        const std::size_t offset = options->offset.value_or(0);
        if (const auto refusal = checkWrite(offset, size)) {
            return sd_bus_error_set(error, (std::string(errorPrefix) + *refusal).c_str(), nullptr);
        }
        const std::string path = *options->device;
        auto& connection = connectionFor(path);
        // Once the device is subscribed, the MTU given with its socket decides the limit, and a
        // write no longer changes it.
        if (connection.subscriptions.empty() && options->mtu) {
            connection.maximumUpdateValueLength = updateLength(effectiveMtu(options->mtu));
        }
        // Bounds the memory that one device can claim. With a limit of 8, eight writes may wait;
        // the ninth is refused and costs the device its connection.
        if (connection.unanswered.size() >= options_.maximumUnansweredWrites) {
            sd_bus_error_set(error, "org.bluez.Error.Failed", "too many writes unanswered");
            disconnectDevice(path, "flooding: more than " +
                                       std::to_string(options_.maximumUnansweredWrites) +
                                       " writes unanswered");
            return -EBUSY;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // ATT cannot tell an empty value from none: an empty one is reported as none.
        std::optional<Bytes> value;
        if (size > 0) value = Bytes(bytes, bytes + size);
        WriteRequest request{c.type, std::move(value), static_cast<std::int64_t>(offset),
                             describe(connection)};
        // The extra reference keeps the call alive after this handler returns; without it there
        // would be nothing left to reply to.
        connection.unanswered.push_back(Unanswered{request, sd_bus_message_ref(m)});
        connection.isShown = true;
        post([request](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidReceiveWriteRequests({request});
        });
        return 1;
    }

    // Setting the error also yields the negative code that a method handler returns, so callers
    // can pass this result straight on.
    int refuseStranger(sd_bus_message* m, sd_bus_error* error) const {
        const char* sender = sd_bus_message_get_sender(m);
        writeLog(log_.get(), LogLevel::error,
                 std::string("Call refused: ") + (sender ? sender : "an unknown sender") +
                     " is not bluetoothd");
        return sd_bus_error_set(error, "org.bluez.Error.NotAuthorized", nullptr);
    }

    // bluetoothd has already dropped the advertisement, so only the flag changes, and no later
    // call tries to unregister it. The object stays exported for the next startAdvertising.
    void advertisementReleased() {
        if (!isAdvertisementRegistered_) return;
        isAdvertisementRegistered_ = false;
        writeLog(log_.get(), LogLevel::info, "BlueZ released the advertisement");
    }

    // The characteristics lie below this path: the second one of the first service is at
    // application/service0/char1 under the object root.
    std::string servicePath(std::size_t i) const {
        return applicationPath() + "/service" + std::to_string(i);
    }
    std::string applicationPath() const { return options_.objectRoot + "/application"; }
    std::string advertisementPath() const { return options_.objectRoot + "/advertisement0"; }

private:
    // What a reply handler needs to find its way back: the core, if it still exists, the subject
    // of the callback, and the Slot to clear away. It is freed together with its sd-bus slot.
    struct PendingCall {
        std::weak_ptr<Core> core;
        ServiceDescription service;
        AdvertisementData advertisement;
        Slot* slot = nullptr;
    };

    // Runs `work` on the main queue while the manager exists.
    void post(std::function<void(PeripheralManagerDelegate&)> work) {
        // The delegate is a bare pointer, so the work first locks the token. The destructor drops
        // the token before all else, and callbacks still queued then do nothing.
        mainQueue_->async(
            [token = std::weak_ptr<int>(token_), delegate = delegate_, work = std::move(work)] {
                if (auto alive = token.lock()) work(*delegate);
            });
    }

    // Runs `work` on a later turn of the event loop while the core exists.
    void later(std::function<void()> work) {
        // The queued call belongs to context_, so destroying the context discards the work that
        // has not run yet. That is what lets such work capture this.
        QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
    }

    // Clears away the slot of a call that has been answered, so slots_ does not grow with every
    // request.
    void forget(Slot* slot) {
        auto it = std::find_if(slots_.begin(), slots_.end(),
                               [&](const auto& s) { return s.get() == slot; });
        if (it == slots_.end()) return;
        // The call's slot goes on a later turn: it is the one answering now.
        auto owned = std::shared_ptr<Slot>(std::move(*it));
        // Freeing the slot here would run its destroy callback and delete the PendingCall whose
        // handler is still running. The shared_ptr is needed because std::function only takes what
        // can be copied.
        slots_.erase(it);
        later([owned] {});
    }

    // Locking the core keeps it alive to the end of the handler. Only a success sets the flag, so
    // UnregisterApplication is not sent for an application that was refused.
    static int onRegistered(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<PendingCall*>(userdata);
        auto core = call->core.lock();
        if (!core) return 0;
        std::optional<std::string> error;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            error = errorText(sd_bus_message_get_error(reply));
            writeLog(core->log_.get(), LogLevel::error, "BlueZ refused the service: " + *error);
        } else {
            core->isApplicationRegistered_ = true;
        }
        // The error is empty on success, which is how the delegate tells the two outcomes apart.
        core->post([service = call->service, error](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidAddService(service, error);
        });
        core->forget(call->slot);
        return 0;
    }

    static int onAdvertising(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<PendingCall*>(userdata);
        auto core = call->core.lock();
        if (!core) return 0;
        std::optional<std::string> error;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            error = errorText(sd_bus_message_get_error(reply));
            writeLog(core->log_.get(), LogLevel::error,
                     "BlueZ refused the advertisement: " + *error);
        } else {
            // From now on a new startAdvertising or the destructor has something to unregister.
            core->isAdvertisementRegistered_ = true;
        }
        core->post([error](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidStartAdvertising(error);
        });
        core->forget(call->slot);
        return 0;
    }

    // Builds the whole tree anew from services_. The slots are cleared first, since the exported
    // objects still point at the descriptions cleared after them.
    void exportApplication() {
        applicationSlots_.clear();
        characteristics_.clear();
        serviceObjects_.clear();
        sd_bus* b = bus_->bus();
        auto& manager = applicationSlots_.emplace_back(std::make_unique<Slot>());
        // bluetoothd finds the services and characteristics by asking this path for its managed
        // objects; without the manager it would see an application with nothing in it.
        sd_bus_add_object_manager(b, manager->out(), applicationPath().c_str());
        for (std::size_t i = 0; i < services_.size(); ++i) {
            // Held by pointer because the vector grows in this loop while sd-bus keeps the address
            // of the earlier entries.
            auto& object = serviceObjects_.emplace_back(std::make_unique<ExportedService>());
            object->core = this;
            object->path = servicePath(i);
            object->type = services_[i].type;
            object->isPrimary = services_[i].isPrimary;
            auto& slot = applicationSlots_.emplace_back(std::make_unique<Slot>());
            sd_bus_add_object_vtable(b, slot->out(), object->path.c_str(), "org.bluez.GattService1",
                                     serviceVtable, object.get());
            for (std::size_t j = 0; j < services_[i].characteristics.size(); ++j) {
                const auto& description = services_[i].characteristics[j];
                auto& c = characteristics_.emplace_back(std::make_unique<ExportedCharacteristic>());
                c->core = this;
                c->servicePath = object->path;
                c->path = object->path + "/char" + std::to_string(j);
                c->type = description.type;
                c->properties = description.properties;
                auto& cslot = applicationSlots_.emplace_back(std::make_unique<Slot>());
                // The table with NotifyAcquired is used only for characteristics that can notify,
                // as its presence is what steers bluetoothd to AcquireNotify.
                const bool notifies = description.properties & CharacteristicProperty::notify;
                sd_bus_add_object_vtable(
                    b, cslot->out(), c->path.c_str(), "org.bluez.GattCharacteristic1",
                    notifies ? notifyingCharacteristicVtable : characteristicVtable, c.get());
            }
        }
    }

    // --- bluetoothd and its adapter ---

    void refresh() {
        // Asks for the full picture, at the start and whenever bluetoothd has a new owner. Between
        // answers, the signals keep objects_ up to date.
        auto& slot = slots_.emplace_back(std::make_unique<Slot>());
        auto* call = new PendingCall{weak_from_this(), {}, {}, slot.get()};
        const int r = sd_bus_call_method_async(
            bus_->bus(), slot->out(), bluezName, "/", "org.freedesktop.DBus.ObjectManager",
            "GetManagedObjects", &Core::onManagedObjects, call, "");
        if (r < 0) {
            delete call;
            report(BluezState{}, "cannot ask bluetoothd: " + errorDescription(busError(r)));
            return;
        }
        sd_bus_slot_set_destroy_callback(slot->slot,
                                         [](void* p) { delete static_cast<PendingCall*>(p); });
        bus_->kick();
    }

    static int onManagedObjects(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto* call = static_cast<PendingCall*>(userdata);
        auto core = call->core.lock();
        if (!core) return 0;
        core->managedObjects(reply);
        core->forget(call->slot);
        return 0;
    }

    // Replaces the picture as a whole. Any failure ends with it empty, so a partly read answer is
    // never used to choose an adapter.
    void managedObjects(sd_bus_message* reply) {
        objects_.clear();
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            bluezOwner_.clear();
            evaluate("bluetoothd does not answer (" + errorText(sd_bus_message_get_error(reply)) +
                     ")");
            return;
        }
        const char* sender = sd_bus_message_get_sender(reply);
        // From here on isFromBluez recognises bluetoothd. Signals that came earlier were ignored,
        // which loses nothing because this answer already includes what they told.
        bluezOwner_ = sender ? sender : "";
        if (readManagedObjects(reply, objects_) < 0) {
            objects_.clear();
            evaluate("bluetoothd sent objects that do not parse");
            return;
        }
        evaluate("bluetoothd answered");
    }

    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
        // What the previous owner said no longer holds. With the owner empty, the evaluate below
        // leaves poweredOn and drops the connections, even when a new bluetoothd is already there;
        // refresh then starts over with that one.
        core->objects_.clear();
        core->bluezOwner_.clear();
        if (after && *after) {
            core->evaluate("bluetoothd restarted");
            core->refresh();
        } else {
            core->evaluate("bluetoothd left the bus");
        }
        return 0;
    }

    static int onObjectsChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        if (!core->isFromBluez(m)) return 0;
        const char* member = sd_bus_message_get_member(m);
        if (!member) return 0;
        std::string path;
        if (std::strcmp(member, "InterfacesAdded") == 0) {
            if (readInterfacesAdded(m, core->objects_, path) < 0) return 0;
            core->evaluate("an object of bluetoothd appeared");
        } else if (std::strcmp(member, "InterfacesRemoved") == 0) {
            bool wasDevice = false;
            if (readInterfacesRemoved(m, core->objects_, path, wasDevice) < 0) return 0;
            // The connection is ended before evaluate, so its loss is told on its own account even
            // if the adapter disappears with the next signal.
            if (wasDevice) core->endConnection(path, true, "its device object is gone");
            core->evaluate("an object of bluetoothd went away");
        }
        return 0;
    }

    static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        if (!core->isFromBluez(m)) return 0;
        const char* path = sd_bus_message_get_path(m);
        if (!path) return 0;
        // This creates an entry when the path was not known yet.
        auto& object = core->objects_[path];
        // Taken before the message is read into the same object; only the step from connected to
        // not connected ends a connection. The opposite step is picked up by noteConnectedDevices
        // at the end of report.
        const bool wasConnected = object.isConnected;
        if (readPropertiesChanged(m, object) < 0) return 0;
        if (object.isDevice && wasConnected && !object.isConnected) {
            core->endConnection(path, true, "disconnected");
        }
        core->evaluate("the adapter changed");
        return 0;
    }

    // Every connected device of the adapter has its identifier from the moment it connects.
    void noteConnectedDevices() {
        // An entry made here is not shown yet: if the device leaves without having written or
        // subscribed, the delegate hears nothing of it.
        if (current_.state != BluetoothState::poweredOn) return;
        for (const auto& [path, object] : objects_) {
            if (object.isDevice && object.isConnected && isOurDevice(path)) connectionFor(path);
        }
    }

    void evaluate(const std::string& why) {
        // Every change of the picture ends here, whatever caused it, so the state depends on the
        // owner and the objects alone and not on the order of signals.
        BluezState next;
        if (bluezOwner_.empty()) {
            next.reason = "bluetoothd is not on the bus";
        } else {
            next = chooseAdapter(objects_);
        }
        report(next, why);
    }

    // The only place where current_ changes. It compares the old and the new state, ends what
    // cannot survive the change, then logs and tells the delegate.
    void report(const BluezState& next, const std::string& why) {
        // Moving to another adapter counts as leaving even if both are powered on. Going from hci0
        // to hci1 therefore drops the connections and posts poweredOn a second time, which tells
        // the delegate that it has to publish again.
        const bool leaves =
            current_.state == BluetoothState::poweredOn &&
            (next.state != BluetoothState::poweredOn || next.adapterPath != current_.adapterPath);
        if (leaves) {
            // Done while adapterPath_ is still the old one. The delegate gets no callback for each
            // central, as the new state tells it that all are gone.
            dropAll("Bluetooth left poweredOn");
            // bluetoothd drops an application and an advertisement with its adapter.
            if (next.adapterPath != current_.adapterPath) {
                isApplicationRegistered_ = false;
                isAdvertisementRegistered_ = false;
            }
        }
        const bool changed =
            next.state != current_.state || next.adapterPath != current_.adapterPath;
        current_ = next;
        adapterPath_ = next.adapterPath;
        // bluetoothd forgets what a process registered when it leaves the bus itself.
        if (bluezOwner_.empty()) {
            isApplicationRegistered_ = false;
            isAdvertisementRegistered_ = false;
        }
        if (changed || !reported_) {
            writeLog(log_.get(), LogLevel::info,
                     "BlueZ: " + next.reason + " (" + why + "), state " +
                         std::to_string(static_cast<std::int64_t>(next.state)));
        }
        // Most signals end here: the state is as it was, and only newly connected devices are
        // noted.
        if (reported_ && *reported_ == next.state && !leaves) {
            noteConnectedDevices();
            return;
        }
        reported_ = next.state;
        post([s = next.state](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidUpdateState(s);
        });
        noteConnectedDevices();
    }

    // Accepts only direct children of the adapter. For /org/bluez/hci0, the path
    // /org/bluez/hci0/dev_1 passes; /org/bluez/hci0/dev_1/service1 fails on the further slash, and
    // /org/bluez/hci01/dev_1 on the slash expected after hci0.
    bool isOurDevice(const std::string& path) const {
        return !adapterPath_.empty() && path.size() > adapterPath_.size() + 1 &&
               path.compare(0, adapterPath_.size() + 1, adapterPath_ + "/") == 0 &&
               path.find('/', adapterPath_.size() + 1) == std::string::npos;
    }

    // --- centrals ---

    Connection& connectionFor(const std::string& path) {
        // Returns the entry, making one if needed. References into a map stay valid while others
        // come and go, so callers may hold on to it until this path is erased.
        auto it = connections_.find(path);
        if (it != connections_.end()) return it->second;
        Connection connection;
        connection.identifier = randomIdentifier();
        return connections_.emplace(path, std::move(connection)).first->second;
    }

    // The delegate knows centrals by identifier while the map is ordered by path, hence the walk
    // over all entries.
    std::pair<const std::string, Connection>* find(const Uuid& identifier) {
        for (auto& entry : connections_) {
            if (entry.second.identifier == identifier) return &entry;
        }
        return nullptr;
    }

    // Null when the connection or the subscription is gone, which makes the comparison with a
    // remembered pointer fail as it should.
    Subscription* subscriptionOf(const std::string& path, const Uuid& type) {
        auto it = connections_.find(path);
        if (it == connections_.end()) return nullptr;
        auto s = it->second.subscriptions.find(type);
        return s == it->second.subscriptions.end() ? nullptr : s->second.get();
    }

    static BluetoothCentral describe(const Connection& connection) {
        return BluetoothCentral{connection.identifier, connection.maximumUpdateValueLength};
    }

    // Sends what waits, in order, until the queue is empty or the socket is full. A value is
    // removed only after it has been sent, so a full socket costs nothing.
    void drain(const std::string& path, const Uuid& type, Subscription& s) {
        bool freed = false;
        while (!s.waiting.empty()) {
            const Bytes& value = s.waiting.front();
            const auto n = send(s.fd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                // A full socket is no failure: the rest stays queued and the notifier, enabled
                // below, calls drain again when there is room.
                if (errno == EAGAIN || errno == ENOBUFS) break;
                // bluetoothd closed its end: the subscription is over.
                s.writable->setEnabled(false);
                // The caller still uses this subscription, and may even be running inside its
                // notifier, so it is destroyed on a later turn. By then another may have taken its
                // place, hence the comparison.
                later([this, path, type, raw = &s] {
                    if (subscriptionOf(path, type) == raw) unsubscribe(path, type, "closed");
                });
                return;
            }
            s.waiting.pop_front();
            --queued_;
            freed = true;
        }
        // Matches the notifier to the queue: on while something waits, off when it is empty.
        s.writable->setEnabled(!s.waiting.empty());
        if (freed) signalReady();
    }

    void socketReadable(const std::string& path, const Uuid& type, Subscription* raw) {
        if (subscriptionOf(path, type) != raw) return;
        // One byte is enough, since only the end of the stream matters; the rest of a longer
        // message is discarded by the socket.
        std::uint8_t byte = 0;
        const auto n = recv(raw->fd, &byte, sizeof(byte), MSG_DONTWAIT);
        // bluetoothd writes nothing but confirmations of indications; its closing ends it.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
        // A closed socket stays readable, so without this the notifier would fire on each turn
        // until the queued work has run.
        raw->readable->setEnabled(false);
        raw->writable->setEnabled(false);
        later([this, path, type, raw] {
            if (subscriptionOf(path, type) == raw) unsubscribe(path, type, "socket closed");
        });
    }

    // Ends one subscription and leaves the connection in place, so the device can go on writing or
    // subscribe again under the same identifier.
    void unsubscribe(const std::string& path, const Uuid& type, const std::string& why) {
        auto it = connections_.find(path);
        if (it == connections_.end()) return;
        auto s = it->second.subscriptions.find(type);
        if (s == it->second.subscriptions.end()) return;
        dropWaiting(*s->second);
        it->second.subscriptions.erase(s);
        writeLog(log_.get(), LogLevel::info,
                 "Central " + it->second.identifier.text() + " unsubscribed: " + why);
        post([central = describe(it->second), type](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidUnsubscribe(central, type);
        });
        signalReady();
    }

    void dropWaiting(Subscription& s) {
        // Keeps queued_ equal to the sum of all waiting values. It has to run before a
        // subscription is erased, because afterwards the number is lost.
        queued_ -= s.waiting.size();
        s.waiting.clear();
    }

    void signalReady() {
        // The delegate is called only if a value was refused before, and once per such spell: the
        // flag is cleared here and set again by the next refusal.
        if (!needsReady_ || queued_ >= options_.transmitQueueCapacity) return;
        needsReady_ = false;
        post([](PeripheralManagerDelegate& d) { d.peripheralManagerIsReadyToUpdateSubscribers(); });
    }

    // Asks bluetoothd to disconnect without waiting for the outcome, and ends the connection on
    // this side regardless.
    void disconnectDevice(const std::string& path, const std::string& reason) {
        auto it = connections_.find(path);
        const std::string id = it == connections_.end() ? "?" : it->second.identifier.text();
        writeLog(log_.get(), LogLevel::error,
                 "Central " + id + " (" + path + ") disconnected: " + reason);
        if (bus_) {
            sd_bus_call_method_async(bus_->bus(), nullptr, bluezName, path.c_str(),
                                     "org.bluez.Device1", "Disconnect", nullptr, nullptr, "");
            bus_->kick();
        }
        // Later: the write being refused is still this connection's.
        later([this, path] { endConnection(path, true, "disconnected by us"); });
    }

    // Ends a connection once; a second call for the same path finds nothing and returns. Where
    // tell is false, the delegate hears of no loss, but the unanswered writes are still refused.
    void endConnection(const std::string& path, bool tell, const std::string& why) {
        auto it = connections_.find(path);
        if (it == connections_.end()) return;
        // Taken out of the map first, so work queued for its subscriptions no longer finds them.
        // The sockets close when this local goes at the end.
        Connection connection = std::move(it->second);
        connections_.erase(it);
        const BluetoothCentral central = describe(connection);
        for (auto& [type, subscription] : connection.subscriptions) {
            dropWaiting(*subscription);
            if (tell) {
                post([central, t = type](PeripheralManagerDelegate& d) {
                    d.peripheralManagerDidUnsubscribe(central, t);
                });
            }
        }
        // bluetoothd waits for a reply to each of these calls; refusing them now spares it the
        // timeout and gives back the references.
        for (auto& u : connection.unanswered) {
            sd_bus_reply_method_errorf(u.call, "org.bluez.Error.Failed", "%s", why.c_str());
            sd_bus_message_unref(u.call);
        }
        if (tell && connection.isShown) {
            writeLog(log_.get(), LogLevel::info,
                     "Central " + connection.identifier.text() + " gone: " + why);
            post([central](PeripheralManagerDelegate& d) {
                d.peripheralManagerDidDisconnect(central);
            });
        }
        if (bus_) bus_->kick();
        signalReady();
    }

    void dropAll(const std::string& why) {
        // The paths are copied because endConnection erases from the map that would otherwise be
        // walked.
        std::vector<std::string> paths;
        for (const auto& entry : connections_) paths.push_back(entry.first);
        for (const auto& path : paths) endConnection(path, false, why);
        queued_ = 0;
    }

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<LogSink> log_;
    const BluezPeripheralOptions options_;
    // Not owned; it has to live at least as long as the core, since the token guards only against
    // the core's end.
    PeripheralManagerDelegate* const delegate_;
    // Its existence is its meaning; the number is not used.
    std::shared_ptr<int> token_ = std::make_shared<int>(0);
    std::unique_ptr<QObject> context_ = std::make_unique<QObject>();

    std::unique_ptr<BluezBus> bus_;
    // Slots of the matches, which stay until the end, and of calls still under way, which forget
    // removes.
    std::vector<std::unique_ptr<Slot>> slots_;
    // The unique bus name of bluetoothd, empty while it is absent or has not answered yet.
    std::string bluezOwner_;
    BluezObjects objects_;
    BluezState current_;
    std::string adapterPath_;
    // The state last posted to the delegate, empty before the first one. This is why the first
    // report is posted even if its state equals the initial one.
    std::optional<BluetoothState> reported_;

    // What the delegate asked for, kept as the source from which exportApplication builds the
    // objects.
    std::vector<ServiceDescription> services_;
    std::vector<std::unique_ptr<ExportedService>> serviceObjects_;
    std::vector<std::unique_ptr<ExportedCharacteristic>> characteristics_;
    std::vector<std::unique_ptr<Slot>> applicationSlots_;
    bool isApplicationRegistered_ = false;
    ExportedAdvertisement advertisement_;
    std::vector<std::unique_ptr<Slot>> advertisementSlots_;
    bool isAdvertisementRegistered_ = false;

    // Keyed by the device's object path, as bluetoothd names it in its calls.
    std::map<std::string, Connection> connections_;
    std::size_t queued_ = 0;
    // Set when updateValue has refused a value, and cleared when the delegate is told to try
    // again.
    bool needsReady_ = false;
};

int onGetString(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply,
                void* userdata, sd_bus_error*) {
    const auto* service = static_cast<const ExportedService*>(userdata);
    if (std::strcmp(property, "Primary") == 0) {
        // The D-Bus boolean is read from the variable arguments as an int, so it is passed as 1 or
        // 0.
        return sd_bus_message_append(reply, "b", service->isPrimary ? 1 : 0);
    }
    return sd_bus_message_append(reply, "s", lower(service->type).c_str());
}

int onGetCharacteristic(sd_bus*, const char*, const char*, const char* property,
                        sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* c = static_cast<const ExportedCharacteristic*>(userdata);
    if (std::strcmp(property, "UUID") == 0) {
        return sd_bus_message_append(reply, "s", lower(c->type).c_str());
    }
    if (std::strcmp(property, "Service") == 0) {
        return sd_bus_message_append(reply, "o", c->servicePath.c_str());
    }
    if (std::strcmp(property, "NotifyAcquired") == 0) {
        // No socket is recorded as acquired here, so the answer is the same for all devices and a
        // second one can ask for its own.
        return sd_bus_message_append(reply, "b", 0);
    }
    const auto flags = characteristicFlags(c->properties);
    // The result is carried along, so after a first failure nothing more is appended and that code
    // is returned.
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& flag : flags) {
        if (r >= 0) r = sd_bus_message_append(reply, "s", flag.c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int onGetAdvertisement(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* a = static_cast<const ExportedAdvertisement*>(userdata);
    if (std::strcmp(property, "Type") == 0) return sd_bus_message_append(reply, "s", "peripheral");
    if (std::strcmp(property, "LocalName") == 0) {
        return sd_bus_message_append(reply, "s", a->data.localName.c_str());
    }
    // The two texts were answered above, so what remains is ServiceUUIDs.
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const auto& uuid : a->data.serviceUUIDs) {
        if (r >= 0) r = sd_bus_message_append(reply, "s", lower(uuid).c_str());
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
}

int onWriteValue(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* c = static_cast<ExportedCharacteristic*>(userdata);
    return c->core->writeValue(*c, m, error);
}

int onReadValue(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* c = static_cast<ExportedCharacteristic*>(userdata);
    if (!c->core->isFromBluez(m)) return c->core->refuseStranger(m, error);
    // The values are dynamic: they travel only as notifications and writes.
    return sd_bus_error_set(error, "org.bluez.Error.NotPermitted", "Read not permitted");
}

int onAcquireNotify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* c = static_cast<ExportedCharacteristic*>(userdata);
    return c->core->acquireNotify(*c, m, error);
}

int onStartNotify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* c = static_cast<ExportedCharacteristic*>(userdata);
    if (!c->core->isFromBluez(m)) return c->core->refuseStranger(m, error);
    // Notifications reach one device only through the socket that AcquireNotify hands out.
    return sd_bus_error_set(error, "org.bluez.Error.NotSupported", "use AcquireNotify");
}

// The sender is checked before the flag is touched, so another process cannot make the core
// believe that its advertisement has ended.
int onRelease(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* a = static_cast<ExportedAdvertisement*>(userdata);
    if (!a->core->isFromBluez(m)) return a->core->refuseStranger(m, error);
    a->core->advertisementReleased();
    return sd_bus_reply_method_return(m, "");
}

// Holds the lasting reference to the core; handlers take others only for their own duration.
// Destroying the manager thus runs the core's destructor, which withdraws what was published.
class Manager final : public PeripheralManager {
public:
    explicit Manager(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    BluetoothState state() const override { return core_->state(); }
    void removeAllServices() override { core_->removeAllServices(); }
    void addService(const ServiceDescription& service) override { core_->addService(service); }
    void startAdvertising(const AdvertisementData& advertisement) override {
        core_->startAdvertising(advertisement);
    }
    UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                             const BluetoothCentral& central) override {
        return core_->updateValue(value, characteristic, central);
    }
    void respond(const WriteRequest& request, std::int64_t result) override {
        core_->respond(request, result);
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

struct BluezRadio::Shared {
    // Weak, so asking for identifiers does not keep alive a core whose manager is gone.
    std::weak_ptr<Core> newest;
};

BluezRadio::BluezRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                       BluezPeripheralOptions options)
    : mainQueue_(std::move(mainQueue)),
      log_(std::move(log)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>()) {}

BluezRadio::~BluezRadio() = default;

std::unique_ptr<PeripheralManager> BluezRadio::makePeripheralManager(
    PeripheralManagerDelegate& delegate) {
    auto core = std::make_shared<Core>(mainQueue_, log_, options_, delegate);
    // Runs before the caller holds the manager. That works because the delegate's callbacks are
    // posted, so none arrives before this function has handed it over.
    core->start();
    shared_->newest = core;
    return std::make_unique<Manager>(std::move(core));
}

// Looks in the manager made last. Empty when that one is gone or the device has no connection
// there.
std::optional<Uuid> BluezRadio::centralIdentifier(const std::string& devicePath) const {
    auto core = shared_->newest.lock();
    if (!core) return std::nullopt;
    return core->identifierOf(devicePath);
}

// Asks once over a connection of its own and blocks until the answer or the timeout. An adapter
// that is present but not powered can count, since the result depends on whether one was chosen
// and not on its state.
bool hasBluezAdapter(const std::string& busAddress, double timeout, std::string* why) {
    auto say = [why](const std::string& text) {
        if (why) *why = text;
    };
    auto bus = BluezBus::connect(busAddress);
    if (!bus) {
        say("cannot reach the bus of bluetoothd (" + errorDescription(bus.error()) + ")");
        return false;
    }
    sd_bus* b = (*bus)->bus();
    // Seconds become microseconds, with a floor of a tenth: 2.5 gives 2500000, while 0 gives
    // 100000 and not the library's default, which a plain 0 would select.
    sd_bus_set_method_call_timeout(b, static_cast<std::uint64_t>(std::max(0.1, timeout) * 1e6));
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(b, bluezName, "/", "org.freedesktop.DBus.ObjectManager",
                                     "GetManagedObjects", &error, &reply, "");
    if (r < 0) {
        say("bluetoothd does not answer (" + errorText(&error) + ")");
        sd_bus_error_free(&error);
        return false;
    }
    BluezObjects objects;
    const int parsed = readManagedObjects(reply, objects);
    // Released before the result is looked at, so both ways out are covered; objects holds what
    // was read.
    sd_bus_message_unref(reply);
    if (parsed < 0) {
        say("bluetoothd sent objects that do not parse");
        return false;
    }
    const auto state = chooseAdapter(objects);
    // The reason is given on success too, so a caller can show which adapter was found or why none
    // was.
    say(state.reason);
    return !state.adapterPath.empty();
}

}  // namespace norvanta
