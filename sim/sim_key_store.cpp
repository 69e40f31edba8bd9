/*
 * Creates, seals, restores and uses P-256 keys under the state of one simulated machine. The store
 * and each key it hands out share that `Machine`, so locking it or queueing a failure affects keys
 * already in use. Every key operation first asks the machine for a refusal and does its
 * cryptography only afterwards. `createKey` writes a clear header followed by the sealed scalar,
 * and `restore` reads the same layout back and authenticates both.
 */
#include "sim/sim_key_store.h"

#include <deque>
#include <map>
#include <mutex>

#include "crypto/crypto.h"

namespace norvanta {

namespace {

constexpr std::uint8_t blobFormat = 1;
constexpr std::string_view wrappingLabel = "Norvanta sim key store wrapping key";

// These bytes serve twice: as the readable start of the blob and as the additional data of the
// seal. Flags go highest byte first, so 0x01020304 is written as 1, 2, 3, 4. `restore` reads the
// fields by position, so a change here must be matched there and in `blobHeaderLength`.
Bytes blobHeader(KeyPurpose purpose, const AccessControl& access) {
    return {blobFormat,
            static_cast<std::uint8_t>(purpose),
            static_cast<std::uint8_t>(access.protection),
            static_cast<std::uint8_t>(access.flags >> 24),
            static_cast<std::uint8_t>(access.flags >> 16),
            static_cast<std::uint8_t>(access.flags >> 8),
            static_cast<std::uint8_t>(access.flags)};
}

}  // namespace

// State shared through `shared_ptr` by the store and its keys, which is why a key can outlive the
// store. The mutex guards everything except `wrappingKey`, which is constant after construction.
// `refusal` and `allowsUse` lock the mutex themselves, so a caller must not already hold it.
struct SimKeyStore::Machine {
    explicit Machine(ByteView hardwareSecret)
        : wrappingKey(wrappingKeyOf(hardwareSecret)), available(!wrappingKey.empty()) {}

    // Empty when it cannot be derived: the machine then behaves as hardware that is not there.
    static SecretBytes wrappingKeyOf(ByteView hardwareSecret) {
        // The derivation is deterministic: two stores given the same secret get the same wrapping
        // key and can open each other's blobs.
        auto key = hmacSha256(hardwareSecret, asBytes(wrappingLabel));
        return key ? SecretBytes(std::move(*key)) : SecretBytes();
    }

    // Must stay declared before `available`, whose initializer reads it; members are initialized
    // in declaration order.
    const SecretBytes wrappingKey;

    mutable std::mutex mutex;
    bool available;
    bool locked = false;
    bool unlockedSinceStart = true;
    struct Injection {
        int succeedingCalls;
        KeyStoreError error;
    };
    std::map<Operation, std::deque<Injection>> injected;

    // The first failure that an operation on this machine meets, or nothing.
    std::optional<KeyStoreError> refusal(Operation operation, bool needsHardware = true) {
        std::lock_guard lock(mutex);
        // Tested before the queue, so a call refused for absent hardware uses up no injection.
        if (needsHardware && !available) return KeyStoreError::unavailable;
        auto it = injected.find(operation);
        if (it == injected.end() || it->second.empty()) return std::nullopt;
        Injection& next = it->second.front();
        if (next.succeedingCalls > 0) {
            // With `succeedingCalls` 2, two calls pass here (2 to 1, 1 to 0) and the third takes
            // the error below. A second injection starts counting only once the first has been
            // removed.
            --next.succeedingCalls;
            return std::nullopt;
        }
        KeyStoreError error = next.error;
        it->second.pop_front();
        return error;
    }

