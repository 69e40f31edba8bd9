// KeyStore: the seam to the machine's hardware key store, where P-256 private keys are made and
// used without ever leaving the hardware in readable form.
//
// The application owns one store for its whole run; device identities keep shared references to
// the keys they got from it. A key leaves the store only as an opaque blob that this same
// machine's store can turn back into a key; a blob from another machine or damaged bytes fail
// with KeyStoreError::invalidBlob. Whether a key may be used depends on its access control:
// a key protected "when unlocked" refuses to work while the machine is locked, one protected
// "after first unlock" works once the machine has been unlocked since it started. Only a store
// that can tell the machine's lock state enforces these; one that cannot (a TPM knows nothing of
// the user's session) records the class in the key and keeps it.
// Implementations must allow calls from any thread; keys are immutable after creation and stay
// usable after the store object that made or restored them is gone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class KeyStoreError {
    unavailable = 1,        // the machine has no key hardware
    invalidAccessControl,   // the access control does not allow private-key operations
    invalidBlob,            // not a key of this store, or damaged bytes
    interactionNotAllowed,  // the key's protection class forbids use in the machine's state
    wrongKeyPurpose,        // a signing key asked to agree, or an agreement key to sign
    invalidPeerKey,         // the peer's public key is not an uncompressed P-256 point
    operationFailed,        // the hardware failed the operation
};

template <>
struct ErrorCaseNames<KeyStoreError> {
    static constexpr const char* category = "KeyStore";
    static constexpr std::array names{
        "unavailable",     "invalidAccessControl", "invalidBlob",    "interactionNotAllowed",
        "wrongKeyPurpose", "invalidPeerKey",       "operationFailed"};
};

// When a key may be used.
enum class KeyProtection {
    afterFirstUnlockThisDeviceOnly = 1,
    whenUnlockedThisDeviceOnly,
};

// The protection a blob's byte names, or nothing for a byte that names none.
inline std::optional<KeyProtection> keyProtectionFromByte(std::uint8_t value) {
    switch (value) {
        case static_cast<std::uint8_t>(KeyProtection::afterFirstUnlockThisDeviceOnly):
            return KeyProtection::afterFirstUnlockThisDeviceOnly;
        case static_cast<std::uint8_t>(KeyProtection::whenUnlockedThisDeviceOnly):
            return KeyProtection::whenUnlockedThisDeviceOnly;
        default:
            return std::nullopt;
    }
}

// Access-control flag: the key may sign and agree, with no user-presence check.
inline constexpr std::uint32_t privateKeyUsageFlag = 0x40000000;

// An access-control object as the store made it. Keys are created with one and keep it.
struct AccessControl {
    KeyProtection protection = KeyProtection::whenUnlockedThisDeviceOnly;
    std::uint32_t flags = 0;

    friend bool operator==(const AccessControl&, const AccessControl&) = default;
};

enum class KeyPurpose {
    signing = 1,  // ECDSA over SHA-256
    agreement,    // ECDH
};

// A P-256 private key that lives in the store. Every operation runs inside the store.
class StoredKey {
public:
    virtual ~StoredKey() = default;

    virtual KeyPurpose purpose() const = 0;
    // The public key, X9.63 uncompressed (65 bytes).
    virtual const Bytes& publicKey() const = 0;
    // The opaque blob from which this machine's store can restore the key.
    virtual const Bytes& blob() const = 0;

    // Raw 64-byte r ‖ s signature over SHA-256 of `data` (signing keys only).
    virtual Result<Bytes> sign(ByteView data) const = 0;
    // The 32-byte X coordinate of the ECDH point with a peer's X9.63 public key (agreement keys
    // only).
    virtual Result<SecretBytes> sharedSecret(ByteView peerX963) const = 0;
};

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // Whether the machine has key hardware at all. Hardware that goes away while the store runs
    // may be noticed only by the next operation, which fails with unavailable.
    virtual bool isAvailable() const = 0;

    // An access-control object for the protection class and flags; nothing when the store
    // cannot make one.
    virtual std::optional<AccessControl> makeAccessControl(KeyProtection protection,
                                                           std::uint32_t flags) const = 0;

    // A new key inside the store. Its public point is compact-representable (Y is the smaller of
    // y and p − y).
    virtual Result<std::shared_ptr<const StoredKey>> createKey(KeyPurpose purpose,
                                                               const AccessControl& access) = 0;

    // Turns a blob back into a key of the given purpose; a blob of a key made for the other
    // purpose is as invalid as a damaged one.
    virtual Result<std::shared_ptr<const StoredKey>> restore(KeyPurpose purpose, ByteView blob) = 0;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::KeyStoreError)
