/*
 * Runs the Mac's side of the phone link as a Bluetooth peripheral with one characteristic to
 * notify on and one to write to. Outgoing messages are sealed per phone, cut into frames and put
 * in one shared outbox, which flush hands to the radio until it is full; the radio's ready
 * callback resumes there. Incoming writes are joined into frames, reassembled per connection,
 * opened through the device channels and passed to observers. A phone counts as connected while a
 * subscribed central is assigned to it. Caller-supplied callbacks may re-enter the link, so maps
 * and queues are updated before they run.
 */
#include "transport/phone_link.h"

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"

namespace norvanta {

// Until start supplies the real one, macID_ holds a random value. There is no manager yet either,
// so flush returns at once and leaves frames in the outbox.
PhoneLink::PhoneLink(std::shared_ptr<BluetoothPlatform> platform,
                     std::shared_ptr<Scheduler> scheduler, std::shared_ptr<LogSink> logSink)
    : log_("PhoneLink", std::move(logSink)),
      platform_(std::move(platform)),
      scheduler_(std::move(scheduler)),
      macID_(randomUuid()),
      serviceUUID_(NorvantaBLE::serviceBluetoothUUID()),
      macToPhoneUUID_(NorvantaBLE::macToPhoneCharacteristicBluetoothUUID()),
      phoneToMacUUID_(NorvantaBLE::phoneToMacCharacteristicBluetoothUUID()) {}

// The manager goes first, so none of its callbacks reaches a half-destroyed link.
PhoneLink::~PhoneLink() {
    manager_.reset();
}

// A second call replaces only the ID and keeps the existing manager; hellos already in the outbox
// still carry the earlier ID.
void PhoneLink::start(const Uuid& macID) {
    macID_ = macID;
    if (!manager_) manager_ = platform_->makePeripheralManager(*this);
}

// Both conditions are needed: a central can be subscribed before it is known whose it is. A phone
// assigned to two subscribed centrals appears once, so losing one of them leaves this set
// unchanged.
std::set<Uuid> PhoneLink::connectedDevices() const {
    std::set<Uuid> connected;
    for (const auto& [central, phoneID] : channels_.assignments()) {
        auto it = connections_.find(central);
        if (it != connections_.end() && it->second.isSubscribed) connected.insert(phoneID);
    }
    return connected;
}

void PhoneLink::addObserver(Observer observer) {
    observers_.push_back(std::move(observer));
}

void PhoneLink::deliver(const TransportEvent& event) {
    // By index with a copy: an observer may add observers while it runs.
    for (std::size_t i = 0; i < observers_.size(); ++i) {
        // Adding an observer can move the vector's storage, which would pull a function called by
        // reference from under itself. The size is read again each round, so an observer added
        // during an event also receives that event.
        auto observer = observers_[i];
        observer(event);
    }
}

void PhoneLink::openPairingWindow(const PairingInvite& invite, PairRequestHandler handler) {
    invite_ = invite.copy();
    pairRequestHandler_ = std::move(handler);
}

void PhoneLink::closePairingWindow() {
    invite_.reset();
    pairRequestHandler_ = nullptr;
}

// Expiry is checked on each question rather than by a timer. An expired invite stays stored, and
// its handler too, until the window is closed or opened anew.
bool PhoneLink::isPairingWindowOpen() const {
    return invite_ && !invite_->isExpired(scheduler_->now());
}

void PhoneLink::setOnTombstoneDone(TombstoneDone onTombstoneDone) {
    onTombstoneDone_ = std::move(onTombstoneDone);
}

// MARK: Bluetooth state and publication

void PhoneLink::peripheralManagerDidUpdateState(BluetoothState state) {
    log_.info("Bluetooth-status: %{public}ld", static_cast<std::int64_t>(state));
    if (state == BluetoothState::poweredOn) {
        ServiceDescription service;
        service.type = serviceUUID_;
        service.isPrimary = true;
        service.characteristics = {{macToPhoneUUID_, CharacteristicProperty::notify,
                                    AttributePermission::readable, std::nullopt},
                                   {phoneToMacUUID_, CharacteristicProperty::write,
                                    AttributePermission::writeable, std::nullopt}};
        hasMacToPhone_ = true;
        // Clearing first keeps a repeated poweredOn from publishing the service twice. Advertising
        // waits for the callback that reports the service as added.
        manager_->removeAllServices();
        manager_->addService(service);
        return;
    }
    // Every state other than poweredOn ends up here. Connections and assignments go first, so a
    // drop or wait callback that tries to send finds nobody to send to. The registered channels
    // stay, and phones can return on them once the radio is back.
    connections_.clear();
    channels_.clearAssignments();
    dropFrames(std::nullopt);
    failWaits(std::nullopt);
    hasMacToPhone_ = false;
    refreshConnected();
}

void PhoneLink::peripheralManagerDidAddService(const ServiceDescription&,
                                               const std::optional<std::string>& error) {
    if (error) {
        log_.error("Service toevoegen mislukt: %{public}s", *error);
        return;
    }
    manager_->startAdvertising(AdvertisementData{{serviceUUID_}, std::string(localName)});
}

void PhoneLink::peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) {
    if (error) {
        log_.error("Adverteren mislukt: %{public}s", *error);
    } else {
        log_.info("Adverteren gestart");
    }
}

