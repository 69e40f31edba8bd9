#include "core/testing/recording_scheduler.h"

#include <utility>

namespace norvanta::testing {

void RecordingScheduler::Task::cancel() {
    if (!state_->ran) state_->cancelled = true;
    inner_->cancel();
}

std::shared_ptr<Cancellable> RecordingScheduler::schedule(double delaySeconds,
                                                          std::function<void()> work) {
    auto task = std::make_shared<Task>();
    task->delay_ = delaySeconds;
    // The work notes its run through the shared state, not the task, so that it does not keep
    // the task alive. Work that runs although cancelled shows as both cancelled and run.
    task->inner_ = inner_->schedule(delaySeconds, [state = task->state_, work = std::move(work)] {
        state->ran = true;
        work();
    });
    tasks_.push_back(task);
    return task;
}

std::size_t RecordingScheduler::pendingCount() const {
    std::size_t count = 0;
    for (const auto& task : tasks_) count += task->isPending() ? 1 : 0;
    return count;
}

}  // namespace norvanta::testing
