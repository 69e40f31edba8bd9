// Central: Bluetooth LE in the central role, as far as a stand-in for a phone needs it: one
// connection to the peripheral, subscriptions, write requests, notifications and the loss of the
// connection.
//
// A phone simulator speaks through it to whichever radio it runs on: the simulated radio
// (SimCentral, sim/sim_bluetooth.h) or the local radio over a Unix-domain socket
// (LocalRadioCentral, local_radio/local_radio_central.h). A connection may need a while
// before the peripheral takes subscriptions and writes (the local radio's accept); `whenReady`
// says when. The object and its calls belong to the main queue's thread; handlers run there.
#pragma once

#include <functional>
#include <optional>

#include "base/bytes.h"
#include "base/uuid.h"

namespace norvanta {

class Central {
public:
    using NotificationHandler = std::function<void(const Uuid& characteristic, const Bytes& value)>;
    using DisconnectionHandler = std::function<void()>;

    virtual ~Central() = default;

    // Runs `work` at once when the central can already subscribe and write, otherwise on the
    // main queue once it can; never when the connection is lost first.
    virtual void whenReady(std::function<void()> work) = 0;
    // Each returns false when it cannot be sent (not ready, disconnected, a characteristic the
    // peripheral does not publish, a refused write).
    virtual bool subscribe(const Uuid& characteristic) = 0;
    virtual bool write(const Uuid& characteristic, std::optional<Bytes> value) = 0;
    // Called for every notification of a characteristic this central subscribed to.
    virtual void setOnNotification(NotificationHandler handler) = 0;
    // Called when the connection is lost. What the central had half received is gone with it.
    virtual void setOnDisconnection(DisconnectionHandler handler) = 0;
};

}  // namespace norvanta
