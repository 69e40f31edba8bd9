/*
 * Pins down how VirtualTime and the queues it makes order, time, cancel and drop work on a clock
 * that the test moves by hand. A typical test submits work to one or two queues, pumps it with
 * advance() or runUntilIdle(), and checks the returned number of items run against what a Trace
 * recorded. The last test submits from real threads while the test thread pumps.
 */
#include "sim/virtual_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace norvanta {
namespace {

// Records which work ran, and the monotonic time it saw.
struct Trace {
    VirtualTime& time;
    // note() appends to ran and at together, so equal indexes describe the same run; work that
    // pushes to ran by hand leaves at behind.
    std::vector<std::string> ran;
    std::vector<double> at;

    // The returned work captures this, so the Trace must stay in place for as long as the work may
    // still run.
    Work note(std::string name) {
        return [this, name] {
            ran.push_back(name);
            at.push_back(time.monotonicSeconds());
        };
    }
};

// Zero, negative and NaN delays must all mean "due now": the work waits as one pending item and
// then runs with the clock still at 0.
TEST(VirtualTime, NeverRunsWorkInsideTheCallThatSubmitsIt) {
    struct Case {
        const char* name;
        double delay;  // < 0 means async
    } cases[] = {{"async", -1},
                 {"after 0", 0},
                 {"after -1", -1.0},
                 {"after NaN", std::numeric_limits<double>::quiet_NaN()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualTime time;
        auto queue = time.makeQueue("main");
        Trace trace{time, {}, {}};
        // Chosen by name and not by delay, because "after -1" carries the same -1 as "async" but
        // has to go through after().
        if (std::string(c.name) == "async") {
            queue->async(trace.note("work"));
        } else {
            queue->after(c.delay, trace.note("work"));
        }
        EXPECT_TRUE(trace.ran.empty());
        EXPECT_EQ(time.pendingCount(), 1u);
        EXPECT_EQ(time.runUntilIdle(), 1u);
        EXPECT_EQ(trace.ran, std::vector<std::string>{"work"});
        EXPECT_EQ(time.monotonicSeconds(), 0.0) << "running what is due must not move the clock";
    }
}

TEST(VirtualTime, RunsAcrossQueuesInDeadlineThenSubmissionOrderEachAtItsDeadline) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto filler = time.makeQueue("filler");
    Trace trace{time, {}, {}};
    main->after(2, trace.note("main 2"));
    filler->after(1, trace.note("filler 1"));
    main->async(trace.note("main now"));
    filler->after(1, trace.note("filler 1 again"));
    main->after(1, trace.note("main 1"));
    filler->after(3, trace.note("filler 3"));

    EXPECT_EQ(time.nextDelay(), 0.0);
    // Five of the six items are due by 2. The three due at 1 run in the order they were submitted,
    // whichever queue they are on, so both filler items come before "main 1".
    EXPECT_EQ(time.advance(2), 5u);
    EXPECT_EQ(trace.ran, (std::vector<std::string>{"main now", "filler 1", "filler 1 again",
                                                   "main 1", "main 2"}));
    EXPECT_EQ(trace.at, (std::vector<double>{0, 1, 1, 1, 2}));
    // The clock stands at 2 and the item left is due at 3.
    EXPECT_EQ(time.nextDelay(), 1.0);
    EXPECT_EQ(time.advance(0.5), 0u);
    EXPECT_EQ(time.monotonicSeconds(), 2.5);
    // 2.5 + 0.5 lands exactly on the deadline 3, and an advance includes work due at its end.
    EXPECT_EQ(time.advance(0.5), 1u);
    EXPECT_EQ(trace.ran.back(), "filler 3");
    EXPECT_FALSE(time.nextDelay());
}

TEST(VirtualTime, RunsWorkNoEarlierThanItsDelayEvenInSmallSteps) {
    VirtualTime time;
    auto queue = time.makeQueue("main");
    Trace trace{time, {}, {}};
    queue->after(1.5, trace.note("check"));
    time.advance(0.3);
    // The clock now stands at 1.4999, a tenth of a millisecond short of the deadline.
    time.advance(1.1999);
    EXPECT_TRUE(trace.ran.empty());
    time.advance(0.0001);  // 0.3 + 1.1999 + 0.0001 is exactly 1.5 in whole nanoseconds
    EXPECT_EQ(trace.ran.size(), 1u);
}

TEST(VirtualTime, WorkSubmittedWhileRunningRunsOnALaterTurnOrAtItsOwnDeadline) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto filler = time.makeQueue("filler");
    Trace trace{time, {}, {}};
    main->after(1, [&] {
        trace.note("first")();
        filler->async([&] {
            trace.note("hop to filler")();
            main->after(2, trace.note("back on main later"));
        });
        main->async(trace.note("next turn"));
        EXPECT_EQ(trace.ran.size(), 1u) << "nothing may run inside the submitting work";
    });
    main->after(1, trace.note("second"));

