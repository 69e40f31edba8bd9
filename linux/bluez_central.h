// BluezCentral: Bluetooth LE in the central role over BlueZ (bluetoothd on the system D-Bus), for
// a stand-in for the phone (norvanta-phone --radio bluez) to reach a computer over the air.
//
// It finds the first device that advertises `service` (a device bluetoothd already knows, or one
// found by LE discovery filtered on that UUID), connects to it (Device1.Connect), waits until its
// services are resolved and takes its characteristics; then it is ready. subscribe is
// StartNotify, every change of the characteristic's Value a notification; write is WriteValue
// with type "request", answered by the peripheral. The connection is lost when the device's
// Connected goes false, its object goes away, bluetoothd leaves the bus, or it is not ready within
// connectTimeout; the disconnection handler runs once, and work given to whenReady before then
// never runs. Only signals of the owner of org.bluez are heard.
//
// Everything runs on the thread of the Qt event loop; handlers and whenReady work run there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/uuid.h"
#include "platform/bluetooth_central.h"
#include "platform/dispatch.h"
#include "platform/log_sink.h"

namespace norvanta {

struct BluezCentralOptions {
    // Empty: the system bus.
    std::string busAddress;
    Uuid service;
    double connectTimeout = 30.0;
};

class BluezCentral final : public Central {
public:
    BluezCentral(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                 BluezCentralOptions options);
    ~BluezCentral() override;
    BluezCentral(const BluezCentral&) = delete;
    BluezCentral& operator=(const BluezCentral&) = delete;

    bool isReady() const;
    bool isConnected() const;
    // Writes sent and not answered yet.
    std::size_t unansweredWrites() const;
    // The longest value one write may carry (MTU - 3), once ready.
    std::optional<std::int64_t> maximumWriteLength() const;
    // Disconnects from the device (Device1.Disconnect).
    void disconnect();

    void whenReady(std::function<void()> work) override;
    bool subscribe(const Uuid& characteristic) override;
    bool write(const Uuid& characteristic, std::optional<Bytes> value) override;
    void setOnNotification(NotificationHandler handler) override;
    void setOnDisconnection(DisconnectionHandler handler) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace norvanta