    bool allowsUse(KeyProtection protection) const {
        std::lock_guard lock(mutex);
        switch (protection) {
            case KeyProtection::afterFirstUnlockThisDeviceOnly:
                return unlockedSinceStart;
            case KeyProtection::whenUnlockedThisDeviceOnly:
                return !locked;
        }
        // Reached only for a value outside the enumeration, which is refused.
        return false;
    }
};

namespace {

// A loaded key that asks the machine again on every use, so one obtained while unlocked can stop
// working after a lock and work again after the unlock.
class SimStoredKey final : public StoredKey {
public:
    SimStoredKey(std::shared_ptr<SimKeyStore::Machine> machine, KeyPurpose purpose,
                 AccessControl access, P256PrivateKey key, Bytes blob)
        : machine_(std::move(machine)),
          purpose_(purpose),
          access_(access),
          key_(std::move(key)),
          blob_(std::move(blob)) {}

    KeyPurpose purpose() const override { return purpose_; }
    const Bytes& publicKey() const override { return key_.publicKey().x963(); }
    const Bytes& blob() const override { return blob_; }

    Result<Bytes> sign(ByteView data) const override {
        if (auto error = refusal(SimKeyStore::Operation::sign, KeyPurpose::signing)) {
            return fail(*error);
        }
        auto signature = key_.sign(data);
        if (!signature) return fail(KeyStoreError::operationFailed);
        return std::move(*signature);
    }

    Result<SecretBytes> sharedSecret(ByteView peerX963) const override {
        if (auto error = refusal(SimKeyStore::Operation::sharedSecret, KeyPurpose::agreement)) {
            return fail(*error);
        }
        auto peer = P256PublicKey::fromX963(peerX963);
        if (!peer) return fail(KeyStoreError::invalidPeerKey);
        auto secret = key_.sharedSecret(*peer);
        if (!secret) return fail(KeyStoreError::operationFailed);
        return std::move(*secret);
    }

private:
    std::optional<KeyStoreError> refusal(SimKeyStore::Operation operation,
                                         KeyPurpose needed) const {
        // The order decides which error wins: machine failures, then wrong purpose, then the lock
        // state. A call with the wrong purpose therefore still counts against a queued injection.
        if (auto error = machine_->refusal(operation)) return error;
        if (purpose_ != needed) return KeyStoreError::wrongKeyPurpose;
        if (!machine_->allowsUse(access_.protection)) return KeyStoreError::interactionNotAllowed;
        return std::nullopt;
    }

    std::shared_ptr<SimKeyStore::Machine> machine_;
    KeyPurpose purpose_;
    AccessControl access_;
    // The key as loaded inside the simulated hardware; nothing outside this object reaches it.
    P256PrivateKey key_;
    Bytes blob_;
};

}  // namespace

// The temporary secret lives until the delegated constructor returns, which is long enough because
// `Machine` keeps only the key derived from it.
SimKeyStore::SimKeyStore() : SimKeyStore(randomSecret(32).view()) {}

SimKeyStore::SimKeyStore(ByteView hardwareSecret)
    : machine_(std::make_shared<Machine>(hardwareSecret)) {}

SimKeyStore::~SimKeyStore() = default;

bool SimKeyStore::isAvailable() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->available;
}

std::optional<AccessControl> SimKeyStore::makeAccessControl(KeyProtection protection,
                                                            std::uint32_t flags) const {
    if (machine_->refusal(Operation::makeAccessControl, /*needsHardware=*/false)) {
        return std::nullopt;
    }
    if (!keyProtectionFromByte(static_cast<std::uint8_t>(protection))) return std::nullopt;
    // The simulated machine has no user to ask, so it offers no user-presence flags.
    if ((flags & ~privateKeyUsageFlag) != 0) return std::nullopt;
    return AccessControl{protection, flags};
}

