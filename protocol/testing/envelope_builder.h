// Builds envelopes byte by byte, for tests and fuzz targets that need envelopes a well-behaved
// channel would never seal: any plaintext, any direction, any time, a chosen id, a wrong key.
#pragma once

#include <cstdint>

#include "crypto/crypto.h"
#include "protocol/identity.h"
#include "protocol/secure_channel.h"

namespace norvanta::testing {

struct EnvelopeParts {
    std::uint8_t version = 1;
    std::uint8_t direction = 2;  // 1 mac to phone, 2 phone to mac
    Uuid id = randomUuid();
    Bytes salt = Bytes(32, 0x5A);
    std::int64_t timeMilliseconds = 0;
};

// Seals `plaintext` as `sender` (whose role sets the key-derivation info) for the receiver's
// agreement key, and signs it with `signer` (normally the sender itself).
inline Bytes buildEnvelope(const DeviceIdentity& sender, DeviceRole senderRole,
                           const P256PublicKey& receiverAgreementKey, ByteView plaintext,
                           const EnvelopeParts& parts, const DeviceIdentity* signer = nullptr) {
    Bytes header;
    header.push_back(parts.version);
    header.push_back(parts.direction);
    header.insert(header.end(), parts.id.bytes.begin(), parts.id.bytes.end());
    header.insert(header.end(), parts.salt.begin(), parts.salt.end());
    for (int shift = 56; shift >= 0; shift -= 8) {
        header.push_back(
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(parts.timeMilliseconds) >> shift));
    }
    auto shared = sender.sharedSecret(receiverAgreementKey);
    auto key = hkdfSha256(shared->view(), parts.salt,
                          SecureChannel::keyDerivationInfo(senderRole, parts.id), 32);
    Bytes sealed = *aesGcmSeal(key->view(), plaintext, header);
    Bytes signedBytes = header;
    signedBytes.insert(signedBytes.end(), sealed.begin(), sealed.end());
    Bytes signature = *(signer ? signer : &sender)->sign(signedBytes);

    Bytes envelope = header;
    for (int shift = 24; shift >= 0; shift -= 8) {
        envelope.push_back(static_cast<std::uint8_t>(sealed.size() >> shift));
    }
    envelope.insert(envelope.end(), sealed.begin(), sealed.end());
    envelope.insert(envelope.end(), signature.begin(), signature.end());
    return envelope;
}

}  // namespace norvanta::testing
