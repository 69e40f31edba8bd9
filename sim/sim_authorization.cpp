/*
 * Turns one request for the right into one prompt on the simulated desktop and maps its answer to
 * a result. The mutex guards the request count and the current prompt, and is released before each
 * call to the desktop, so another thread can fetch the prompt and answer it during the wait.
 */
#include "sim/sim_authorization.h"

#include <utility>

namespace norvanta {

SimAuthorization::SimAuthorization(SimDesktop& desktop, std::int32_t agentPid,
                                   std::vector<std::string> texts)
    : desktop_(desktop), agentPid_(agentPid), texts_(std::move(texts)) {}

Result<void> SimAuthorization::obtainAdministratorRight() {
    {
        std::lock_guard lock(mutex_);
        // Counted before the agent check, so a request that is denied at once counts too.
        ++requests_;
    }
    // The agent may have exited between the check and the prompt; the prompt then goes away at
    // once and the wait below answers "closed".
    if (!desktop_.isRunning(agentPid_)) return fail(AuthorizationError::denied);
    SimDesktop::Prompt prompt =
        desktop_.showAdminPrompt(agentPid_, desktop_.fullUserName(), texts_);
    {
        std::lock_guard lock(mutex_);
        prompt_ = prompt;
    }
    const SimDesktop::PromptAnswer answer = desktop_.waitForAnswer(prompt);
    {
        std::lock_guard lock(mutex_);
        // Cleared before the answer is mapped, so currentPrompt is empty again however the prompt
        // ended.
        prompt_.reset();
    }
    switch (answer) {
        case SimDesktop::PromptAnswer::confirmed:
            return {};
        case SimDesktop::PromptAnswer::cancelled:
            return fail(AuthorizationError::cancelled);
        case SimDesktop::PromptAnswer::closed:
            break;
    }
    return fail(AuthorizationError::internalFailure);
}

std::optional<SimDesktop::Prompt> SimAuthorization::currentPrompt() const {
    std::lock_guard lock(mutex_);
    return prompt_;
}

int SimAuthorization::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace norvanta
