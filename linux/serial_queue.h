// SerialQueue: a queue that runs its work, one item at a time, on a thread of its own.
//
// The prompt watcher, the prompt filler and the self-test each own one and post their results
// to the main queue. It keeps the guarantees of platform/dispatch.h: async work runs in
// submission order; delayed work runs no earlier than its delay (measured on the monotonic
// clock), ordered by deadline and then submission; cancelled work never runs. async and after
// may be called from any thread, including the queue's own.
//
// Destruction drops every item that has not started (releasing its captures). From another
// thread it waits for the item that is running, if any, and joins the thread. From the queue's
// own thread (its last owner released inside its work, as happens when work holds its owner
// weakly) it returns at once: the thread finishes the item it is in and exits on its own,
// touching only state it shares with nothing but itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/dispatch.h"

namespace norvanta {

class SerialQueue final : public DispatchQueue {
public:
    // The label names the queue, e.g. "com.corvellian.norvanta.promptfiller"; its last part
    // also names the thread, for debuggers and `top`.
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Work work) override;
    std::shared_ptr<Cancellable> after(double delaySeconds, Work work) override;

    const std::string& label() const { return label_; }
    // True on the queue's own thread.
    bool isCurrent() const { return std::this_thread::get_id() == threadId_; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;
    // What the thread uses; the thread holds its own reference, so it may outlive the queue.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<WorkItem>> items;
        std::uint64_t nextSequence = 0;
        bool isStopping = false;
    };

    std::shared_ptr<WorkItem> submit(TimePoint deadline, Work work);
    static void run(const std::shared_ptr<State>& state, const std::string& threadName);

    const std::string label_;
    const std::shared_ptr<State> state_;
    std::thread::id threadId_;
    std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace norvanta
