#include "linux/bluez_central.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "linux/bluez_bus.h"
#include "linux/bluez_values.h"

namespace norvanta {

namespace {

constexpr const char* bluezName = "org.bluez";

void writeLog(LogSink* log, LogLevel level, const std::string& message) {
    if (!log) return;
    log->write(LogRecord{level, "com.corvellian.norvanta", "BluezCentral", message, message});
}

std::string errorText(const sd_bus_error* error) {
    if (!error || !error->name) return "unknown error";
    std::string text = error->name;
    if (error->message) text += std::string(": ") + error->message;
    return text;
}

}  // namespace

struct BluezCentral::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<DispatchQueue> mainQueue;
    std::shared_ptr<LogSink> log;
    BluezCentralOptions options;
    std::unique_ptr<BluezBus> bus;
    std::vector<sd_bus_slot*> slots;
    // Calls waiting for their answer.
    std::vector<sd_bus_slot*> pending;
    std::string owner;
    std::map<std::string, RemoteObject> objects;
    std::string adapter;
    std::string device;
    bool isConnecting = false;
    bool isDiscovering = false;
    bool isReady = false;
    bool isLost = false;
    std::map<Uuid, std::string> characteristics;
    std::int64_t writeLength = 20;
    std::size_t unanswered = 0;
    std::vector<std::function<void()>> waiting;
    NotificationHandler onNotification;
    DisconnectionHandler onDisconnection;
    std::shared_ptr<Cancellable> timeout;
    std::shared_ptr<int> token = std::make_shared<int>(0);

    ~Core() {
        if (timeout) timeout->cancel();
        for (auto* slot : slots) sd_bus_slot_unref(slot);
        for (auto* slot : pending) sd_bus_slot_unref(slot);
        bus.reset();
    }

