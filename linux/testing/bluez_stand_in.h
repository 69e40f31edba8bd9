// BluezStandIn: our stand-in for bluetoothd (bluez_stand_in.py) on a private bus of its own, and
// the test's hold on it: centrals that connect, subscribe, write and disconnect through its control
// interface, power, the adapter's presence, and a restart of the daemon. BluezStandInCentral is
// such a central behind platform/bluetooth_central.h, so phone simulators can run on it.
//
// Everything belongs to the thread of the Qt event loop (a QCoreApplication must exist): control
// calls block until the stand-in answers, which it does at once; what the peripheral answers comes
// back as the stand-in's signals, handled on later turns of the loop. Every process it starts (the
// bus daemon, the stand-in) is stopped and reaped by its destructor.
#pragma once

#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "linux/bluez_bus.h"
#include "linux/testing/private_session_bus.h"
#include "platform/bluetooth_central.h"

namespace norvanta::testing {

// Runs a Python BlueZ replacement as a child process on a private bus and drives it over D-Bus.
// Construction checks the bus, then the Python modules, then starts the process and opens the
// control connection; it stops at the first failure and leaves the reason in why_ or error_, so a
// test looks at both first. Requests go out as blocking calls, while events come back as signals
// that onSignal routes through handlers_ by device path. The central further down holds one such
// device and turns its events into the callbacks of Central.
class BluezStandIn {
public:
    // The callbacks of one device. Each may be left empty, and onSignal then drops that event.
    struct Handlers {
        std::function<void(const Uuid&, const Bytes&)> onNotified;
        std::function<void(const std::string&)> onSubscribed;  // the error, or empty
        std::function<void(std::uint32_t, const std::string&)> onWriteAnswered;
        std::function<void()> onDisconnected;
    };

    // `sharedNotify`: one notify socket per characteristic, as BlueZ 5.66 has it.
    explicit BluezStandIn(bool sharedNotify = false) : sharedNotify_(sharedNotify) {
        if (!bus_.why().empty()) {
            why_ = bus_.why();
            return;
        }
        if (!hasModules()) {
            why_ = "/usr/bin/python3 lacks python3-dbus or python3-gi";
            return;
        }
        if (!start()) return;
        auto control = BluezBus::connect(bus_.address());
        if (!control) {
            error_ = "cannot reach the private bus: " + control.error().message();
            return;
        }
        control_ = std::move(*control);
        // The null member makes the match take every signal of the control interface; onSignal
        // tells them apart by name. Passing `this` as user data ties the match to this object's
        // lifetime, so the slot is kept for the destructor to release.
        sd_bus_match_signal_async(control_->bus(), &match_, "org.bluez", "/org/norvanta/StandIn",
                                  "org.norvanta.BluezStandIn1", nullptr, &BluezStandIn::onSignal,
                                  nullptr, this);
        control_->kick();
    }
    ~BluezStandIn() {
        // Released first, so that no signal can reach onSignal with a pointer to an object that is
        // going away. The slot is null when the constructor returned early.
        if (match_) sd_bus_slot_unref(match_);
        control_.reset();
        stop();
    }
    BluezStandIn(const BluezStandIn&) = delete;
    BluezStandIn& operator=(const BluezStandIn&) = delete;

    // Empty unless a program or module it needs is missing.
    const std::string& why() const { return why_; }
    // Empty while it runs; otherwise why it does not.
    const std::string& error() const { return error_; }
    const std::string& address() const { return bus_.address(); }

    // Stops the daemon and starts a new one, as when bluetoothd restarts.
    bool restart() {
        // The old process must be gone first: while it still owned org.bluez, start() would find
        // the name registered and return before the new process is up. The control connection, its
        // match and handlers_ stay, because they go by bus name and device path, not by process.
        stop();
        return start();
    }
    void stop() {
        if (!process_) return;
        // A failed start() leaves process_ set, so the next restart passes here and drops the old
        // reason before it tries again.
        error_.clear();
        process_->terminate();
        // SIGTERM gets three seconds, then SIGKILL three more, so stopping blocks for about six
        // seconds at worst.
        if (!process_->waitForFinished(3000)) {
            process_->kill();
            process_->waitForFinished(3000);
        }
        process_.reset();
    }