// MARK: Connections

PhoneLink::Connection& PhoneLink::connectionFor(const BluetoothCentral& central) {
    auto it = connections_.find(central.identifier);
    if (it == connections_.end()) {
        // Making room happens before the new entry is inserted, so the newcomer itself can't be
        // chosen for eviction.
        if (connections_.size() >= maximumConnections) {
            // Room for the newcomer: a central that never subscribed goes first, the one heard
            // from least recently among them.
            const auto oldest = std::min_element(
                connections_.begin(), connections_.end(), [](const auto& a, const auto& b) {
                    // False sorts before true, so (false, 9) is evicted before (true, 2): a
                    // subscribed central goes only when all of them are subscribed.
                    return std::pair(a.second.isSubscribed, a.second.lastHeard) <
                           std::pair(b.second.isSubscribed, b.second.lastHeard);
                });
            // Copied, because forgetting the connection erases the entry this iterator points to.
            const Uuid evicted = oldest->first;
            log_.info("Verbinding vergeten, te veel verbindingen: %{public}s", evicted);
            forgetConnection(evicted);
        }
        Connection connection;
        connection.central = central;
        it = connections_.emplace(central.identifier, std::move(connection)).first;
        scheduleSweep();
    }
    // This is a running count, not a clock: a higher number means heard from later. It is raised
    // after scheduleSweep has taken its mark, so a new connection always lies above the mark of a
    // sweep it starts.
    it->second.lastHeard = ++heardCount_;
    return it->second;
}

// A central that is gone, or that the link lets go of, leaves as at its unsubscription.
void PhoneLink::forgetConnection(const Uuid& central) {
    auto it = connections_.find(central);
    if (it == connections_.end()) return;
    // Copied out of the map, since the unsubscription erases the entry it lives in.
    const BluetoothCentral gone = it->second.central;
    peripheralManagerDidUnsubscribe(gone, macToPhoneUUID_);
}

void PhoneLink::peripheralManagerDidDisconnect(const BluetoothCentral& central) {
    forgetConnection(central.identifier);
}

// One sweep is pending at a time. The mark separates centrals heard from before this moment from
// those heard from while the sweep waits.
void PhoneLink::scheduleSweep() {
    if (isSweepScheduled_) return;
    isSweepScheduled_ = true;
    sweepMark_ = heardCount_;
    // The scheduled task can outlive the link; the weak pointer tells it so before it touches a
    // member.
    std::weak_ptr<int> alive = alive_;
    scheduler_->schedule(silentConnectionLifetime, [this, alive] {
        if (alive.expired()) return;
        isSweepScheduled_ = false;
        sweepSilentConnections();
    });
}

