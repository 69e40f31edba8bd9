// RecordingScheduler: a Scheduler decorator that keeps a record of every task it hands out.
//
// It passes each schedule call to the Scheduler it wraps (in tests, a MainScheduler on virtual
// time) and returns a task that knows whether it is still pending, ran, or was cancelled before
// it ran. Tests use that to check what the logic did with its time-outs (a cancelled expiry, a
// single pending timer) without waiting for them. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "core/seams.h"

namespace norvanta::testing {

class RecordingScheduler final : public Scheduler {
public:
    class Task final : public Cancellable {
    public:
        void cancel() override;

        double delaySeconds() const { return delay_; }
        bool hasRun() const { return state_->ran; }
        // Cancelled before it ran; cancelling after the run does not count.
        bool wasCancelled() const { return state_->cancelled; }
        bool isPending() const { return !state_->ran && !state_->cancelled; }

    private:
        friend class RecordingScheduler;
        struct State {
            bool ran = false;
            bool cancelled = false;
        };
        double delay_ = 0;
        std::shared_ptr<State> state_ = std::make_shared<State>();
        std::shared_ptr<Cancellable> inner_;
    };

    explicit RecordingScheduler(std::shared_ptr<Scheduler> inner) : inner_(std::move(inner)) {}

    Date now() const override { return inner_->now(); }
    std::shared_ptr<Cancellable> schedule(double delaySeconds, std::function<void()> work) override;

    // Every task handed out, oldest first.
    const std::vector<std::shared_ptr<Task>>& tasks() const { return tasks_; }
    std::size_t pendingCount() const;

private:
    std::shared_ptr<Scheduler> inner_;
    std::vector<std::shared_ptr<Task>> tasks_;
};

}  // namespace norvanta::testing
