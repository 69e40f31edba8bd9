/*
 * Keeps one process-wide table of watched heap blocks: watch() fills a slot, and noteRelease()
 * empties it when the block is freed, crediting the owning watch with a wiped or a dirty release.
 * One mutex guards the table and the counters of all watches.
 */
#include "core/testing/release_watch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace norvanta::testing {

namespace {

// A slot is free exactly when owner is null.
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
    std::atomic<std::size_t> count{0};
};

Registry& registry() {
    static Registry* instance = new Registry;  // never destroyed: frees may come after exit
    return *instance;
}

std::atomic<bool> hooksInstalled{false};

}  // namespace

void markReleaseHooksInstalled() noexcept {
    hooksInstalled.store(true);
}
bool releaseHooksInstalled() {
    return hooksInstalled.load();
}

void noteRelease(void* block) noexcept {
    if (block == nullptr) return;
    Registry& r = registry();
    // With nothing watched, a free leaves here without taking the lock.
    if (r.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(r.mutex);
    for (Entry& entry : r.entries) {
        if (entry.owner == nullptr || entry.block != block) continue;
        // Volatile reads keep the compiler from dropping a scan of memory about to be freed. Bytes
        // 00 41 00 OR to 41 and count as dirty.
        const auto* bytes = static_cast<const volatile std::uint8_t*>(block);
        std::uint8_t any = 0;
        for (std::size_t i = 0; i < entry.size; ++i) any |= bytes[i];
        if (any == 0) {
            ++entry.owner->wiped_;
        } else {
            ++entry.owner->dirty_;
        }
        // Cleared under the same lock, so a new block at this address is not matched.
        entry = Entry{};
        r.count.fetch_sub(1, std::memory_order_release);
        return;
    }
}

ReleaseWatch::~ReleaseWatch() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Entry& entry : r.entries) {
        // Slots hold a raw owner pointer, which must not outlast the watch.
        if (entry.owner != this) continue;
        entry = Entry{};
        r.count.fetch_sub(1, std::memory_order_release);
    }
}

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
    // With 3 watched, 1 wiped and 1 dirty, 1 is live.
    return watched_ - wiped_ - dirty_;
}

}  // namespace norvanta::testing
