// Directory: the account-password check of the machine's user directory.
//
// The password vault asks it whether a typed password is the password of the account the
// application runs as. Implementations: the Linux-PAM check (linux/pam_directory.h)
// and a simulated directory (sim/sim_directory.h).
//
// Threading: a check may block for seconds (the directory waits on purpose after a wrong
// password), so callers run `verifyPassword` off the main thread and move the answer to the
// thread they need themselves. An implementation calls the completion exactly once: either
// before `verifyPassword` returns, on the calling thread (a blocking check), or later on a
// thread of its own choosing; the completion must not assume either. `currentUserName` may
// block as well (it can query a network directory).
//
// Secrets: the password is handed over in a SecretBytes, which the implementation wipes once
// the check is done; it never appears in a log, an error or a test failure message.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace norvanta {

// Failures of a check that say nothing about the password itself.
enum class DirectoryError {
    noSuchUser = 1,  // the directory knows no account of that name
    unavailable,     // the directory service could not be reached or refused to answer
};

template <>
struct ErrorCaseNames<DirectoryError> {
    static constexpr const char* category = "DirectoryError";
    static constexpr std::array names{"noSuchUser", "unavailable"};
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::DirectoryError)

namespace norvanta {

// The directory's answer on a password that it could check.
enum class PasswordVerdict {
    accepted = 1,   // the password is the account's password
    wrongPassword,  // it is not, or the account has no password that can be typed
};

using PasswordCheckCompletion = std::function<void(Result<PasswordVerdict>)>;

class Directory {
public:
    virtual ~Directory() = default;

    // The short name of the account the process runs as.
    virtual Result<std::string> currentUserName() = 0;

    // Checks `password` (the bytes the user typed, UTF-8) against the account `userName`. An
    // account without a password rejects every password, the empty one included: an empty
    // account password must never count as "verified". See the header comment for the thread
    // the completion runs on.
    virtual void verifyPassword(const std::string& userName, SecretBytes password,
                                PasswordCheckCompletion completion) = 0;
};

}  // namespace norvanta
