// SimPolkitAuthority: the simulated computer's authority for administrator actions, with the
// agent protocol of the real one (polkitd): programs of the session ask it whether they may do
// an action, it asks the session's one authentication agent, and it decides from what its own
// password check told it, never from what the agent says.
//
// Actions are defined with a message (as a policy file gives it) and an implicit answer:
// `yes`, `no`, `authSelf` (the subject's own password) or `authAdmin` (an administrator's:
// the accounts marked admin). The subject uid 0 is always authorized without asking. A check
// that needs authentication and finds no agent is refused at once, as polkitd refuses it
// ("no authentication agent"). Otherwise the agent hears onBegin with a fresh cookie and the
// identities that may answer; its `check` runs the simulated password check (the directory's,
// with its latency and its pause after a refusal), which refuses a user who is not one of the
// identities even with the right password, as polkitd refuses the helper's answer then. The
// requester gets its answer when the agent completes: authorized when a check succeeded and
// the agent did not dismiss the authentication (polkitd honours a dismissal even then).
// Withdrawing the request (the returned handle) or the agent going away ends the
// authentication: the agent hears onCancel, a running check ends, the requester is refused.
//
// One agent per session: a second one's registration answers agentExists, and so does every
// registration while `occupySession` says that the desktop's own agent holds it. A stopped
// authority answers noAuthority.
//
// Main queue only: every call on it, every answer posted to it, never inside a call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/authentication_agent.h"
#include "platform/dispatch.h"
#include "sim/sim_directory.h"

namespace norvanta {

class SimPolkitAuthority : public std::enable_shared_from_this<SimPolkitAuthority> {
public:
    enum class Implicit { yes, no, authSelf, authAdmin };
    struct Action {
        std::string id;
        std::string message;
        Implicit implicit = Implicit::authAdmin;
    };
    struct Account {
        std::uint32_t uid = 0;
        std::string name;
        bool isAdmin = false;
    };

    // Password checks go to `directory`, whose answers arrive on `mainQueue`.
    static std::shared_ptr<SimPolkitAuthority> create(std::shared_ptr<DispatchQueue> mainQueue,
                                                      std::shared_ptr<SimDirectory> directory);

    void addAccount(Account account);
    void defineAction(Action action);
    // The desktop's own agent holds the session (or stops holding it).
    void occupySession(bool isOccupied);
    // The authority stops answering, or runs again.
    void setRunning(bool isRunning);

    // A program of the session, running as `subjectUid`, asks for `actionID` and allows
    // interaction. `done` runs once, later. Cancelling the handle withdraws the request: `done`
    // then never runs.
    std::shared_ptr<Cancellable> checkAuthorization(const std::string& actionID,
                                                    std::uint32_t subjectUid,
                                                    std::function<void(bool authorized)> done);

    // The session's authentication agent for a process running as `uid`.
    std::shared_ptr<AuthenticationAgent> makeAgent(std::uint32_t uid);

    // The name of an account, or empty.
    std::string accountName(std::uint32_t uid) const;
    // Requests waiting for their agent.
    std::size_t pendingCount() const { return pending_.size(); }
    bool hasAgent() const { return agent_ != nullptr; }

private:
    class Agent;
    struct Pending {
        std::string actionID;
        std::vector<AgentIdentity> identities;
        std::function<void(bool)> done;
        bool isAuthenticated = false;
        bool isChecking = false;
        std::function<void(AgentCheck)> checkCompletion;
    };

    SimPolkitAuthority(std::shared_ptr<DispatchQueue> mainQueue,
                       std::shared_ptr<SimDirectory> directory);
    void registerAgent(Agent* agent, AuthenticationAgent::Delegate delegate);
    void unregisterAgent(Agent* agent);
    void check(const std::string& cookie, const std::string& userName, SecretBytes password,
               std::function<void(AgentCheck)> completion);
    void checked(const std::string& cookie, bool isIdentity,
                 const Result<PasswordVerdict>& verdict);
    // Forgets an authentication and ends its running check; nothing when it is unknown.
    std::optional<Pending> end(const std::string& cookie);
    void complete(const std::string& cookie, bool dismissed);
    // Ends an authentication that was not completed: the agent hears onCancel, the requester
    // is refused unless `tellRequester` is false (it withdrew).
    void cancel(const std::string& cookie, bool tellRequester);
    void post(std::function<void()> work);

    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<SimDirectory> directory_;
    std::map<std::string, Action> actions_;
    std::vector<Account> accounts_;
    bool isOccupied_ = false;
    bool isRunning_ = true;
    Agent* agent_ = nullptr;
    AuthenticationAgent::Delegate delegate_;
    std::map<std::string, Pending> pending_;
    int nextCookie_ = 0;
};

}  // namespace norvanta
