// ReleaseWatch and FreedBlockScan: test-only proof that secrets were zeroed before their memory
// was freed.
//
// A test double registers each secret buffer it hands out (an opened password); when the heap
// block is freed, the watch records whether every byte was zero at that moment. A buffer still
// alive when the test checks shows that the code under test kept a secret it should have let
// go of. The check runs inside the global operator delete, which only a test binary replaces,
// and when secret memory (base/secret_memory.h) takes a block back: include
// base/testing/release_watch_hooks.h in exactly one source file of that binary.
// Without the hooks a watch never sees a release, so its checks fail rather than pass.
//
// A FreedBlockScan does not need to know the buffers: while it exists, every freed block is
// searched for the byte patterns it was given (a key, its Base64 text), so copies made deep
// inside a library are caught too.
//
// Watches may be used from any thread; the registry has a fixed capacity and never allocates
// inside the hook.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norvanta::testing {

class ReleaseWatch {
public:
    ReleaseWatch() = default;
    // Forgets the buffers it still watches, so later frees at those addresses are not counted.
    ~ReleaseWatch();
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    // Watches the block that starts at `block` (the pointer operator new or secret memory gave),
    // whose first `size` bytes are the secret. Returns false when the registry is full.
    bool watch(const void* block, std::size_t size);

    // Buffers registered so far.
    std::size_t watched() const;
    // Buffers freed with every byte zero.
    std::size_t releasedWiped() const;
    // Buffers freed while some byte was not zero.
    std::size_t releasedDirty() const;
    // Buffers not freed yet.
    std::size_t live() const;

private:
    friend void noteSecretRelease(const void* block, std::size_t size) noexcept;

    std::size_t watched_ = 0;
    std::size_t wiped_ = 0;
    std::size_t dirty_ = 0;
};

// Counts the freed heap blocks that hold any run of at least 15 bytes of a pattern (the
// patterns are cut into 8-byte pieces; any such run holds a whole piece). One scan at a time.
class FreedBlockScan {
public:
    static constexpr std::size_t maximumPatterns = 16;
    static constexpr std::size_t maximumPatternLength = 1024;
    static constexpr std::size_t pieceLength = 8;

    // Starts scanning every freed block; fails the calling test's check when another scan runs.
    FreedBlockScan();
    ~FreedBlockScan();
    FreedBlockScan(const FreedBlockScan&) = delete;
    FreedBlockScan& operator=(const FreedBlockScan&) = delete;

    // Copies `pattern` (at least pieceLength bytes); false when full or out of range.
    bool lookFor(std::span<const std::uint8_t> pattern);
    // Whether this scan is the active one (the hooks are linked and no other scan ran).
    bool isActive() const;

    // Freed blocks seen, and those that held a piece of some pattern.
    std::size_t blocksFreed() const { return freed_.load(); }
    std::size_t blocksHoldingSecrets() const { return holding_.load(); }

private:
    friend void noteSecretRelease(const void* block, std::size_t size) noexcept;
    void inspect(const void* block, std::size_t size) noexcept;

    struct Pattern {
        std::array<std::uint8_t, maximumPatternLength> bytes{};
        std::size_t length = 0;
    };
    std::array<Pattern, maximumPatterns> patterns_{};
    std::atomic<std::size_t> patternCount_{0};
    std::atomic<std::size_t> freed_{0};
    std::atomic<std::size_t> holding_{0};
    bool active_ = false;
};

// True when the replacement operators of release_watch_hooks.h are linked into this binary.
bool releaseHooksInstalled();

// Called by the replacement operator delete before the block is freed.
void noteRelease(void* block) noexcept;
// The same for a block of secret memory (base/secret_memory.h) of `size` bytes.
void noteSecretRelease(const void* block, std::size_t size) noexcept;
void markReleaseHooksInstalled() noexcept;

}  // namespace norvanta::testing
