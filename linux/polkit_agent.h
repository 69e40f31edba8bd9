// PolkitAgent: this program as polkit's authentication agent of its session, over the system
// bus (platform/authentication_agent.h holds the contract).
//
// start() names the subject: the logind session of this process (login1's GetSessionByPID for
// our pid, then that session's Id); where logind knows no session for it (a user service, say),
// the user's display session (User.Display), which is the session polkit itself takes for such
// a process and lets it register for; and where there is none, or the authority refuses it, this
// process (unix-process: pid, start time from /proc/self/stat, uid), for which polkit only asks
// about requests of this very process. It exports
// RegisterAuthenticationAgent with the subject, the locale of LC_MESSAGES and that path.
//
// Only the authority may talk to the agent: every incoming call whose sender is not the owner
// of org.freedesktop.PolicyKit1 that answered the registration (and is still its owner) is
// refused with org.freedesktop.DBus.Error.AccessDenied and logged. BeginAuthentication is
// answered late: a plain reply by complete(cookie, false), the error
// org.freedesktop.PolicyKit1.Error.Cancelled by complete(cookie, true), by CancelAuthentication,
// or when the agent goes. When the authority's name changes owner, every authentication of the
// old owner is withdrawn (onCancel), and once a new owner holds the name the agent registers
// with it again (logged; onRegistered reports only the first registration). Checks run
// polkit-agent-helper-1 (linux/polkit_helper.h).
//
// Create, use and destroy on the thread of the Qt event loop. Destruction stops every check
// (the helpers are ended and reaped), answers the open authentications as cancelled,
// unregisters (waiting at most a second for the authority) and drops every callback and
// completion not yet run.
#pragma once

#include <memory>
#include <string>

#include "platform/authentication_agent.h"
#include "platform/log_sink.h"

namespace norvanta {

struct PolkitAgentOptions {
    // Empty: the system bus; otherwise the bus at that address, on a connection of this
    // agent's own.
    std::string busAddress;
    std::string objectPath = "/org/norvanta/PolicyKit1/AuthenticationAgent";
    std::string helperPath = "/usr/lib/polkit-1/polkit-agent-helper-1";
    // How long one check may take, PAM's delay after a wrong password included.
    double checkTimeoutSeconds = 30;
};

class PolkitAgent final : public AuthenticationAgent {
public:
    explicit PolkitAgent(std::shared_ptr<LogSink> log, PolkitAgentOptions options = {});
    ~PolkitAgent() override;
    PolkitAgent(const PolkitAgent&) = delete;
    PolkitAgent& operator=(const PolkitAgent&) = delete;

    void start(Delegate delegate) override;
    void check(const std::string& cookie, const std::string& userName, SecretBytes password,
               std::function<void(AgentCheck)> completion) override;
    void complete(const std::string& cookie, bool dismissed) override;

    // The subject it registered, as polkit writes it ("unix-session:c2",
    // "unix-process:1234:5678"); empty before registration succeeded.
    std::string subject() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta
