#include "app/test_prompt.h"

#include <utility>

namespace norvanta {

void runTestPrompt(DispatchQueue& testQueue, std::shared_ptr<DispatchQueue> mainQueue,
                   std::shared_ptr<Authorization> authorization,
                   std::function<void(std::int32_t status)> completion) {
    testQueue.async([mainQueue = std::move(mainQueue), authorization = std::move(authorization),
                     completion = std::move(completion)]() mutable {
        const std::int32_t status = authorization->obtainAdministratorRight();
        mainQueue->async([completion = std::move(completion), status] { completion(status); });
    });
}

std::string testResultText(std::int32_t status) {
    if (status == authorization::granted) return "Test passed – Norvanta filled in your password.";
    if (status == authorization::cancelled) return "Test cancelled.";
    return "Test failed (error " + std::to_string(status) + ").";
}

}  // namespace norvanta
