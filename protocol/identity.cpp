/*
 * Builds device identities out of a signing key and an agreement key, and converts their public
 * halves to and from JSON. Keys held by a key store are created or restored one at a time and then
 * meet in one common step, which checks their public forms before the identity exists. In-memory
 * keys are generated or read from scalars. Each of these steps returns its failure at once, so a
 * caller gets either a complete identity or an error.
 */
#include "protocol/identity.h"

#include "protocol/identity_json.h"

namespace norvanta {

Result<PeerKeys> PeerKeys::fromX963(ByteView signing, ByteView agreement) {
    auto signingKey = P256PublicKey::fromX963(signing);
    // The crypto layer's own error is replaced, so a caller cannot tell which key was refused or
    // why.
    if (!signingKey) return fail(IdentityError::invalidPublicKey);
    auto agreementKey = P256PublicKey::fromX963(agreement);
    if (!agreementKey) return fail(IdentityError::invalidPublicKey);
    return PeerKeys{std::move(*signingKey), std::move(*agreementKey)};
}

// The two names must match those read by decodePeerKeys, or written keys would no longer read
// back.
Json toJson(const PeerKeys& keys) {
    return Json{{"agreement", jsonBytes(keys.agreementData())},
                {"signing", jsonBytes(keys.signingData())}};
}

Decoded<PeerKeys> decodePeerKeys(const Json& json, const std::string& path) {
    auto object = ObjectReader::of(json, path);
    if (!object) return Failure{object.error()};
    auto signing = object->bytes("signing");
    auto agreement = object->bytes("agreement");
    // Has to come before the dereferences below, which need both fields to be present.
    if (auto failed = firstFailure(signing, agreement)) return *failed;
    auto keys = PeerKeys::fromX963(*signing, *agreement);
    // fromX963 reports the same error for either key, so the path given here is that of the
    // signing field in both cases.
    if (!keys) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, object->pathOf("signing"),
                               "Invalid P-256 public key");
    }
    return std::move(*keys);
}

namespace {
KeyProtection protectionOf(SecureEnclaveIdentity::Accessibility accessibility) {
    switch (accessibility) {
        case SecureEnclaveIdentity::Accessibility::afterFirstUnlockThisDeviceOnly:
            return KeyProtection::afterFirstUnlockThisDeviceOnly;
        case SecureEnclaveIdentity::Accessibility::whenUnlockedThisDeviceOnly:
            return KeyProtection::whenUnlockedThisDeviceOnly;
    }
    // Reached only by a value outside the enum; it gets the stricter of the two protections. With
    // no default label, compilers can warn when a new enumerator is not handled.
    return KeyProtection::whenUnlockedThisDeviceOnly;
}
}  // namespace

bool SecureEnclaveIdentity::isAvailable(const KeyStore& store) {
    return store.isAvailable();
}

Result<SecureEnclaveIdentity> SecureEnclaveIdentity::create(KeyStore& store,
                                                            Accessibility accessibility) {
    // Asked first, so that missing hardware is reported as such and not as a failed access control
    // or key.
    if (!store.isAvailable()) return fail(IdentityError::secureEnclaveUnavailable);
    auto access = store.makeAccessControl(protectionOf(accessibility), privateKeyUsageFlag);
    if (!access) return fail(IdentityError::accessControlUnavailable);
    auto signingKey = store.createKey(KeyPurpose::signing, *access);
    if (!signingKey) return Failure{signingKey.error()};
    // On failure the signing key goes with this scope: it never had a blob anyone kept.
    auto agreementKey = store.createKey(KeyPurpose::agreement, *access);
    if (!agreementKey) return Failure{agreementKey.error()};
    return fromKeys(std::move(*signingKey), std::move(*agreementKey));
}

Result<SecureEnclaveIdentity> SecureEnclaveIdentity::restore(KeyStore& store, ByteView signingBlob,
                                                             ByteView agreementBlob) {
    if (!store.isAvailable()) return fail(IdentityError::secureEnclaveUnavailable);
    // One key-store operation after another: no hardware work once one has failed.
    auto signingKey = store.restore(KeyPurpose::signing, signingBlob);
    // Store errors pass through unchanged here, unlike a bad public key, which fromKeys reports as
    // invalidPublicKey.
    if (!signingKey) return Failure{signingKey.error()};
    auto agreementKey = store.restore(KeyPurpose::agreement, agreementBlob);
    if (!agreementKey) return Failure{agreementKey.error()};
    return fromKeys(std::move(*signingKey), std::move(*agreementKey));
}

// The common last step of create and restore. Both pointers are dereferenced at once, so they must
// not be null.
Result<SecureEnclaveIdentity> SecureEnclaveIdentity::fromKeys(
    std::shared_ptr<const StoredKey> signingKey, std::shared_ptr<const StoredKey> agreementKey) {
    // A store that hands out a public key that is no point is broken; refuse to build on it.
    auto keys = PeerKeys::fromX963(signingKey->publicKey(), agreementKey->publicKey());
    if (!keys) return Failure{keys.error()};
    // The pointers are moved only now, after their public keys have been read. The checked keys
    // are kept in the identity, so publicKeys() does not go back to the store.
    return SecureEnclaveIdentity(std::move(signingKey), std::move(agreementKey), std::move(*keys));
}

Result<Bytes> SecureEnclaveIdentity::sign(ByteView data) const {
    return signingKey_->sign(data);
}

Result<SecretBytes> SecureEnclaveIdentity::sharedSecret(const P256PublicKey& peer) const {
    // The stored key takes the peer's key in its X9.63 byte form, not as a key object.
    return agreementKey_->sharedSecret(peer.x963());
}

Result<SoftwareIdentity> SoftwareIdentity::create() {
    auto signingKey = P256PrivateKey::generate(/*compactRepresentable=*/true);
    auto agreementKey = P256PrivateKey::generate(/*compactRepresentable=*/false);
    // Both results must be known to hold a key before either is moved from.
    if (auto failed = firstFailure(signingKey, agreementKey)) return *failed;
    return SoftwareIdentity(std::move(*signingKey), std::move(*agreementKey));
}

// Takes the signing scalar as it is; unlike create, it does not ask for a compact-representable
// key.
Result<SoftwareIdentity> SoftwareIdentity::fromScalars(ByteView signingScalar,
                                                       ByteView agreementScalar) {
    auto signingKey = P256PrivateKey::fromScalar(signingScalar);
    auto agreementKey = P256PrivateKey::fromScalar(agreementScalar);
    if (auto failed = firstFailure(signingKey, agreementKey)) return *failed;
    return SoftwareIdentity(std::move(*signingKey), std::move(*agreementKey));
}

}  // namespace norvanta