    // A connected device (its object path), or empty when the stand-in refused.
    std::string connect(std::uint16_t mtu, Handlers handlers = {}) {
        sd_bus_message* reply = nullptr;
        if (!call("Connect", &reply, "q", mtu)) return {};
        const char* path = nullptr;
        std::string result;
        // The path points into the reply, so it is copied before the reply is released.
        if (sd_bus_message_read(reply, "o", &path) >= 0 && path) result = path;
        sd_bus_message_unref(reply);
        // Registering after the call loses nothing: sd_bus_call_method only queues signals that
        // arrive while it waits, and onSignal sees them on a later turn of the loop.
        if (!result.empty()) handlers_[result] = std::move(handlers);
        return result;
    }
    void setHandlers(const std::string& device, Handlers handlers) {
        // Replaces the whole set, so callbacks missing from the new one are gone; passing {}
        // silences the device.
        handlers_[device] = std::move(handlers);
    }
    bool subscribe(const std::string& device, const Uuid& characteristic) {
        return call("Subscribe", nullptr, "os", device.c_str(), characteristic.text().c_str());
    }
    bool unsubscribe(const std::string& device, const Uuid& characteristic) {
        return call("Unsubscribe", nullptr, "os", device.c_str(), characteristic.text().c_str());
    }
    // The write's number, answered by onWriteAnswered; nothing when the call failed.
    // `unchecked` skips the checks bluetoothd's ATT server makes, to reach the application with
    // what a misbehaving stack might pass.
    std::optional<std::uint32_t> write(const std::string& device, const Uuid& characteristic,
                                       ByteView value, std::uint16_t offset = 0,
                                       bool unchecked = false) {
        sd_bus_message* m = nullptr;
        // Built by hand because the value is a byte array of run-time length, which the variadic
        // call() cannot pass as a pointer and a size. The three appends together give the body
        // "osayqb".
        if (sd_bus_message_new_method_call(control_->bus(), &m, "org.bluez",
                                           "/org/norvanta/StandIn", "org.norvanta.BluezStandIn1",
                                           "Write") < 0) {
            return std::nullopt;
        }
        sd_bus_message_append(m, "os", device.c_str(), characteristic.text().c_str());
        sd_bus_message_append_array(m, 'y', value.data(), value.size());
        // sd-bus reads a D-Bus boolean from the argument list as an int, hence the 1 or 0.
        sd_bus_message_append(m, "qb", offset, unchecked ? 1 : 0);
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call(control_->bus(), m, 0, &error, &reply);
        sd_bus_message_unref(m);
        sd_bus_error_free(&error);
        // While it waits for the reply, sd_bus_call may read signals off the socket and queue them
        // inside the bus, where a wait on the descriptor alone would not notice them. The kick
        // therefore comes before the early return, after failed calls too.
        control_->kick();
        if (r < 0) return std::nullopt;
        std::uint32_t n = 0;
        sd_bus_message_read(reply, "u", &n);
        sd_bus_message_unref(reply);
        // The matching WriteAnswered signal is handled on a later turn, so the caller has this
        // number before onWriteAnswered is given it.
        return n;
    }
    // Stops (or resumes) taking the device's notifications, as a link that takes nothing.
    bool stall(const std::string& device, const Uuid& characteristic, bool stalled) {
        return call("Stall", nullptr, "osb", device.c_str(), characteristic.text().c_str(),
                    stalled ? 1 : 0);
    }
    bool disconnect(const std::string& device) {
        return call("Disconnect", nullptr, "o", device.c_str());
    }
    bool setPowered(bool powered) { return call("SetPowered", nullptr, "b", powered ? 1 : 0); }
    bool setAdapterPresent(bool present) {
        return call("SetAdapterPresent", nullptr, "b", present ? 1 : 0);
    }

