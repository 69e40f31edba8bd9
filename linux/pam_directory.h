// PamDirectory: the account-password check through Linux-PAM.
//
// Owned by the application, which hands it to the password vault. A check runs the PAM service
// "norvanta" (packaging/pam/norvanta, installed as /etc/pam.d/norvanta by scripts/install-pam.sh;
// it falls back on the system's standard authentication and account stacks): authentication,
// then the account check. `verifyPassword` blocks the calling thread for the whole check
// (including the pause the system makes after a wrong password) and calls the completion
// before it returns, on that thread; call it from a background queue, never the main one. Any
// thread may call it, also several at once: each check has its own PAM handle.
//
// Guarantees: the password is given only in answer to a prompt that does not echo, never
// logged, and every copy the check makes is zeroed. An empty password is a wrong password
// before PAM is asked, and PAM is asked with PAM_DISALLOW_NULL_AUTHTOK, so an account without a
// password is refused too. Without
// root rights the system lets a process check only the password of its own account, which is
// the account `currentUserName` names.
#pragma once

#include <string>
#include <system_error>

#include "platform/directory.h"

namespace norvanta {

// Errors returned by PAM: the value is the PAM status, the message PAM's text for it.
const std::error_category& pamCategory();

class PamDirectory final : public Directory {
public:
    static constexpr const char* defaultService = "norvanta";

    explicit PamDirectory(std::string service = defaultService) : service_(std::move(service)) {}

    // The name of the process's real user id in the password database.
    Result<std::string> currentUserName() override;
    void verifyPassword(const std::string& userName, SecretBytes password,
                        PasswordCheckCompletion completion) override;

    // The same check, as a plain blocking call.
    Result<PasswordVerdict> check(const std::string& userName, const SecretBytes& password);

private:
    std::string service_;
};

}  // namespace norvanta
