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
//
// The replay memory ages its ids on the monotonic clock, not the wall clock: a wall clock that
// jumps ahead and back must neither purge ids early (letting recent envelopes be replayed) nor
// keep them for ever. It forgets ids oldest first and holds at most
// `Envelope::replayMemoryCapacity` of them; when it is full of ids still inside the replay
// window, `open` refuses further envelopes as `replayed` rather than forget one too early.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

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
// Ids remembered at most. A phone sends a handful of envelopes per password request and one
// hello per connection; 1024 within the 120-second window is over 8 a second sustained, far
// beyond any real peer, and costs under 100 KiB per channel at worst.
inline constexpr std::size_t replayMemoryCapacity = 1024;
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

// Seconds from an arbitrary origin on a clock that never goes backwards.
using MonotonicSeconds = std::function<double()>;
// The system's steady clock.
double steadyClockSeconds();

class SecureChannel {
public:
    // `monotonicSeconds` ages the replay memory; tests inject their own.
    SecureChannel(std::shared_ptr<const DeviceIdentity> identity, PeerKeys peer, DeviceRole role,
                  MonotonicSeconds monotonicSeconds = steadyClockSeconds);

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

    struct Opened {
        double monotonicSeconds;
        Uuid id;
    };
    // Drops the ids opened more than the replay window before `monotonicNow`.
    void forgetExpired(double monotonicNow);

    MonotonicSeconds monotonicSeconds_;
    std::mutex lock_;
    // Guarded by lock_: the same ids, for lookup and in the order they were opened (and so
    // oldest first, the clock being monotonic), so that pruning stops at the first young entry.
    std::unordered_set<Uuid> seenIDs_;
    std::deque<Opened> openedInOrder_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::EnvelopeError)