    struct Status {
        std::vector<std::string> applications, advertisements, serviceUUIDs;
        std::string localName;
    };
    // Unpacks an a{sv} dictionary. For example, an entry "applications" holding ["/a", "/b"] adds
    // two strings to applications, and "localName" holding "X" sets localName to "X".
    std::optional<Status> status() {
        sd_bus_message* reply = nullptr;
        if (!call("Status", &reply, "")) return std::nullopt;
        Status status;
        sd_bus_message_enter_container(reply, 'a', "{sv}");
        // Entering returns 0 at the end of the array and a negative value on an error; both end
        // the loop.
        while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(reply, "s", &key);
            const std::string k = key ? key : "";
            if (k == "localName") {
                const char* name = nullptr;
                sd_bus_message_read(reply, "v", "s", &name);
                status.localName = name ? name : "";
            } else {
                auto& list = k == "applications"     ? status.applications
                             : k == "advertisements" ? status.advertisements
                                                     : status.serviceUUIDs;
                sd_bus_message_enter_container(reply, 'v', "as");
                char** strings = nullptr;
                // The array and each string in it are allocated for the caller, so both are freed
                // here. An empty list may leave the pointer null, which the loop checks.
                sd_bus_message_read_strv(reply, &strings);
                for (char** s = strings; s && *s; ++s) {
                    list.emplace_back(*s);
                    free(*s);
                }
                free(strings);
                sd_bus_message_exit_container(reply);
            }
            // Each entry must be left before the next can be entered.
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        return status;
    }

private:
    static bool hasModules() {
        QProcess probe;
        probe.start(PrivateSessionBus::python, {"-c", "import dbus, dbus.service, gi"});
        // The exit code means something only after a normal exit, so a crash is ruled out first. A
        // Python that cannot be started makes waitForFinished return false.
        return probe.waitForFinished(15000) && probe.exitStatus() == QProcess::NormalExit &&
               probe.exitCode() == 0;
    }

    bool start() {
        // The script is found beside this header through the path known at compile time, so the
        // source tree must still be there when the test runs.
        const auto script = std::filesystem::path(__FILE__).parent_path() / "bluez_stand_in.py";
        process_ = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Set for the child alone; the environment of the test process stays as it is.
        environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus_.address()));
        process_->setProcessEnvironment(environment);
        process_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QString::fromStdString(script.string())};
        if (sharedNotify_) arguments << "--shared-notify";
        process_->start(PrivateSessionBus::python, arguments);
        if (!process_->waitForStarted(5000)) {
            error_ = "/usr/bin/python3 cannot be started";
            return false;
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < giveUp) {
            // Owning the name is the sign of readiness; a process that has merely started may not
            // answer calls yet.
            if (bus_.connection().interface()->isServiceRegistered("org.bluez")) return true;
            // A script that dies early, say on an import error, ends the wait at once instead of
            // using up the 15 seconds.
            if (process_->state() == QProcess::NotRunning) break;
            // QProcess learns of the child's exit through the event loop, so the loop has to turn
            // while this waits.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(10);
        }
        error_ = "the BlueZ stand-in did not take org.bluez";
        return false;
    }

    template <typename... Arguments>
    bool call(const char* method, sd_bus_message** reply, const char* signature,
              Arguments... arguments) {
        if (!control_) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* answer = nullptr;
        const int r = sd_bus_call_method(control_->bus(), "org.bluez", "/org/norvanta/StandIn",
                                         "org.norvanta.BluezStandIn1", method, &error, &answer,
                                         signature, arguments...);
        sd_bus_error_free(&error);
        control_->kick();
        if (r < 0) return false;
        if (reply) {
            *reply = answer;
        } else {
            sd_bus_message_unref(answer);
        }
        return true;
    }

    static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<BluezStandIn*>(userdata);
        const std::string member = sd_bus_message_get_member(m);
        const char* device = nullptr;
        // Every signal handled here starts with the device's object path. One for a device without
        // an entry in handlers_ is ignored.
        if (sd_bus_message_read(m, "o", &device) < 0 || !device) return 0;
        auto it = self->handlers_.find(device);
        if (it == self->handlers_.end()) return 0;
        // A reference into the map: apart from onDisconnected, callbacks run in place, so they
        // must not replace the handlers of their own device while they run.
        Handlers& h = it->second;
        if (member == "Notified") {
            const char* uuid = nullptr;
            const void* data = nullptr;
            std::size_t size = 0;
            sd_bus_message_read(m, "s", &uuid);
            sd_bus_message_read_array(m, 'y', &data, &size);
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            auto type = Uuid::parse(uuid ? uuid : "");
            // The bytes belong to the message, so they are copied into Bytes for the callback. A
            // notification whose UUID does not parse is dropped.
            if (h.onNotified && type) h.onNotified(*type, Bytes(bytes, bytes + size));
        } else if (member == "Subscribed") {
            const char* uuid = nullptr;
            const char* error = nullptr;
            sd_bus_message_read(m, "ss", &uuid, &error);
            if (h.onSubscribed) h.onSubscribed(error ? error : "");
        } else if (member == "WriteAnswered") {
            std::uint32_t n = 0;
            const char* error = nullptr;
            sd_bus_message_read(m, "us", &n, &error);
            if (h.onWriteAnswered) h.onWriteAnswered(n, error ? error : "");
        } else if (member == "Disconnected") {
            // Copied, so that the callback may replace this device's handlers without destroying
            // the function that is running.
            auto handler = h.onDisconnected;
            if (handler) handler();
        }
        return 0;
    }

    // Kept so that a restarted daemon gets the same mode as the first.
    bool sharedNotify_;
    // Declared before process_ and control_, and so destroyed after them: the bus outlives its
    // users.
    PrivateSessionBus bus_;
    std::string why_;
    std::string error_;
    std::unique_ptr<QProcess> process_;
    std::unique_ptr<BluezBus> control_;
    sd_bus_slot* match_ = nullptr;
    // Keyed by device path. Entries stay after a disconnection and across a restart until they are
    // replaced.
    std::map<std::string, Handlers> handlers_;
};

