// SimAuthorization: the simulated computer's authorization service, asking for the
// administrator right through the simulated desktop's authorization agent.
//
// `obtainAdministratorRight` has the agent (the process `agentPid` of the desktop) show an
// administrator prompt naming the user, then blocks the calling thread until the prompt is
// answered: the right password filled in and the default button pressed grants the right, the
// cancel button gives AuthorizationError::cancelled, and a prompt that goes away otherwise (its
// window closed, the agent exited) AuthorizationError::internalFailure. When no agent runs, the
// answer is AuthorizationError::denied at once, as when no agent can be reached.
//
// The prompt is answered on another thread (the thread that runs the simulated computer's
// queues), so the call must run on a thread of its own, as the self-test's queue does.
// Thread-safe; the desktop must outlive it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization.h"
#include "sim/sim_desktop.h"

namespace norvanta {

class SimAuthorization final : public Authorization {
public:
    SimAuthorization(SimDesktop& desktop, std::int32_t agentPid,
                     std::vector<std::string> texts = {"Norvanta wants to make changes.",
                                                       "Enter your password to allow this."});

    Result<void> obtainAdministratorRight() override;

    // The prompt the agent shows now, if any.
    std::optional<SimDesktop::Prompt> currentPrompt() const;
    // How many times the right was asked for.
    int requestCount() const;

private:
    SimDesktop& desktop_;
    const std::int32_t agentPid_;
    const std::vector<std::string> texts_;
    mutable std::mutex mutex_;
    std::optional<SimDesktop::Prompt> prompt_;
    int requests_ = 0;
};

}  // namespace norvanta
