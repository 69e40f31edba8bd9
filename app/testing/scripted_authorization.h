// ScriptedAuthorization: an authorization service that answers each request with the next
// status of a script, at once, for tests of the self-test's bookkeeping on one thread. The
// administrator prompt itself (blocking a real thread until it is filled) is the simulated
// computer's SimAuthorization; this double leaves the prompt out.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/authorization.h"

namespace norvanta::testing {

class ScriptedAuthorization final : public Authorization {
public:
    void answer(std::int32_t status) {
        std::lock_guard lock(mutex_);
        script_.push_back(status);
    }
    std::int32_t obtainAdministratorRight() override {
        std::lock_guard lock(mutex_);
        ++requests_;
        if (script_.empty()) return authorization::internalFailure;
        const std::int32_t status = script_.front();
        script_.pop_front();
        return status;
    }
    int requestCount() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::deque<std::int32_t> script_;
    int requests_ = 0;
};

}  // namespace norvanta::testing