void PhoneLink::sweepSilentConnections() {
    std::vector<Uuid> silent;
    for (const auto& [central, connection] : connections_) {
        // With the count at 4, a new connection sets the mark to 4 and gets 5 itself, so the first
        // sweep spares it. If it stays silent, the next sweep has a mark of at least 5 and removes
        // it: a silent connection lasts between one and two lifetimes.
        if (!connection.isSubscribed && connection.lastHeard <= sweepMark_) {
            silent.push_back(central);
        }
    }
    // Collected beforehand, because forgetting erases from the map the loop above walks through.
    for (const auto& central : silent) {
        log_.info("Stille verbinding zonder abonnement vergeten: %{public}s", central);
        forgetConnection(central);
    }
    // Without unsubscribed centrals the chain of sweeps stops; the next new connection starts it
    // again.
    const bool waiting = std::any_of(connections_.begin(), connections_.end(),
                                     [](const auto& entry) { return !entry.second.isSubscribed; });
    if (waiting) scheduleSweep();
}

void PhoneLink::peripheralManagerDidSubscribe(const BluetoothCentral& central,
                                              const Uuid& characteristic) {
    if (characteristic != macToPhoneUUID_) return;
    Connection& connection = connectionFor(central);
    connection.central = central;
    connection.isSubscribed = true;
    connection.framer.nextMessageNumber = 0;
    // A central that is not assigned yet could be any registered phone, so it gets one hello per
    // device, each sealed for that device's channel. With two phones paired that makes two hellos,
    // of which a phone can open its own; its answer then shows whose central this is.
    const auto assigned = channels_.assignedPhone(central.identifier);
    bool queued = false;
    // Copies: a channel stays alive for its hello whatever enqueue logs.
    const auto devices = channels_.devices();
    for (const auto& entry : devices) {
        if (!assigned || *assigned == entry.phoneID) {
            // The call stands left of the or, so that an earlier success does not skip the hellos
            // for the remaining devices.
            queued = enqueueMacHello(connection, *entry.channel) || queued;
        }
    }
    if (queued) flush();
    refreshConnected();
}

void PhoneLink::peripheralManagerDidUnsubscribe(const BluetoothCentral& central,
                                                const Uuid& characteristic) {
    if (characteristic != macToPhoneUUID_) return;
    const Uuid id = central.identifier;
    connections_.erase(id);
    channels_.unassign(id);
    // The connection is already gone here, so a callback that sends can't queue for it again.
    // Waits fail only if frames were really lost; a wait that covers two centrals fails as soon as
    // one of them loses frames.
    if (dropFrames(id)) failWaits(std::set<Uuid>{id});
    refreshConnected();
}

// MARK: Receiving

void PhoneLink::peripheralManagerDidReceiveWriteRequests(
    const std::vector<WriteRequest>& requests) {
    if (requests.empty()) return;
    std::vector<std::pair<BluetoothCentral, Bytes>> values;
    for (const auto& request : requests) {
        if (request.characteristic != phoneToMacUUID_) continue;
        const Bytes empty;
        const Bytes& value = request.value ? *request.value : empty;
        // A long value arrives in pieces with rising offsets. After 100 bytes from a central, a
        // piece from that same central at offset 100 is appended; at any other offset it starts a
        // value of its own.
        if (request.offset > 0 && !values.empty() &&
            values.back().first.identifier == request.central.identifier &&
            request.offset == static_cast<std::int64_t>(values.back().second.size())) {
            auto& joined = values.back().second;
            joined.insert(joined.end(), value.begin(), value.end());
        } else {
            values.emplace_back(request.central, value);
        }
    }
    // One response, given on the first request, answers the whole batch. It goes out before the
    // frames are handled, so the phone does not learn from it whether a frame was accepted.
    if (manager_) manager_->respond(requests.front(), attErrorSuccess);
    for (const auto& [central, value] : values) handleFrame(central, value);
}

