/*
 * Checks the scheduler's timing against virtual time, which moves when a test advances it, so
 * exact run times can be compared without waiting. The fixture's record helper schedules work that
 * notes its moment in ranAt.
 */
#include "core/main_scheduler.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/virtual_time.h"

namespace norvanta {
namespace {

struct VirtualMainScheduler : ::testing::Test {
    // The quarter and half seconds used with this start are exact in binary, so 0.25 + 2.5 can be
    // compared for equality with 2.75.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date{1'700'000'000.25});
    // One VirtualTime supplies both the queue and the clock, so advancing it moves deadlines and
    // now together.
    MainScheduler scheduler{time->makeQueue("main"), time};
    std::vector<double> ranAt;  // monotonic time of each run

    std::shared_ptr<Cancellable> record(double delay) {
        return scheduler.schedule(delay, [this] { ranAt.push_back(time->monotonicSeconds()); });
    }
};

TEST_F(VirtualMainScheduler, NowIsTheClockTime) {
    EXPECT_EQ(scheduler.now(), time->now());
    time->advance(2.5);
    EXPECT_EQ(scheduler.now(), (Date{1'700'000'002.75}));
}

TEST_F(VirtualMainScheduler, ZeroDelayRunsOnALaterTurnNeverInsideTheCall) {
    record(0);
    EXPECT_TRUE(ranAt.empty());
    EXPECT_EQ(time->runUntilIdle(), 1u);
    EXPECT_EQ(ranAt, (std::vector<double>{0.0}));
}

TEST_F(VirtualMainScheduler, WorkRunsNoEarlierThanItsDelayAndOnlyOnce) {
    record(1.5);
    record(0.3);
    // Stops 1 ms short of the 0.3 deadline, and the next step reaches it. The later 1.199 brings
    // the total to 1.499, again just short of 1.5.
    time->advance(0.299);
    EXPECT_TRUE(ranAt.empty());
    time->advance(0.001);
    ASSERT_EQ(ranAt.size(), 1u);
    time->advance(1.199);
    EXPECT_EQ(ranAt.size(), 1u);
    time->advance(10);
    ASSERT_EQ(ranAt.size(), 2u);
    EXPECT_DOUBLE_EQ(ranAt[0], 0.3);
    EXPECT_DOUBLE_EQ(ranAt[1], 1.5);
}

TEST_F(VirtualMainScheduler, CancelledWorkNeverRunsAndReleasesItsCaptures) {
    auto capture = std::make_shared<int>(7);
    std::weak_ptr<int> watch = capture;
    bool ran = false;
    // Moving the pointer in leaves the scheduled work as the sole owner, so watch tells when that
    // work is destroyed.
    auto task = scheduler.schedule(1, [capture = std::move(capture), &ran] { ran = true; });
    record(2);
    task->cancel();
    // Checked before time advances: cancel itself must release the captures, not the deadline at
    // 1.
    EXPECT_TRUE(watch.expired());
    time->advance(5);
    EXPECT_FALSE(ran);
    EXPECT_EQ(ranAt.size(), 1u);
}

TEST_F(VirtualMainScheduler, CancellingTwiceOrAfterTheRunDoesNothing) {
    auto early = record(1);
    auto late = record(2);
    time->advance(1);
    early->cancel();
    early->cancel();
    late->cancel();
    late->cancel();
    time->advance(5);
    EXPECT_EQ(ranAt, (std::vector<double>{1.0}));
}

TEST_F(VirtualMainScheduler, WorkMayScheduleAndCancelFromInsideWork) {
    std::shared_ptr<Cancellable> victim = record(3);
    // Runs at 1.0, cancels the task due at 3 and adds one without delay, which still runs at 1.0
    // within the same advance.
    scheduler.schedule(1, [this, &victim] {
        victim->cancel();
        record(0);
    });
    time->advance(10);
    EXPECT_EQ(ranAt, (std::vector<double>{1.0}));
}

}  // namespace
}  // namespace norvanta
