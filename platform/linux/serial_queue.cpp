#include "platform/linux/serial_queue.h"

#include <pthread.h>

#include <cassert>
#include <vector>

namespace norvanta {

namespace {

// Longer delays are cut to about 30 years, which keeps the time arithmetic from overflowing.
constexpr double longestDelaySeconds = 1e9;

std::chrono::steady_clock::duration toDuration(double seconds) {
    if (!(seconds > 0)) return std::chrono::steady_clock::duration::zero();
    if (seconds > longestDelaySeconds) seconds = longestDelaySeconds;
    // Rounded up, so that the work never runs before the whole delay has passed.
    return std::chrono::ceil<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {
    threadId_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    assert(!isCurrent() && "a serial queue cannot be destroyed from its own work");
    decltype(items_) dropped;
    {
        std::lock_guard lock(mutex_);
        isStopping_ = true;
        dropped.swap(items_);
    }
    wake_.notify_all();
    thread_.join();
    // Release the captures even of items whose handles someone still holds.
    for (auto& [key, item] : dropped) item->cancel();
}

void SerialQueue::async(Work work) {
    submit(std::chrono::steady_clock::now(), std::move(work));
}

std::shared_ptr<Cancellable> SerialQueue::after(double delaySeconds, Work work) {
    return submit(std::chrono::steady_clock::now() + toDuration(delaySeconds), std::move(work));
}

std::shared_ptr<WorkItem> SerialQueue::submit(TimePoint deadline, Work work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    {
        std::lock_guard lock(mutex_);
        if (!isStopping_) {
            items_.emplace(std::pair{deadline, nextSequence_++}, item);
            wake_.notify_one();
            return item;
        }
    }
    item->cancel();  // the queue is going away: the work will never run
    return item;
}

void SerialQueue::run() {
    // Thread names are limited to 15 characters; the label's last part is the telling one.
    const auto dot = label_.rfind('.');
    const std::string name = label_.substr(dot == std::string::npos ? 0 : dot + 1).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());

    std::unique_lock lock(mutex_);
    while (!isStopping_) {
        if (items_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto first = items_.begin();
        const TimePoint deadline = first->first.first;
        if (deadline > std::chrono::steady_clock::now()) {
            wake_.wait_until(lock, deadline);
            continue;
        }
        std::shared_ptr<WorkItem> item = std::move(first->second);
        items_.erase(first);
        lock.unlock();
        if (Work work = item->take()) work();
        item.reset();
        lock.lock();
    }
}

}  // namespace norvanta