void PhoneLink::handleFrame(const BluetoothCentral& central, ByteView frame) {
    // Refused before connectionFor, so such a frame neither creates a connection, nor evicts
    // another, nor makes this central count as recently heard.
    if (!frame.empty() && frame[0] == static_cast<std::uint8_t>(FrameKind::pairRequest) &&
        !isPairingWindowOpen()) {
        log_.info("PairRequest-frame buiten het koppelvenster genegeerd");
        return;
    }
    Connection& connection = connectionFor(central);
    auto appended = connection.reassembler.append(frame);
    if (!appended) {
        log_.error("Frame geweigerd: %{public}s", appended.error());
        // A frame that starts a message is not lost because an earlier one was incomplete.
        if (frame.size() >= 4 && frame[3] == 0) appended = connection.reassembler.append(frame);
        if (!appended) return;
    }
    if (!*appended) return;
    // Moved into a local: handling runs outside code that may end this connection, and the views
    // passed on must stay valid meanwhile.
    const ReassembledMessage message = std::move(**appended);
    if (message.kind == FrameKind::envelope) {
        handleEnvelope(central.identifier, message.data);
    } else {
        handlePairRequest(central.identifier, message.data);
    }
}

void PhoneLink::handlePairRequest(const Uuid& central, ByteView data) {
    // Checked again for the whole message, because the window can close or expire between its
    // first frame and its last.
    if (!isPairingWindowOpen() || !pairRequestHandler_) {
        log_.info("PairRequest buiten het koppelvenster genegeerd");
        return;
    }
    auto request = PairRequest::fromJSON(data);
    if (!request) {
        log_.error("Ongeldige PairRequest genegeerd");
        return;
    }
    // The copy keeps the handler alive while it runs, even if it closes the pairing window and so
    // clears the member.
    auto handler = pairRequestHandler_;
    handler(*request, central);
}

void PhoneLink::handleEnvelope(const Uuid& central, ByteView data) {
    // Tombstones count too: a device that was forgotten here may still have to hear that it is
    // unpaired.
    if (channels_.devices().empty() && channels_.tombstones().empty()) {
        log_.info("Envelope genegeerd: niet gekoppeld");
        return;
    }
    auto opened = channels_.open(data, central, scheduler_->now());
    if (!opened) {
        log_.error("Envelope geweigerd: %{public}s", opened.error());
        return;
    }
    DeviceChannels::Opened result = std::move(opened).value();
    if (result.kind == DeviceChannels::Opened::Case::tombstone) {
        handleTombstone(central, result.phoneID, result.message);
        return;
    }
    // A phone's hello is answered with the Mac's own, queued before observers hear of it. A
    // returning phone thus gets two hellos it can open: one at its subscription and one in answer.
    if (std::holds_alternative<Message::Hello>(result.message.payload)) {
        auto it = connections_.find(central);
        auto channel = channels_.deviceChannel(result.phoneID);
        if (it != connections_.end() && channel && enqueueMacHello(it->second, *channel)) flush();
    }
    log_.info("Ontvangen: %{public}s", result.message.logName());
    deliver(TransportEvent::message(std::move(result.message), result.phoneID));
    // Opening the envelope can assign the central to its phone, so this message may be what makes
    // the phone connected. Observers get the message first and the connection change after it.
    refreshConnected();
}

