/*
 * Builds throwaway device records for the state tests, with new random identity and key material
 * on each call, and derives a tombstone from a record by copying its blobs, phoneID and keys, so
 * the two match.
 */
#include "state/testing/sample_state.h"

#include <cstdlib>

#include "crypto/crypto.h"

namespace norvanta::testing {

PeerKeys samplePeerKeys() {
    auto signing = P256PrivateKey::generate(true);
    auto agreement = P256PrivateKey::generate(false);
    if (!signing || !agreement) std::abort();
    return PeerKeys{signing->publicKey(), agreement->publicKey()};
}

namespace {
// Random bytes that contain 0xFF at a group start, whose Base64 therefore holds a "/".
Bytes sampleBlob() {
    Bytes blob = randomBytes(48);
    // Base64 turns three bytes into four characters, so 0xFF at offsets 0 to 2 encodes as "////".
    blob[0] = 0xFF;
    blob[1] = 0xFF;
    blob[2] = 0xFF;
    return blob;
}
}  // namespace

MacState::Device sampleDevice(std::string name, std::optional<DeviceTraits> traits,
                              std::optional<Bytes> sealedPassword) {
    return MacState::Device{
        randomUuid(), std::move(name),          sampleBlob(), sampleBlob(), samplePeerKeys(),
        traits,       std::move(sealedPassword)};
}

MacState::Tombstone tombstoneOf(const MacState::Device& device) {
    return MacState::Tombstone{device.signingBlob, device.agreementBlob, device.phoneID,
                               device.phoneKeys};
}

}  // namespace norvanta::testing
