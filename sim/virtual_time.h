// Virtual time: one deterministic clock and any number of queues driven by it, for tests.
//
// A test creates one VirtualTime, makes the queues the code under test needs (the main queue,
// a filler queue, ...) and injects them with the VirtualTime as the Clock. Nothing runs by
// itself: the test calls runUntilIdle() to run what is due now, or advance(seconds) to move
// the clock, running everything that falls due on the way at its own deadline. A 30-second
// expiry therefore takes no real time, and a test never sleeps.
//
// It keeps the guarantees of platform/dispatch.h: work never runs inside async or after, not
// even with delay 0; cancelled work never runs. Across all queues, work runs in deadline order,
// then submission order; each queue is serial because everything runs on the test's thread,
// one item at a time. A queue that is destroyed drops the work it still holds, as a real serial
// queue does. Queues and clock share their state, so they may be destroyed in any order.
//
// Work runs only on the test's thread, inside runUntilIdle or advance, which must not be called
// from inside running work; makeQueue and setNow belong to the test's thread too. async, after,
// cancelling and reading the clock may come from any thread, as a real thread blocked in a
// simulated system call posts its answer back (the self-test's queue does): such work joins the
// order like any other, due at the virtual time of its submission.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/date.h"
#include "platform/dispatch.h"

namespace norvanta {

namespace detail {
struct VirtualTimeState;
}

class VirtualQueue final : public DispatchQueue {
public:
    ~VirtualQueue() override;
    VirtualQueue(const VirtualQueue&) = delete;
    VirtualQueue& operator=(const VirtualQueue&) = delete;

    void async(Work work) override;
    std::shared_ptr<Cancellable> after(double delaySeconds, Work work) override;

    const std::string& label() const { return label_; }
    // True while work of this queue is running.
    bool isCurrent() const;

private:
    friend class VirtualTime;
    VirtualQueue(std::shared_ptr<detail::VirtualTimeState> state, std::string label);

    std::shared_ptr<detail::VirtualTimeState> state_;
    std::string label_;
    std::uint64_t id_;
};

class VirtualTime final : public Clock {
public:
    // The wall clock starts at `start`; the monotonic clock starts at 0.
    explicit VirtualTime(Date start = Date{1'700'000'000.0});
    ~VirtualTime() override;
    VirtualTime(const VirtualTime&) = delete;
    VirtualTime& operator=(const VirtualTime&) = delete;

    std::shared_ptr<VirtualQueue> makeQueue(std::string label);

    Date now() const override;
    double monotonicSeconds() const override;

    // Sets the wall clock, as when the user changes the system time. Deadlines are monotonic
    // and do not move.
    void setNow(Date date);

    // Runs the work that is due now, including work it submits that is due now too, until
    // none is left. The clock does not move. Returns how many items ran.
    std::size_t runUntilIdle();
    // Moves the clock forward by `seconds` (at least 0), running every item that falls due on
    // the way, each with the clock set to its deadline, then everything due at the end.
    // Returns how many items ran.
    std::size_t advance(double seconds);

    // Work submitted and neither run nor cancelled, on all queues.
    std::size_t pendingCount() const;
    // Seconds from now until the earliest pending item is due (0 when one is due now).
    std::optional<double> nextDelay() const;

private:
    std::shared_ptr<detail::VirtualTimeState> state_;
};

}  // namespace norvanta