    // "second" was submitted before the two items that "first" adds, so it runs ahead of them
    // although all are due at 1. The hop asks for 2 more seconds while the clock shows 1, which
    // makes its follow-up due at 3, still inside this advance.
    EXPECT_EQ(time.advance(10), 5u);
    EXPECT_EQ(trace.ran, (std::vector<std::string>{"first", "second", "hop to filler", "next turn",
                                                   "back on main later"}));
    EXPECT_EQ(trace.at, (std::vector<double>{1, 1, 1, 1, 3}));
    EXPECT_EQ(time.monotonicSeconds(), 10.0);
}

TEST(VirtualTime, CancelledWorkNeverRunsAndCancellingAgainOrLateDoesNothing) {
    VirtualTime time;
    auto queue = time.makeQueue("main");
    Trace trace{time, {}, {}};
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;

    auto expiry = queue->after(30, [&trace, capture] { trace.ran.push_back("expiry"); });
    auto immediate = queue->after(0, trace.note("immediate"));
    auto kept = queue->after(1, trace.note("kept"));
    // Drops the test's own reference, so the queued work is the sole owner and the weak pointer
    // expires just when that work is destroyed.
    capture.reset();
    expiry->cancel();
    EXPECT_TRUE(watch.expired()) << "cancelling must release the work's captures";
    immediate->cancel();
    immediate->cancel();
    // Three items were queued and two cancelled; cancelled work leaves the count at once, not at
    // its deadline.
    EXPECT_EQ(time.pendingCount(), 1u);

    EXPECT_EQ(time.advance(60), 1u);
    EXPECT_EQ(trace.ran, std::vector<std::string>{"kept"});
    kept->cancel();
    expiry->cancel();
    EXPECT_EQ(time.advance(60), 0u);
    EXPECT_EQ(trace.ran, std::vector<std::string>{"kept"});
}

TEST(VirtualTime, ADestroyedQueueDropsItsWorkButNotOthers) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto filler = time.makeQueue("filler");
    Trace trace{time, {}, {}};
    auto capture = std::make_shared<int>(0);
    std::weak_ptr<int> watch = capture;
    auto handle = filler->after(1, [&trace, capture] { trace.ran.push_back("filler"); });
    filler->async(trace.note("filler now"));
    main->after(1, trace.note("main"));
    capture.reset();

    // The queue holds one delayed item and one that is due already. Both go with it, which leaves
    // the one on main for advance() to count.
    filler.reset();
    EXPECT_TRUE(watch.expired()) << "dropped work must release its captures";
    EXPECT_EQ(time.advance(2), 1u);
    EXPECT_EQ(trace.ran, std::vector<std::string>{"main"});
    handle->cancel();  // a handle may outlive its queue
}

TEST(VirtualTime, QueuesMayOutliveTheirTime) {
    std::shared_ptr<VirtualQueue> queue;
    {
        VirtualTime time;
        queue = time.makeQueue("main");
    }
    bool ran = false;
    // The clock behind this queue is already destroyed, so the submission must neither run the
    // work nor touch that clock.
    queue->async([&] { ran = true; });
    queue.reset();
    EXPECT_FALSE(ran);
}

