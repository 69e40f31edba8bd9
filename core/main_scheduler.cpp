/*
 * Forwards both calls to the injected objects: the time comes from the clock, the delayed work and
 * its cancellable task from the main queue.
 */
#include "core/main_scheduler.h"

#include <utility>

namespace norvanta {

MainScheduler::MainScheduler(std::shared_ptr<DispatchQueue> mainQueue,
                             std::shared_ptr<const Clock> clock)
    : mainQueue_(std::move(mainQueue)), clock_(std::move(clock)) {}

Date MainScheduler::now() const {
    return clock_->now();
}

std::shared_ptr<Cancellable> MainScheduler::schedule(double delaySeconds, Work work) {
    return mainQueue_->after(delaySeconds, std::move(work));
}

}  // namespace norvanta
