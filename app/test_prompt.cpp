/*
 * Moves a blocking authorization call onto one queue and its answer onto another, then words that
 * answer for the user.
 */
#include "app/test_prompt.h"

#include <utility>

namespace norvanta {

void runTestPrompt(DispatchQueue& testQueue, std::shared_ptr<DispatchQueue> mainQueue,
                   std::shared_ptr<Authorization> authorization,
                   std::function<void(Result<void> answer)> completion) {
    // The block owns everything it needs, so the caller may let go at once. It is mutable because
    // the completion is moved on into the second block; a const capture would be copied instead.
    testQueue.async([mainQueue = std::move(mainQueue), authorization = std::move(authorization),
                     completion = std::move(completion)]() mutable {
        Result<void> answer = authorization->obtainAdministratorRight();
        mainQueue->async([completion = std::move(completion), answer = std::move(answer)] {
            completion(answer);
        });
    });
}

std::string testResultText(const Result<void>& answer) {
    if (answer) return "Test passed – Norvanta filled in your password.";
    if (answer.error() == AuthorizationError::cancelled) return "Test cancelled.";
    return "Test failed (error " + std::to_string(answer.error().value()) + ").";
}

}  // namespace norvanta
