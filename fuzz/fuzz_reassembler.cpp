// Feeds hostile frame sequences to one Reassembler and checks its invariants.
//
// Input: one byte that sets the message limit (0 to 255, small so the limit is hit often),
// then frames, each a length byte followed by that many bytes (a short tail is a short frame).
// Every message that comes out is framed again and joined again by fresh objects, which must
// give it back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "protocol/framing.h"

namespace {

using norvanta::Bytes;
using norvanta::ByteView;
using norvanta::FrameKind;
using norvanta::Framer;
using norvanta::Reassembler;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void checkRoundTrip(const norvanta::ReassembledMessage& message, std::int64_t limit) {
    Framer framer;
    // The smallest frames that can carry it, so the count often reaches its maximum.
    const std::int64_t room =
        std::max<std::int64_t>(1, (std::int64_t(message.data.size()) + 254) / 255);
    auto frames = framer.frames(message.data, message.kind, room + Framer::headerLength);
    check(frames.has_value());
    Reassembler again(limit);
    for (std::size_t i = 0; i < frames->size(); ++i) {
        auto result = again.append((*frames)[i]);
        check(result.has_value());
        const bool last = i + 1 == frames->size();
        check(result->has_value() == last);
        if (last) check(**result == message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::int64_t limit = data[0];
    Reassembler reassembler(limit);
    check(reassembler.maximumMessageLength() == limit);

    std::size_t offset = 1;
    while (offset < size) {
        const std::size_t length = std::min<std::size_t>(data[offset], size - offset - 1);
        ++offset;
        const ByteView frame(data + offset, length);
        offset += length;

        const auto before = reassembler.pending();
        auto result = reassembler.append(frame);
        const auto& pending = reassembler.pending();
        if (!result) {
            check(!pending.has_value());
            continue;
        }
        check(frame.size() >= static_cast<std::size_t>(Framer::headerLength));
        if (result->has_value()) {
            const auto& message = **result;
            check(static_cast<std::int64_t>(message.data.size()) <= limit);
            check(!pending.has_value());
            check(frame[4] == frame[3] + 1);  // only the last frame completes a message
            check(static_cast<std::uint8_t>(message.kind) == frame[0]);
            checkRoundTrip(message, limit);
        } else {
            check(pending.has_value());
            check(static_cast<std::int64_t>(pending->data.size()) <= limit);
            check(pending->nextIndex < pending->count);
            check(pending->nextIndex == frame[3] + 1);
            if (before) {
                check(pending->number == before->number && pending->kind == before->kind);
                check(pending->data.size() ==
                      before->data.size() + frame.size() - Framer::headerLength);
            }
        }
    }
    reassembler.reset();
    check(!reassembler.pending().has_value());
    return 0;
}