// A central of the stand-in: connected at creation.
class BluezStandInCentral final : public Central {
public:
    BluezStandInCentral(BluezStandIn& standIn, std::uint16_t mtu,
                        std::function<std::optional<Uuid>(const std::string&)> identifierOf = {})
        : standIn_(standIn), identifierOf_(std::move(identifierOf)) {
        path_ = standIn_.connect(mtu);
        isConnected_ = !path_.empty();
        BluezStandIn::Handlers handlers;
        handlers.onNotified = [this](const Uuid& c, const Bytes& v) {
            if (onNotification_) onNotification_(c, v);
        };
        handlers.onWriteAnswered = [this](std::uint32_t, const std::string& error) {
            // Counts only writes answered without an error, so refused ones do not show in
            // writesAnswered().
            if (error.empty()) ++answered_;
        };
        handlers.onDisconnected = [this] {
            // A disconnection this side began has already cleared isConnected_, so only one from
            // the other side is reported, and at most once.
            if (!isConnected_) return;
            isConnected_ = false;
            if (onDisconnection_) onDisconnection_();
        };
        if (isConnected_) standIn_.setHandlers(path_, std::move(handlers));
    }
    ~BluezStandInCentral() override {
        if (isConnected_) {
            isConnected_ = false;
            // The handlers go before the disconnect call, since the Disconnected signal it causes
            // could otherwise reach a destroyed central.
            standIn_.setHandlers(path_, {});
            standIn_.disconnect(path_);
        }
    }

    const std::string& path() const { return path_; }
    // The peripheral's identifier of this connection, once it has seen it.
    Uuid identifier() const {
        auto id = identifierOf_ ? identifierOf_(path_) : std::nullopt;
        // An all-zero or otherwise default Uuid{} stands for "not seen yet" and for a central made
        // without identifierOf.
        return id.value_or(Uuid{});
    }
    std::size_t writesAnswered() const { return answered_; }

    void whenReady(std::function<void()> work) override {
        // Connecting finished in the constructor, so the work runs at once, inside this call.
        // Without a connection it is dropped, not kept for later.
        if (isConnected_) work();
    }
    bool subscribe(const Uuid& characteristic) override {
        return isConnected_ && standIn_.subscribe(path_, characteristic);
    }
    bool unsubscribe(const Uuid& characteristic) {
        return isConnected_ && standIn_.unsubscribe(path_, characteristic);
    }
    bool write(const Uuid& characteristic, std::optional<Bytes> value) override {
        const Bytes bytes = value.value_or(Bytes{});
        return isConnected_ && standIn_.write(path_, characteristic, bytes).has_value();
    }
    void disconnect() {
        if (!isConnected_) return;
        // Cleared before the call so that the resulting signal does not run onDisconnection_, and
        // a second disconnect() does nothing.
        isConnected_ = false;
        standIn_.disconnect(path_);
    }
    void setOnNotification(NotificationHandler handler) override {
        onNotification_ = std::move(handler);
    }
    void setOnDisconnection(DisconnectionHandler handler) override {
        // A handler set after the link has dropped is not called for that drop.
        onDisconnection_ = std::move(handler);
    }

private:
    BluezStandIn& standIn_;
    std::function<std::optional<Uuid>(const std::string&)> identifierOf_;
    std::string path_;
    bool isConnected_ = false;
    std::size_t answered_ = 0;
    NotificationHandler onNotification_;
    DisconnectionHandler onDisconnection_;
};

}  // namespace norvanta::testing
