// UnixLoginRequests: the login requests of pam_norvanta.so over a Unix-domain socket, by
// default $XDG_RUNTIME_DIR/norvanta/login.sock (the record format is pam/login_wire.h).
//
// `start` makes the folder 0700 when it is missing and otherwise requires it to be ours and
// 0700, binds the socket (mode 0600; a socket file of ours that nobody serves any more is
// replaced, anything else at the path is left alone) and listens. Only connections whose peer
// (SO_PEERCRED) runs as root are taken: sudo, su and pkexec run their PAM stacks as root, while
// a program of this user that poses as the module would run as this user. A screen locker that
// runs as the user therefore cannot be served either. At most maximumClients connections are
// held; a module must send its whole request within requestTimeout, and an answer it does not
// take within answerTimeout is dropped. A connection that closes, or sends anything more, while
// its request waits is reported gone.
//
// Socket I/O runs on a thread of its own; every callback runs on the injected main queue.
// Destroying it stops the thread, closes every connection (each waiting module then falls back
// to the password question) and removes the socket file while it is still the one it bound.
#pragma once

#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/log_sink.h"
#include "platform/login_requests.h"

namespace norvanta {

struct UnixLoginRequestsOptions {
    // Empty: $XDG_RUNTIME_DIR/norvanta/login.sock.
    std::string socketPath;
    std::size_t maximumClients = 8;
    double requestTimeout = 5.0;
    double answerTimeout = 2.0;
};

class UnixLoginRequests final : public LoginRequests {
public:
    UnixLoginRequests(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                      UnixLoginRequestsOptions options = {});
    ~UnixLoginRequests() override;
    UnixLoginRequests(const UnixLoginRequests&) = delete;
    UnixLoginRequests& operator=(const UnixLoginRequests&) = delete;

    void start(Delegate delegate) override;
    void answer(RequestID request, SecretBytes password) override;
    void decline(RequestID request) override;

    // The path it listens on once started (empty before, or when it could not).
    std::string socketPath() const;

private:
    class Core;
    std::shared_ptr<Core> core_;
};

}  // namespace norvanta
