/*
 * Drives the queue through a real event loop and checks order, thread, timing, cancellation and
 * teardown. Submitted work waits until spinUntil or spinFor turns the loop, so values checked
 * before that show the state with nothing run. A SerialQueue supplies a second thread where
 * submitting or cancelling must come from elsewhere. Captures watched through weak_ptr show when a
 * closure is destroyed, separately from whether it ran.
 */
#include "linux/qt_main_queue.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "linux/serial_queue.h"
#include "linux/testing/qt_event_loop_test.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Each test runs on a real QCoreApplication event loop.
class QtMainQueueTest : public testing::QtEventLoopTest {
protected:
    QtMainQueue queue_;
};

TEST_F(QtMainQueueTest, RunsWorkOnALaterTurnInSubmissionOrder) {
    std::vector<std::string> ran;
    auto note = [&](std::string name) {
        return [&, name] {
            EXPECT_TRUE(queue_.isCurrent());
            ran.push_back(name);
        };
    };
    queue_.async(note("async"));
    queue_.after(0, note("after 0"));
    queue_.async(note("async again"));
    // toDuration turns a negative delay into zero, which takes the same queued path as async, so
    // -1 comes fourth by submission order, not first.
    queue_.after(-1, note("after -1"));
    EXPECT_TRUE(ran.empty()) << "work must not run inside the call";
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 4; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"async", "after 0", "async again", "after -1"}));
}

TEST_F(QtMainQueueTest, WorkPostedFromASerialQueueRunsOnTheMainThreadInOrder) {
    SerialQueue worker("com.corvellian.norvanta.promptwatcher");
    std::vector<int> ran;
    std::atomic<bool> allOnMain = true;
    std::atomic<bool> delayedRan = false;
    // Starts true so that the final EXPECT_FALSE also proves the worker stored its answer.
    std::atomic<bool> workerWasMain = true;
    worker.async([&] {
        workerWasMain = queue_.isCurrent();
        for (int i = 0; i < 100; ++i) {
            queue_.async([&, i] {
                if (QThread::currentThread() != app().thread()) allOnMain = false;
                ran.push_back(i);
            });
        }
        queue_.after(0.005, [&] {
            if (!queue_.isCurrent()) allOnMain = false;
            delayedRan = true;
        });
    });
    ASSERT_TRUE(spinUntil([&] { return ran.size() == 100 && delayedRan; }));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_FALSE(workerWasMain);
    EXPECT_TRUE(queue_.isCurrent());
}

TEST_F(QtMainQueueTest, RunsDelayedWorkNoEarlierThanItsDelay) {
    SerialQueue worker("test");
    struct Case {
        double delay;
        // 0.0105 is not a whole number of milliseconds: with just under 10.5 ms remaining the
        // timer is set to 11 ms, since 10 ms would end before the deadline.
        bool fromWorker;
    } cases[] = {{0.001, false}, {0.0105, false}, {0.025, false}, {0.001, true}, {0.02, true}};
    std::vector<std::pair<double, std::chrono::nanoseconds>> measured;  // delay, time it took
    for (const auto& c : cases) {
        auto submit = [&, c] {
            // Taken before the queue computes its deadline, so the measured time cannot fall short
            // of the delay through the test's own timing. The work copies it because submit has
            // returned by the time it runs.
            const auto start = SteadyClock::now();
            queue_.after(c.delay, [&, c, start] {
                measured.emplace_back(c.delay, SteadyClock::now() - start);
            });
        };
        if (c.fromWorker) {
            worker.async(submit);
        } else {
            submit();
        }
    }
    ASSERT_TRUE(spinUntil([&] { return measured.size() == std::size(cases); }));
    for (const auto& [delay, took] : measured) {
        SCOPED_TRACE(delay);
        EXPECT_GE(took, std::chrono::duration<double>(delay));
    }
}

TEST_F(QtMainQueueTest, CancelledWorkNeverRunsAndCancellingAgainOrLateDoesNothing) {
    int cancelledRuns = 0;
    int keptRuns = 0;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;

    auto delayed = queue_.after(0.010, [&cancelledRuns, capture] { ++cancelledRuns; });
    auto immediate = queue_.after(0, [&cancelledRuns] { ++cancelledRuns; });
    auto kept = queue_.after(0.005, [&keptRuns] { ++keptRuns; });
    // The closure now holds the last reference, so watch expires only if cancel destroys the
    // closure.
    capture.reset();
    delayed->cancel();
    immediate->cancel();
    immediate->cancel();
    EXPECT_TRUE(watch.expired()) << "cancelling must release the work's captures";

    // Cancelled from another thread while waiting for its deadline.
    auto fromWorker = queue_.after(0.030, [&cancelledRuns] { ++cancelledRuns; });
    SerialQueue worker("test");
    std::promise<void> cancelledThere;
    worker.async([&] {
        fromWorker->cancel();
        cancelledThere.set_value();
    });
    // Blocking here keeps the event loop still, so the 30 ms timer cannot fire before the cancel,
    // however late the worker starts.
    ASSERT_EQ(cancelledThere.get_future().wait_for(5s), std::future_status::ready);

    ASSERT_TRUE(spinUntil([&] { return keptRuns == 1; }));
    kept->cancel();
    kept->cancel();
    // Outlasts the 10 ms and 30 ms deadlines, so work that ignored its cancel would have been
    // counted by now.
    spinFor(60ms);
    EXPECT_EQ(cancelledRuns, 0);
    EXPECT_EQ(keptRuns, 1);
}

TEST_F(QtMainQueueTest, DestroyingTheQueueDropsWorkNotYetRun) {
    auto queue = std::make_unique<QtMainQueue>();
    int runs = 0;
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    auto delayedCapture = std::make_shared<int>(0);
    std::weak_ptr<int> delayedWatch = delayedCapture;
    queue->async([&runs, capture] { ++runs; });
    auto delayed = queue->after(0.005, [&runs] { ++runs; });
    // Held by a handle and by a timer that outlives the queue: still released at once.
    auto held = queue->after(60, [&runs, delayedCapture] { ++runs; });
    capture.reset();
    delayedCapture.reset();
    // The destructor cancels the items it tracks; the handles keep those items alive, but not the
    // closures inside them.
    queue.reset();
    EXPECT_TRUE(watch.expired()) << "dropped work must release its captures";
    EXPECT_TRUE(delayedWatch.expired()) << "dropped delayed work must release its captures";
    // Passes the 5 ms deadline. The 60 s item is judged by its released capture instead of by
    // waiting.
    spinFor(30ms);
    EXPECT_EQ(runs, 0);
    delayed->cancel();  // a handle may outlive its queue
}

}  // namespace
}  // namespace norvanta
