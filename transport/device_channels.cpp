/*
 * Finds the sender of an envelope by trial: the phone whose channel opens it is the sender. Two
 * ordered lists hold the channels of devices and tombstones, and a map from central to phone only
 * changes which device is tried first. A phone needs a device entry before assign or a hello can
 * map a central to it, and removing or replacing that entry erases the assignments that point to
 * it. Both lists keep at most one entry per phone, though one phone may be in both after
 * addTombstone.
 */
#include "transport/device_channels.h"

#include <algorithm>
#include <utility>

namespace norvanta {

namespace {

// The iterator points into the vector passed in, so it is good only until that vector changes, and
// must be compared with the end of that same vector.
auto findEntry(std::vector<DeviceChannels::Entry>& entries, const Uuid& phoneID) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const DeviceChannels::Entry& e) { return e.phoneID == phoneID; });
}

}  // namespace

// Searches by value because the map is keyed by central: several centrals may point to one phone,
// and all of them go.
void DeviceChannels::unassignPhone(const Uuid& phoneID) {
    std::erase_if(assignments_, [&](const auto& a) { return a.second == phoneID; });
}

void DeviceChannels::setDevice(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel) {
    if (auto it = findEntry(devices_, phoneID); it != devices_.end()) {
        devices_.erase(it);
        unassignPhone(phoneID);
    }
    // Outside the branch on purpose: a phone that was removed with a tombstone and now pairs again
    // has no device entry, yet its tombstone must still go.
    dropTombstone(phoneID);
    devices_.push_back(Entry{phoneID, std::move(channel)});
}

void DeviceChannels::remove(const Uuid& phoneID, bool keepTombstone) {
    auto it = findEntry(devices_, phoneID);
    if (it == devices_.end()) return;
    // Moved out before the erase destroys the entry, so the tombstone can receive the same channel
    // object.
    Entry removed = std::move(*it);
    devices_.erase(it);
    unassignPhone(phoneID);
    if (keepTombstone) addTombstone(removed.phoneID, std::move(removed.channel));
}

void DeviceChannels::addTombstone(const Uuid& phoneID, std::shared_ptr<SecureChannel> channel) {
    dropTombstone(phoneID);
    tombstones_.push_back(Entry{phoneID, std::move(channel)});
}

void DeviceChannels::dropTombstone(const Uuid& phoneID) {
    std::erase_if(tombstones_, [&](const Entry& e) { return e.phoneID == phoneID; });
}

void DeviceChannels::assign(const Uuid& central, const Uuid& phoneID) {
    if (findEntry(devices_, phoneID) != devices_.end()) assignments_[central] = phoneID;
}

std::optional<Uuid> DeviceChannels::assignedPhone(const Uuid& central) const {
    if (auto it = assignments_.find(central); it != assignments_.end()) return it->second;
    return std::nullopt;
}

std::shared_ptr<SecureChannel> DeviceChannels::deviceChannel(const Uuid& phoneID) const {
    for (const auto& e : devices_) {
        if (e.phoneID == phoneID) return e.channel;
    }
    return nullptr;
}

std::shared_ptr<SecureChannel> DeviceChannels::tombstoneChannel(const Uuid& phoneID) const {
    for (const auto& e : tombstones_) {
        if (e.phoneID == phoneID) return e.channel;
    }
    return nullptr;
}

Result<DeviceChannels::Opened> DeviceChannels::open(ByteView envelope, const Uuid& central,
                                                    Date now) {
    // Copies of the entries: a channel stays alive for the attempt whatever happens meanwhile.
    std::vector<Entry> candidates = devices_;
    // Moves the assigned entry to the front and keeps the order of the rest: with A, B, C and C
    // assigned, the order becomes C, A, B. Only the copy is rotated; devices_ keeps its order.
    if (auto assigned = assignedPhone(central)) {
        auto it = findEntry(candidates, *assigned);
        if (it != candidates.end()) std::rotate(candidates.begin(), it, it + 1);
    }
    std::optional<std::error_code> firstError;
    for (const auto& candidate : candidates) {
        auto opened = candidate.channel->open(envelope, now);
        if (!opened) {
            if (!firstError) firstError = opened.error();
            continue;
        }
        Message message = std::move(opened).value();
        if (const auto* hello = std::get_if<Message::Hello>(&message.payload)) {
            // The channel that opened the envelope settles who sent it, so a hello naming another
            // phone ends the search here, and any earlier assignment of the central stays as it
            // was.
            if (hello->deviceID != candidate.phoneID) {
                return fail(ChannelError::helloFromOtherDevice);
            }
            assignments_[central] = candidate.phoneID;
        }
        return Opened::device(candidate.phoneID, std::move(message));
    }
    // Reached only when every device channel failed. A hello opened here is returned like any
    // other message and assigns nothing, since assignments are for device entries.
    const std::vector<Entry> graves = tombstones_;
    for (const auto& grave : graves) {
        auto opened = grave.channel->open(envelope, now);
        if (!opened) {
            if (!firstError) firstError = opened.error();
            continue;
        }
        return Opened::tombstone(grave.phoneID, std::move(opened).value());
    }
    if (firstError) return fail(*firstError);
    return fail(ChannelError::notPaired);
}

}  // namespace norvanta
