// Phone: a companion device, speaking the phone side of the protocol over centrals of any radio:
// the simulated one (the tests, `norvanta --simulate`) or the local radio's socket
// (norvanta-phone).
//
// It connects as a central (or as several centrals for one phone), subscribes, reads a pairing
// URL and sends a pair request, keeps its own secure channel with role phone, answers the Mac's
// hello with its own hello and traits, and on command approves, declines, confirms a provisioned
// key, reports it invalid or unpairs. Given a RequestDecider it hands each password request to
// it, and told to, it confirms each key the Mac provisions by itself. It joins and opens what it
// receives with the protocol module (framer, reassembler, secure channel) and records every message
// it opened. Several phones share one radio. Runs on the main queue's thread: virtual time on the
// simulated radio, the local central's main queue otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/uuid.h"
#include "phone/request_decider.h"
#include "platform/bluetooth_central.h"
#include "platform/dispatch.h"
#include "protocol/framing.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "protocol/secure_channel.h"

namespace norvanta {

class Phone {
public:
    // Makes one connected central with the given maximum update value length, or fails with the
    // radio's error (nobody listening on a socket).
    using CentralFactory =
        std::function<Result<std::unique_ptr<Central>>(std::int64_t maximumUpdateValueLength)>;

    // A new identity and a random phone ID unless given.
    Phone(CentralFactory centralFactory, std::shared_ptr<const Clock> clock,
          std::optional<DeviceTraits> traits = std::nullopt,
          std::shared_ptr<const SoftwareIdentity> identity = nullptr, Uuid phoneID = Uuid{});
    virtual ~Phone() = default;
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    const Uuid& phoneID() const { return phoneID_; }
    PeerKeys publicKeys() const { return identity_->publicKeys(); }
    std::shared_ptr<const SoftwareIdentity> identity() const { return identity_; }

    // A new central for this phone; returns its index, or the factory's error. Once the central
    // is ready it subscribes to the Mac-to-phone characteristic unless told not to, then runs
    // `onReady` (at once on the simulated radio).
    Result<std::size_t> tryConnect(std::int64_t maximumUpdateValueLength = 185,
                                   bool subscribe = true, std::function<void()> onReady = {});
    // As tryConnect, for radios whose centrals always connect (the simulated one).
    std::size_t connect(std::int64_t maximumUpdateValueLength = 185, bool subscribe = true);
    // The central of the given index.
    Central& central(std::size_t index = 0) { return *centrals_.at(index).central; }
    // Knows the Mac's keys, as after pairing (or after reading its invite).
    void trustMac(const PeerKeys& macKeys);

    // Reads the URL, builds a pair request and writes it as frames of kind pairRequest.
    Result<void> sendPairRequest(std::string_view url, std::string phoneName,
                                 std::size_t centralIndex = 0);

    // Seals and writes one message through the given central; false when the radio refused.
    bool send(const Message& message, std::size_t centralIndex = 0);
    // Seals one message and cuts it into the frames send() would write, without writing them,
    // so a test can deliver part of a message.
    Result<std::vector<Bytes>> sealedFrames(const Message& message, std::size_t centralIndex = 0);
    // The approval of a request this phone received, with the key it was provisioned.
    std::optional<Message> approval(const Uuid& requestID) const;
    bool sendHello(std::size_t centralIndex = 0);
    bool approve(const Uuid& requestID, std::size_t centralIndex = 0);
    bool decline(const Uuid& requestID, std::size_t centralIndex = 0);
    bool confirmKey(std::size_t centralIndex = 0);
    bool invalidateKey(std::size_t centralIndex = 0);
    bool unpair(std::size_t centralIndex = 0);
    // Writes raw bytes as one write request.
    bool writeRaw(Bytes value, std::size_t centralIndex = 0);

    // Answer the Mac's first hello on each central with our own (the default). A central that
    // loses its connection forgets that it said hello, and what it had half received, so it
    // answers the Mac's hello again once it is back.
    bool answersHello = true;
    // Told of every message this phone opened, before it answers a hello; and of every message
    // it sealed and wrote (keys included: a caller that prints shows names only).
    std::function<void(const Message&, std::size_t centralIndex)> onReceived;
    std::function<void(const Message&, std::size_t centralIndex)> onSent;
    // Decides on each password request this phone opens, after onReceived was told of it, and
    // hears of the requests the Mac withdraws. Without one, requests wait for approve()/decline().
    std::shared_ptr<RequestDecider> decider;
    // Confirms each key the Mac provisions on the central it came through, after onReceived was
    // told of it: at once, or `delaySeconds` later on `queue` when one is given (a person
    // looking at the phone first). `onKeyConfirmation` hears whether the confirmation was sent.
    void confirmKeysByItself(std::shared_ptr<DispatchQueue> queue = nullptr,
                             double delaySeconds = 0);
    std::function<void(bool sent, std::size_t centralIndex)> onKeyConfirmation;
    // Frames per write request; envelopes are written one frame per request.
    std::int64_t writeFrameLength = 182;

    // Everything this phone opened, in order.
    const std::vector<Message>& received() const { return received_; }
    std::vector<Message> receivedOfKind(std::string_view kind) const;
    // The last password request received.
    std::optional<PasswordRequest> lastRequest() const;
    // Envelopes this phone could not open (hellos sealed for other devices among them).
    std::size_t unopened() const { return unopened_; }
    // Set by a keyProvision, or restored from what the phone kept of an earlier run.
    const std::optional<SecretBytes>& provisionedKey() const { return key_; }
    void restoreProvisionedKey(SecretBytes key) { key_ = std::move(key); }

private:
    struct Link {
        std::unique_ptr<Central> central;
        Framer framer;
        Reassembler reassembler;
        // The Mac answers every hello with its own: answering each of those would never end.
        bool saidHello = false;
    };
    void onNotification(std::size_t centralIndex, const Bytes& frame);
    void onDisconnection(std::size_t centralIndex);
    bool writeFrames(ByteView message, FrameKind kind, std::size_t centralIndex);
    // Hands what `message` asks of the phone to whoever decides it.
    void actOn(const Message& message, std::size_t centralIndex);
    void confirmProvisionedKey(std::size_t centralIndex);

    CentralFactory centralFactory_;
    std::shared_ptr<const Clock> clock_;
    std::optional<DeviceTraits> traits_;
    std::shared_ptr<const SoftwareIdentity> identity_;
    Uuid phoneID_;
    std::shared_ptr<SecureChannel> channel_;
    std::vector<Link> centrals_;
    std::vector<Message> received_;
    std::size_t unopened_ = 0;
    std::optional<SecretBytes> key_;
    bool confirmsKeys_ = false;
    std::shared_ptr<DispatchQueue> confirmationQueue_;
    double confirmationDelay_ = 0;
    // Handlers registered with the radio hold this weakly.
    std::shared_ptr<Phone*> self_ = std::make_shared<Phone*>(this);
};

}  // namespace norvanta
