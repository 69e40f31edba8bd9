// ScriptedAuthorization: an authorization service that answers each request with the next
// answer of a script, at once, for tests of the self-test's bookkeeping on one thread. The
// administrator prompt itself (blocking a real thread until it is filled) is the simulated
// computer's SimAuthorization; this double leaves the prompt out. An empty script answers
// internalFailure.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "platform/authorization.h"

namespace norvanta::testing {

class ScriptedAuthorization final : public Authorization {
public:
    void answer(Result<void> answer) {
        std::lock_guard lock(mutex_);
        script_.push_back(std::move(answer));
    }
    Result<void> obtainAdministratorRight() override {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (script_.empty()) return fail(AuthorizationError::internalFailure);
        Result<void> answer = std::move(script_.front());
        script_.pop_front();
        return answer;
    }
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<Result<void>> script_;
    int requests_ = 0;
};

}  // namespace norvanta::testing
