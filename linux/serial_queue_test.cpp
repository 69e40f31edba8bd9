#include "linux/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto patience = 5s;  // only reached when something is broken

// Blocks until the queue has run everything submitted before this call (and is due).
void drain(SerialQueue& queue) {
    std::promise<void> done;
    queue.async([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
}

TEST(SerialQueue, RunsWorkInSubmissionOrderOnItsOwnThread) {
    SerialQueue queue("com.corvellian.norvanta.promptfiller");
    EXPECT_EQ(queue.label(), "com.corvellian.norvanta.promptfiller");
    EXPECT_FALSE(queue.isCurrent());
    std::vector<int> order;  // touched only on the queue's thread until drained
    std::atomic<bool> allOnQueue = true;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            order.push_back(i);
            if (!queue.isCurrent() || std::this_thread::get_id() == caller) allOnQueue = false;
        });
    }
    drain(queue);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnQueue);
}

TEST(SerialQueue, WorkSubmittedFromItsOwnWorkRunsOnALaterTurn) {
    SerialQueue queue("test");
    std::vector<std::string> events;
    std::promise<void> done;
    queue.async([&] {
        queue.async([&] { events.push_back("async"); });
        queue.after(0, [&] {
            events.push_back("after 0");
            done.set_value();
        });
        events.push_back("end of first");
    });
    ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_EQ(events, (std::vector<std::string>{"end of first", "async", "after 0"}));
}

TEST(SerialQueue, RunsDelayedWorkNoEarlierThanItsDelayInDeadlineOrder) {
    SerialQueue queue("test");
    struct Run {
        const char* name;
        std::chrono::nanoseconds waited;
    };
    std::vector<Run> runs;
    std::promise<void> done;
    const auto start = SteadyClock::now();
    auto note = [&](const char* name) {
        return [&, name] { runs.push_back({name, SteadyClock::now() - start}); };
    };
    // Submitted latest deadline first; a stall of 50 ms between the calls would be needed
    // to make the expected order wrong.
    queue.after(0.060, [&] {
        note("60 ms")();
        done.set_value();
    });
    queue.after(0.010, note("10 ms"));
    queue.after(0.0105, note("10.5 ms"));
    ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);

    ASSERT_EQ(runs.size(), 3u);
    EXPECT_STREQ(runs[0].name, "10 ms");
    EXPECT_STREQ(runs[1].name, "10.5 ms");
    EXPECT_STREQ(runs[2].name, "60 ms");
    EXPECT_GE(runs[0].waited, 10ms);
    EXPECT_GE(runs[1].waited, 10500us);
    EXPECT_GE(runs[2].waited, 60ms);
}

TEST(SerialQueue, CancelledWorkNeverRunsAndCancellingAgainOrLateDoesNothing) {
    SerialQueue queue("test");
    // Hold the queue so that the work below cannot start before it is cancelled.
    std::promise<void> gate;
    queue.async([opened = gate.get_future().share()] { opened.wait_for(patience); });
    std::atomic<int> cancelledRuns = 0;
    std::atomic<int> keptRuns = 0;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;

    auto cancelled = queue.after(0.010, [&cancelledRuns, capture] { ++cancelledRuns; });
    auto cancelledNow = queue.after(0, [&cancelledRuns] { ++cancelledRuns; });
    auto kept = queue.after(0.005, [&keptRuns] { ++keptRuns; });
    capture.reset();
    cancelled->cancel();
    cancelledNow->cancel();
    cancelled->cancel();
    EXPECT_TRUE(watch.expired()) << "cancelling must release the work's captures";
    gate.set_value();

    std::promise<void> later;
    queue.after(0.040, [&] { later.set_value(); });
    ASSERT_EQ(later.get_future().wait_for(patience), std::future_status::ready);
    kept->cancel();
    kept->cancel();
    drain(queue);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_EQ(keptRuns, 1);
}

// True once the queue refuses new work, which it does from the start of its destruction.
bool isShuttingDown(SerialQueue& queue) {
    auto probe = queue.after(3600, [] {});
    const bool refused = !static_cast<WorkItem&>(*probe).isPending();
    probe->cancel();
    return refused;
}

TEST(SerialQueue, DestructionWaitsForRunningWorkAndDropsTheRest) {
    auto queue = std::make_unique<SerialQueue>("test");
    std::promise<void> started;
    std::atomic<bool> finished = false;
    std::atomic<int> droppedRuns = 0;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;

    // Runs until the destruction has begun, so the items behind it are still waiting then.
    queue->async([&started, &finished, raw = queue.get()] {
        started.set_value();
        const auto giveUp = SteadyClock::now() + patience;
        while (!isShuttingDown(*raw) && SteadyClock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        finished = true;
    });
    queue->async([&droppedRuns, capture] { ++droppedRuns; });
    auto delayed = queue->after(0.001, [&droppedRuns] { ++droppedRuns; });
    capture.reset();
    ASSERT_EQ(started.get_future().wait_for(patience), std::future_status::ready);

    queue.reset();
    EXPECT_TRUE(finished) << "the running item must finish before the queue is gone";
    EXPECT_EQ(droppedRuns, 0);
    EXPECT_TRUE(watch.expired()) << "dropped work must release its captures";
    delayed->cancel();  // a handle may outlive its queue
}

// True while a thread of this process carries the name.
bool hasThreadNamed(const std::string& name) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

// Work that holds the last reference to the queue's owner, as work that captured its owner
// strongly or locked a weak reference does: the owner, and the queue with it, goes away on the
// queue's own thread when the work's captures are released.
TEST(SerialQueue, ReleasedFromInsideItsOwnWorkFinishesTheItemAndItsThreadEnds) {
    struct Owner {
        SerialQueue queue{"com.corvellian.norvanta.selfrelease"};
    };
    struct SetOnDestruction {
        explicit SetOnDestruction(std::promise<void>& promise) : promise(promise) {}
        ~SetOnDestruction() { promise.set_value(); }
        std::promise<void>& promise;
    };
    auto owner = std::make_shared<Owner>();
    std::promise<void> gate;
    std::promise<void> gone;
    std::atomic<bool> finished = false;
    std::atomic<int> droppedRuns = 0;
    auto goneAfterQueue = std::make_shared<SetOnDestruction>(gone);
    auto dropped = std::make_shared<int>(0);
    std::weak_ptr<int> watchDropped = dropped;

    owner->queue.async([owner, opened = gate.get_future().share(), &finished] {
        opened.wait_for(patience);
        finished = true;
    });
    owner->queue.async([&droppedRuns, dropped] { ++droppedRuns; });
    // Released with the queue's dropped work, after the destructor has run on the queue thread.
    owner->queue.after(3600, [goneAfterQueue] {});
    goneAfterQueue.reset();
    dropped.reset();
    // The thread names itself once it runs.
    auto waitForThread = [](bool present) {
        const auto giveUp = SteadyClock::now() + patience;
        while (hasThreadNamed("selfrelease") != present && SteadyClock::now() < giveUp) {
            std::this_thread::sleep_for(1ms);
        }
        return hasThreadNamed("selfrelease") == present;
    };
    ASSERT_TRUE(waitForThread(true));
    owner.reset();  // the first item now holds the last reference
    gate.set_value();

    ASSERT_EQ(gone.get_future().wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(finished);
    EXPECT_EQ(droppedRuns, 0);
    EXPECT_TRUE(watchDropped.expired()) << "dropped work must release its captures";
    EXPECT_TRUE(waitForThread(false)) << "the queue's thread must end on its own";
}

}  // namespace
}  // namespace norvanta
