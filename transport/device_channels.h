// DeviceChannels: which paired device a received envelope comes from, and where a device's
// messages go.
//
// A central is known only by its per-connection identifier. This object holds one secure channel
// per paired device and per tombstone (a device unpaired while out of reach) and attributes an
// envelope to the device whose channel opens it; a central whose device said hello is assigned to
// that device, so its channel is tried first and the link knows where to send. Owned by the phone
// link, created empty, filled at launch and by pairing; nothing is stored. Main thread only, no
// locks. Channels are shared: one moves from devices to tombstones with its replay memory.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/messages.h"
#include "protocol/secure_channel.h"

namespace norvanta {

enum class ChannelError { notPaired = 1, helloFromOtherDevice };

template <>
struct ErrorCaseNames<ChannelError> {
    static constexpr const char* category = "ChannelError";
    static constexpr std::array names{"notPaired", "helloFromOtherDevice"};
};

class DeviceChannels {
public:
    struct Entry {
        Uuid phoneID;
        std::shared_ptr<SecureChannel> channel;
    };

    // The result of opening an envelope.
    struct Opened {
        enum class Case { device, tombstone };
        Case kind = Case::device;
        Uuid phoneID;
        Message message;

        static Opened device(const Uuid& phoneID, Message message) {
            return {Case::device, phoneID, std::move(message)};
        }
        static Opened tombstone(const Uuid& phoneID, Message message) {
            return {Case::tombstone, phoneID, std::move(message)};
        }
        friend bool operator==(const Opened&, const Opened&) = default;
    };

    DeviceChannels() = default;
    DeviceChannels(const DeviceChannels&) = delete;
    DeviceChannels& operator=(const DeviceChannels&) = delete;

    // Registers or replaces a device's channel; a replaced device moves to the end, loses its
    // assigned centrals (they must prove themselves to the new channel) and its tombstone.
    void setDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel);
    // With keepTombstone the same channel becomes the phone's tombstone. Nothing happens for a
    // phoneID without a device entry.
    void remove(const Uuid& phoneID, bool keepTombstone);
    void addTombstone(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel);
    void dropTombstone(const Uuid& phoneID);
    // Only a phoneID with a device entry is ever assigned.
    void assign(const Uuid& central, const Uuid& phoneID);
    std::optional<Uuid> assignedPhone(const Uuid& central) const;
    void unassign(const Uuid& central) { assignments_.erase(central); }
    void clearAssignments() { assignments_.clear(); }

    // Tries the central's assigned device first, then the other devices in order, then the
    // tombstones; the first channel that opens decides. A hello assigns the central to its
    // device, or fails with helloFromOtherDevice when it names another one. Otherwise fails with
    // the error of the first channel tried, or notPaired when there was none.
    Result<Opened> open(ByteView envelope, const Uuid& central, Date now);

    const std::vector<Entry>& devices() const { return devices_; }
    const std::vector<Entry>& tombstones() const { return tombstones_; }
    const std::map<Uuid, Uuid>& assignments() const { return assignments_; }
    std::shared_ptr<SecureChannel> deviceChannel(const Uuid& phoneID) const;
    std::shared_ptr<SecureChannel> tombstoneChannel(const Uuid& phoneID) const;

private:
    void unassignPhone(const Uuid& phoneID);

    std::vector<Entry> devices_;
    std::vector<Entry> tombstones_;
    std::map<Uuid, Uuid> assignments_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::ChannelError)