void PhoneLink::handleTombstone(const Uuid& central, const Uuid& phoneID, const Message& message) {
    auto channel = channels_.tombstoneChannel(phoneID);
    if (!channel) return;
    log_.info("Ontvangen van een ontkoppeld toestel: %{public}s", message.logName());
    // The phone unpaired by itself, so there is nothing left to tell it.
    if (std::holds_alternative<Message::Unpair>(message.payload)) {
        tombstoneDone(phoneID);
        return;
    }
    auto it = connections_.find(central);
    if (it == connections_.end() || !it->second.isSubscribed) return;
    // One "unpair" on its way per connection is enough; more envelopes queue nothing more.
    if (it->second.isTellingTombstone) return;
    // Only this message's frames count, and whenever the radio takes them the device has been
    // told. Dropped frames went with the connection: its next connection tries again.
    const bool queued = enqueue(Message::Unpair{}, it->second, *channel,
                                [this, central, phoneID, channel](bool taken) {
                                    // Looked up again by identifier, because the connection may be
                                    // gone by the time the radio takes or drops the frames.
                                    auto told = connections_.find(central);
                                    if (told != connections_.end()) {
                                        told->second.isTellingTombstone = false;
                                    }
                                    // The same phone may have been paired and forgotten again
                                    // meanwhile. Comparing channels keeps an old message from
                                    // finishing the newer tombstone.
                                    if (taken && channels_.tombstoneChannel(phoneID) == channel) {
                                        tombstoneDone(phoneID);
                                    }
                                });
    if (!queued) return;
    // Set before flush, which may run the callback above at once and clear the flag; the other
    // order would leave it set for good.
    it->second.isTellingTombstone = true;
    flush();
}

void PhoneLink::tombstoneDone(const Uuid& phoneID) {
    // Dropped before the callback runs, so the callback already finds the tombstone gone.
    channels_.dropTombstone(phoneID);
    log_.info("Tombstone afgehandeld");
    if (onTombstoneDone_) {
        auto callback = onTombstoneDone_;
        callback(phoneID);
    }
}

// MARK: Sending

std::set<Uuid> PhoneLink::send(const Message& message, const std::set<Uuid>& phoneIDs,
                               DropHandler onDropped) {
    // A device counts as dropped only when every connection's copy was dropped.
    struct Copies {
        std::size_t pending = 0;
        bool isTaken = false;
    };
    std::set<Uuid> reached;
    // Phones without a channel or a subscribed central are missing from the result, and onDropped
    // is not called for them: the caller has to compare the returned set with the one it asked
    // for. Being in the result means queued, not received.
    for (const auto& phoneID : phoneIDs) {
        auto channel = channels_.deviceChannel(phoneID);
        if (!channel) continue;
        auto copies = onDropped ? std::make_shared<Copies>() : nullptr;
        for (auto& [central, connection] : connections_) {
            if (!connection.isSubscribed || channels_.assignedPhone(central) != phoneID) continue;
            std::function<void(bool)> onDone;
            if (copies) {
                onDone = [copies, onDropped, phoneID](bool taken) {
                    if (taken) copies->isTaken = true;
                    // With copies on two centrals pending starts at 2. If one is dropped and the
                    // other taken it reaches 0 with isTaken set, and nothing is reported; if both
                    // are dropped, onDropped runs once.
                    if (--copies->pending == 0 && !copies->isTaken) onDropped(phoneID);
                };
            }
            if (!enqueue(message, connection, *channel, std::move(onDone))) continue;
            reached.insert(phoneID);
            // Counting after enqueue is in time, since enqueue only queues: the handlers run from
            // flush or dropFrames.
            if (copies) ++copies->pending;
        }
    }
    if (reached.size() < phoneIDs.size()) {
        log_.info("Niet naar elk toestel verstuurd, niet verbonden: %{public}s", message.logName());
    }
    if (reached.empty()) return reached;
    log_.info("Verstuurd naar %{public}ld toestel(len): %{public}s",
              static_cast<std::int64_t>(reached.size()), message.logName());
    flush();
    return reached;
}

// Only queues the hello; the caller flushes, so several hellos can go out together.
bool PhoneLink::enqueueMacHello(Connection& connection, const SecureChannel& channel) {
    return enqueue(Message::Hello{macID_, std::nullopt}, connection, channel);
}

