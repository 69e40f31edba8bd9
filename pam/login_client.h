// The login module's side of the login socket: find the running Norvanta of the account being
// authenticated, make sure it is that account's, ask it, and wait for its answer.
//
// Nothing is sent unless the socket's folder is a directory owned by the account and closed to
// everybody else, the socket is a socket owned by the account and closed to everybody else,
// and the process listening on it (SO_PEERCRED) runs as the account. Every wait, from the
// connection to the last byte of the answer, ends at one deadline; a peer that sends too much,
// too little, or anything malformed gets a refusal, never a crash. The answer's password lives
// in the answer itself and is wiped with it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "pam/login_wire.h"

namespace norvanta {

// What became of one ask; only `approved` carries a password.
enum class LoginAsk {
    approved,
    declined,
    // No socket: Norvanta does not run for this account (or its folder is missing).
    absent,
    // The folder or the socket is not the account's alone, or the listener runs as another user.
    notTheAccounts,
    // Connecting, sending or reading failed, or the peer closed early.
    failed,
    // The answer was not a well-formed record.
    malformed,
    timedOut,
};

const char* text(LoginAsk outcome);

// The answer, its password kept inside (never on the heap: see login_wire.h) and zero-ended,
// as PAM takes it; wiped when it goes.
struct LoginAnswer {
    LoginAnswer() = default;
    explicit LoginAnswer(LoginAsk outcome) : outcome(outcome) {}
    ~LoginAnswer() { secureZero(password.data(), password.size()); }
    LoginAnswer(const LoginAnswer&) = delete;
    LoginAnswer& operator=(const LoginAnswer&) = delete;

    LoginAsk outcome = LoginAsk::failed;
    std::array<char, loginWire::maximumPasswordLength + 1> password{};
    std::size_t passwordLength = 0;
};

// The login socket inside the account's runtime folder (/run/user/UID by default).
std::string loginSocketFolder(const std::string& runtimeFolder);
std::string loginSocketPath(const std::string& runtimeFolder);

// Asks the Norvanta of `accountUid` whose socket is in `runtimeFolder`; returns by `deadline`
// whatever happens (a few milliseconds past it at most).
// `onSent` runs once the request is on its way.
void askNorvanta(const std::string& runtimeFolder, uid_t accountUid,
                 const LoginRequestRecord& request, std::chrono::steady_clock::time_point deadline,
                 LoginAnswer& answer, const std::function<void()>& onSent = nullptr);

}  // namespace norvanta
