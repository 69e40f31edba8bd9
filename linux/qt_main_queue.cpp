#include "linux/qt_main_queue.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <limits>

namespace norvanta {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Longer delays are cut to about 30 years, which keeps the time arithmetic from overflowing.
constexpr double longestDelaySeconds = 1e9;

SteadyClock::duration toDuration(double seconds) {
    if (!(seconds > 0)) return SteadyClock::duration::zero();
    if (seconds > longestDelaySeconds) seconds = longestDelaySeconds;
    return std::chrono::ceil<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Runs the item at its deadline. Qt timers count whole milliseconds and an int's worth of them,
// so the deadline is checked when the timer fires and the timer armed again if it is not due.
// Called on the context's thread only.
void runAtDeadline(QObject* context, std::shared_ptr<WorkItem> item,
                   SteadyClock::time_point deadline) {
    if (!item->isPending()) return;  // cancelled: no timer needed
    const auto remaining = deadline - SteadyClock::now();
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(remaining);
    if (wait.count() < 0) wait = std::chrono::milliseconds::zero();
    if (wait.count() > std::numeric_limits<int>::max()) {
        wait = std::chrono::milliseconds(std::numeric_limits<int>::max());
    }
    QTimer::singleShot(wait, Qt::PreciseTimer, context, [context, item, deadline] {
        if (SteadyClock::now() < deadline) {
            runAtDeadline(context, item, deadline);
            return;
        }
        if (Work work = item->take()) work();
    });
}

}  // namespace

QtMainQueue::QtMainQueue() : context_(std::make_unique<QObject>()) {}

QtMainQueue::~QtMainQueue() {
    std::vector<std::weak_ptr<WorkItem>> items;
    {
        std::lock_guard guard(itemsLock_);
        items.swap(items_);
    }
    // Work that will never run releases its captures now, not whenever its timer fires.
    for (const auto& weak : items) {
        if (auto item = weak.lock()) item->cancel();
    }
}

std::shared_ptr<WorkItem> QtMainQueue::track(Work work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    std::lock_guard guard(itemsLock_);
    // Forget finished items now and then, so the list stays as long as the pending work.
    if (items_.size() >= 64 && items_.size() == items_.capacity()) {
        std::erase_if(items_, [](const std::weak_ptr<WorkItem>& weak) {
            auto live = weak.lock();
            return !live || !live->isPending();
        });
    }
    items_.push_back(item);
    return item;
}

void QtMainQueue::async(Work work) {
    auto item = track(std::move(work));
    // Queued even on the main thread: the work must not run inside this call.
    QMetaObject::invokeMethod(
        context_.get(),
        [item] {
            if (Work taken = item->take()) taken();
        },
        Qt::QueuedConnection);
}

std::shared_ptr<Cancellable> QtMainQueue::after(double delaySeconds, Work work) {
    const auto delay = toDuration(delaySeconds);
    auto item = track(std::move(work));
    if (delay == SteadyClock::duration::zero()) {
        // Same path as async, so that a delay of 0 keeps the submission order.
        QMetaObject::invokeMethod(
            context_.get(),
            [item] {
                if (Work taken = item->take()) taken();
            },
            Qt::QueuedConnection);
        return item;
    }
    const auto deadline = SteadyClock::now() + delay;
    QObject* context = context_.get();
    if (isCurrent()) {
        runAtDeadline(context, item, deadline);
    } else {
        // Timers belong to the thread that starts them; start it on the main thread.
        QMetaObject::invokeMethod(
            context, [context, item, deadline] { runAtDeadline(context, item, deadline); },
            Qt::QueuedConnection);
    }
    return item;
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == context_->thread();
}

}  // namespace norvanta
