// FakeTransport: a scriptable, recording MessageTransport for tests of the logic above the link.
//
// The test sets which devices are connected (each change is announced to the observers as a
// connection change, as the link does) and delivers messages as if a device's channel had
// opened them. Every send is recorded with its message, the devices asked for and the devices
// it was queued for. Like the link, a send reaches only connected devices, and a connected
// device whose outbox refuses (full) is left out of the result. Observers are called
// synchronously in registration order; an observer may send or register while being called.
// Main thread only.
#pragma once

#include <cstddef>
#include <set>
#include <vector>

#include "core/seams.h"

namespace norvanta::testing {

class FakeTransport : public virtual MessageTransport {
public:
    struct Sent {
        Message message;
        std::set<Uuid> to;      // the devices asked for
        std::set<Uuid> queued;  // the result: those it was queued for
    };

    std::set<Uuid> connectedDevices() const override { return connected_; }
    std::set<Uuid> send(const Message& message, const std::set<Uuid>& phoneIDs) override;
    void addObserver(Observer observer) override { observers_.push_back(std::move(observer)); }

    // Replaces the connected set; announces a connection change when it differs.
    void setConnected(std::set<Uuid> devices);
    void connect(const Uuid& phoneID);
    void disconnect(const Uuid& phoneID);
    // Connected devices whose outbox refuses every send until changed.
    void setRefusing(std::set<Uuid> devices) { refusing_ = std::move(devices); }

    // Calls every observer with `event`, as the link does.
    void deliver(const TransportEvent& event);
    // Delivers `message` from `from` and returns the event, for checks that no observer
    // changed it.
    TransportEvent deliverMessage(Message message, const Uuid& from);

    const std::vector<Sent>& sent() const { return sent_; }
    // The sends recorded since the last call, oldest first.
    std::vector<Sent> takeSent();
    std::size_t observerCount() const { return observers_.size(); }

private:
    std::set<Uuid> connected_;
    std::set<Uuid> refusing_;
    std::vector<Observer> observers_;
    std::vector<Sent> sent_;
};

}  // namespace norvanta::testing
