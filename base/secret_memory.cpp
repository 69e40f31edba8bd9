#include "base/secret_memory.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <vector>

#include "base/bytes.h"

namespace norvanta {

namespace {

constexpr std::size_t smallestSlot = 16;
constexpr std::size_t largestSlot = 2048;
constexpr std::size_t classCount = 8;  // 16, 32, ..., 2048
constexpr std::size_t pagesPerChunk = 16;

static_assert(smallestSlot << (classCount - 1) == largestSlot);
// A slot is aligned to its size, so every slot is aligned for any fundamental type.
static_assert(smallestSlot >= alignof(std::max_align_t));

std::size_t pageSize() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t roundUpToPages(std::size_t size) {
    const std::size_t page = pageSize();
    return (size + page - 1) / page * page;
}

std::size_t classOf(std::size_t size) {
    const std::size_t slot = std::bit_ceil(std::max(size, smallestSlot));
    return static_cast<std::size_t>(std::countr_zero(slot) - std::countr_zero(smallestSlot));
}

std::size_t slotSizeOf(std::size_t sizeClass) {
    return smallestSlot << sizeClass;
}

// Fresh zeroed pages, left out of core dumps and locked in memory when the limit allows.
std::uint8_t* mapSecretPages(std::size_t size) {
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) throw std::bad_alloc();
    // Neither is a reason to refuse the secret: a kernel without the advice still keeps the
    // secret apart from the heap, and locking is refused beyond RLIMIT_MEMLOCK.
    (void)::madvise(pages, size, MADV_DONTDUMP);
    (void)::mlock(pages, size);
    return static_cast<std::uint8_t*>(pages);
}

struct Pool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    // Slots ready to hand out, per size class. Each list has room for every slot of its class,
    // so giving a slot back never allocates.
    std::array<std::vector<std::uint8_t*>, classCount> freeSlots;
    std::array<std::size_t, classCount> slotCount{};
    // The part of the newest chunk that no class has taken yet.
    std::uint8_t* unused = nullptr;
    std::size_t unusedSize = 0;
};

Pool* thePool = nullptr;
pthread_once_t poolOnce = PTHREAD_ONCE_INIT;

void lockPool() {
    ::pthread_mutex_lock(&thePool->mutex);
}
void unlockPool() {
    ::pthread_mutex_unlock(&thePool->mutex);
}

Pool& pool() {
    ::pthread_once(&poolOnce, [] {
        // Never destroyed: secrets held by static objects are given back during exit.
        thePool = new Pool;
        // A fork while another thread holds the lock would leave the child's copy locked for
        // good; hold it across the fork instead.
        ::pthread_atfork(lockPool, unlockPool, unlockPool);
    });
    return *thePool;
}

class PoolLock {
public:
    explicit PoolLock(Pool& pool) : pool_(pool) { ::pthread_mutex_lock(&pool_.mutex); }
    ~PoolLock() { ::pthread_mutex_unlock(&pool_.mutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

private:
    Pool& pool_;
};

// Cuts one page into slots of `sizeClass`. Called with the lock held.
void carve(Pool& pool, std::size_t sizeClass) {
    const std::size_t page = pageSize();
    const std::size_t slotSize = slotSizeOf(sizeClass);
    const std::size_t count = page / slotSize;
    auto& freeSlots = pool.freeSlots[sizeClass];
    freeSlots.reserve(pool.slotCount[sizeClass] + count);
    if (pool.unusedSize < page) {
        const std::size_t chunkSize = pagesPerChunk * page;
        pool.unused = mapSecretPages(chunkSize);
        pool.unusedSize = chunkSize;
        ASAN_POISON_MEMORY_REGION(pool.unused, chunkSize);
    }
    std::uint8_t* run = pool.unused;
    pool.unused += page;
    pool.unusedSize -= page;
    pool.slotCount[sizeClass] += count;
    // Lowest address last, so it is handed out first.
    for (std::size_t i = count; i-- > 0;) freeSlots.push_back(run + i * slotSize);
}

std::atomic<SecretReleaseObserver> releaseObserver{nullptr};

}  // namespace

void* allocateSecretMemory(std::size_t size) {
    if (size == 0) size = 1;
    if (size > largestSlot) {
        const std::size_t mapped = roundUpToPages(size);
        std::uint8_t* block = mapSecretPages(mapped);
        ASAN_POISON_MEMORY_REGION(block + size, mapped - size);
        return block;
    }
    Pool& secrets = pool();
    const std::size_t sizeClass = classOf(size);
    std::uint8_t* slot = nullptr;
    {
        PoolLock lock(secrets);
        auto& freeSlots = secrets.freeSlots[sizeClass];
        if (freeSlots.empty()) carve(secrets, sizeClass);
        slot = freeSlots.back();
        freeSlots.pop_back();
    }
    ASAN_UNPOISON_MEMORY_REGION(slot, size);
    return slot;
}

void releaseSecretMemory(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    if (size == 0) size = 1;
    secureZero(block, size);
    if (SecretReleaseObserver observer = releaseObserver.load(std::memory_order_acquire)) {
        observer(block, size);
    }
    auto* bytes = static_cast<std::uint8_t*>(block);
    if (size > largestSlot) {
        const std::size_t mapped = roundUpToPages(size);
        // Whatever is mapped here next starts out addressable.
        ASAN_UNPOISON_MEMORY_REGION(bytes, mapped);
        ::munmap(bytes, mapped);
        return;
    }
    const std::size_t sizeClass = classOf(size);
    ASAN_POISON_MEMORY_REGION(bytes, slotSizeOf(sizeClass));
    Pool& secrets = pool();
    PoolLock lock(secrets);
    secrets.freeSlots[sizeClass].push_back(bytes);
}

void setSecretReleaseObserver(SecretReleaseObserver observer) noexcept {
    releaseObserver.store(observer, std::memory_order_release);
}

}  // namespace norvanta
