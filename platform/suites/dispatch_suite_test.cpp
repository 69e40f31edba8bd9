// One suite for every DispatchQueue and its Clock: each test is a promise of platform/dispatch.h,
// run on the virtual-time queue, the Qt main queue and the serial queue. The real queues are
// driven by the fixture (turning the Qt event loop, or waiting for the serial queue's thread) and
// wait only tens of milliseconds; no test asserts how late real work runs, only that it is not
// early and that it runs before a generous deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "linux/qt_main_queue.h"
#include "linux/serial_queue.h"
#include "platform/dispatch.h"
#include "platform/suites/qt_event_loop.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

// How long a real backend may take to run what is due before a test gives up.
constexpr double patienceSeconds = 5.0;

// --- Backends: a queue, the clock its delays are measured on, and a way to let it run. ---

class VirtualBackend {
public:
    static constexpr const char* name = "VirtualTime";
    DispatchQueue& queue() { return *queue_; }
    const Clock& clock() const { return time_; }
    bool isCurrent() const { return queue_->isCurrent(); }
    void destroyQueue() { queue_.reset(); }
    // Virtual time moves only when told: in steps of a millisecond until `done` holds.
    bool runUntil(const std::function<bool()>& done) {
        time_.runUntilIdle();
        for (int step = 0; step < 1000 * patienceSeconds && !done(); ++step) time_.advance(0.001);
        return done();
    }
    void runFor(double seconds) { time_.advance(seconds); }

private:
    VirtualTime time_;
    std::shared_ptr<VirtualQueue> queue_ = time_.makeQueue("test");
};

class QtMainBackend {
public:
    static constexpr const char* name = "QtMainQueue";
    DispatchQueue& queue() { return *queue_; }
    const Clock& clock() const { return clock_; }
    bool isCurrent() const { return queue_->isCurrent(); }
    void destroyQueue() { queue_.reset(); }
    bool runUntil(const std::function<bool()>& done) {
        const double giveUp = clock_.monotonicSeconds() + patienceSeconds;
        while (!done() && clock_.monotonicSeconds() < giveUp) QtEventLoop::turn();
        return done();
    }
    void runFor(double seconds) {
        const double end = clock_.monotonicSeconds() + seconds;
        while (clock_.monotonicSeconds() < end) QtEventLoop::turn();
    }

private:
    QtEventLoop loop_;
    SystemClock clock_;
    std::unique_ptr<QtMainQueue> queue_ = std::make_unique<QtMainQueue>();
};

