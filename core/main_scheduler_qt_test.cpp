// MainScheduler as the application runs it: on the Qt main queue and the system clock. These
// tests wait for real time, in milliseconds, on a real QCoreApplication event loop.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "core/main_scheduler.h"
#include "linux/qt_main_queue.h"
#include "linux/testing/qt_event_loop_test.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Sets up the scheduler with the application's queue and clock. queue_ is declared before
// scheduler_ because members are initialised in that order and scheduler_ takes a copy of the
// pointer.
class MainSchedulerOnQt : public testing::QtEventLoopTest {
protected:
    std::shared_ptr<QtMainQueue> queue_ = std::make_shared<QtMainQueue>();
    MainScheduler scheduler_{queue_, std::make_shared<SystemClock>()};
};

// The scheduler's reading is bracketed by two direct ones, so no tolerance is needed.
TEST_F(MainSchedulerOnQt, NowIsTheSystemClock) {
    const double before = Date::now().secondsSince1970;
    const double now = scheduler_.now().secondsSince1970;
    const double after = Date::now().secondsSince1970;
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

TEST_F(MainSchedulerOnQt, ZeroDelayRunsOnALaterTurnOfTheMainQueue) {
    bool ran = false;
    scheduler_.schedule(0, [&] {
        EXPECT_TRUE(queue_->isCurrent());
        ran = true;
    });
    // Checked before the event loop gets a turn; a run inside schedule would already have set the
    // flag.
    EXPECT_FALSE(ran) << "work must not run inside schedule";
    EXPECT_TRUE(spinUntil([&] { return ran; }));
}

TEST_F(MainSchedulerOnQt, WorkRunsNoEarlierThanItsDelay) {
    std::vector<std::pair<double, SteadyClock::duration>> runs;
    const auto start = SteadyClock::now();
    // The longer delay is submitted first, so submission order alone would put 0.04 in front; the
    // check on runs[0] shows that the deadline decides.
    for (double delay : {0.04, 0.01}) {
        scheduler_.schedule(delay, [&, delay] {
            runs.push_back({delay, SteadyClock::now() - start});
        });
    }
    ASSERT_TRUE(spinUntil([&] { return runs.size() == 2; }));
    for (const auto& [delay, elapsed] : runs) {
        SCOPED_TRACE(delay);
        // Just a lower bound, since a busy machine may run the work later than asked.
        EXPECT_GE(std::chrono::duration<double>(elapsed).count(), delay);
    }
    EXPECT_EQ(runs[0].first, 0.01);
}

TEST_F(MainSchedulerOnQt, CancelledWorkNeverRuns) {
    bool cancelledRan = false;
    bool witnessRan = false;
    auto zero = scheduler_.schedule(0, [&] { cancelledRan = true; });
    auto later = scheduler_.schedule(0.01, [&] { cancelledRan = true; });
    zero->cancel();
    later->cancel();
    // The witness is due after both cancelled tasks, so once it has run their deadlines have
    // passed.
    scheduler_.schedule(0.03, [&] { witnessRan = true; });
    ASSERT_TRUE(spinUntil([&] { return witnessRan; }));
    // Gives a cancelled task that is merely late some extra time to show itself.
    spinFor(20ms);
    EXPECT_FALSE(cancelledRan);
}

TEST_F(MainSchedulerOnQt, CancellingTwiceOrAfterTheRunDoesNothing) {
    int runs = 0;
    auto task = scheduler_.schedule(0, [&] { ++runs; });
    ASSERT_TRUE(spinUntil([&] { return runs == 1; }));
    task->cancel();
    task->cancel();
    auto twice = scheduler_.schedule(0.005, [&] { ++runs; });
    twice->cancel();
    twice->cancel();
    // Well past the 5 ms deadline of the second task, so a run despite the cancel would raise the
    // count to 2.
    spinFor(30ms);
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace norvanta
