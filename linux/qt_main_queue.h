// QtMainQueue: the application's main queue, served by the Qt event loop of the main thread.
//
// All application logic runs here; the serial queues post their results to it. It keeps the
// guarantees of platform/dispatch.h: work runs on a later turn of the event loop, never inside
// the call, even with delay 0; async work runs in submission order, from whichever thread it
// was submitted; delayed work runs no earlier than its delay, measured on the monotonic clock;
// cancelled work never runs.
//
// Create it on the thread that runs the QCoreApplication's event loop; async and after may then
// be called from any thread. Destroy it on that thread, after every thread that posts to it has
// stopped: work not yet run is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch.h"

class QObject;

namespace norvanta {

class QtMainQueue final : public DispatchQueue {
public:
    QtMainQueue();
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void async(Work work) override;
    std::shared_ptr<Cancellable> after(double delaySeconds, Work work) override;

    // True on the thread whose event loop runs the work.
    bool isCurrent() const;

private:
    // Remembers an item so the destructor can drop its work, captures and all.
    std::shared_ptr<WorkItem> track(Work work);

    // The object whose thread the work runs on; dropping it drops the work not yet run.
    std::unique_ptr<QObject> context_;
    // Items not yet run, for the destructor; timers may outlive the context with theirs.
    std::mutex itemsLock_;
    std::vector<std::weak_ptr<WorkItem>> items_;  // guarded by itemsLock_
};

}  // namespace norvanta
