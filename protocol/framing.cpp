/*
 * Cuts one message into numbered frames for sending and joins received frames back into a message.
 * When sending, all frames of a message share one number, and the counter moves on only once they
 * are all built. When receiving, a single pending message holds the bytes joined so far and the
 * index expected next, so frames must arrive in the order they were cut. A gap, a repeat or a
 * frame of another message ends the pending one.
 */
#include "protocol/framing.h"

#include <algorithm>
#include <cassert>

namespace norvanta {

namespace NorvantaBLE {
namespace {
Uuid fromConstant(std::string_view text) {
    // The constants are well-formed; a failure here is a fault in this file.
    auto id = Uuid::parse(text);
    // With NDEBUG the assert is gone, and value_or then yields a default Uuid for a failed parse.
    assert(id);
    return id.value_or(Uuid{});
}
}  // namespace

Uuid serviceBluetoothUUID() {
    return fromConstant(serviceUUID);
}
Uuid macToPhoneCharacteristicBluetoothUUID() {
    return fromConstant(macToPhoneCharacteristicUUID);
}
Uuid phoneToMacCharacteristicBluetoothUUID() {
    return fromConstant(phoneToMacCharacteristicUUID);
}
}  // namespace NorvantaBLE

Result<std::vector<Bytes>> Framer::frames(ByteView message, FrameKind kind,
                                          std::int64_t maximumFrameLength) {
    // Equality is refused too: 5 - 5 leaves no room, and room is the divisor below. A negative
    // difference would become a huge unsigned value.
    if (maximumFrameLength <= headerLength) return fail(FramingError::frameLengthTooSmall);
    const auto room = static_cast<std::uint64_t>(maximumFrameLength - headerLength);
    const std::uint64_t length = message.size();
    // Same as ceil(length / room) with at least one frame, without the overflow that
    // length + room - 1 would hit for a very large frame length.
    const std::uint64_t count = length == 0 ? 1 : (length - 1) / room + 1;
    // The count has to fit one header byte. 31 bytes in frames of 15 leave room 10, so (31 - 1) /
    // 10 + 1 = 4 frames.
    if (count > static_cast<std::uint64_t>(maximumFrameCount)) {
        return fail(FramingError::messageTooLarge);
    }

    const std::uint16_t number = nextMessageNumber;
    std::vector<Bytes> result;
    result.reserve(count);
    for (std::uint64_t index = 0; index < count; ++index) {
        // index * room stays below length whenever there is more than one frame.
        const std::size_t begin = static_cast<std::size_t>(index * room);
        // The last frame may be shorter: with 31 bytes and room 10, frame 3 covers bytes 30 to 31.
        // For an empty message begin and end are both 0.
        const std::size_t end = static_cast<std::size_t>(std::min(length, begin + room));
        Bytes frame;
        frame.reserve(static_cast<std::size_t>(headerLength) + (end - begin));
        frame.push_back(static_cast<std::uint8_t>(kind));
        frame.push_back(static_cast<std::uint8_t>(number >> 8));
        frame.push_back(static_cast<std::uint8_t>(number & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(index));
        frame.push_back(static_cast<std::uint8_t>(count));
        frame.insert(frame.end(), message.begin() + static_cast<std::ptrdiff_t>(begin),
                     message.begin() + static_cast<std::ptrdiff_t>(end));
        result.push_back(std::move(frame));
    }
    // The sum is an int, so 65535 + 1 is 65536 and the cast brings it to 0.
    nextMessageNumber = static_cast<std::uint16_t>(number + 1);
    return result;
}

Result<std::optional<ReassembledMessage>> Reassembler::append(ByteView frame) {
    // Whatever went wrong, nothing of the broken message survives the error.
    auto reject = [this](FramingError error) {
        pending_.reset();
        return fail(error);
    };

    // Must come first, because the header bytes are read by index below.
    if (frame.size() < static_cast<std::size_t>(Framer::headerLength)) {
        return reject(FramingError::malformedFrame);
    }
    const std::uint8_t kindByte = frame[0];
    if (kindByte != static_cast<std::uint8_t>(FrameKind::pairRequest) &&
        kindByte != static_cast<std::uint8_t>(FrameKind::envelope)) {
        return reject(FramingError::malformedFrame);
    }
    const auto kind = static_cast<FrameKind>(kindByte);
    const auto number = static_cast<std::uint16_t>(frame[1] << 8 | frame[2]);
    const std::uint8_t index = frame[3];
    const std::uint8_t count = frame[4];
    // This refuses a count of 0 as well, since no index is below 0.
    if (index >= count) return reject(FramingError::malformedFrame);
    const ByteView payload = frame.subspan(static_cast<std::size_t>(Framer::headerLength));

    if (!pending_) {
        if (index != 0) return reject(FramingError::missingFrame);
        pending_.emplace(Pending{kind, number, count, 0, {}});
        // Expect every frame to be as full as the first; the limit caps what a peer can make
        // us reserve.
        const std::int64_t expected = static_cast<std::int64_t>(payload.size()) * count;
        // With the default limit, a first payload of 512 bytes and count 255 expect 130560 bytes
        // but reserve 16384. A negative limit gives a negative value, which must not reach the
        // cast to size_t.
        const std::int64_t reserve = std::min(expected, maximumMessageLength_);
        if (reserve > 0) pending_->data.reserve(static_cast<std::size_t>(reserve));
    } else {
        // Compared before the count, so a frame of another message is missingFrame whatever its
        // count. That frame is dropped too: a new message's first frame has to be sent again.
        if (kind != pending_->kind || number != pending_->number) {
            return reject(FramingError::missingFrame);
        }
        if (count != pending_->count) return reject(FramingError::malformedFrame);
        if (index < pending_->nextIndex) return reject(FramingError::duplicateFrame);
        if (index > pending_->nextIndex) return reject(FramingError::missingFrame);
    }

    const auto joined = static_cast<std::int64_t>(pending_->data.size());
    // Tested before copying, so the joined data never exceeds the limit. It covers the first frame
    // as well, whose fresh pending entry reject then removes.
    if (joined + static_cast<std::int64_t>(payload.size()) > maximumMessageLength_) {
        return reject(FramingError::messageTooLarge);
    }
    pending_->data.insert(pending_->data.end(), payload.begin(), payload.end());
    ++pending_->nextIndex;

    // nextIndex was below count before the increment, so it reaches 255 at most and cannot wrap.
    if (pending_->nextIndex < pending_->count) return std::optional<ReassembledMessage>{};
    ReassembledMessage message{pending_->kind, std::move(pending_->data)};
    // Moving the data out leaves pending_ engaged; without the reset, the next first frame would
    // be compared with this finished message.
    pending_.reset();
    return std::optional<ReassembledMessage>{std::move(message)};
}

}  // namespace norvanta
