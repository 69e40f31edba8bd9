// Queues and clocks: how the logic runs work later, elsewhere, and reads the time.
//
// A DispatchQueue runs work items one at a time, in order, on its own thread (or on the main
// thread for the main queue). Components get their queues and their clock injected; none is a
// global. The application uses the Qt main queue and serial queues of our own
// (linux/); tests run every queue and the clock on one deterministic virtual time
// (sim/virtual_time.h), so no test waits for real time.
//
// Guarantees every implementation keeps:
// - async and after never run the work inside the call, not even with a delay of 0; the work
//   runs on a later turn of the queue.
// - Work submitted with async runs in submission order. Work submitted with after runs no
//   earlier than its delay from the moment of the call; a delay of 0 behaves like async.
//   Delayed items whose deadlines are a millisecond or more apart run in deadline order (the Qt
//   main queue's timers count whole milliseconds).
// - Cancelling work that has not started means it never runs, and its captures are released;
//   cancelling twice, or after the work started, does nothing.
// - async and after may be called from any thread; the work runs on the queue's thread.
// - Destroying a queue drops the work it has not run, releasing its captures; handles to it
//   may outlive the queue, and cancelling them then does nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "base/date.h"

namespace norvanta {

using Work = std::function<void()>;

// A handle to work submitted for later.
class Cancellable {
public:
    virtual ~Cancellable() = default;
    virtual void cancel() = 0;
};

class DispatchQueue {
public:
    virtual ~DispatchQueue() = default;

    virtual void async(Work work) = 0;
    // A delay that is negative or not a number counts as 0.
    virtual std::shared_ptr<Cancellable> after(double delaySeconds, Work work) = 0;
};

class Clock {
public:
    virtual ~Clock() = default;

    // The wall-clock time; it may jump when the system's time is set.
    virtual Date now() const = 0;
    // Seconds from an arbitrary origin; never goes backwards. Deadlines are measured on it.
    virtual double monotonicSeconds() const = 0;
};

// The clock of the running system.
class SystemClock final : public Clock {
public:
    Date now() const override { return Date::now(); }
    double monotonicSeconds() const override {
        using namespace std::chrono;
        return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
    }
};

// The Cancellable the queues hand out: holds the work until it is taken to run or cancelled,
// whichever comes first. Safe to use from any thread.
class WorkItem final : public Cancellable {
public:
    explicit WorkItem(Work work) : work_(std::move(work)) {}

    void cancel() override {
        Work dropped;
        {
            std::lock_guard lock(mutex_);
            dropped = std::move(work_);
            work_ = nullptr;
        }
        // The captures are destroyed outside the lock: their destructors may do anything.
    }

    // The work to run now, or an empty function when it was cancelled or already taken.
    Work take() {
        std::lock_guard lock(mutex_);
        Work taken = std::move(work_);
        work_ = nullptr;
        return taken;
    }

    // True until the work is taken or cancelled.
    bool isPending() const {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(work_);
    }

private:
    mutable std::mutex mutex_;
    Work work_;
};

}  // namespace norvanta
