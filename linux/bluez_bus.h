// BluezBus: one sd-bus connection served by the Qt event loop of the thread that makes it.
//
// The BlueZ backends speak D-Bus through sd-bus rather than QtDBus: they must receive BlueZ's
// signals (InterfacesAdded, PropertiesChanged), which QtDBus delivers only to moc-generated slots
// the build does not make, and they pass file descriptors and answer method calls late, which
// sd-bus does with plain calls. The connection is read and written when its socket is ready and
// its timeouts are kept by a timer, so every handler runs on that thread, from the event loop,
// never inside a call of ours. After sending, call `kick` so that what was queued goes out.
// Create, use and destroy it on one thread.
#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "base/result.h"

struct sd_bus;

namespace norvanta {

class BluezBus {
public:
    // Empty address: the system bus (or $DBUS_SYSTEM_BUS_ADDRESS).
    static Result<std::unique_ptr<BluezBus>> connect(const std::string& address);
    ~BluezBus();
    BluezBus(const BluezBus&) = delete;
    BluezBus& operator=(const BluezBus&) = delete;

    sd_bus* bus() const { return bus_; }
    // Schedules a turn of the connection on the event loop (never runs it inside the call).
    void kick();

private:
    struct Watch;
    explicit BluezBus(sd_bus* bus);
    void process();
    void rearm();

    sd_bus* bus_;
    std::unique_ptr<Watch> watch_;
};

// An error of sd-bus (a negative errno) as an error code.
inline std::error_code busError(int negativeErrno) {
    return {-negativeErrno, std::generic_category()};
}

}  // namespace norvanta
