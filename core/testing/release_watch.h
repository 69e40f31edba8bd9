// ReleaseWatch: test-only proof that secret buffers were zeroed before their memory was freed.
//
// A test double registers each secret buffer it hands out (an opened password); when the heap
// block is freed, the watch records whether every byte was zero at that moment. A buffer still
// alive when the test checks shows that the code under test kept a secret it should have let
// go of. The check runs inside the global operator delete, which only a test binary replaces:
// include core/testing/release_watch_hooks.h in exactly one source file of that binary.
// Without the hooks a watch never sees a release, so its checks fail rather than pass.
//
// Watches may be used from any thread; the registry has a fixed capacity and never allocates
// inside the hook.
#pragma once

#include <cstddef>

namespace norvanta::testing {

class ReleaseWatch {
public:
    ReleaseWatch() = default;
    // Forgets the buffers it still watches, so later frees at those addresses are not counted.
    ~ReleaseWatch();
    ReleaseWatch(const ReleaseWatch&) = delete;
    ReleaseWatch& operator=(const ReleaseWatch&) = delete;

    // Watches the heap block that starts at `block` (the pointer operator new returned), whose
    // first `size` bytes are the secret. Returns false when the registry is full.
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
    friend void noteRelease(void* block) noexcept;

    std::size_t watched_ = 0;
    std::size_t wiped_ = 0;
    std::size_t dirty_ = 0;
};

// True when the replacement operators of release_watch_hooks.h are linked into this binary.
bool releaseHooksInstalled();

// Called by the replacement operator delete before the block is freed.
void noteRelease(void* block) noexcept;
void markReleaseHooksInstalled() noexcept;

}  // namespace norvanta::testing
