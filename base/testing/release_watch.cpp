/*
 * Tells whether memory was zeroed by the time it was released. Releases arrive through noteRelease
 * or noteSecretRelease, which first shows the block to the active FreedBlockScan, if there is one,
 * then looks it up in one table shared by all ReleaseWatch objects. A match is counted on its
 * owner as wiped or dirty and its entry is cleared. The table's mutex also guards the owners'
 * counters.
 */
#include "base/testing/release_watch.h"

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/secret_memory.h"

namespace norvanta::testing {

namespace {

struct Entry {
    const void* block = nullptr;
    std::size_t size = 0;
    ReleaseWatch* owner = nullptr;
};

constexpr std::size_t capacity = 1024;

// Plain storage only: the hook runs inside operator delete and must not allocate.
struct Registry {
    std::mutex mutex;
    std::array<Entry, capacity> entries{};
    // Occupied entries; at zero, a release skips the mutex and the table walk.
    std::atomic<std::size_t> count{0};
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: frees may come after exit
    return *instance;
}

std::atomic<bool> hooksInstalled{false};
std::atomic<FreedBlockScan*> activeScan{nullptr};

}  // namespace

void markReleaseHooksInstalled() noexcept {
    hooksInstalled.store(true);
    // Secrets do not come from operator new; their memory reports its releases itself.
    setSecretReleaseObserver(&noteSecretRelease);
}
bool releaseHooksInstalled() {
    return hooksInstalled.load();
}

void noteRelease(void* block) noexcept {
    if (block == nullptr) return;
    // The usable size may exceed the requested one, so a scan also sees the slack, while a watch
    // checks only the size it was given.
    noteSecretRelease(block, malloc_usable_size(block));
}

void noteSecretRelease(const void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (FreedBlockScan* scan = activeScan.load(std::memory_order_acquire)) {
        scan->inspect(block, size);
    }
    Registry& r = registry();
    if (r.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(r.mutex);
    for (Entry& entry : r.entries) {
        if (entry.owner == nullptr || entry.block != block) continue;
        const auto* bytes = static_cast<const volatile std::uint8_t*>(block);
        std::uint8_t any = 0;
        // One nonzero byte is enough: 0, 0, 4 leaves 4, which counts as dirty. The volatile reads
        // keep the loop from being optimised away.
        for (std::size_t i = 0; i < entry.size; ++i) any |= bytes[i];
        if (any == 0) {
            ++entry.owner->wiped_;
        } else {
            ++entry.owner->dirty_;
        }
        // The address may be reused, so a later block there must not count for this owner.
        entry = Entry{};
        r.count.fetch_sub(1, std::memory_order_release);
        return;
    }
}

// Drops the remaining entries, so that a later release cannot write to a destroyed owner.
ReleaseWatch::~ReleaseWatch() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Entry& entry : r.entries) {
        if (entry.owner != this) continue;
        entry = Entry{};
        r.count.fetch_sub(1, std::memory_order_release);
    }
}

// Returns false, counting nothing, for a null block or a full table.
bool ReleaseWatch::watch(const void* block, std::size_t size) {
    if (block == nullptr) return false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Entry& entry : r.entries) {
        if (entry.owner != nullptr) continue;
        entry = Entry{block, size, this};
        ++watched_;
        r.count.fetch_add(1, std::memory_order_release);
        return true;
    }
    return false;
}

FreedBlockScan::FreedBlockScan() {
    FreedBlockScan* expected = nullptr;
    // Only one scan is active at a time; a second stays inactive and its destructor leaves the
    // first in place.
    active_ = activeScan.compare_exchange_strong(expected, this);
}

FreedBlockScan::~FreedBlockScan() {
    if (active_) activeScan.store(nullptr);
}

bool FreedBlockScan::isActive() const {
    return active_ && releaseHooksInstalled();
}

bool FreedBlockScan::lookFor(std::span<const std::uint8_t> pattern) {
    const std::size_t index = patternCount_.load();
    if (index == maximumPatterns || pattern.size() < pieceLength ||
        pattern.size() > maximumPatternLength) {
        return false;
    }
    std::memcpy(patterns_[index].bytes.data(), pattern.data(), pattern.size());
    patterns_[index].length = pattern.size();
    // Raised only after the pattern is complete, so a concurrent inspect never reads a
    // half-written one.
    patternCount_.store(index + 1);
    return true;
}

void FreedBlockScan::inspect(const void* block, std::size_t size) noexcept {
    freed_.fetch_add(1);
    const std::size_t count = patternCount_.load();
    for (std::size_t p = 0; p < count; ++p) {
        const Pattern& pattern = patterns_[p];
        // Pieces at every multiple of pieceLength, plus the last pieceLength bytes.
        for (std::size_t start = 0; start < pattern.length; start += pieceLength) {
            // If pieceLength were 16, a 40-byte pattern would be sought at 0, 16 and 24. The
            // minimum length in lookFor keeps the subtraction from wrapping.
            const std::size_t at =
                start + pieceLength <= pattern.length ? start : pattern.length - pieceLength;
            if (memmem(block, size, pattern.bytes.data() + at, pieceLength) != nullptr) {
                holding_.fetch_add(1);
                // A block counts once, however many pieces it holds.
                return;
            }
        }
    }
}

std::size_t ReleaseWatch::watched() const {
    std::lock_guard lock(registry().mutex);
    return watched_;
}
std::size_t ReleaseWatch::releasedWiped() const {
    std::lock_guard lock(registry().mutex);
    return wiped_;
}
std::size_t ReleaseWatch::releasedDirty() const {
    std::lock_guard lock(registry().mutex);
    return dirty_;
}
std::size_t ReleaseWatch::live() const {
    std::lock_guard lock(registry().mutex);
    return watched_ - wiped_ - dirty_;
}

}  // namespace norvanta::testing
