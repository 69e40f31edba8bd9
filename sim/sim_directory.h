// SimDirectory: the simulated computer's user directory, for the account-password check.
//
// Owned by whoever builds the simulated computer (tests, the demo) and handed to the password
// vault like the PAM directory. It models what the vault can observe of the real one: accounts
// with a password, without one (every password refused, the empty one included) or missing
// (noSuchUser); a directory service that is down (unavailable); and time: a check answers
// `latencySeconds` after it was asked, and a refused password `refusalDelaySeconds` later still,
// as the real directory pauses after a wrong password. Answers arrive on the queue given at
// construction, never inside `verifyPassword`, each exactly once.
//
// Thread-safe: accounts can be changed and checks asked from any thread. The typed password is
// compared in constant time and wiped at once; no password is kept except the accounts' own.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/directory.h"
#include "platform/dispatch.h"

namespace norvanta {

class SimDirectory final : public Directory {
public:
    SimDirectory(DispatchQueue& answerQueue, std::string currentUser, double latencySeconds = 0.05,
                 double refusalDelaySeconds = 2.0);

    // Adds or replaces an account; without a password (or with an empty one) it refuses all.
    void setUser(const std::string& name, std::optional<std::string> password);
    void removeUser(const std::string& name);
    // Switches the directory service off (every check fails with unavailable) or on again.
    void setAvailable(bool isAvailable);

    // The account the simulated process runs as; noSuchUser when the directory lacks it.
    Result<std::string> currentUserName() override;
    void verifyPassword(const std::string& userName, SecretBytes password,
                        PasswordCheckCompletion completion) override;

    // The account names that checks were asked for, in order (never the passwords).
    std::vector<std::string> checkedUsers() const;

private:
    Result<PasswordVerdict> decide(const std::string& userName, const SecretBytes& password);

    DispatchQueue& answerQueue_;
    const std::string currentUser_;
    const double latencySeconds_;
    const double refusalDelaySeconds_;

    mutable std::mutex mutex_;
    std::map<std::string, std::optional<SecretBytes>> users_;
    bool isAvailable_ = true;
    std::vector<std::string> checkedUsers_;
};

}  // namespace norvanta
