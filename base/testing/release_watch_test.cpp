// The one source file of the core test binary that installs the release hooks.
#include "base/testing/release_watch.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/bytes.h"
#include "base/testing/release_watch_hooks.h"

namespace norvanta::testing {
namespace {

TEST(ReleaseWatch, TellsWipedFromDirtyAndLiveBuffers) {
    ASSERT_TRUE(releaseHooksInstalled());
    ReleaseWatch watch;
    std::optional<Bytes> wiped(Bytes{1, 2, 3, 4});
    std::optional<Bytes> dirty(Bytes{0, 0, 0, 9});
    Bytes live{5, 6};
    ASSERT_TRUE(watch.watch(wiped->data(), wiped->size()));
    ASSERT_TRUE(watch.watch(dirty->data(), dirty->size()));
    ASSERT_TRUE(watch.watch(live.data(), live.size()));

    wipe(*wiped);
    wiped.reset();
    dirty.reset();

    EXPECT_EQ(watch.watched(), 3u);
    EXPECT_EQ(watch.releasedWiped(), 1u);
    EXPECT_EQ(watch.releasedDirty(), 1u);
    EXPECT_EQ(watch.live(), 1u);
}

TEST(ReleaseWatch, FollowsASecretThroughMovesToItsRelease) {
    ReleaseWatch watch;
    {
        SecretBytes secret(toBytes("hunter2"));
        ASSERT_TRUE(watch.watch(secret.data(), secret.size()));
        SecretBytes moved = std::move(secret);
        EXPECT_EQ(watch.live(), 1u);
    }
    EXPECT_EQ(watch.releasedWiped(), 1u);
    EXPECT_EQ(watch.releasedDirty(), 0u);
}

TEST(ReleaseWatch, ForgetsItsBuffersWhenDestroyed) {
    Bytes buffer{1};
    {
        ReleaseWatch watch;
        ASSERT_TRUE(watch.watch(buffer.data(), buffer.size()));
    }
    // Freed after its watch is gone: must not touch the destroyed watch (ASan would see it).
    buffer = Bytes{};
    ReleaseWatch later;
    EXPECT_EQ(later.watched(), 0u);
}

}  // namespace
}  // namespace norvanta::testing
