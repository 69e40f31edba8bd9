/*
 * Plays the phone's side of the pairing and message protocol over one or more Bluetooth centrals.
 * An outgoing message is sealed by the channel, cut into frames by the chosen link's framer and
 * written to the phone-to-Mac characteristic; a notification goes back through that link's
 * reassembler and the channel, is stored, and then reaches the callbacks. The channel, the
 * provisioned key and the received messages are shared by all links, while framing state and the
 * hello flag belong to one link. trustMac or sendPairRequest must come first, because nothing is
 * sealed or opened without a channel.
 */
#include "phone/phone.h"

#include <utility>

#include "crypto/crypto.h"
#include "protocol/json_coding.h"
#include "protocol/pairing.h"
#include "protocol/pairing_json.h"

namespace norvanta {

// A null identity is replaced by a newly created one, and a default-constructed phoneID by a
// random one, so pass both to keep the same phone across instances.
Phone::Phone(CentralFactory centralFactory, std::shared_ptr<const Clock> clock,
             std::optional<DeviceTraits> traits, std::shared_ptr<const SoftwareIdentity> identity,
             Uuid phoneID)
    : centralFactory_(std::move(centralFactory)),
      clock_(std::move(clock)),
      traits_(traits),
      identity_(identity
                    ? std::move(identity)
                    : std::make_shared<const SoftwareIdentity>(SoftwareIdentity::create().value())),
      phoneID_(phoneID == Uuid{} ? randomUuid() : phoneID) {}

Result<std::size_t> Phone::tryConnect(std::int64_t maximumUpdateValueLength, bool subscribe,
                                      std::function<void()> onReady) {
    auto made = centralFactory_(maximumUpdateValueLength);
    if (!made) return fail(made.error());
    // Links are only ever appended, so this index stays valid for the phone's lifetime. The
    // callbacks capture it instead of a reference, since a later push_back may move the links.
    const std::size_t index = centrals_.size();
    centrals_.push_back(Link{std::move(*made), Framer{}, Reassembler{}});
    Central& central = *centrals_.back().central;
    // Held weakly so that a callback arriving after the phone is gone finds nothing to lock and
    // does nothing.
    std::weak_ptr<Phone*> self = self_;
    central.setOnNotification([self, index](const Uuid&, const Bytes& value) {
        if (auto phone = self.lock()) (*phone)->onNotification(index, value);
    });
    central.setOnDisconnection([self, index] {
        if (auto phone = self.lock()) (*phone)->onDisconnection(index);
    });
    central.whenReady([self, index, subscribe, onReady = std::move(onReady)] {
        auto phone = self.lock();
        if (!phone) return;
        if (subscribe) {
            (*phone)->centrals_.at(index).central->subscribe(
                NorvantaBLE::macToPhoneCharacteristicBluetoothUUID());
        }
        if (onReady) onReady();
    });
    return index;
}

std::size_t Phone::connect(std::int64_t maximumUpdateValueLength, bool subscribe) {
    return tryConnect(maximumUpdateValueLength, subscribe).value();
}

void Phone::trustMac(const PeerKeys& macKeys) {
    std::weak_ptr<const Clock> clock = clock_;
    channel_ = std::make_shared<SecureChannel>(identity_, macKeys, DeviceRole::phone, [clock] {
        auto c = clock.lock();
        return c ? c->monotonicSeconds() : 0.0;
    });
}

Result<void> Phone::sendPairRequest(std::string_view url, std::string phoneName,
                                    std::size_t centralIndex) {
    auto invite = PairingInvite::fromURL(url);
    if (!invite) return fail(invite.error());
    // The channel is replaced before the request is built or written, so a failure further down
    // still leaves the invite's keys in use.
    trustMac(invite->macKeys);
    auto request = PairRequest::make(*invite, phoneID_, std::move(phoneName), publicKeys());
    if (!request) return fail(request.error());
    // The request travels as plain JSON under its own frame kind, not sealed by the channel.
    const Bytes json = protocolJsonBytes(toJson(*request));
    if (!writeFrames(json, FrameKind::pairRequest, centralIndex)) {
        return fail(std::make_error_code(std::errc::not_connected));
    }
    return {};
}

// Stops at the first refused write, so false can mean that some frames of the message have already
// gone out.
bool Phone::writeFrames(ByteView message, FrameKind kind, std::size_t centralIndex) {
    auto& link = centrals_.at(centralIndex);
    auto frames = link.framer.frames(message, kind, writeFrameLength);
    if (!frames) return false;
    for (auto& frame : *frames) {
        if (!link.central->write(NorvantaBLE::phoneToMacCharacteristicBluetoothUUID(),
                                 std::move(frame))) {
            return false;
        }
    }
    return true;
}

bool Phone::send(const Message& message, std::size_t centralIndex) {
    if (!channel_) return false;
    auto envelope = channel_->seal(message, clock_->now());
    if (!envelope || !writeFrames(*envelope, FrameKind::envelope, centralIndex)) return false;
    // Reported only once every frame was accepted by the central.
    if (onSent) onSent(message, centralIndex);
    return true;
}

// Takes the same seal and frame steps as send but leaves the writing to the caller, so onSent is
// not called.
Result<std::vector<Bytes>> Phone::sealedFrames(const Message& message, std::size_t centralIndex) {
    if (!channel_) return fail(std::make_error_code(std::errc::not_connected));
    auto& link = centrals_.at(centralIndex);
    return channel_->seal(message, clock_->now()).and_then([&](const Bytes& envelope) {
        return link.framer.frames(envelope, FrameKind::envelope, writeFrameLength);
    });
}

bool Phone::sendHello(std::size_t centralIndex) {
    // Set before sending, and kept if sending fails; only a disconnection clears it, so a later
    // Mac hello on this link gets no automatic answer until then.
    centrals_.at(centralIndex).saidHello = true;
    return send(Message::Hello{phoneID_, traits_}, centralIndex);
}

std::optional<Message> Phone::approval(const Uuid& requestID) const {
    if (!key_) return std::nullopt;
    // Searches from the newest message, so if an ID was received twice, the approval carries the
    // nonce of the latest request.
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
        const auto* request = std::get_if<Message::Request>(&it->payload);
        if (!request || request->request.id != requestID) continue;
        return Message::Approval{requestID, request->request.nonce, key_->copy()};
    }
    return std::nullopt;
}

