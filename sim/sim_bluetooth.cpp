/*
 * Carries traffic between one peripheral manager and the simulated centrals, with the state of
 * both sides held in SimRadio. Manager and SimCentral are thin handles: their calls change the
 * radio's state at once and leave the matching callback on the main queue. Values from the manager
 * pass through managerUpdateValue into the transmit queue, and drainOne takes them out one timer
 * at a time. Writes from centrals pass through writeBatch to the delegate and are answered through
 * managerRespond. A token shared by radio and manager decides whether that manager's calls and
 * callbacks still count.
 */
#include "sim/sim_bluetooth.h"

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"

namespace norvanta {

// Keeps the radio alive and compares its own token with the radio's. Once a newer manager exists,
// the changing calls of this one have no effect, while state() still reads the radio.
class SimRadio::Manager final : public PeripheralManager {
public:
    Manager(std::shared_ptr<SimRadio> radio, std::shared_ptr<int> token)
        : radio_(std::move(radio)), token_(std::move(token)) {}
    ~Manager() override {
        // Only the current manager detaches the delegate. One destroyed after its replacement was
        // made must leave the new token and delegate in place.
        if (radio_->managerToken_ == token_) {
            radio_->managerToken_.reset();
            radio_->delegate_ = nullptr;
        }
    }

    BluetoothState state() const override { return radio_->state_; }
    void removeAllServices() override {
        if (isCurrent()) radio_->services_.clear();
    }
    void addService(const ServiceDescription& service) override {
        if (isCurrent()) radio_->managerAddService(service);
    }
    void startAdvertising(const AdvertisementData& advertisement) override {
        if (isCurrent()) radio_->managerStartAdvertising(advertisement);
    }
    UpdateResult updateValue(ByteView value, const Uuid& characteristic,
                             const BluetoothCentral& central) override {
        // This refusal does not set needsReady_, so it leads to no ready callback.
        if (!isCurrent()) return UpdateResult::queueFull;
        return radio_->managerUpdateValue(value, characteristic, central);
    }
    void respond(const WriteRequest& request, std::int64_t result) override {
        if (isCurrent()) radio_->managerRespond(request, result);
    }

private:
    bool isCurrent() const { return radio_->managerToken_ == token_; }

