/*
 * Runs queued work on a simulated clock. The queues and the clock share one state, whose ordered
 * map holds the entries of all queues: submit adds to it, and advance takes the first entry, moves
 * the clock to its deadline and calls its work. A cancelled entry stays in the map until advance
 * reaches it or its queue is destroyed, so pendingCount and nextDelay skip such entries.
 */
#include "sim/virtual_time.h"

#include <atomic>
#include <cassert>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace norvanta {

namespace detail {

struct VirtualTimeState {
    struct Entry {
        std::uint64_t queue = 0;
        std::shared_ptr<WorkItem> item;
    };
    // Keyed by (deadline in nanoseconds, submission number): the order in which work runs.
    using Key = std::pair<std::int64_t, std::uint64_t>;

    // Guards the wall clock and the entries: other threads submit work and read the clock.
    mutable std::mutex mutex;
    // The wall time at monotonic zero. now() adds the elapsed time to it, so changing the wall
    // clock moves no deadline.
    Date wallAtZero;
    // Nanoseconds on the monotonic clock; only the test's thread moves it.
    std::atomic<std::int64_t> elapsed = 0;
    // Gives entries with equal deadlines different keys, in the order of their submission.
    std::uint64_t nextSequence = 0;
    // Starts at 1 because 0 in runningQueue means that no queue is running.
    std::uint64_t nextQueueId = 1;
    std::map<Key, Entry> entries;
    std::atomic<std::uint64_t> runningQueue = 0;  // 0: none
    bool isRunning = false;
};

}  // namespace detail

namespace {

// Whole nanoseconds keep deadlines exact: 0.3 s then 1.2 s lands exactly on a 1.5 s deadline.
constexpr std::int64_t maximumNanoseconds = std::numeric_limits<std::int64_t>::max() / 2;

std::int64_t toNanoseconds(double seconds) {
    if (!(seconds > 0)) return 0;  // negative and NaN count as 0
    const double nanoseconds = seconds * 1e9;
    // Tested before llround, which gives no usable result for values out of range, such as
    // infinity.
    if (nanoseconds >= static_cast<double>(maximumNanoseconds)) return maximumNanoseconds;
    return std::llround(nanoseconds);
}

// b must not be negative, or the subtraction itself could overflow. toNanoseconds never returns
// less than 0.
std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    return a > std::numeric_limits<std::int64_t>::max() - b
               ? std::numeric_limits<std::int64_t>::max()
               : a + b;
}

std::shared_ptr<WorkItem> submit(detail::VirtualTimeState& state, std::uint64_t queue,
                                 std::int64_t delay, Work work) {
    auto item = std::make_shared<WorkItem>(std::move(work));
    std::lock_guard lock(state.mutex);
    const std::int64_t deadline = addSaturating(state.elapsed, delay);
    state.entries.emplace(detail::VirtualTimeState::Key{deadline, state.nextSequence++},
                          detail::VirtualTimeState::Entry{queue, item});
    return item;
}

}  // namespace

VirtualQueue::VirtualQueue(std::shared_ptr<detail::VirtualTimeState> state, std::string label)
    : state_(std::move(state)), label_(std::move(label)) {
    std::lock_guard lock(state_->mutex);
    id_ = state_->nextQueueId++;
}

VirtualQueue::~VirtualQueue() {
    // Releasing captures can run code that needs this mutex, such as another queue's destructor.
    // The items are therefore only collected under the lock and cancelled after it is released.
    std::vector<std::shared_ptr<WorkItem>> dropped;
    std::unique_lock lock(state_->mutex);
    for (auto it = state_->entries.begin(); it != state_->entries.end();) {
        if (it->second.queue == id_) {
            dropped.push_back(std::move(it->second.item));
            it = state_->entries.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    // Release the captures now even if someone still holds a handle.
    for (auto& item : dropped) item->cancel();
}

void VirtualQueue::async(Work work) {
    submit(*state_, id_, 0, std::move(work));
}

std::shared_ptr<Cancellable> VirtualQueue::after(double delaySeconds, Work work) {
    return submit(*state_, id_, toNanoseconds(delaySeconds), std::move(work));
}

bool VirtualQueue::isCurrent() const {
    return state_->runningQueue == id_;
}

VirtualTime::VirtualTime(Date start) : state_(std::make_shared<detail::VirtualTimeState>()) {
    state_->wallAtZero = start;
}

VirtualTime::~VirtualTime() = default;

std::shared_ptr<VirtualQueue> VirtualTime::makeQueue(std::string label) {
    return std::shared_ptr<VirtualQueue>(new VirtualQueue(state_, std::move(label)));
}

Date VirtualTime::now() const {
    std::lock_guard lock(state_->mutex);
    // monotonicSeconds reads an atomic and takes no lock, so it can be called while the mutex is
    // held.
    return state_->wallAtZero.addingSeconds(monotonicSeconds());
}

double VirtualTime::monotonicSeconds() const {
    return static_cast<double>(state_->elapsed) / 1e9;
}

void VirtualTime::setNow(Date date) {
    std::lock_guard lock(state_->mutex);
    // Solves now() for its base: with 10 s elapsed, the base becomes the date minus 10 s, and
    // now() returns the date itself.
    state_->wallAtZero = date.addingSeconds(-monotonicSeconds());
}

std::size_t VirtualTime::runUntilIdle() {
    return advance(0);
}

std::size_t VirtualTime::advance(double seconds) {
    // Running work may destroy the VirtualTime, so the loop uses this copy and not the member.
    const auto keepAlive = state_;
    auto& state = *keepAlive;
    assert(!state.isRunning && "runUntilIdle/advance called from inside running work");
    state.isRunning = true;
    // Fixed before the loop. When advancing 5 s from 10 s, work run at 12 s may submit more: a
    // delay of 2 s is due at 14 s and still runs, a delay of 4 s is due at 16 s and waits.
    const std::int64_t target = addSaturating(state.elapsed, toNanoseconds(seconds));
    std::size_t ran = 0;
    for (;;) {
        detail::VirtualTimeState::Entry entry;
        std::int64_t deadline = 0;
        {
            // Work runs outside the lock: it submits more, and other threads may submit too.
            std::lock_guard lock(state.mutex);
            if (state.entries.empty()) break;
            auto first = state.entries.begin();
            deadline = first->first.first;
            if (deadline > target) break;
            entry = std::move(first->second);
            state.entries.erase(first);
        }
        Work work = entry.item->take();
        if (!work) continue;  // cancelled
        // Another thread may have computed its deadline just before the clock moved on; the clock
        // must not go back for it.
        if (deadline > state.elapsed) state.elapsed = deadline;
        state.runningQueue = entry.queue;
        work();
        state.runningQueue = 0;
        ++ran;
    }
    // The clock reaches the target even if nothing was due or the last item ran earlier.
    state.elapsed = target;
    state.isRunning = false;
    return ran;
}

std::size_t VirtualTime::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& [key, entry] : state_->entries) {
        if (entry.item->isPending()) ++count;
    }
    return count;
}

std::optional<double> VirtualTime::nextDelay() const {
    std::lock_guard lock(state_->mutex);
    // Entries are in deadline order, so the first pending one is the earliest.
    for (const auto& [key, entry] : state_->entries) {
        if (!entry.item->isPending()) continue;
        const std::int64_t wait = key.first > state_->elapsed ? key.first - state_->elapsed : 0;
        return static_cast<double>(wait) / 1e9;
    }
    return std::nullopt;
}

}  // namespace norvanta
