// Device identities and peer keys: the two P-256 key pairs every party of the protocol owns (a
// signing pair for envelopes, an agreement pair for envelope keys) and the public half that
// travels in the pairing invite, the pair request and the stored state.
//
// `PeerKeys` is a plain value compared and hashed by its two X9.63 forms. `DeviceIdentity` lets
// the rest of the system sign and agree with its own private keys without seeing them; it has a
// hardware-backed form (`SecureEnclaveIdentity`, keys inside the machine's key store, kept across
// runs only as opaque blobs) and an in-memory form (`SoftwareIdentity`). Identities are
// immutable and cheap to copy (copies share the key objects); the secure channel decides from
// which threads they are used, and every operation here may run on any thread. Failures are
// `IdentityError`s or the key store's and the crypto layer's own errors, passed on unchanged.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "crypto/crypto.h"
#include "platform/key_store.h"

namespace norvanta {

namespace NorvantaProtocol {
// The protocol version: carried by the pairing invite and the pair request, and the envelope's
// version byte.
inline constexpr int version = 1;
}  // namespace NorvantaProtocol

enum class IdentityError {
    secureEnclaveUnavailable = 1,
    accessControlUnavailable,
    invalidPublicKey,
    invalidSignatureLength,
};

template <>
struct ErrorCaseNames<IdentityError> {
    static constexpr const char* category = "IdentityError";
    static constexpr std::array names{"secureEnclaveUnavailable", "accessControlUnavailable",
                                      "invalidPublicKey", "invalidSignatureLength"};
};

// A party's two public keys.
struct PeerKeys {
    P256PublicKey signingKey;
    P256PublicKey agreementKey;

    PeerKeys(P256PublicKey signing, P256PublicKey agreement)
        : signingKey(std::move(signing)), agreementKey(std::move(agreement)) {}

    // Both must be 65-byte uncompressed P-256 points; the signing form is checked first. Any
    // failure is invalidPublicKey.
    static Result<PeerKeys> fromX963(ByteView signing, ByteView agreement);

    const Bytes& signingData() const { return signingKey.x963(); }
    const Bytes& agreementData() const { return agreementKey.x963(); }

    friend bool operator==(const PeerKeys&, const PeerKeys&) = default;
};

// A party's own keys, used without exposing them.
class DeviceIdentity {
public:
    virtual ~DeviceIdentity() = default;

    virtual PeerKeys publicKeys() const = 0;
    // Raw 64-byte ECDSA signature (r ‖ s) over SHA-256 of `data`.
    virtual Result<Bytes> sign(ByteView data) const = 0;
    // The 32-byte ECDH shared secret with a peer's agreement key.
    virtual Result<SecretBytes> sharedSecret(const P256PublicKey& peer) const = 0;
};

// An identity whose private keys live in the machine's key store.
class SecureEnclaveIdentity final : public DeviceIdentity {
public:
    enum class Accessibility {
        afterFirstUnlockThisDeviceOnly,
        whenUnlockedThisDeviceOnly,
    };

    static bool isAvailable(const KeyStore& store);
    // Two new keys under one access control (private-key usage, no user presence). No hardware →
    // secureEnclaveUnavailable; no access control → accessControlUnavailable; store errors are
    // passed on unchanged, and a signing key made before a failure is dropped.
    static Result<SecureEnclaveIdentity> create(KeyStore& store, Accessibility accessibility);
    // Signing key first, then agreement key; the first store error is passed on unchanged (a
    // blob from another machine or damaged bytes fail here).
    static Result<SecureEnclaveIdentity> restore(KeyStore& store, ByteView signingBlob,
                                                 ByteView agreementBlob);

    const Bytes& signingBlob() const { return signingKey_->blob(); }
    const Bytes& agreementBlob() const { return agreementKey_->blob(); }

    PeerKeys publicKeys() const override { return publicKeys_; }
    Result<Bytes> sign(ByteView data) const override;
    Result<SecretBytes> sharedSecret(const P256PublicKey& peer) const override;

private:
    SecureEnclaveIdentity(std::shared_ptr<const StoredKey> signingKey,
                          std::shared_ptr<const StoredKey> agreementKey, PeerKeys publicKeys)
        : signingKey_(std::move(signingKey)),
          agreementKey_(std::move(agreementKey)),
          publicKeys_(std::move(publicKeys)) {}
    static Result<SecureEnclaveIdentity> fromKeys(std::shared_ptr<const StoredKey> signingKey,
                                                  std::shared_ptr<const StoredKey> agreementKey);

    std::shared_ptr<const StoredKey> signingKey_;
    std::shared_ptr<const StoredKey> agreementKey_;
    PeerKeys publicKeys_;
};

// An identity whose private keys are ordinary in-memory keys.
class SoftwareIdentity final : public DeviceIdentity {
public:
    // A fresh compact-representable signing key and a fresh agreement key.
    static Result<SoftwareIdentity> create();
    // From two 32-byte big-endian scalars (the identity files of the command-line tools); errors
    // are the crypto layer's.
    static Result<SoftwareIdentity> fromScalars(ByteView signingScalar, ByteView agreementScalar);

    SoftwareIdentity(P256PrivateKey signingKey, P256PrivateKey agreementKey)
        : signingKey_(std::move(signingKey)), agreementKey_(std::move(agreementKey)) {}

    SecretBytes signingScalar() const { return signingKey_.scalar(); }
    SecretBytes agreementScalar() const { return agreementKey_.scalar(); }

    PeerKeys publicKeys() const override {
        return PeerKeys{signingKey_.publicKey(), agreementKey_.publicKey()};
    }
    Result<Bytes> sign(ByteView data) const override { return signingKey_.sign(data); }
    Result<SecretBytes> sharedSecret(const P256PublicKey& peer) const override {
        return agreementKey_.sharedSecret(peer);
    }

private:
    P256PrivateKey signingKey_;
    P256PrivateKey agreementKey_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::IdentityError)

template <>
struct std::hash<norvanta::PeerKeys> {
    std::size_t operator()(const norvanta::PeerKeys& keys) const noexcept {
        // FNV-1a over the signing form, then the agreement form.
        std::size_t h = 1469598103934665603ull;
        for (auto b : keys.signingData()) h = (h ^ b) * 1099511628211ull;
        for (auto b : keys.agreementData()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
