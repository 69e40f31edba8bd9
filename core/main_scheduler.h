// MainScheduler: the application's Scheduler, running work on the main queue.
//
// It runs over an injected main queue and clock, so the same class serves the application (the
// Qt main queue and the system clock) and the tests (a queue and the clock of virtual time).
// `now` is the clock's wall time; `schedule` submits the work to the queue with a deadline of the
// delay from the moment of the call and returns a task whose cancel is the queue's cancel. The
// queue's guarantees carry over: the work never runs inside `schedule`, not even with a delay of
// 0; cancelled work never runs; cancelling twice or after the run does nothing. Used on the main
// thread.
#pragma once

#include <functional>
#include <memory>

#include "core/seams.h"
#include "platform/dispatch.h"

namespace norvanta {

class MainScheduler final : public Scheduler {
public:
    MainScheduler(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<const Clock> clock);

    Date now() const override;
    std::shared_ptr<Cancellable> schedule(double delaySeconds, Work work) override;

private:
    std::shared_ptr<DispatchQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
};

}  // namespace norvanta
