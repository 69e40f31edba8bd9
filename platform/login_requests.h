// LoginRequests: password requests of terminal logins (sudo, su, pkexec), which ask through
// PAM rather than through a window, as the login module pam_norvanta.so brings them.
//
// The facility listens for the module. Each request names the service, the account whose
// password is asked for, who asks, the terminal or remote host, and the command where the
// service gives one; all of it is what the requesting side says, to be shown, never trusted.
// Only requests from a module that runs as root (where sudo, su and pkexec run their PAM
// stacks) reach the delegate: a program of this user that poses as the module is refused before
// it can ask, so it can never be handed the password.
//
// Lifecycle: `start` once; `onListening` tells whether it listens (an error says why not). Then
// `onRequest` for each request and `onGone` when its module stopped waiting (it timed out, or its
// program was ended) before it was answered. `answer` hands the module the password, `decline`
// tells it no; either ends the request, and unknown or ended requests are ignored. A module that
// sends nothing well-formed in time is dropped without a word.
//
// Every callback runs on the main queue, never inside a call to the facility. The password given
// to `answer` is wiped by the facility on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace norvanta {

struct LoginRequest {
    // The PAM service: "sudo", "su", "pkexec", ...
    std::string service;
    // The account whose password is asked for.
    std::string user;
    // Who asks (the user who ran sudo); may be empty.
    std::string requestingUser;
    // "pts/3", or empty.
    std::string tty;
    std::string remoteHost;
    std::string command;
    friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

class LoginRequests {
public:
    using RequestID = std::uint64_t;

    struct Delegate {
        std::function<void(const Result<void>&)> onListening;
        std::function<void(RequestID, const LoginRequest&)> onRequest;
        std::function<void(RequestID)> onGone;
    };

    virtual ~LoginRequests() = default;

    virtual void start(Delegate delegate) = 0;
    virtual void answer(RequestID request, SecretBytes password) = 0;
    virtual void decline(RequestID request) = 0;
};

}  // namespace norvanta