bool PhoneLink::enqueue(const Message& message, Connection& connection,
                        const SecureChannel& channel, std::function<void(bool taken)> onDone) {
    // Frames are cut to what this central can take, so the same message may need more frames on
    // one connection than on another. A failure in sealing or framing queues nothing.
    auto frames = channel.seal(message, scheduler_->now()).and_then([&](const Bytes& envelope) {
        return connection.framer.frames(envelope, FrameKind::envelope,
                                        connection.central.maximumUpdateValueLength);
    });
    if (!frames) {
        log_.error("Versturen mislukt (%{public}s): %{public}s", message.logName(), frames.error());
        return false;
    }
    // Each enqueue takes a fresh number, so a number belongs to one message on one connection;
    // flush and dropFrames find the watch by it.
    const std::uint64_t number = nextMessage_++;
    // A watch without frames would never count down to zero, so none is made.
    if (onDone && !frames->empty()) {
        messageWatches_.emplace(number, MessageWatch{frames->size(), std::move(onDone)});
    }
    for (auto& frame : *frames)
        outbox_.push_back(OutboxEntry{connection.central, std::move(frame), number});
    return true;
}

void PhoneLink::flush() {
    if (!manager_ || !hasMacToPhone_) return;
    std::vector<std::function<void(bool)>> taken;
    while (!outbox_.empty()) {
        const auto& next = outbox_.front();
        // A refused frame stays at the front and is offered again on the next flush, which keeps
        // the frames in order. The outbox is shared, so a full queue holds up all centrals.
        if (manager_->updateValue(next.frame, macToPhoneUUID_, next.central) ==
            UpdateResult::queueFull) {
            break;
        }
        if (auto watch = messageWatches_.find(next.message); watch != messageWatches_.end()) {
            // A message of three frames counts 2, 1, 0 and is reported at 0: taken by the radio,
            // which does not mean the phone has read it.
            if (--watch->second.framesLeft == 0) {
                taken.push_back(std::move(watch->second.done));
                messageWatches_.erase(watch);
            }
        }
        outbox_.pop_front();
    }
    // After the loop: a watch may send, and so flush again.
    for (auto& done : taken) done(true);
    // Also needed when the radio was full: one central's last frame may have left while another's
    // still wait.
    checkWaits();
}

bool PhoneLink::dropFrames(const std::optional<Uuid>& central) {
    // One lost frame is enough to lose the message. If two of four frames were already taken and
    // the other two are removed here, its watch still reports false.
    std::set<std::uint64_t> messages;
    const auto before = outbox_.size();
    std::erase_if(outbox_, [&](const OutboxEntry& e) {
        if (central && e.central.identifier != *central) return false;
        messages.insert(e.message);
        return true;
    });
    const bool removed = outbox_.size() != before;
    std::vector<std::function<void(bool)>> dropped;
    for (const auto number : messages) {
        if (auto watch = messageWatches_.find(number); watch != messageWatches_.end()) {
            dropped.push_back(std::move(watch->second.done));
            messageWatches_.erase(watch);
        }
    }
    // After the bookkeeping: a watch may send again.
    for (auto& done : dropped) done(false);
    return removed;
}

void PhoneLink::peripheralManagerIsReadyToUpdateSubscribers() {
    flush();
}

// MARK: Delivery waits

void PhoneLink::waitForDelivery(const Uuid& phoneID, double timeoutSeconds,
                                std::function<void(bool delivered)> completion) {
    // The centrals are fixed at the moment of asking; one assigned to the phone later does not
    // count for this wait.
    std::set<Uuid> centrals;
    for (const auto& [central, assigned] : channels_.assignments()) {
        if (assigned == phoneID && connections_.contains(central)) centrals.insert(central);
    }
    waitUntilSent(std::move(centrals), timeoutSeconds, std::move(completion));
}

