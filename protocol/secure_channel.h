// SecureChannel: seals outgoing messages into signed, encrypted envelopes and opens incoming
// ones, for exactly one pair of parties (the local identity and one peer's public keys).
//
// Envelope layout (big-endian): version(1) direction(1) id(16) salt(32) time(8, signed ms)
// | length L(4) | sealed box(L: nonce 12 ‖ ciphertext ‖ tag 16) | signature(64, raw r‖s).
// The 58-byte header is the AES-GCM additional data; header ‖ sealed box is what is signed.
// Each envelope has its own key: HKDF-SHA256(ECDH secret, salt, label ‖ direction ‖ " " ‖ id).
//
// Shared by reference between the objects that send and receive for one device. `seal` has
// no mutable state; `open` serialises on a lock from the replay check to the end, so it may be
// called from several threads and an envelope id is accepted at most once within the replay
// window. Opened ids are remembered in memory only.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/bytes.h"
#include "base/date.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/identity.h"
#include "protocol/messages.h"

namespace norvanta {

namespace Envelope {
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t headerLength = 58;
inline constexpr std::size_t saltLength = 32;
inline constexpr std::size_t signatureLength = 64;
inline constexpr double timeWindow = 30;     // seconds, either way
inline constexpr double replayWindow = 120;  // seconds an opened id is remembered
inline constexpr std::size_t maximumSealedLength = 16384;
// First 12 characters of every HKDF info; both parties must use the same.
inline constexpr std::string_view keyDerivationLabel = "Norvanta v1 ";
}  // namespace Envelope

enum class EnvelopeError {
    malformed = 1,
    unsupportedVersion,
    wrongDirection,
    invalidSignature,
    outsideTimeWindow,
    replayed,
    decryptionFailed,
    messageNotAllowed,
    messageTooLarge,
};

template <>
struct ErrorCaseNames<EnvelopeError> {
    static constexpr const char* category = "EnvelopeError";
    static constexpr std::array names{"malformed",        "unsupportedVersion", "wrongDirection",
                                      "invalidSignature", "outsideTimeWindow",  "replayed",
                                      "decryptionFailed", "messageNotAllowed",  "messageTooLarge"};
};

class SecureChannel {
public:
    SecureChannel(std::shared_ptr<const DeviceIdentity> identity, PeerKeys peer, DeviceRole role);

    SecureChannel(const SecureChannel&) = delete;
    SecureChannel& operator=(const SecureChannel&) = delete;

    DeviceRole role() const { return role_; }
    const PeerKeys& peer() const { return peer_; }
    const DeviceIdentity& identity() const { return *identity_; }

    Result<Bytes> seal(const Message& message, Date now) const;
    Result<Message> open(ByteView envelope, Date now);

    // The HKDF info for an envelope sent by `sender` with this id (59 bytes).
    static Bytes keyDerivationInfo(DeviceRole sender, const Uuid& id);

private:
    std::shared_ptr<const DeviceIdentity> identity_;
    PeerKeys peer_;
    DeviceRole role_;

    std::mutex lock_;
    std::unordered_map<Uuid, Date> seenIDs_;  // guarded by lock_
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::EnvelopeError)
