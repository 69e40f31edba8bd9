/*
 * Stores a password sealed separately for each chosen device and checks a typed password against
 * the directory. Each sealing key goes back to the caller and is not written to the state, so
 * opening a stored password needs both the state and that key. Changes are made on a copy of the
 * state, which is then handed to saveAndCommit. Password checks run on the background queue and
 * answer on the main queue.
 */
#include "state/vault.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "crypto/crypto.h"

namespace norvanta {

namespace {

// Each step consumes one code point: 61 C3 A9 advances by 1, then by 2, and passes, while a
// trailing lone C3 gives a negative count and fails. Empty input is valid.
bool isValidUtf8(ByteView bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t n = utf8proc_iterate(
            bytes.data() + at, static_cast<utf8proc_ssize_t>(bytes.size() - at), &codePoint);
        if (n <= 0) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// The pointer refers into the state's own device list, so use it before that list changes.
const MacState::Device* findDevice(const MacState& state, const Uuid& phoneID) {
    auto found = std::find_if(state.devices.begin(), state.devices.end(),
                              [&](const auto& d) { return d.phoneID == phoneID; });
    return found == state.devices.end() ? nullptr : &*found;
}

}  // namespace

Vault::Vault(std::shared_ptr<StateStore> stateStore, std::shared_ptr<Directory> directory,
             std::shared_ptr<DispatchQueue> mainQueue,
             std::shared_ptr<DispatchQueue> backgroundQueue, Logger log)
    : stateStore_(std::move(stateStore)),
      directory_(std::move(directory)),
      mainQueue_(std::move(mainQueue)),
      backgroundQueue_(std::move(backgroundQueue)),
      log_(std::move(log)) {}

Vault::~Vault() = default;

Result<std::map<Uuid, SecretBytes>> Vault::sealPassword(ByteView password,
                                                        const std::vector<Uuid>& phoneIDs) {
    const MacState& current = stateStore_->state();
    // All IDs are checked before any sealing, so one unknown phone fails the whole call with the
    // state untouched.
    for (const auto& phoneID : phoneIDs) {
        if (findDevice(current, phoneID) == nullptr) return fail(VaultError::unknownDevice);
    }

    // Keys live in SecretBytes, so every one made is zeroed when this returns with an error.
    std::map<Uuid, SecretBytes> keys;
    std::map<Uuid, Bytes> sealed;
    const ByteView label = asBytes(sealingLabel);
    for (const auto& phoneID : phoneIDs) {
        SecretBytes key = randomSecret(passwordKeyLength);
        auto box = aesGcmSeal(key.view(), password, label);
        if (!box) return fail(box.error());
        // Box and key are both replaced when an ID repeats: for A, B, A the second key and box for
        // A win together, so the returned key still opens the stored box.
        sealed.insert_or_assign(phoneID, std::move(*box));
        keys.insert_or_assign(phoneID, std::move(key));
    }

    MacState copy = current;
    for (auto& device : copy.devices) {
        auto box = sealed.find(device.phoneID);
        // Devices that were not asked for keep the sealed password they had.
        if (box != sealed.end()) device.sealedPassword = box->second;
    }
    auto saved = stateStore_->saveAndCommit(std::move(copy));
    // Keys are released only after the save succeeds, so a caller never receives keys for boxes
    // that failed to save.
    if (!saved) return fail(saved.error());
    return keys;
}

std::set<Uuid> Vault::devicesWithPassword() const {
    std::set<Uuid> phoneIDs;
    for (const auto& device : stateStore_->state().devices) {
        if (device.sealedPassword) phoneIDs.insert(device.phoneID);
    }
    return phoneIDs;
}

Result<SecretBytes> Vault::openPassword(ByteView key, const Uuid& phoneID) {
    const MacState::Device* device = findDevice(stateStore_->state(), phoneID);
    // An unknown device and one without a password give the same error, and this is tested before
    // the key length.
    if (device == nullptr || !device->sealedPassword) return fail(VaultError::noPassword);
    if (key.size() != passwordKeyLength) return fail(VaultError::invalidKey);
    // The label is authenticated with the box, so it must equal the one used in sealPassword or
    // opening fails.
    return aesGcmOpen(key, *device->sealedPassword, asBytes(sealingLabel));
}

void Vault::removePasswords(const std::set<Uuid>& phoneIDs) {
    const MacState& current = stateStore_->state();
    bool anyStored = std::any_of(
        current.devices.begin(), current.devices.end(),
        [&](const auto& d) { return d.sealedPassword && phoneIDs.contains(d.phoneID); });
    // Skips the save when no listed device holds a password.
    if (!anyStored) return;
    MacState copy = current;
    for (auto& device : copy.devices) {
        if (phoneIDs.contains(device.phoneID)) device.sealedPassword.reset();
    }
    auto saved = stateStore_->saveAndCommit(std::move(copy));
    if (!saved) log_.error("C verwijderen mislukt: %{public}s", errorDescription(saved.error()));
}

void Vault::verifyPassword(SecretBytes password, std::function<void(bool)> completion) {
    // The answer goes to the main queue only while that queue exists, and is dropped there if
    // the vault has gone meanwhile.
    std::weak_ptr<int> alive = alive_;
    auto answer = [mainQueue = std::weak_ptr<DispatchQueue>(mainQueue_), alive,
                   completion = std::move(completion)](bool isAccountPassword) {
        auto queue = mainQueue.lock();
        if (!queue) return;
        queue->async([alive, completion, isAccountPassword] {
            if (alive.lock()) completion(isAccountPassword);
        });
    };
    // Queued work must be copyable; the shared buffer is zeroed when its last holder goes.
    auto typed = std::make_shared<SecretBytes>(std::move(password));
    // The task holds its own reference to the directory and does not capture the vault, so it can
    // outlive the vault.
    backgroundQueue_->async([directory = directory_, alive, typed, answer = std::move(answer)] {
        // Moving the secret into a local ties its lifetime to this run, including the early
        // returns.
        SecretBytes password = std::move(*typed);
        // Nobody is left to hear the answer: spare the directory a check that may take seconds.
        if (alive.expired()) return;
        if (!isValidUtf8(password.view())) return answer(false);
        auto user = directory->currentUserName();
        if (!user) return answer(false);
        directory->verifyPassword(*user, std::move(password),
                                  [answer](Result<PasswordVerdict> verdict) {
                                      // A directory error and any verdict other than accepted both
                                      // count as false, so the caller cannot tell them apart.
                                      answer(verdict && *verdict == PasswordVerdict::accepted);
                                  });
    });
}

}  // namespace norvanta
