// AuthenticationAgent: this program as the session's authentication agent of the system's
// authority, which asks the agent whenever a program of the session needs an administrator's
// (or the user's own) authentication for an action.
//
// The authority (polkit on Linux: polkitd on the system bus) begins an authentication with a
// cookie, the action's message (from the action's own policy, never from the requesting
// program), and the identities that may answer. The agent answers by having the system's own
// password check (polkit-agent-helper-1, which asks PAM and tells polkitd itself) check a
// password for one of those identities under that cookie, as often as it likes, and then
// completes the authentication; the authority grants only what its check told it, never on the
// agent's word (though the agent can still withhold it by dismissing). The password therefore goes
// only to the system's check: the agent never learns whether a program asked for it, and no other
// process can pose as the authority (it is the one owner of its name on the system bus).
//
// Lifecycle: `start` registers once for the session of this process (the one the authority
// counts it in; or, where none is known, for this process) and reports the answer through
// `onRegistered`: nothing, or an AgentError (another agent holds the session, no authority answers,
// ...). From then on the delegate hears `onBegin` for each authentication and `onCancel` when the
// authority withdraws one (its requester went away, or it timed out). `check` runs one password
// check; its completion runs once, later. `complete` answers the authority once per authentication:
// after a check succeeded, or `dismissed` when the person (or this program) gives up. After
// `onCancel` the authentication is gone: a check still running is stopped and reports `ended`,
// and `complete` does nothing.
//
// Every callback and completion runs on the main queue, never inside a call to the agent.
// Secrets: the password handed to `check` is wiped by the agent on every path.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class AgentError {
    agentExists = 1,  // another authentication agent already holds this session
    noAuthority,      // the system's authority does not answer (not installed, not running)
    refused,          // the authority refused the registration for another reason
    noSession,        // neither this process's session nor the process itself could be named
};

template <>
struct ErrorCaseNames<AgentError> {
    static constexpr const char* category = "AuthenticationAgent";
    static constexpr std::array names{"agentExists", "noAuthority", "refused", "noSession"};
};

// One identity the authority accepts an answer from.
struct AgentIdentity {
    enum class Kind { unixUser, unixGroup, other };
    Kind kind = Kind::other;
    // The uid or gid; 0 for `other`.
    std::uint32_t id = 0;
    friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

struct AgentRequest {
    // The authority's handle of this authentication; unique while it runs.
    std::string cookie;
    std::string actionID;
    // The action's message as the authority gives it, for the person to read.
    std::string message;
    std::string iconName;
    // The authority's details of the request (the program, the unit, ...); informative only.
    std::map<std::string, std::string> details;
    // In the authority's order.
    std::vector<AgentIdentity> identities;
    friend bool operator==(const AgentRequest&, const AgentRequest&) = default;
};

enum class AgentCheck {
    authenticated,  // the system's check accepted the password and told the authority
    refused,        // the system's check refused the password
    ended,          // the check did not finish: stopped, cancelled, or it failed to run
};

class AuthenticationAgent {
public:
    struct Delegate {
        std::function<void(const Result<void>&)> onRegistered;
        std::function<void(const AgentRequest&)> onBegin;
        std::function<void(const std::string& cookie)> onCancel;
    };

    virtual ~AuthenticationAgent() = default;

    // Once; registers and reports through `delegate.onRegistered`.
    virtual void start(Delegate delegate) = 0;
    // Checks `password` for the user `userName` under the authentication `cookie`. One check
    // at a time per cookie; a second one while the first runs completes `ended`.
    virtual void check(const std::string& cookie, const std::string& userName, SecretBytes password,
                       std::function<void(AgentCheck)> completion) = 0;
    // Answers the authority: the authentication is over (after a successful check), or
    // `dismissed`. Unknown or finished cookies are ignored.
    virtual void complete(const std::string& cookie, bool dismissed) = 0;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::AgentError)