void PhoneLink::waitUntilSent(std::set<Uuid> centrals, double timeoutSeconds,
                              std::function<void(bool)> completion) {
    const bool pending = std::any_of(outbox_.begin(), outbox_.end(), [&](const OutboxEntry& e) {
        return centrals.contains(e.central.identifier);
    });
    // Without queued frames the completion runs before this call returns. That includes a phone
    // with no connection, so true means that nothing is left in the outbox, not that something
    // arrived.
    if (!pending) {
        completion(true);
        return;
    }
    const Uuid key = randomUuid();
    sendWaiters_.emplace(key, SendWaiter{std::move(centrals), std::move(completion)});
    std::weak_ptr<int> alive = alive_;
    // The timer is not cancelled when the wait ends early; it then finds no entry under its key
    // and does nothing. Whoever ends a wait removes the entry before calling, so a completion runs
    // once.
    scheduler_->schedule(timeoutSeconds, [this, alive, key] {
        if (alive.expired()) return;
        auto it = sendWaiters_.find(key);
        if (it == sendWaiters_.end()) return;
        auto completion = std::move(it->second.completion);
        sendWaiters_.erase(it);
        completion(false);
    });
}

// Ends the waits whose centrals have nothing left in the outbox. Frames queued after the wait
// began count as well: with two waiting and three added, it lasts until all five are taken.
void PhoneLink::checkWaits() {
    std::set<Uuid> queued;
    for (const auto& e : outbox_) queued.insert(e.central.identifier);
    std::vector<std::function<void(bool)>> done;
    for (auto it = sendWaiters_.begin(); it != sendWaiters_.end();) {
        const auto& centrals = it->second.centrals;
        const bool pending = std::any_of(centrals.begin(), centrals.end(),
                                         [&](const Uuid& c) { return queued.contains(c); });
        if (pending) {
            ++it;
        } else {
            done.push_back(std::move(it->second.completion));
            it = sendWaiters_.erase(it);
        }
    }
    // After the bookkeeping: a completion may start new waits.
    for (auto& completion : done) completion(true);
}

// No set means every wait fails, as when the radio goes off; otherwise one shared central is
// enough.
void PhoneLink::failWaits(const std::optional<std::set<Uuid>>& centrals) {
    std::vector<std::function<void(bool)>> failed;
    for (auto it = sendWaiters_.begin(); it != sendWaiters_.end();) {
        const auto& waiting = it->second.centrals;
        const bool hit =
            !centrals || std::any_of(waiting.begin(), waiting.end(),
                                     [&](const Uuid& c) { return centrals->contains(c); });
        if (hit) {
            failed.push_back(std::move(it->second.completion));
            it = sendWaiters_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& completion : failed) completion(false);
}

// MARK: Devices

void PhoneLink::registerDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel,
                               std::optional<Uuid> central) {
    channels_.setDevice(phoneID, channel);
    // With a central given, the phone is assigned and greeted on the connection it already has.
    // Without one, or if that connection has gone, it is greeted when it next subscribes.
    if (central) {
        if (auto it = connections_.find(*central); it != connections_.end()) {
            channels_.assign(*central, phoneID);
            if (it->second.isSubscribed && enqueueMacHello(it->second, *channel)) flush();
        }
    }
    refreshConnected();
}

// A kept tombstone lets a later envelope from this phone still be opened and answered with an
// unpair.
void PhoneLink::forget(const Uuid& phoneID, bool keepTombstone) {
    channels_.remove(phoneID, keepTombstone);
    refreshConnected();
}

void PhoneLink::refreshConnected() {
    auto connected = connectedDevices();
    if (connected == lastConnected_) return;
    // Stored before delivery, so an observer that changes something and comes back here compares
    // with the new set and does not report the same change twice.
    lastConnected_ = std::move(connected);
    log_.info("Verbonden toestellen: %{public}ld",
              static_cast<std::int64_t>(lastConnected_.size()));
    deliver(TransportEvent::connectionChanged());
}

}  // namespace norvanta