    std::shared_ptr<SimRadio> radio_;
    std::shared_ptr<int> token_;
};

std::shared_ptr<SimRadio> SimRadio::make(std::shared_ptr<DispatchQueue> mainQueue,
                                         std::shared_ptr<const Clock> clock) {
    // The private constructor rules out make_shared. A shared_ptr must own the radio, as
    // shared_from_this is used below.
    return std::shared_ptr<SimRadio>(new SimRadio(std::move(mainQueue), std::move(clock)));
}

SimRadio::SimRadio(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<const Clock> clock)
    : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

SimRadio::~SimRadio() {
    if (drain_) drain_->cancel();
}

std::unique_ptr<PeripheralManager> SimRadio::makePeripheralManager(
    PeripheralManagerDelegate& delegate) {
    // The new token makes an earlier manager stale, and callbacks already queued for it are
    // dropped in toDelegate. It has to be in place before the state callback is queued, because
    // toDelegate binds the work to the token it finds. The delegate is kept as a plain pointer and
    // must live until its manager is destroyed or replaced.
    managerToken_ = std::make_shared<int>(0);
    delegate_ = &delegate;
    auto manager = std::make_unique<Manager>(shared_from_this(), managerToken_);
    const auto state = state_;
    toDelegate([state](PeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
    return manager;
}

void SimRadio::toDelegate(std::function<void(PeripheralManagerDelegate&)> work) {
    if (!managerToken_) return;
    std::weak_ptr<int> token = managerToken_;
    std::weak_ptr<SimRadio> self = weak_from_this();
    mainQueue_->async([token, self, work = std::move(work)] {
        auto radio = self.lock();
        auto alive = token.lock();
        // A replaced manager may still hold its token, so a live token is not enough: it must also
        // be the radio's current one.
        if (!radio || !alive || radio->managerToken_ != alive || !radio->delegate_) return;
        work(*radio->delegate_);
    });
}

void SimRadio::setState(BluetoothState state) {
    if (state == state_) return;
    const bool wasOn = state_ == BluetoothState::poweredOn;
    state_ = state;
    if (wasOn && state != BluetoothState::poweredOn) {
        // The stack forgets everything it published and every link layer connection.
        services_.clear();
        advertisement_.reset();
        transmitQueue_.clear();
        needsReady_ = false;
        if (drain_) drain_->cancel();
        // scheduleDrain does nothing while drain_ is set, so a cancelled timer left here would
        // stop all sending after the next power on.
        drain_.reset();
        // An answer to a write delivered before the power loss now counts as stray.
        unanswered_.clear();
        for (auto& [id, central] : centrals_) {
            if (central.isConnected) tellDisconnected(central);
            // The entry and its handlers stay in the map, so the same handle can connect again by
            // subscribing once the radio is on.
            central.isConnected = false;
            central.subscriptions.clear();
        }
    }
    toDelegate([state](PeripheralManagerDelegate& d) { d.peripheralManagerDidUpdateState(state); });
}

void SimRadio::setDrainRate(double framesPerSecond) {
    // A rate of 10 gives 0.1 s between frames. Zero or less means an interval of 0, not a stop. A
    // timer already running keeps its old interval.
    drainInterval_ = framesPerSecond > 0 ? 1.0 / framesPerSecond : 0;
}

SimCentral SimRadio::connectCentral(std::int64_t maximumUpdateValueLength) {
    const Uuid id = randomUuid();
    CentralState central;
    central.maximumUpdateValueLength = maximumUpdateValueLength;
    // A central made while the radio is not powered on gets an entry but no connection, so its
    // writes are refused until it subscribes with the power on.
    central.isConnected = state_ == BluetoothState::poweredOn;
    centrals_[id] = std::move(central);
    return SimCentral(shared_from_this(), id);
}

SimCentral SimRadio::central(const Uuid& identifier) {
    return SimCentral(shared_from_this(), identifier);
}

BluetoothCentral SimRadio::describe(const Uuid& central) const {
    BluetoothCentral description;
    description.identifier = central;
    if (auto it = centrals_.find(central); it != centrals_.end()) {
        description.maximumUpdateValueLength = it->second.maximumUpdateValueLength;
    }
    return description;
}

bool SimRadio::hasCharacteristic(const Uuid& characteristic) const {
    for (const auto& service : services_) {
        for (const auto& c : service.characteristics) {
            if (c.type == characteristic) return true;
        }
    }
    return false;
}

std::vector<Bytes> SimRadio::notificationsTo(const Uuid& central) const {
    std::vector<Bytes> values;
    for (const auto& n : notifications_) {
        if (n.central == central) values.push_back(n.value);
    }
    return values;
}

bool SimRadio::writeBatch(std::vector<SimWrite> batch) {
    if (state_ != BluetoothState::poweredOn || batch.empty()) return false;
    std::vector<WriteRequest> requests;
    for (auto& write : batch) {
        auto it = centrals_.find(write.central);
        if (it == centrals_.end() || !it->second.isConnected) return false;
        requests.push_back(WriteRequest{write.characteristic, std::move(write.value), write.offset,
                                        describe(write.central)});
    }
    ++batchesDelivered_;
    // The first request stands for the whole batch and is the one an answer must name. It is
    // copied here, before the vector is moved into the callback.
    unanswered_.push_back(requests.front());
    toDelegate([requests = std::move(requests)](PeripheralManagerDelegate& d) {
        d.peripheralManagerDidReceiveWriteRequests(requests);
    });
    return true;
}

void SimRadio::managerAddService(const ServiceDescription& service) {
    // A failure set on demand comes before the power check, so its text is the one reported even
    // when the radio is off. The callback is queued in either case, with the error empty on
    // success.
    std::optional<std::string> error = serviceAddFailure_;
    if (!error && state_ != BluetoothState::poweredOn) error = "Bluetooth is not powered on.";
    if (!error) services_.push_back(service);
    toDelegate([service, error](PeripheralManagerDelegate& d) {
        d.peripheralManagerDidAddService(service, error);
    });
}

void SimRadio::managerStartAdvertising(const AdvertisementData& advertisement) {
    std::optional<std::string> error = advertisingFailure_;
    if (!error && state_ != BluetoothState::poweredOn) error = "Bluetooth is not powered on.";
    if (!error) advertisement_ = advertisement;
    toDelegate(
        [error](PeripheralManagerDelegate& d) { d.peripheralManagerDidStartAdvertising(error); });
}

UpdateResult SimRadio::managerUpdateValue(ByteView value, const Uuid& characteristic,
                                          const BluetoothCentral& central) {
    auto it = centrals_.find(central.identifier);
    // Fullness is tested first, so a full queue refuses even a value that would be dropped further
    // down. With a capacity of 2 and two frames waiting, a third call returns queueFull and sets
    // needsReady_, which readyIfRoom later turns into a callback.
    if (transmitQueue_.size() >= capacity_) {
        ++refusedUpdates_;
        needsReady_ = true;
        return UpdateResult::queueFull;
    }
    // The stack accepts the call but never sends what cannot go out.
    if (state_ != BluetoothState::poweredOn || it == centrals_.end() || !it->second.isConnected ||
        !it->second.subscriptions.contains(characteristic) ||
        static_cast<std::int64_t>(value.size()) > it->second.maximumUpdateValueLength) {
        ++rejectedUpdates_;
        return UpdateResult::accepted;
    }
    ++acceptedUpdates_;
    transmitQueue_.push_back(
        Queued{central.identifier, characteristic, Bytes(value.begin(), value.end())});
    scheduleDrain();
    return UpdateResult::accepted;
}

void SimRadio::managerRespond(const WriteRequest& request, std::int64_t) {
    // Matches by content, since the delegate may answer with a copy of the request. Of two
    // identical batches one answer settles only the first found, so the other still needs its own.
    // Naming a later request of a batch finds nothing here and counts as stray.
    auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const WriteRequest& r) {
        return r.central.identifier == request.central.identifier &&
               r.characteristic == request.characteristic && r.offset == request.offset &&
               r.value == request.value;
    });
    if (it == unanswered_.end()) {
        ++strayAnswers_;
        return;
    }
    unanswered_.erase(it);
    ++batchesAnswered_;
}

void SimRadio::scheduleDrain() {
    // One timer at a time: a frame queued while one is pending waits its turn. The first frame
    // after an idle spell also waits a full interval.
    if (drain_ || transmitQueue_.empty()) return;
    std::weak_ptr<SimRadio> self = weak_from_this();
    drain_ = mainQueue_->after(drainInterval_, [self] {
        if (auto radio = self.lock()) radio->drainOne();
    });
}

void SimRadio::drainOne() {
    // The timer has fired, and scheduleDrain below could not start the next one while drain_ is
    // set.
    drain_.reset();
    if (transmitQueue_.empty()) return;
    Queued frame = std::move(transmitQueue_.front());
    transmitQueue_.pop_front();
    auto it = centrals_.find(frame.central);
    // Unsubscribing leaves queued frames where they are, so the subscription is checked again
    // here. A frame dropped this way has still used up its interval.
    if (it != centrals_.end() && it->second.isConnected &&
        it->second.subscriptions.contains(frame.characteristic)) {
        notifications_.push_back(SimNotification{frame.central, frame.characteristic, frame.value});
        // The handler is copied into the callback, so replacing it later does not change who
        // receives this value. The record above takes a copy of the bytes because they are moved
        // away here.
        if (auto handler = it->second.onNotification) {
            mainQueue_->async([handler, characteristic = frame.characteristic,
                               value = std::move(frame.value)] { handler(characteristic, value); });
        }
    }
    // Runs after the frame has left the queue, so its place counts as free. With a capacity of 0
    // there is never room and ready is not said.
    readyIfRoom();
    scheduleDrain();
}

void SimRadio::dropQueuedFor(const Uuid& central) {
    // A pending timer is left running even if this empties the queue; drainOne then finds nothing
    // and returns.
    if (std::erase_if(transmitQueue_, [&](const Queued& q) { return q.central == central; }) > 0) {
        readyIfRoom();
    }
}

void SimRadio::setTransmitQueueCapacity(std::size_t capacity) {
    capacity_ = capacity;
    readyIfRoom();
}

// A refused sender learns of room however it came: a drained frame, frames dropped with a
// central that went away, or a larger queue. Without this it would wait for a drain that never
// comes once its queue emptied by other means.
void SimRadio::readyIfRoom() {
    if (!needsReady_ || transmitQueue_.size() >= capacity_) return;
    // Several refusals in a row lead to one ready callback; the next needs a new refusal.
    needsReady_ = false;
    toDelegate(
        [](PeripheralManagerDelegate& d) { d.peripheralManagerIsReadyToUpdateSubscribers(); });
}

void SimRadio::tellDisconnected(const CentralState& central) {
    if (auto handler = central.onDisconnection) mainQueue_->async([handler] { handler(); });
}

std::int64_t SimCentral::maximumUpdateValueLength() const {
    // The handle holds only the identifier, so the state is looked up on each call. An unknown
    // central reads as 0.
    auto it = radio_->centrals_.find(identifier_);
    return it == radio_->centrals_.end() ? 0 : it->second.maximumUpdateValueLength;
}

bool SimCentral::isConnected() const {
    auto it = radio_->centrals_.find(identifier_);
    return it != radio_->centrals_.end() && it->second.isConnected;
}

bool SimCentral::isSubscribed(const Uuid& characteristic) const {
    auto it = radio_->centrals_.find(identifier_);
    return it != radio_->centrals_.end() && it->second.subscriptions.contains(characteristic);
}

void SimCentral::whenReady(std::function<void()> work) {
    // Work passed in while disconnected is dropped, not kept for a later connection.
    if (isConnected()) work();
}

bool SimCentral::subscribe(const Uuid& characteristic) {
    auto& radio = *radio_;
    auto it = radio.centrals_.find(identifier_);
    if (radio.state_ != BluetoothState::poweredOn || it == radio.centrals_.end() ||
        !radio.hasCharacteristic(characteristic)) {
        return false;
    }
    // Subscribing also connects: a central made before power on, or cut off by disconnect or power
    // loss, comes back here.
    it->second.isConnected = true;
    // Subscribing twice succeeds but is reported to the delegate once.
    if (!it->second.subscriptions.insert(characteristic).second) return true;
    radio.toDelegate(
        [central = radio.describe(identifier_), characteristic](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidSubscribe(central, characteristic);
        });
    return true;
}

bool SimCentral::unsubscribe(const Uuid& characteristic) {
    auto& radio = *radio_;
    auto it = radio.centrals_.find(identifier_);
    if (it == radio.centrals_.end() || it->second.subscriptions.erase(characteristic) == 0) {
        return false;
    }
    radio.toDelegate(
        [central = radio.describe(identifier_), characteristic](PeripheralManagerDelegate& d) {
            d.peripheralManagerDidUnsubscribe(central, characteristic);
        });
    return true;
}

void SimCentral::disconnect() {
    auto& radio = *radio_;
    auto it = radio.centrals_.find(identifier_);
    if (it == radio.centrals_.end() || !it->second.isConnected) return;
    // unsubscribe erases from the central's own set, which would invalidate the loop's iterator,
    // so the loop walks a copy.
    const auto subscriptions = it->second.subscriptions;
    for (const auto& characteristic : subscriptions) unsubscribe(characteristic);
    it->second.isConnected = false;
    radio.toDelegate([central = radio.describe(identifier_)](PeripheralManagerDelegate& d) {
        d.peripheralManagerDidDisconnect(central);
    });
    // Done after the disconnect callback is queued, so a ready callback caused by the freed places
    // reaches the delegate after it.
    radio.dropQueuedFor(identifier_);
    radio.tellDisconnected(it->second);
}

bool SimCentral::write(const Uuid& characteristic, std::optional<Bytes> value) {
    return radio_->writeBatch({SimWrite{identifier_, characteristic, std::move(value), 0}});
}

bool SimCentral::writeLong(const Uuid& characteristic, ByteView value, std::size_t chunkLength) {
    // With a length of 0 the offset would never move and the loop would not end.
    if (chunkLength == 0) return false;
    std::vector<SimWrite> batch;
    std::size_t offset = 0;
    // The body runs at least once, so an empty value still sends one request. 50 bytes in chunks
    // of 20 give offsets 0, 20 and 40, the last chunk holding 10 bytes.
    do {
        const auto length = std::min(chunkLength, value.size() - offset);
        batch.push_back(
            SimWrite{identifier_, characteristic,
                     Bytes(value.begin() + static_cast<std::ptrdiff_t>(offset),
                           value.begin() + static_cast<std::ptrdiff_t>(offset + length)),
                     static_cast<std::int64_t>(offset)});
        offset += length;
    } while (offset < value.size());
    return radio_->writeBatch(std::move(batch));
}

void SimCentral::setOnNotification(NotificationHandler handler) {
    auto it = radio_->centrals_.find(identifier_);
    if (it != radio_->centrals_.end()) it->second.onNotification = std::move(handler);
}

void SimCentral::setOnDisconnection(DisconnectionHandler handler) {
    auto it = radio_->centrals_.find(identifier_);
    if (it != radio_->centrals_.end()) it->second.onDisconnection = std::move(handler);
}

}  // namespace norvanta
