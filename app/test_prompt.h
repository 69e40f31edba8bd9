// The self-test: asks for the administrator right so that a real administrator prompt appears,
// which Norvanta then detects, requests, fills and confirms like any other.
//
// The authorization call blocks its thread until the prompt is answered, and answering it needs
// the main thread (detection, the coordinator, the filler's completion), so it runs on the
// self-test's own serial queue "com.corvellian.norvanta.test-prompt" and only its status comes
// back to the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/authorization.h"
#include "platform/dispatch.h"

namespace norvanta {

inline constexpr const char* testPromptQueueLabel = "com.corvellian.norvanta.test-prompt";

// On `testQueue`: obtains the administrator right; then on `mainQueue`: `completion(status)`.
void runTestPrompt(DispatchQueue& testQueue, std::shared_ptr<DispatchQueue> mainQueue,
                   std::shared_ptr<Authorization> authorization,
                   std::function<void(std::int32_t status)> completion);

// The notification body for a self-test's status: passed, cancelled, or failed with the status
// in decimal.
std::string testResultText(std::int32_t status);

}  // namespace norvanta