TEST(VirtualTime, KnowsWhichQueueIsRunning) {
    VirtualTime time;
    auto main = time.makeQueue("main");
    auto filler = time.makeQueue("filler");
    EXPECT_EQ(filler->label(), "filler");
    std::vector<std::pair<bool, bool>> seen;
    main->async([&] { seen.emplace_back(main->isCurrent(), filler->isCurrent()); });
    filler->async([&] { seen.emplace_back(main->isCurrent(), filler->isCurrent()); });
    time.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));
    // Once the pump has returned, no work is running, so main is not current even on the thread
    // that ran it.
    EXPECT_FALSE(main->isCurrent());
}

TEST(VirtualTime, WallClockFollowsTheMonotonicClockAndCanBeSet) {
    VirtualTime time(Date{1000});
    auto queue = time.makeQueue("main");
    EXPECT_EQ(time.now(), Date{1000});
    time.advance(2.5);
    EXPECT_EQ(time.now(), Date{1002.5});

    bool ran = false;
    // Due at monotonic 12.5: the advances of 9 and 1 below bring the clock to 11.5 and then 12.5,
    // whatever setNow() does to the date.
    queue->after(10, [&] { ran = true; });
    time.setNow(Date{5000});  // the user sets the system clock forward
    EXPECT_EQ(time.now(), Date{5000});
    EXPECT_EQ(time.monotonicSeconds(), 2.5);
    time.advance(9);
    EXPECT_FALSE(ran) << "deadlines are monotonic and must not follow the wall clock";
    EXPECT_EQ(time.now(), Date{5009});
    time.advance(1);
    EXPECT_TRUE(ran);
}

TEST(VirtualTime, WorkPostedFromOtherThreadsRunsOnceInOrderOnTheTestThread) {
    // A real thread blocked in a simulated call posts its answer back while the test pumps.
    VirtualTime time;
    auto queue = time.makeQueue("main");
    constexpr int threadCount = 4;
    constexpr int perThread = 300;
    const auto testThread = std::this_thread::get_id();
    // Needs no lock as long as the work runs on the pumping thread alone, which is what
    // wrongThread checks.
    std::vector<std::vector<int>> ran(threadCount);
    std::atomic<int> wrongThread = 0;
    std::atomic<int> submitted = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // t is copied because the loop changes it while the threads run; the work copies i for the
        // same reason.
        threads.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                auto work = [&, t, i] {
                    if (std::this_thread::get_id() != testThread) ++wrongThread;
                    ran[t].push_back(i);
                };
                // Every other item is delayed; the delay counts from the time it was read.
                if (i % 2 == 0) {
                    queue->async(work);
                } else {
                    queue->after(0.001, work);
                }
                (void)time.monotonicSeconds();
                ++submitted;
            }
        });
    }
    // A limit in real time, so that lost work ends the loop and fails the total below instead of
    // hanging the test.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t total = 0;
    while (total < threadCount * perThread && std::chrono::steady_clock::now() < giveUp) {
        total += time.advance(0.001);
    }
    for (auto& thread : threads) thread.join();
    // After the join nothing new can arrive, and a full second covers delayed items submitted just
    // before the loop ended.
    total += time.advance(1);
    EXPECT_EQ(total, static_cast<std::size_t>(threadCount * perThread));
    EXPECT_EQ(wrongThread.load(), 0);
    EXPECT_EQ(time.pendingCount(), 0u);
    for (int t = 0; t < threadCount; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(ran[t].size(), static_cast<std::size_t>(perThread));
        // Async items keep their order among themselves, and so do the delayed ones.
        std::vector<int> even, odd;
        // Even numbers went through async() and odd ones through after(). A delayed item may be
        // overtaken by later async ones, so each group is checked on its own.
        for (int i : ran[t]) (i % 2 == 0 ? even : odd).push_back(i);
        EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
        EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
    }
}

}  // namespace
}  // namespace norvanta
