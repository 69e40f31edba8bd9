// Vault: the sealed copies of the account password, one per paired device.
//
// One per application, created by the app model; it implements the PasswordVault seam for the
// request coordinator and offers sealing and the account-password check to the setup flow.
// Each sealed copy is the password encrypted with AES-256-GCM under a fresh 32-byte key that
// only its device keeps (the vault hands each key out once and keeps no copy); the copies live
// in the state file as the devices' sealedPassword. The vault holds no state of its own.
//
// Threading: everything runs on the main thread, like the state store it writes through,
// except the directory work of verifyPassword, which runs for seconds on the background queue
// given at construction; its completion comes back on the main queue, and not at all once the
// vault or the main queue is gone. A check in flight holds the directory itself, so the vault
// and its owner may go at any time; a check that has not reached the directory when the vault
// goes is not made.
//
// Secrets: keys made for a sealing that fails are zeroed before the error is returned; opened
// passwords go to the caller in SecretBytes; typed passwords are wiped after the check.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/log.h"
#include "core/seams.h"
#include "platform/directory.h"
#include "platform/dispatch.h"
#include "state/state_store.h"

namespace norvanta {

enum class VaultError { noPassword = 1, invalidKey, unknownDevice };

template <>
struct ErrorCaseNames<VaultError> {
    static constexpr const char* category = "VaultError";
    static constexpr std::array names{"noPassword", "invalidKey", "unknownDevice"};
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::VaultError)

namespace norvanta {

class Vault final : public PasswordVault {
public:
    // The additional authenticated data of every sealed password: product, "vault", version.
    static constexpr std::string_view sealingLabel = "Norvanta vault v1";
    static_assert(sealingLabel.size() == 17);
    static constexpr std::size_t passwordKeyLength = 32;

    Vault(std::shared_ptr<StateStore> stateStore, std::shared_ptr<Directory> directory,
          std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<DispatchQueue> backgroundQueue,
          Logger log = Logger("Vault"));
    ~Vault() override;
    Vault(const Vault&) = delete;
    Vault& operator=(const Vault&) = delete;

    // Seals `password` (UTF-8) for each listed device under a fresh key and stores the sealed
    // copies; returns each device's key. A device that is not paired fails with unknownDevice
    // before anything is made; a failed sealing or save changes nothing.
    Result<std::map<Uuid, SecretBytes>> sealPassword(ByteView password,
                                                     const std::vector<Uuid>& phoneIDs);

    std::set<Uuid> devicesWithPassword() const override;
    // noPassword for a device that is unknown or has no sealed password, then invalidKey for a
    // key that is not 32 bytes; a wrong key or damaged copy is the cipher's own error.
    Result<SecretBytes> openPassword(ByteView key, const Uuid& phoneID) override;
    // Failure to save is logged ("C verwijderen mislukt: ...") and leaves the state as it was.
    void removePasswords(const std::set<Uuid>& phoneIDs) override;

    // Calls `completion` later on the main queue with true exactly when `password` is the
    // password of the account the application runs as. Bytes that are not UTF-8, an unknown
    // account and an unreachable directory all give false.
    void verifyPassword(SecretBytes password, std::function<void(bool)> completion);

private:
    const std::shared_ptr<StateStore> stateStore_;
    const std::shared_ptr<Directory> directory_;
    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<DispatchQueue> backgroundQueue_;
    Logger log_;
    // Completions of checks in flight hold this weakly: none is called once the vault is gone.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace norvanta
