// Sample devices, tombstones and states for the state tests, and a clock that stands still.
#pragma once

#include <optional>
#include <string>

#include "platform/dispatch.h"
#include "state/mac_state.h"

namespace norvanta::testing {

// Two fresh P-256 public keys.
PeerKeys samplePeerKeys();

// A device with a random phoneID, random blobs (long enough that their Base64 holds a "/") and
// fresh public keys.
MacState::Device sampleDevice(std::string name, std::optional<DeviceTraits> traits = {},
                              std::optional<Bytes> sealedPassword = {});
MacState::Tombstone tombstoneOf(const MacState::Device& device);

class FixedClock final : public Clock {
public:
    explicit FixedClock(Date now) : now_(now) {}
    Date now() const override { return now_; }
    double monotonicSeconds() const override { return 0; }

private:
    Date now_;
};

}  // namespace norvanta::testing
