/*
 * Seals a message into an encrypted, signed envelope and opens one that came from the peer. `seal`
 * writes header, length, sealed box and signature; `open` takes them apart with the same direction
 * bytes, key info and offsets, so the two must change together. `open` checks form, signature,
 * time and replay before it decrypts, and remembers the id last. Those remembered ids are guarded
 * by `lock_`; `seal` doesn't touch them.
 */
#include "protocol/secure_channel.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

#include "crypto/crypto.h"

namespace norvanta {

namespace {

// Tells the two ways apart in the header. `open` expects the peer's byte, so an envelope sent back
// to the device that sealed it is refused.
constexpr std::uint8_t directionByte(DeviceRole sender) {
    return sender == DeviceRole::mac ? 1 : 2;
}

constexpr DeviceRole otherRole(DeviceRole role) {
    return role == DeviceRole::mac ? DeviceRole::phone : DeviceRole::mac;
}

// Each step shifts the earlier bytes up by 8 bits: 00 00 01 2C gives 1, then 1 * 256 + 44 = 300.
// The caller must make sure that `width` bytes are there.
std::uint64_t readBigEndian(const std::uint8_t* p, int width) {
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | p[i];
    return value;
}

// Header layout: version at 0, direction at 1, id from 2, salt from 18, time from 50. `seal`
// produces it by the order of its appends, so a change there must be made here too.
constexpr std::size_t idOffset = 2;
constexpr std::size_t idLength = 16;
constexpr std::size_t saltOffset = 18;
constexpr std::size_t timeOffset = 50;
constexpr std::size_t lengthFieldLength = 4;
// Applies to both sides of now, so an envelope stamped 30 s ahead can pass for 60 s. Its id must
// be remembered at least that long; mind `Envelope::replayWindow`, which is in seconds, when
// changing this.
constexpr std::int64_t timeWindowMilliseconds = 30000;

}  // namespace

double steadyClockSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

SecureChannel::SecureChannel(std::shared_ptr<const DeviceIdentity> identity, PeerKeys peer,
                             DeviceRole role, MonotonicSeconds monotonicSeconds)
    : identity_(std::move(identity)),
      peer_(std::move(peer)),
      role_(role),
      monotonicSeconds_(std::move(monotonicSeconds)) {}

// Call with `lock_` held. Ids are queued in the order of a monotonic clock, so the oldest is in
// front and the loop can stop at the first one young enough. Set and queue must lose an id
// together.
void SecureChannel::forgetExpired(double monotonicNow) {
    // Ids of an age of exactly the replay window are still remembered.
    while (!openedInOrder_.empty() &&
           monotonicNow - openedInOrder_.front().monotonicSeconds > Envelope::replayWindow) {
        seenIDs_.erase(openedInOrder_.front().id);
        openedInOrder_.pop_front();
    }
}

// Both ends must build the same bytes, so `sender` is the role of the sealing side: `seal` passes
// its own, `open` the other one. Direction and id tie the key to one way and one message.
Bytes SecureChannel::keyDerivationInfo(DeviceRole sender, const Uuid& id) {
    const Direction direction =
        sender == DeviceRole::mac ? Direction::macToPhone : Direction::phoneToMac;
    const std::string_view name = directionName(direction);
    const std::string idText = id.text();
    Bytes info;
    info.reserve(Envelope::keyDerivationLabel.size() + name.size() + 1 + idText.size());
    const auto append = [&info](std::string_view text) {
        const ByteView bytes = asBytes(text);
        info.insert(info.end(), bytes.begin(), bytes.end());
    };
    append(Envelope::keyDerivationLabel);
    append(name);
    info.push_back(' ');
    append(idText);
    return info;
}

Result<Bytes> SecureChannel::seal(const Message& message, Date now) const {
    if (!message.canBeSentBy(role_)) return fail(EnvelopeError::messageNotAllowed);

    // One draw gives the id's bytes, the salt and the nonce: a draw from the generator costs
    // more than sealing the box.
    const Bytes random = randomBytes(idLength + Envelope::saltLength + aesGcmNonceLength);
    std::array<std::uint8_t, idLength> idBytes{};
    std::copy_n(random.begin(), idLength, idBytes.begin());
    const Uuid id = Uuid::version4(idBytes);
    const ByteView salt = ByteView(random).subspan(idLength, Envelope::saltLength);
    const ByteView nonce = ByteView(random).last(aesGcmNonceLength);

    // The plaintext lives only in this wiping buffer from here on.
    const SecretBytes plaintext(encodeMessage(message));

    // Sized once for the whole envelope, so nothing below moves it.
    Bytes envelope;
    envelope.reserve(Envelope::headerLength + lengthFieldLength + aesGcmNonceLength +
                     plaintext.size() + aesGcmTagLength + Envelope::signatureLength);
    envelope.push_back(Envelope::version);
    envelope.push_back(directionByte(role_));
    envelope.insert(envelope.end(), id.bytes.begin(), id.bytes.end());
    envelope.insert(envelope.end(), salt.begin(), salt.end());
    appendBigEndian(envelope, static_cast<std::uint64_t>(now.millisecondsSince1970()), 8);
    // Points into `envelope`, so the reserve above must be large enough to keep the buffer in
    // place. It is the associated data of the box, so a changed header breaks decryption as well
    // as the signature.
    const ByteView header(envelope.data(), Envelope::headerLength);

    auto shared = identity_->sharedSecret(peer_.agreementKey);
    if (!shared) return fail(shared.error());
    auto key = hkdfSha256(shared->view(), salt, keyDerivationInfo(role_, id), 32);
    if (!key) return fail(key.error());
    auto sealed = aesGcmSealWithNonce(key->view(), nonce, plaintext.view(), header);
    if (!sealed) return fail(sealed.error());
    if (sealed->size() > Envelope::maximumSealedLength) return fail(EnvelopeError::messageTooLarge);

    // What is signed, header ‖ sealed box, is signed in place; the length field then goes
    // between the two.
    envelope.insert(envelope.end(), sealed->begin(), sealed->end());
    auto signature = identity_->sign(envelope);
    if (!signature) return fail(signature.error());
    // `open` finds the signature by counting this many bytes back from the end, so another length
    // couldn't be read.
    if (signature->size() != Envelope::signatureLength) {
        return fail(IdentityError::invalidSignatureLength);
    }

    std::array<std::uint8_t, lengthFieldLength> length{};
    for (std::size_t i = 0; i < lengthFieldLength; ++i) {
        length[i] = static_cast<std::uint8_t>(sealed->size() >> (8 * (lengthFieldLength - 1 - i)));
    }
    envelope.insert(envelope.begin() + Envelope::headerLength, length.begin(), length.end());
    envelope.insert(envelope.end(), signature->begin(), signature->end());
    return envelope;
}

Result<Message> SecureChannel::open(ByteView data, Date now) {
    if (data.empty()) return fail(EnvelopeError::malformed);
    if (data[0] != Envelope::version) return fail(EnvelopeError::unsupportedVersion);
    if (data.size() < 2) return fail(EnvelopeError::malformed);
    const DeviceRole sender = otherRole(role_);
    if (data[1] != directionByte(sender)) return fail(EnvelopeError::wrongDirection);

    if (data.size() < Envelope::headerLength + lengthFieldLength) {
        return fail(EnvelopeError::malformed);
    }
    const std::uint64_t sealedLength = readBigEndian(data.data() + Envelope::headerLength, 4);
    // Limited before the sum, so a huge length can't distort `total`. The exact match below then
    // refuses both cut-off data and trailing bytes.
    if (sealedLength > Envelope::maximumSealedLength) return fail(EnvelopeError::malformed);
    const std::size_t total =
        Envelope::headerLength + lengthFieldLength + sealedLength + Envelope::signatureLength;
    if (data.size() != total) return fail(EnvelopeError::malformed);

    const ByteView header = data.first(Envelope::headerLength);
    const ByteView sealed = data.subspan(Envelope::headerLength + lengthFieldLength, sealedLength);
    const ByteView signature = data.last(Envelope::signatureLength);
    Uuid id;
    std::memcpy(id.bytes.data(), data.data() + idOffset, id.bytes.size());
    const ByteView salt = data.subspan(saltOffset, Envelope::saltLength);
    const auto time = static_cast<std::int64_t>(readBigEndian(data.data() + timeOffset, 8));

    // Header ‖ sealed box is what was signed; the length field between them is not.
    if (!ecdsaVerify(peer_.signingKey, {header, sealed}, signature)) {
        return fail(EnvelopeError::invalidSignature);
    }

    std::int64_t difference = 0;
    // `time` can be any 64-bit value, so the subtraction is checked for overflow. A difference of
    // exactly 30000 ms either way passes, 30001 doesn't.
    if (__builtin_sub_overflow(now.millisecondsSince1970(), time, &difference) ||
        difference > timeWindowMilliseconds || difference < -timeWindowMilliseconds) {
        return fail(EnvelopeError::outsideTimeWindow);
    }

    // Held until the return, over both lookup and insertion. Otherwise two threads opening the
    // same envelope could both find its id unseen.
    std::lock_guard guard(lock_);
    forgetExpired(monotonicSeconds_());
    if (seenIDs_.contains(id)) return fail(EnvelopeError::replayed);
    // Full of ids still inside the window: accepting one more would mean forgetting an id that
    // could then be replayed, so refuse it as if it were a replay.
    if (seenIDs_.size() >= Envelope::replayMemoryCapacity) return fail(EnvelopeError::replayed);

    auto shared = identity_->sharedSecret(peer_.agreementKey);
    if (!shared) return fail(shared.error());
    auto key = hkdfSha256(shared->view(), salt, keyDerivationInfo(sender, id), 32);
    if (!key) return fail(key.error());
    auto plaintext = aesGcmOpen(key->view(), sealed, header);
    if (!plaintext) return fail(EnvelopeError::decryptionFailed);

    auto message = decodeMessage(plaintext->view());
    if (!message) return fail(EnvelopeError::malformed);
    // Repeats the check made in `seal`: the signature shows who sent the message, not that this
    // role may send it.
    if (!message->canBeSentBy(sender)) return fail(EnvelopeError::messageNotAllowed);

    // Remembered only now, so an envelope that fails above takes up no room in the replay memory.
    // Both containers get the id, as `forgetExpired` relies on.
    seenIDs_.insert(id);
    openedInOrder_.push_back({monotonicSeconds_(), id});
    return std::move(*message);
}

}  // namespace norvanta