    void start() {
        auto connected = BluezBus::connect(options.busAddress);
        if (!connected) {
            lose("cannot reach the bus of bluetoothd: " + errorDescription(connected.error()));
            return;
        }
        bus = std::move(*connected);
        sd_bus* b = bus->bus();
        sd_bus_slot* slot = nullptr;
        sd_bus_match_signal_async(b, &slot, bluezName, nullptr,
                                  "org.freedesktop.DBus.ObjectManager", nullptr, &Core::onObjects,
                                  nullptr, this);
        slots.push_back(slot);
        sd_bus_match_signal_async(b, &slot, bluezName, nullptr, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", &Core::onChanged, nullptr, this);
        slots.push_back(slot);
        sd_bus_add_match_async(b, &slot,
                               "type='signal',sender='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.bluez'",
                               &Core::onOwner, nullptr, this);
        slots.push_back(slot);
        timeout = mainQueue->after(
            options.connectTimeout, [weak = weak_from_this(), seconds = options.connectTimeout] {
                auto self = weak.lock();
                if (self && !self->isReady) {
                    self->lose("not connected within " + std::to_string(seconds) + " s");
                }
            });
        call(adapterlessPath(), "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
             &Core::onManagedObjects, "");
    }

    static const char* adapterlessPath() { return "/"; }

    template <typename... Arguments>
    void call(const std::string& path, const char* interface, const char* member,
              sd_bus_message_handler_t handler, const char* signature, Arguments... arguments) {
        if (!bus) return;
        if (!handler) {
            sd_bus_call_method_async(bus->bus(), nullptr, bluezName, path.c_str(), interface,
                                     member, nullptr, nullptr, signature, arguments...);
        } else {
            sd_bus_slot* slot = nullptr;
            auto* weak = new std::weak_ptr<Core>(weak_from_this());
            if (sd_bus_call_method_async(bus->bus(), &slot, bluezName, path.c_str(), interface,
                                         member, handler, weak, signature, arguments...) < 0) {
                delete weak;
            } else {
                own(slot);
            }
        }
        bus->kick();
    }

    // The call's slot is ours until its answer came, and frees what it carries; the core lets
    // go of the slots left when it goes, before the bus.
    void own(sd_bus_slot* slot) {
        sd_bus_slot_set_destroy_callback(
            slot, [](void* p) { delete static_cast<std::weak_ptr<Core>*>(p); });
        pending.push_back(slot);
    }

    // In an answer's handler: the core of the call, whose slot goes on a later turn (not from
    // inside its own callback).
    static std::shared_ptr<Core> from(void* userdata) {
        auto core = static_cast<std::weak_ptr<Core>*>(userdata)->lock();
        if (core && core->bus) {
            sd_bus_slot* slot = sd_bus_get_current_slot(core->bus->bus());
            core->mainQueue->async([weak = std::weak_ptr<Core>(core), slot] {
                auto self = weak.lock();
                if (!self) return;
                auto it = std::find(self->pending.begin(), self->pending.end(), slot);
                if (it == self->pending.end()) return;
                self->pending.erase(it);
                sd_bus_slot_unref(slot);
            });
        }
        return core;
    }

    static int onManagedObjects(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto core = from(userdata);
        if (!core || core->isLost) return 0;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            core->lose("bluetoothd does not answer (" + errorText(sd_bus_message_get_error(reply)) +
                       ")");
            return 0;
        }
        const char* sender = sd_bus_message_get_sender(reply);
        core->owner = sender ? sender : "";
        core->objects.clear();
        int r = sd_bus_message_enter_container(reply, 'a', "{oa{sa{sv}}}");
        while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'e', "oa{sa{sv}}")) > 0) {
            const char* path = nullptr;
            r = sd_bus_message_read(reply, "o", &path);
            RemoteObject remote;
            if (r >= 0) r = readRemoteInterfaces(reply, remote);
            if (r >= 0 && path) core->objects[path] = remote;
            if (r >= 0) r = sd_bus_message_exit_container(reply);
        }
        if (r < 0) {
            core->lose("bluetoothd sent objects that do not parse");
            return 0;
        }
        core->advance();
        return 0;
    }

    bool isFromBluez(sd_bus_message* m) const {
        const char* sender = sd_bus_message_get_sender(m);
        return sender && !owner.empty() && owner == sender;
    }

    static int onObjects(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        if (core->isLost || !core->isFromBluez(m)) return 0;
        const char* member = sd_bus_message_get_member(m);
        const char* path = nullptr;
        if (!member || sd_bus_message_read(m, "o", &path) < 0 || !path) return 0;
        if (std::strcmp(member, "InterfacesAdded") == 0) {
            RemoteObject& remote = core->objects[path];
            if (readRemoteInterfaces(m, remote) < 0) return 0;
        } else if (std::strcmp(member, "InterfacesRemoved") == 0) {
            if (path == core->device) {
                core->lose("the device went away");
                return 0;
            }
            core->objects.erase(path);
            return 0;
        }
        core->advance();
        return 0;
    }

    static int onChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        if (core->isLost || !core->isFromBluez(m)) return 0;
        const char* path = sd_bus_message_get_path(m);
        const char* interface = nullptr;
        if (!path || sd_bus_message_read(m, "s", &interface) < 0 || !interface) return 0;
        RemoteObject& remote = core->objects[path];
        std::optional<Bytes> value;
        if (readRemoteProperties(m, interface, remote, &value) < 0) return 0;
        if (value && core->isReady && remote.uuid && core->onNotification) {
            auto it = core->characteristics.find(*remote.uuid);
            if (it != core->characteristics.end() && it->second == path) {
                core->onNotification(*remote.uuid, *value);
            }
            return 0;
        }
        if (path == core->device && std::string_view(interface) == "org.bluez.Device1" &&
            core->isReady && !remote.isConnected) {
            core->lose("disconnected");
            return 0;
        }
        core->advance();
        return 0;
    }

    static int onOwner(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* core = static_cast<Core*>(userdata);
        const char* name = nullptr;
        const char* before = nullptr;
        const char* after = nullptr;
        if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
        if (before && *before && before == core->owner) core->lose("bluetoothd left the bus");
        return 0;
    }

    // One step further towards ready, from what is known now.
    void advance() {
        if (isLost || isReady) return;
        if (adapter.empty()) {
            for (const auto& [path, remote] : objects) {
                if (remote.isAdapter) {
                    adapter = path;
                    break;
                }
            }
            if (adapter.empty()) {
                lose("no Bluetooth adapter");
                return;
            }
        }
        if (device.empty()) {
            for (const auto& [path, remote] : objects) {
                if (remote.isDevice && path.starts_with(adapter + "/") &&
                    std::find(remote.uuids.begin(), remote.uuids.end(), options.service) !=
                        remote.uuids.end()) {
                    device = path;
                    break;
                }
            }
            if (device.empty()) {
                discover();
                return;
            }
            writeLog(log.get(), LogLevel::info, "Found " + device + "; connecting");
            if (isDiscovering) {
                isDiscovering = false;
                call(adapter, "org.bluez.Adapter1", "StopDiscovery", nullptr, "");
            }
        }
        const RemoteObject& remote = objects[device];
        if (!remote.isConnected) {
            if (!isConnecting) {
                isConnecting = true;
                call(device, "org.bluez.Device1", "Connect", &Core::onConnected, "");
            }
            return;
        }
        if (!remote.isResolved) return;
        characteristics.clear();
        for (const auto& [path, object] : objects) {
            if (object.isCharacteristic && object.uuid && path.starts_with(device + "/")) {
                characteristics[*object.uuid] = path;
                writeLength = std::max<std::int64_t>(20, object.mtu - 3);
            }
        }
        if (characteristics.empty()) {
            // The objects came before their signals were heard: ask for the tree once more.
            call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
                 &Core::onManagedObjects, "");
            return;
        }
        isReady = true;
        if (timeout) timeout->cancel();
        writeLog(log.get(), LogLevel::info, "Connected to " + device);
        auto work = std::move(waiting);
        waiting.clear();
        for (auto& w : work) {
            mainQueue->async([t = std::weak_ptr<int>(token), w = std::move(w)] {
                if (t.lock()) w();
            });
        }
    }

    void discover() {
        if (isDiscovering) return;
        isDiscovering = true;
        const std::string service = options.service.text();
        call(adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", nullptr, "a{sv}", 2, "UUIDs",
             "as", 1, service.c_str(), "Transport", "s", "le");
        call(adapter, "org.bluez.Adapter1", "StartDiscovery", &Core::onDiscovering, "");
    }

    static int onDiscovering(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto core = from(userdata);
        if (core && !core->isLost && sd_bus_message_is_method_error(reply, nullptr)) {
            core->lose("discovery failed (" + errorText(sd_bus_message_get_error(reply)) + ")");
        }
        return 0;
    }

    static int onConnected(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto core = from(userdata);
        if (!core || core->isLost) return 0;
        core->isConnecting = false;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            core->lose("cannot connect (" + errorText(sd_bus_message_get_error(reply)) + ")");
        }
        return 0;
    }

    static int onWritten(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        auto core = from(userdata);
        if (!core) return 0;
        if (core->unanswered > 0) --core->unanswered;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            writeLog(core->log.get(), LogLevel::error,
                     "Write refused: " + errorText(sd_bus_message_get_error(reply)));
        }
        return 0;
    }

    void lose(const std::string& why) {
        if (isLost) return;
        isLost = true;
        isReady = false;
        waiting.clear();
        writeLog(log.get(), LogLevel::info, "Connection lost: " + why);
        mainQueue->async([weak = weak_from_this()] {
            auto self = weak.lock();
            if (self && self->onDisconnection) self->onDisconnection();
        });
    }
};

