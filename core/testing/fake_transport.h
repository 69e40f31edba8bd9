// FakeTransport: a scriptable, recording MessageTransport for tests of the logic above the link.
//
// The test sets which devices are connected (each change is announced to the observers as a
// connection change, as the link does) and delivers messages as if a device's channel had
// opened them. Every send is recorded with its message, the devices asked for and the devices
// it was queued for. Like the link, a send reaches only connected devices, and a connected
// device whose outbox refuses (full) is left out of the result. Sends to a device marked as
// holding stay queued until the test transmits them; a device that disconnects meanwhile loses
// them, and each lost send's drop handler is told, before the connection change is announced
// (the link's order). Observers are called synchronously in registration order; an observer may
// send or register while being called. Main thread only.
#pragma once

#include <cstddef>
#include <map>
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
    std::set<Uuid> send(const Message& message, const std::set<Uuid>& phoneIDs,
                        DropHandler onDropped = nullptr) override;
    void addObserver(Observer observer) override { observers_.push_back(std::move(observer)); }

    // Replaces the connected set; announces a connection change when it differs. Devices that
    // leave it lose what is queued for them.
    void setConnected(std::set<Uuid> devices);
    void connect(const Uuid& phoneID);
    void disconnect(const Uuid& phoneID);
    // Connected devices whose outbox refuses every send until changed.
    void setRefusing(std::set<Uuid> devices) { refusing_ = std::move(devices); }
    // Sends to these devices stay queued until transmitted.
    void setHolding(std::set<Uuid> devices) { holding_ = std::move(devices); }
    // Hands everything queued for the device to the radio: none of it is lost any more.
    virtual void transmit(const Uuid& phoneID) { queued_.erase(phoneID); }
    // The sends still queued for the device.
    std::size_t queuedCount(const Uuid& phoneID) const;

    // Calls every observer with `event`, as the link does.
    void deliver(const TransportEvent& event);
    // Delivers `message` from `from` and returns the event, for checks that no observer
    // changed it.
    TransportEvent deliverMessage(Message message, const Uuid& from);

    const std::vector<Sent>& sent() const { return sent_; }
    // The sends recorded since the last call, oldest first.
    std::vector<Sent> takeSent();
    std::size_t observerCount() const { return observers_.size(); }

protected:
    // Changes the connected set and announces it; with `losesQueued` the devices that leave lose
    // what is queued for them first.
    void changeConnected(std::set<Uuid> devices, bool losesQueued);

private:
    std::set<Uuid> connected_;
    std::set<Uuid> refusing_;
    std::set<Uuid> holding_;
    // Per device, one entry per queued send: its drop handler, possibly empty.
    std::map<Uuid, std::vector<DropHandler>> queued_;
    std::vector<Observer> observers_;
    std::vector<Sent> sent_;
};

}  // namespace norvanta::testing