bool Phone::approve(const Uuid& requestID, std::size_t centralIndex) {
    auto message = approval(requestID);
    return message && send(*message, centralIndex);
}

bool Phone::decline(const Uuid& requestID, std::size_t centralIndex) {
    return send(Message::Decline{requestID}, centralIndex);
}

bool Phone::confirmKey(std::size_t centralIndex) {
    if (!key_) return false;
    // Only the hash of the key is sent back, as proof of which key is held.
    auto hash = sha256(key_->view());
    return hash && send(Message::KeyConfirmed{*hash}, centralIndex);
}

bool Phone::invalidateKey(std::size_t centralIndex) {
    return send(Message::KeyInvalidated{}, centralIndex);
}

bool Phone::unpair(std::size_t centralIndex) {
    return send(Message::Unpair{}, centralIndex);
}

bool Phone::writeRaw(Bytes value, std::size_t centralIndex) {
    return centrals_.at(centralIndex)
        .central->write(NorvantaBLE::phoneToMacCharacteristicBluetoothUUID(), std::move(value));
}

std::vector<Message> Phone::receivedOfKind(std::string_view kind) const {
    std::vector<Message> found;
    for (const auto& m : received_) {
        if (m.caseName() == kind) found.push_back(m.copy());
    }
    return found;
}

std::optional<PasswordRequest> Phone::lastRequest() const {
    for (auto it = received_.rbegin(); it != received_.rend(); ++it) {
        if (const auto* r = std::get_if<Message::Request>(&it->payload)) return r->request;
    }
    return std::nullopt;
}

void Phone::confirmKeysByItself(std::shared_ptr<DispatchQueue> queue, double delaySeconds) {
    confirmsKeys_ = true;
    confirmationQueue_ = std::move(queue);
    confirmationDelay_ = delaySeconds;
}

void Phone::actOn(const Message& message, std::size_t centralIndex) {
    if (const auto* request = message.as<Message::Request>()) {
        if (decider) decider->decide(RequestAnswer(self_, request->request, centralIndex));
    } else if (const auto* revoke = message.as<Message::Revoke>()) {
        if (decider) decider->withdrawn(revoke->requestID);
    } else if (message.as<Message::KeyProvision>() != nullptr && confirmsKeys_) {
        // Without a queue the confirmation goes out at once, inside the handling of the
        // notification; with one it waits for the delay, and confirmKey then hashes whichever key
        // is held at that time.
        if (!confirmationQueue_) return confirmProvisionedKey(centralIndex);
        std::weak_ptr<Phone*> self = self_;
        confirmationQueue_->after(confirmationDelay_, [self, centralIndex] {
            if (auto phone = self.lock()) (*phone)->confirmProvisionedKey(centralIndex);
        });
    }
}

void Phone::confirmProvisionedKey(std::size_t centralIndex) {
    const bool sent = confirmKey(centralIndex);
    if (onKeyConfirmation) onKeyConfirmation(sent, centralIndex);
}

void Phone::onDisconnection(std::size_t centralIndex) {
    // A new connection starts from nothing: the Mac forgot this central and greets it again.
    auto& link = centrals_.at(centralIndex);
    link.saidHello = false;
    // Drops any half-joined message, whose remaining frames would otherwise be mixed with those of
    // the next connection. The channel, key and received messages are left alone.
    link.reassembler.reset();
    link.framer = Framer{};
}

void Phone::onNotification(std::size_t centralIndex, const Bytes& frame) {
    auto& link = centrals_.at(centralIndex);
    auto joined = link.reassembler.append(frame);
    // A framing error, a message still lacking frames and a missing channel all end here quietly;
    // unopened_ counts only complete messages that the channel could not open.
    if (!joined || !*joined || !channel_) return;
    auto opened = channel_->open((*joined)->data, clock_->now());
    if (!opened) {
        ++unopened_;
        return;
    }
    Message message = std::move(opened).value();
    // The key is stored before any callback runs, so a confirmation sent from one already hashes
    // the new key.
    if (const auto* provision = std::get_if<Message::KeyProvision>(&message.payload)) {
        key_ = provision->key.copy();
    }
    const bool isMacHello = std::holds_alternative<Message::Hello>(message.payload);
    received_.push_back(std::move(message));
    // A copy: what the callbacks do may receive more and move what was received.
    const Message last = received_.back().copy();
    // The observer sees the message before the decider does, so a request is reported ahead of any
    // answer to it.
    if (onReceived) onReceived(last, centralIndex);
    actOn(last, centralIndex);
    if (isMacHello && answersHello && !link.saidHello) sendHello(centralIndex);
}

}  // namespace norvanta
