#include "core/main_scheduler.h"

#include <utility>

namespace norvanta {

namespace {

class QueuedTask final : public ScheduledTask {
public:
    explicit QueuedTask(std::shared_ptr<Cancellable> item) : item_(std::move(item)) {}
    void cancel() override {
        if (item_) item_->cancel();
    }

private:
    std::shared_ptr<Cancellable> item_;
};

}  // namespace

MainScheduler::MainScheduler(std::shared_ptr<DispatchQueue> mainQueue,
                             std::shared_ptr<const Clock> clock)
    : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

Date MainScheduler::now() const {
    return clock_->now();
}

std::shared_ptr<ScheduledTask> MainScheduler::schedule(double delaySeconds,
                                                       std::function<void()> work) {
    return std::make_shared<QueuedTask>(mainQueue_->after(delaySeconds, std::move(work)));
}

}  // namespace norvanta
