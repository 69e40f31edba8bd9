#include "core/testing/fake_transport.h"

#include <utility>

namespace norvanta::testing {

std::set<Uuid> FakeTransport::send(const Message& message, const std::set<Uuid>& phoneIDs) {
    std::set<Uuid> queued;
    for (const Uuid& id : phoneIDs) {
        if (connected_.contains(id) && !refusing_.contains(id)) queued.insert(id);
    }
    sent_.push_back(Sent{message.copy(), phoneIDs, queued});
    return queued;
}

void FakeTransport::setConnected(std::set<Uuid> devices) {
    if (devices == connected_) return;
    connected_ = std::move(devices);
    auto event = TransportEvent::connectionChanged();
    deliver(event);
}

void FakeTransport::connect(const Uuid& phoneID) {
    auto devices = connected_;
    devices.insert(phoneID);
    setConnected(std::move(devices));
}

void FakeTransport::disconnect(const Uuid& phoneID) {
    auto devices = connected_;
    devices.erase(phoneID);
    setConnected(std::move(devices));
}

void FakeTransport::deliver(const TransportEvent& event) {
    // By index: an observer may register another while being called, and the new one hears
    // only later events, as with the link.
    const std::size_t count = observers_.size();
    for (std::size_t i = 0; i < count; ++i) {
        Observer observer = observers_[i];
        observer(event);
    }
}

TransportEvent FakeTransport::deliverMessage(Message message, const Uuid& from) {
    auto event = TransportEvent::message(std::move(message), from);
    deliver(event);
    return event;
}

std::vector<FakeTransport::Sent> FakeTransport::takeSent() {
    std::vector<Sent> taken = std::move(sent_);
    sent_.clear();
    return taken;
}

}  // namespace norvanta::testing
