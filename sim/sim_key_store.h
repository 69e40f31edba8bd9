// SimKeyStore: the simulated machine's hardware key store, a faithful model of the KeyStore seam
// for the tests, the demo and every run without key hardware.
//
// Each store is one simulated machine: it holds its own hardware secret, and a key's blob is the
// private scalar sealed with AES-256-GCM under a key derived from that secret, with the key's
// purpose and access control bound in as additional data. So a blob never carries the scalar in
// the clear, only the same machine can restore it, and a blob from another machine, a damaged
// blob or a blob offered for the other purpose fails with invalidBlob. The machine can be
// switched to having no hardware, locked and unlocked, and restarted (locked, not unlocked since
// start); keys honour their protection class accordingly. Tests can make the next call of an
// operation fail with an error of their choice. Owned by whoever builds the simulated machine
// (a test, the demo's start-up); safe to call from any thread (one mutex guards the machine
// state), and its keys stay usable after the store object is gone.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "platform/key_store.h"

namespace norvanta {

class SimKeyStore final : public KeyStore {
public:
    // A machine with a fresh random hardware secret, unlocked since start.
    SimKeyStore();
    // A machine with the given hardware secret: blobs made by a store with the same secret can
    // be restored, as after a restart of the same machine.
    explicit SimKeyStore(ByteView hardwareSecret);
    ~SimKeyStore() override;

    SimKeyStore(const SimKeyStore&) = delete;
    SimKeyStore& operator=(const SimKeyStore&) = delete;

    bool isAvailable() const override;
    std::optional<AccessControl> makeAccessControl(KeyProtection protection,
                                                   std::uint32_t flags) const override;
    Result<std::shared_ptr<const StoredKey>> createKey(KeyPurpose purpose,
                                                       const AccessControl& access) override;
    Result<std::shared_ptr<const StoredKey>> restore(KeyPurpose purpose, ByteView blob) override;

    // --- Simulation controls ---

    // Without hardware every operation fails with unavailable (access-control objects can still
    // be made: they are not hardware).
    void setAvailable(bool available);
    // Locking forbids "when unlocked" keys; unlocking also counts as the first unlock since
    // start, which "after first unlock" keys wait for.
    void setLocked(bool locked);
    bool isLocked() const;
    // The machine starts again: locked and not unlocked since. Keys and blobs stay valid.
    void restart();

    enum class Operation { makeAccessControl = 1, createKey, restore, sign, sharedSecret };
    // After `succeedingCalls` more successful calls, the next call of `operation` fails with
    // `error` (makeAccessControl returns nothing). Several injections for one operation are used
    // up in order.
    void failNext(Operation operation, KeyStoreError error = KeyStoreError::operationFailed,
                  int succeedingCalls = 0);

    // Blob layout, for tests that take blobs apart: format, purpose, protection, 4 flag bytes
    // (big-endian), then nonce ‖ sealed scalar ‖ tag.
    static constexpr std::size_t blobHeaderLength = 7;
    static constexpr std::size_t blobLength = blobHeaderLength + 12 + 32 + 16;

    struct Machine;

private:
    std::shared_ptr<Machine> machine_;
};

}  // namespace norvanta
