// SerialQueue: a queue that runs its work, one item at a time, on a thread of its own.
//
// The prompt watcher, the prompt filler and the self-test each own one and post their results
// to the main queue. It keeps the guarantees of platform/dispatch.h: async work runs in
// submission order; delayed work runs no earlier than its delay (measured on the monotonic
// clock), ordered by deadline and then submission; cancelled work never runs. async and after
// may be called from any thread, including the queue's own.
//
// Destruction drops every item that has not started (releasing its captures), waits for the
// item that is running, if any, and joins the thread. It must not be destroyed from its own
// thread, that is from inside its own work.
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

    std::shared_ptr<WorkItem> submit(TimePoint deadline, Work work);
    void run();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<WorkItem>> items_;
    std::uint64_t nextSequence_ = 0;
    bool isStopping_ = false;
    std::thread::id threadId_;
    std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace norvanta
