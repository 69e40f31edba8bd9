// FakeVault: a PasswordVault double with one key and password per device.
//
// A password opens only with the exact key stored for its device; a device without a stored
// password, or a wrong key, fails like the real vault (noPassword, wrongKey). Every opened
// password it hands out is registered with its ReleaseWatch, so a test can prove that each one
// was zeroed before it was freed and that none outlived the call that used it (this needs
// base/testing/release_watch_hooks.h in the test binary). Records every open and removal.
// Main thread only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/release_watch.h"
#include "core/seams.h"

namespace norvanta::testing {

enum class FakeVaultError { noPassword = 1, wrongKey };
// Found by argument-dependent lookup when the enum becomes an error code.
using norvanta::make_error_code;

}  // namespace norvanta::testing

template <>
struct norvanta::ErrorCaseNames<norvanta::testing::FakeVaultError> {
    static constexpr const char* category = "FakeVaultError";
    static constexpr std::array names{"noPassword", "wrongKey"};
};
NORVANTA_ERROR_CODE_ENUM(norvanta::testing::FakeVaultError)

namespace norvanta::testing {

class FakeVault : public PasswordVault {
public:
    struct Open {
        Uuid phoneID;
        bool opened;
    };

    // Stores `password` for the device, opened by `key`.
    void store(const Uuid& phoneID, Bytes key, std::string password);

    std::set<Uuid> devicesWithPassword() const override;
    Result<SecretBytes> openPassword(ByteView key, const Uuid& phoneID) override;
    void removePasswords(const std::set<Uuid>& phoneIDs) override;

    const std::vector<Open>& opens() const { return opens_; }
    const std::vector<std::set<Uuid>>& removals() const { return removals_; }
    // The opened passwords handed out so far.
    const ReleaseWatch& handedOut() const { return handedOut_; }

private:
    struct Entry {
        Bytes key;
        std::string password;
    };
    std::map<Uuid, Entry> entries_;
    std::vector<Open> opens_;
    std::vector<std::set<Uuid>> removals_;
    ReleaseWatch handedOut_;
};

}  // namespace norvanta::testing