Result<std::shared_ptr<const StoredKey>> SimKeyStore::createKey(KeyPurpose purpose,
                                                                const AccessControl& access) {
    if (auto error = machine_->refusal(Operation::createKey)) return fail(*error);
    // `makeAccessControl` accepts flags of 0, but a key cannot be created with them: the
    // private-key usage flag is required here.
    if ((access.flags & privateKeyUsageFlag) == 0 ||
        !keyProtectionFromByte(static_cast<std::uint8_t>(access.protection))) {
        return fail(KeyStoreError::invalidAccessControl);
    }
    // After `restart` both protection classes are refused here until the first unlock. `restore`
    // has no such test: it loads a key on a locked machine, and the key's own operations then
    // refuse.
    if (!machine_->allowsUse(access.protection)) return fail(KeyStoreError::interactionNotAllowed);

    auto key = P256PrivateKey::generate(/*compactRepresentable=*/true);
    if (!key) return fail(KeyStoreError::operationFailed);
    Bytes blob = blobHeader(purpose, access);
    SecretBytes scalar = key->scalar();
    // The blob holds only the header at this point, and exactly those bytes are authenticated. The
    // sealed part may be appended only afterwards, since `restore` passes the same first 7 bytes.
    auto sealed = aesGcmSeal(machine_->wrappingKey.view(), scalar.view(), blob);
    if (!sealed) return fail(KeyStoreError::operationFailed);
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return std::shared_ptr<const StoredKey>(std::make_shared<SimStoredKey>(
        machine_, purpose, access, std::move(*key), std::move(blob)));
}

Result<std::shared_ptr<const StoredKey>> SimKeyStore::restore(KeyPurpose purpose, ByteView blob) {
    if (auto error = machine_->refusal(Operation::restore)) return fail(*error);
    // The length test comes first and makes the fixed indexes below valid; a blob is exactly 7 +
    // 12 + 32 + 16 = 67 bytes.
    if (blob.size() != blobLength || blob[0] != blobFormat ||
        blob[1] != static_cast<std::uint8_t>(purpose)) {
        return fail(KeyStoreError::invalidBlob);
    }
    auto protection = keyProtectionFromByte(blob[2]);
    if (!protection) return fail(KeyStoreError::invalidBlob);
    // Rebuilds the flags from big-endian bytes: 0, 0, 1, 2 gives 258. The casts keep the shifts
    // unsigned when the top byte is 128 or more.
    AccessControl access{*protection, static_cast<std::uint32_t>(blob[3]) << 24 |
                                          static_cast<std::uint32_t>(blob[4]) << 16 |
                                          static_cast<std::uint32_t>(blob[5]) << 8 | blob[6]};
    // Authentication covers the header too, so any changed byte ends here.
    auto scalar = aesGcmOpen(machine_->wrappingKey.view(), blob.subspan(blobHeaderLength),
                             blob.first(blobHeaderLength));
    if (!scalar) return fail(KeyStoreError::invalidBlob);
    auto key = P256PrivateKey::fromScalar(scalar->view());
    if (!key) return fail(KeyStoreError::invalidBlob);
    return std::shared_ptr<const StoredKey>(std::make_shared<SimStoredKey>(
        machine_, purpose, access, std::move(*key), Bytes(blob.begin(), blob.end())));
}

void SimKeyStore::setAvailable(bool available) {
    std::lock_guard lock(machine_->mutex);
    machine_->available = available;
}

void SimKeyStore::setLocked(bool locked) {
    std::lock_guard lock(machine_->mutex);
    machine_->locked = locked;
    // Locking leaves this flag alone, so "after first unlock" keys keep working on a machine that
    // is locked again.
    if (!locked) machine_->unlockedSinceStart = true;
}

bool SimKeyStore::isLocked() const {
    std::lock_guard lock(machine_->mutex);
    return machine_->locked;
}

void SimKeyStore::restart() {
    // Hardware availability and queued injections carry over a restart; only the two lock flags
    // change.
    std::lock_guard lock(machine_->mutex);
    machine_->locked = true;
    machine_->unlockedSinceStart = false;
}

void SimKeyStore::failNext(Operation operation, KeyStoreError error, int succeedingCalls) {
    std::lock_guard lock(machine_->mutex);
    machine_->injected[operation].push_back({succeedingCalls, error});
}

}  // namespace norvanta
