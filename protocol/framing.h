// BLE framing: cutting one protocol message into frames that each fit one attribute value, and
// joining received frames back into the message.
//
// A frame is a 5-byte header (kind, big-endian message number, index, count) followed by its
// piece of the message. The BLE phone link owns one Framer and one Reassembler per connected
// central and uses them on the main thread only; both are plain values without locks. The
// reassembler treats every frame as hostile input: any fault is an error value, never an abort,
// and after any error it holds nothing, exactly as after reset(). Framing and joining take time
// linear in the message length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"

namespace norvanta {

// The fixed identifiers of the GATT service and its two characteristics. The phone uses the
// same values; they are part of the wire interface and must never change.
namespace NorvantaBLE {

// The primary service that the Mac publishes and advertises.
inline constexpr std::string_view serviceUUID = "73E8A140-D566-4F7A-8ABF-A09EE64B41FB";
// Notify characteristic (read permission): the Mac sends frames to a phone through it.
inline constexpr std::string_view macToPhoneCharacteristicUUID =
    "63DF5BB4-5FAF-4CB1-A615-8CF04A61A06F";
// Write-with-response characteristic (write permission): a phone sends frames to the Mac.
inline constexpr std::string_view phoneToMacCharacteristicUUID =
    "172B41AF-A566-4243-AB95-4FBED9942951";

// The same identifiers as Bluetooth UUID values, made from the strings on every call.
Uuid serviceBluetoothUUID();
Uuid macToPhoneCharacteristicBluetoothUUID();
Uuid phoneToMacCharacteristicBluetoothUUID();

}  // namespace NorvantaBLE

// The first byte of every frame; the values are fixed on the wire.
enum class FrameKind : std::uint8_t { pairRequest = 1, envelope = 2 };

enum class FramingError {
    frameLengthTooSmall = 1,
    malformedFrame,
    missingFrame,
    duplicateFrame,
    messageTooLarge,
};

template <>
struct ErrorCaseNames<FramingError> {
    static constexpr const char* category = "FramingError";
    static constexpr std::array names{"frameLengthTooSmall", "malformedFrame", "missingFrame",
                                      "duplicateFrame", "messageTooLarge"};
};

// The sending side of one connection: numbers its messages and cuts them into frames.
struct Framer {
    static constexpr std::int64_t headerLength = 5;
    static constexpr std::int64_t maximumFrameCount = 255;

    // The number the next message will carry; wraps from 65535 to 0.
    std::uint16_t nextMessageNumber = 0;

    // Cuts `message` into frames of at most `maximumFrameLength` bytes (header included), in
    // the order they must be sent. An empty message gives one frame of header only. Advances
    // nextMessageNumber on success only. Fails with frameLengthTooSmall when no payload byte
    // fits a frame, and with messageTooLarge when more than 255 frames would be needed.
    Result<std::vector<Bytes>> frames(ByteView message, FrameKind kind,
                                      std::int64_t maximumFrameLength);
};

// One message joined from its frames.
struct ReassembledMessage {
    FrameKind kind = FrameKind::envelope;
    Bytes data;

    friend bool operator==(const ReassembledMessage&, const ReassembledMessage&) = default;
};

// The message a Reassembler is in the middle of receiving.
struct Pending {
    FrameKind kind = FrameKind::envelope;
    std::uint16_t number = 0;
    std::uint8_t count = 0;
    std::uint8_t nextIndex = 0;
    Bytes data;

    friend bool operator==(const Pending&, const Pending&) = default;
};

// The receiving side of one connection: joins frames, in order, into messages.
class Reassembler {
public:
    static constexpr std::int64_t defaultMaximumMessageLength = 16384;

    explicit Reassembler(std::int64_t maximumMessageLength = defaultMaximumMessageLength)
        : maximumMessageLength_(maximumMessageLength) {}

    // Takes one frame. Gives the message when this frame completed it, nothing when more
    // frames are needed, or a FramingError; on an error the pending message and the frame are
    // both dropped. Message numbers are compared only for equality with the pending message:
    // freshness and replay are the secure channel's concern.
    Result<std::optional<ReassembledMessage>> append(ByteView frame);

    // Drops any pending message.
    void reset() { pending_.reset(); }

    std::int64_t maximumMessageLength() const { return maximumMessageLength_; }
    const std::optional<Pending>& pending() const { return pending_; }

private:
    std::int64_t maximumMessageLength_;
    std::optional<Pending> pending_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::FramingError)
