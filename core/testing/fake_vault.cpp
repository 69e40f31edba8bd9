/*
 * Backs the vault double with an in-memory map and logs each open attempt, successful or not, and
 * each removal request in call order.
 */
#include "core/testing/fake_vault.h"

#include <utility>

namespace norvanta::testing {

void FakeVault::store(const Uuid& phoneID, Bytes key, std::string password) {
    entries_[phoneID] = Entry{std::move(key), std::move(password)};
}

std::set<Uuid> FakeVault::devicesWithPassword() const {
    std::set<Uuid> devices;
    for (const auto& [id, entry] : entries_) devices.insert(id);
    return devices;
}

Result<SecretBytes> FakeVault::openPassword(ByteView key, const Uuid& phoneID) {
    auto found = entries_.find(phoneID);
    if (found == entries_.end()) {
        opens_.push_back({phoneID, false});
        return fail(FakeVaultError::noPassword);
    }
    if (!constantTimeEqual(key, found->second.key)) {
        opens_.push_back({phoneID, false});
        return fail(FakeVaultError::wrongKey);
    }
    opens_.push_back({phoneID, true});
    SecretBytes password(asBytes(found->second.password));
    // The watch goes by address, so the buffer is registered while the local still owns it.
    handedOut_.watch(password.data(), password.size());
    return password;
}

void FakeVault::removePasswords(const std::set<Uuid>& phoneIDs) {
    // The request is recorded whole, so ids without an entry show up too; erasing those changes
    // nothing.
    removals_.push_back(phoneIDs);
    for (const Uuid& id : phoneIDs) entries_.erase(id);
}

}  // namespace norvanta::testing
