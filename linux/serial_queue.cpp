#include "linux/serial_queue.h"

#include <pthread.h>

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

// Thread names are limited to 15 characters; the label's last part is the telling one.
std::string threadNameOf(const std::string& label) {
    const auto dot = label.rfind('.');
    return label.substr(dot == std::string::npos ? 0 : dot + 1).substr(0, 15);
}

}  // namespace

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)),
      state_(std::make_shared<State>()),
      thread_([state = state_, name = threadNameOf(label_)] { run(state, name); }) {
    threadId_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
    decltype(state_->items) dropped;
    {
        std::lock_guard lock(state_->mutex);
        state_->isStopping = true;
        dropped.swap(state_->items);
    }
    state_->wake.notify_all();
    // Joining our own thread would never return; the thread sees isStopping once the item it is
    // in returns, and ends, releasing its share of the state.
    if (isCurrent()) {
        thread_.detach();
    } else {
        thread_.join();
    }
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
        std::lock_guard lock(state_->mutex);
        if (!state_->isStopping) {
            state_->items.emplace(std::pair{deadline, state_->nextSequence++}, item);
            state_->wake.notify_one();
            return item;
        }
    }
    item->cancel();  // the queue is going away: the work will never run
    return item;
}

// Touches nothing of the SerialQueue object, which may be destroyed by the work it runs.
void SerialQueue::run(const std::shared_ptr<State>& state, const std::string& threadName) {
    pthread_setname_np(pthread_self(), threadName.c_str());

    std::unique_lock lock(state->mutex);
    while (!state->isStopping) {
        if (state->items.empty()) {
            state->wake.wait(lock);
            continue;
        }
        const auto first = state->items.begin();
        const TimePoint deadline = first->first.first;
        if (deadline > std::chrono::steady_clock::now()) {
            state->wake.wait_until(lock, deadline);
            continue;
        }
        std::shared_ptr<WorkItem> item = std::move(first->second);
        state->items.erase(first);
        lock.unlock();
        if (Work work = item->take()) work();
        item.reset();
        lock.lock();
    }
}

}  // namespace norvanta