class SerialBackend {
public:
    static constexpr const char* name = "SerialQueue";
    DispatchQueue& queue() { return *queue_; }
    const Clock& clock() const { return clock_; }
    bool isCurrent() const { return queue_->isCurrent(); }
    void destroyQueue() { queue_.reset(); }
    // The queue runs by itself; the test's thread only waits.
    bool runUntil(const std::function<bool()>& done) {
        const double giveUp = clock_.monotonicSeconds() + patienceSeconds;
        while (!done() && clock_.monotonicSeconds() < giveUp) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return done();
    }
    void runFor(double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

private:
    SystemClock clock_;
    std::unique_ptr<SerialQueue> queue_ = std::make_unique<SerialQueue>("test");
};

// What the work of a test did, in order; written on the queue's thread, read on the test's.
class Journal {
public:
    void note(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

template <typename Backend>
class DispatchQueueSuite : public ::testing::Test {
protected:
    DispatchQueue& queue() { return backend_.queue(); }
    // Work that notes `event`, and whether it ran on the queue's thread.
    Work noting(std::string event) {
        return [this, event] {
            if (!backend_.isCurrent()) offQueue_ = true;
            journal_.note(event);
        };
    }
    bool runUntilNoted(std::size_t count) {
        return backend_.runUntil([&] { return journal_.size() >= count; });
    }

    Journal journal_;
    std::atomic<bool> offQueue_ = false;
    Backend backend_;  // last: its queue stops before what its work touches goes away
};

struct BackendNames {
    template <typename Backend>
    static std::string GetName(int) {
        return Backend::name;
    }
};

using Backends = ::testing::Types<VirtualBackend, QtMainBackend, SerialBackend>;
TYPED_TEST_SUITE(DispatchQueueSuite, Backends, BackendNames);

// async and after never run work inside the call; async work runs in submission order; a delay
// of 0 (or a negative one, or one that is not a number) behaves like async.
TYPED_TEST(DispatchQueueSuite, RunsWorkOnALaterTurnInSubmissionOrder) {
    this->queue().async(this->noting("async 1"));
    this->queue().after(0, this->noting("after 0"));
    this->queue().async(this->noting("async 2"));
    this->queue().after(-1, this->noting("after -1"));
    this->queue().after(std::numeric_limits<double>::quiet_NaN(), this->noting("after NaN"));
    this->queue().async(this->noting("async 3"));
    // The serial queue may already be running them: nothing can be said of the journal here but
    // on the queues that run only when turned.
    if constexpr (!std::is_same_v<TypeParam, SerialBackend>) {
        EXPECT_EQ(this->journal_.size(), 0u) << "work ran inside the call";
    }
    ASSERT_TRUE(this->runUntilNoted(6));
    EXPECT_EQ(this->journal_.events(),
              (std::vector<std::string>{"async 1", "after 0", "async 2", "after -1", "after NaN",
                                        "async 3"}));
    EXPECT_FALSE(this->offQueue_) << "work ran off the queue's thread";
}

// Work submitted by running work never runs inside that work, not even with delay 0.
TYPED_TEST(DispatchQueueSuite, WorkPostedFromWorkRunsOnALaterTurn) {
    this->queue().async([this] {
        this->queue().async(this->noting("posted async"));
        this->queue().after(0, this->noting("posted after 0"));
        this->journal_.note("end of first");
    });
    ASSERT_TRUE(this->runUntilNoted(3));
    EXPECT_EQ(this->journal_.events(),
              (std::vector<std::string>{"end of first", "posted async", "posted after 0"}));
}

// Delayed work runs no earlier than its delay from the call, measured on the queue's clock,
// and items whose deadlines are a millisecond or more apart run in deadline order, whatever order
// they were submitted in.
TYPED_TEST(DispatchQueueSuite, RunsDelayedWorkNoEarlierThanItsDelayInDeadlineOrder) {
    const Clock& clock = this->backend_.clock();
    struct Item {
        double delay;
        // The call happened between these two readings, so its deadline lies between them plus
        // the delay (a loaded machine may stretch the loop that submits).
        double earliestDeadline = 0, latestDeadline = 0;
        double ranAt = -1;
        std::size_t position = 0;
    };
    std::mutex mutex;
    std::vector<Item> items{{0.030}, {0.010}, {0.040}, {0.020}};
    std::size_t ran = 0;
    for (auto& item : items) {
        const double before = clock.monotonicSeconds();
        this->queue().after(item.delay, [&] {
            const double now = clock.monotonicSeconds();
            std::lock_guard lock(mutex);
            item.ranAt = now;
            item.position = ran++;
        });
        const double after = clock.monotonicSeconds();
        item.earliestDeadline = before + item.delay;
        item.latestDeadline = after + item.delay;
    }
    this->queue().async(this->noting("async"));
    ASSERT_TRUE(this->backend_.runUntil([&] {
        std::lock_guard lock(mutex);
        return ran == items.size();
    }));
    std::lock_guard lock(mutex);
    for (const auto& item : items) {
        SCOPED_TRACE(item.delay);
        EXPECT_GE(item.ranAt, item.earliestDeadline) << "ran early";
        for (const auto& later : items) {
            if (item.latestDeadline + 0.001 <= later.earliestDeadline) {
                EXPECT_LT(item.position, later.position) << "ran after a later deadline";
            }
        }
    }
    EXPECT_EQ(this->journal_.events(), std::vector<std::string>{"async"})
        << "async work waits for no delayed work";
}

// Cancelling work that has not started means it never runs, and its captures are released at
// once; other work is not disturbed.
TYPED_TEST(DispatchQueueSuite, CancelledWorkNeverRunsAndReleasesItsCaptures) {
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watched = capture;
    // Far enough ahead that a loaded machine cannot start it before the cancel.
    auto delayed = this->queue().after(0.2, [this, capture] { this->journal_.note("delayed"); });
    std::shared_ptr<Cancellable> immediate;
    // Work due now can be cancelled before its turn only on a queue that runs when turned; the
    // serial queue's thread may take it at once.
    if constexpr (!std::is_same_v<TypeParam, SerialBackend>) {
        immediate = this->queue().after(0, [this, capture] { this->journal_.note("immediate"); });
    }
    capture.reset();
    delayed->cancel();
    if (immediate) immediate->cancel();
    EXPECT_TRUE(watched.expired()) << "cancelled work still holds its captures";
    this->queue().after(0.25, this->noting("kept"));
    ASSERT_TRUE(this->runUntilNoted(1));
    this->backend_.runFor(0.02);
    EXPECT_EQ(this->journal_.events(), std::vector<std::string>{"kept"});
}

// Cancelling work after it ran, or twice, does nothing.
TYPED_TEST(DispatchQueueSuite, CancellingAfterRunningOrTwiceIsHarmless) {
    auto ranFirst = this->queue().after(0.005, this->noting("first"));
    ASSERT_TRUE(this->runUntilNoted(1));
    ranFirst->cancel();
    ranFirst->cancel();
    auto cancelled = this->queue().after(0.2, this->noting("cancelled"));
    cancelled->cancel();
    cancelled->cancel();
    this->queue().after(0.25, this->noting("second"));
    ASSERT_TRUE(this->runUntilNoted(2));
    this->backend_.runFor(0.01);
    EXPECT_EQ(this->journal_.events(), (std::vector<std::string>{"first", "second"}));
}

// async and after may be called from any thread; the work runs on the queue's thread, and each
// submitter's async work in its order.
TYPED_TEST(DispatchQueueSuite, AcceptsWorkFromOtherThreads) {
    constexpr int perThread = 50;
    std::vector<std::thread> submitters;
    for (const char* who : {"a", "b"}) {
        submitters.emplace_back([this, who] {
            for (int i = 0; i < perThread; ++i) {
                this->queue().async(this->noting(std::string(who) + std::to_string(i)));
            }
            this->queue().after(0.005, this->noting(std::string(who) + " delayed"));
        });
    }
    for (auto& thread : submitters) thread.join();
    ASSERT_TRUE(this->runUntilNoted(2 * perThread + 2));
    EXPECT_FALSE(this->offQueue_) << "work ran off the queue's thread";
    for (const std::string who : {"a", "b"}) {
        int next = 0;
        bool delayedSeen = false;
        for (const auto& event : this->journal_.events()) {
            if (event == who + " delayed") delayedSeen = true;
            if (event.rfind(who, 0) != 0 || event == who + " delayed") continue;
            EXPECT_EQ(event, who + std::to_string(next)) << "out of order";
            ++next;
        }
        EXPECT_EQ(next, perThread);
        EXPECT_TRUE(delayedSeen);
    }
}

// A queue that is destroyed drops the work it has not run, captures and all.
TYPED_TEST(DispatchQueueSuite, DestroyingTheQueueDropsWorkNotYetRun) {
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watched = capture;
    auto handle = this->queue().after(0.1, [this, capture] { this->journal_.note("delayed"); });
    capture.reset();
    this->backend_.destroyQueue();
    EXPECT_TRUE(watched.expired()) << "dropped work still holds its captures";
    this->backend_.runFor(0.15);  // past its deadline
    handle->cancel();             // the handle outlives its queue harmlessly
    EXPECT_EQ(this->journal_.size(), 0u);
}

// The clock's monotonic time never goes backwards, also while the queue runs work.
TYPED_TEST(DispatchQueueSuite, MonotonicTimeNeverGoesBackwards) {
    const Clock& clock = this->backend_.clock();
    std::mutex mutex;
    std::vector<double> readings{clock.monotonicSeconds()};
    for (double delay : {0.0, 0.002, 0.004}) {
        this->queue().after(delay, [&] {
            std::lock_guard lock(mutex);
            readings.push_back(clock.monotonicSeconds());
        });
    }
    ASSERT_TRUE(this->backend_.runUntil([&] {
        std::lock_guard lock(mutex);
        return readings.size() == 4;
    }));
    std::lock_guard lock(mutex);
    readings.push_back(clock.monotonicSeconds());
    for (std::size_t i = 1; i < readings.size(); ++i) EXPECT_GE(readings[i], readings[i - 1]);
    EXPECT_GT(readings.back(), readings.front()) << "4 ms of delays passed";
}

}  // namespace
}  // namespace norvanta
