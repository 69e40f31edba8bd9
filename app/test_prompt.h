// The self-test: asks for the administrator right so that a real administrator prompt appears,
// which Norvanta then detects, requests, fills and confirms like any other.
//
// The authorization call blocks its thread until the prompt is answered, and answering it needs
// the main thread (detection, the coordinator, the filler's completion), so it runs on the
// self-test's own serial queue "com.corvellian.norvanta.test-prompt" and only its answer comes
// back to the main queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/authorization.h"
#include "platform/dispatch.h"

namespace norvanta {

inline constexpr const char* testPromptQueueLabel = "com.corvellian.norvanta.test-prompt";

// On `testQueue`: obtains the administrator right; then on `mainQueue`: `completion(answer)`.
void runTestPrompt(DispatchQueue& testQueue, std::shared_ptr<DispatchQueue> mainQueue,
                   std::shared_ptr<Authorization> authorization,
                   std::function<void(Result<void> answer)> completion);

// The notification body for a self-test's answer: passed, cancelled, or failed with the error's
// number (the platform's status) in decimal.
std::string testResultText(const Result<void>& answer);

}  // namespace norvanta