BluezCentral::BluezCentral(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                           BluezCentralOptions options)
    : core_(std::make_shared<Core>()) {
    core_->mainQueue = std::move(mainQueue);
    core_->log = std::move(log);
    core_->options = std::move(options);
    core_->start();
}

BluezCentral::~BluezCentral() {
    if (core_->isReady && !core_->isLost) disconnect();
    core_->token.reset();
}

bool BluezCentral::isReady() const {
    return core_->isReady;
}

bool BluezCentral::isConnected() const {
    return core_->isReady && !core_->isLost;
}

std::size_t BluezCentral::unansweredWrites() const {
    return core_->unanswered;
}

std::optional<std::int64_t> BluezCentral::maximumWriteLength() const {
    if (!core_->isReady) return std::nullopt;
    return core_->writeLength;
}

void BluezCentral::disconnect() {
    if (core_->device.empty() || core_->isLost) return;
    core_->call(core_->device, "org.bluez.Device1", "Disconnect", nullptr, "");
    core_->lose("disconnected by us");
}

void BluezCentral::whenReady(std::function<void()> work) {
    if (core_->isLost) return;
    if (core_->isReady) {
        work();
        return;
    }
    core_->waiting.push_back(std::move(work));
}

bool BluezCentral::subscribe(const Uuid& characteristic) {
    if (!isConnected()) return false;
    auto it = core_->characteristics.find(characteristic);
    if (it == core_->characteristics.end()) return false;
    core_->call(it->second, "org.bluez.GattCharacteristic1", "StartNotify", nullptr, "");
    return true;
}

bool BluezCentral::write(const Uuid& characteristic, std::optional<Bytes> value) {
    if (!isConnected() || !core_->bus) return false;
    auto it = core_->characteristics.find(characteristic);
    if (it == core_->characteristics.end()) return false;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(core_->bus->bus(), &m, bluezName, it->second.c_str(),
                                       "org.bluez.GattCharacteristic1", "WriteValue") < 0) {
        return false;
    }
    const Bytes bytes = value.value_or(Bytes{});
    int r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
    if (r >= 0) r = sd_bus_message_append(m, "a{sv}", 1, "type", "s", "request");
    auto* weak = new std::weak_ptr<Core>(core_);
    sd_bus_slot* slot = nullptr;
    if (r >= 0) r = sd_bus_call_async(core_->bus->bus(), &slot, m, &Core::onWritten, weak, 0);
    sd_bus_message_unref(m);
    if (r < 0) {
        delete weak;
        return false;
    }
    core_->own(slot);
    ++core_->unanswered;
    core_->bus->kick();
    return true;
}

void BluezCentral::setOnNotification(NotificationHandler handler) {
    core_->onNotification = std::move(handler);
}

void BluezCentral::setOnDisconnection(DisconnectionHandler handler) {
    core_->onDisconnection = std::move(handler);
}

}  // namespace norvanta
