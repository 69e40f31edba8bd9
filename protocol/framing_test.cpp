/*
 * Tests the framing code from both ends: the framer against expected sizes and header bytes, and
 * the reassembler against the framer's output and against frames built by hand. Most tests are
 * tables of cases, each run under a trace that names the case on failure. The reassembler's error
 * cases are scripts of frames with the expected outcome of each, played by one shared runner. That
 * runner also checks after each frame whether a message is still pending.
 */
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

namespace norvanta {
namespace {

// Gives bytes that depend on their position: 3, 10, 17 and so on, modulo 256. Two bytes less than
// 256 positions apart always differ, so lost or shifted bytes show up when the joined data is
// compared.
Bytes pattern(std::size_t length) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// Builds a frame without the Framer, so that the tests have an independent picture of the layout
// and can make headers the Framer would not produce, such as kind 0 or an index equal to the
// count.
Bytes frame(std::uint8_t kind, std::uint16_t number, std::uint8_t index, std::uint8_t count,
            Bytes payload = {}) {
    // The casts are required: an int does not convert to a byte inside braces without one.
    Bytes bytes{kind, static_cast<std::uint8_t>(number >> 8),
                static_cast<std::uint8_t>(number & 0xFF), index, count};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The literals are written out again on purpose of the check: comparing the constants with
// themselves would let a changed value pass. Comparing text() with each constant then shows that
// parsing and printing give back the same upper-case text.
TEST(NorvantaBLE, IdentifiersAreTheFixedUpperCaseStringsAndTheirUuids) {
    EXPECT_EQ(NorvantaBLE::serviceUUID, "73E8A140-D566-4F7A-8ABF-A09EE64B41FB");
    EXPECT_EQ(NorvantaBLE::macToPhoneCharacteristicUUID, "63DF5BB4-5FAF-4CB1-A615-8CF04A61A06F");
    EXPECT_EQ(NorvantaBLE::phoneToMacCharacteristicUUID, "172B41AF-A566-4243-AB95-4FBED9942951");
    EXPECT_EQ(NorvantaBLE::serviceBluetoothUUID().text(), NorvantaBLE::serviceUUID);
    EXPECT_EQ(NorvantaBLE::macToPhoneCharacteristicBluetoothUUID().text(),
              NorvantaBLE::macToPhoneCharacteristicUUID);
    EXPECT_EQ(NorvantaBLE::phoneToMacCharacteristicBluetoothUUID().text(),
              NorvantaBLE::phoneToMacCharacteristicUUID);
}

TEST(FramingError, DescribesEachCaseByItsName) {
    const std::pair<FramingError, const char*> cases[] = {
        {FramingError::frameLengthTooSmall, "frameLengthTooSmall"},
        {FramingError::malformedFrame, "malformedFrame"},
        {FramingError::missingFrame, "missingFrame"},
        {FramingError::duplicateFrame, "duplicateFrame"},
        {FramingError::messageTooLarge, "messageTooLarge"},
    };
    // The values are checked by counting up from 1, so the table must keep the order of the enum:
    // frameLengthTooSmall is 1 and messageTooLarge is 5.
    int expectedValue = 1;
    for (const auto& [error, name] : cases) {
        SCOPED_TRACE(name);
        // An enum converts to std::error_code implicitly only if it is registered as an error code
        // enum, so this line depends on the registration at the end of the header.
        std::error_code code = error;
        EXPECT_EQ(code.value(), expectedValue++);
        EXPECT_EQ(errorDescription(code), name);
    }
}

// Each payload length follows from the frame length less the 5 header bytes: frames of 15 hold 10,
// so 30 bytes make exactly 3 frames and 31 make 4. The two pairs around 255 frames test the limit
// with payloads of 1 and of 100 bytes. The smallest int64 would overflow if the header length were
// subtracted before the check, and the largest would overflow a plain rounding-up sum.
TEST(Framer, CutsMessagesIntoFullFramesAndOneRest) {
    struct Case {
        std::size_t length;
        std::int64_t maximumFrameLength;
        std::vector<std::size_t> payloadLengths;  // empty when framing must fail
        FramingError error = {};
    } cases[] = {
        {0, 6, {0}},
        {0, 1000, {0}},
        {1, 6, {1}},
        {30, 15, {10, 10, 10}},  // exactly k full frames, no empty trailing frame
        {31, 15, {10, 10, 10, 1}},
        {255, 6, std::vector<std::size_t>(255, 1)},
        {256, 6, {}, FramingError::messageTooLarge},
        {255 * 100, 105, std::vector<std::size_t>(255, 100)},
        {255 * 100 + 1, 105, {}, FramingError::messageTooLarge},
        {0, 5, {}, FramingError::frameLengthTooSmall},
        {10, 0, {}, FramingError::frameLengthTooSmall},
        {10, -1, {}, FramingError::frameLengthTooSmall},
        {10, std::numeric_limits<std::int64_t>::min(), {}, FramingError::frameLengthTooSmall},
        {512, std::numeric_limits<std::int64_t>::max(), {512}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.length << " bytes, frames of " << c.maximumFrameLength);
        const Bytes message = pattern(c.length);
        Framer framer;
        // The two bytes of this number differ, so a swapped byte order in the header would be
        // noticed.
        framer.nextMessageNumber = 0x1234;
        auto frames = framer.frames(message, FrameKind::envelope, c.maximumFrameLength);
        // An empty list can stand for failure because a successful call gives at least one frame,
        // even for an empty message.
        if (c.payloadLengths.empty()) {
            ASSERT_FALSE(frames);
            EXPECT_EQ(frames.error(), std::error_code(c.error));
            EXPECT_EQ(framer.nextMessageNumber, 0x1234) << "a failed call must not use a number";
            continue;
        }
        // An ASSERT leaves the test at once, which matters here because the lines below
        // dereference the result and index into both lists.
        ASSERT_TRUE(frames);
        ASSERT_EQ(frames->size(), c.payloadLengths.size());
        Bytes joined;
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const Bytes& f = (*frames)[i];
            ASSERT_EQ(f.size(), 5 + c.payloadLengths[i]) << "frame " << i;
            EXPECT_EQ(f[0], 2);
            EXPECT_EQ(f[1], 0x12);
            EXPECT_EQ(f[2], 0x34);
            // In the largest case the last index is 254 and the count 255, so both still fit their
            // single bytes.
            EXPECT_EQ(f[3], i);
            EXPECT_EQ(f[4], frames->size());
            joined.insert(joined.end(), f.begin() + 5, f.end());
        }
        // Sizes and headers alone would not show a wrong cut; joining the pieces proves that no
        // byte was lost, repeated or moved.
        EXPECT_EQ(joined, message);
        EXPECT_EQ(framer.nextMessageNumber, 0x1235);
    }
}

// The number 258 is 1 * 256 + 2, so its header bytes are 1 and 2, and the next message, 259, ends
// in 3.
TEST(Framer, NumbersMessagesInSequenceBigEndianAndWraps) {
    Framer framer;
    EXPECT_EQ(framer.nextMessageNumber, 0);
    framer.nextMessageNumber = 258;
    auto first = framer.frames(pattern(3), FrameKind::pairRequest, 20);
    auto second = framer.frames(pattern(3), FrameKind::pairRequest, 20);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)[0], frame(1, 258, 0, 1, pattern(3)));
    EXPECT_EQ((*first)[0][1], 1);
    EXPECT_EQ((*first)[0][2], 2);
    EXPECT_EQ((*second)[0][2], 3);

    // The last number is still used before the wrap: the two calls carry 65535 and 0, which leaves
    // the counter at 1. Empty messages take a number like others do.
    framer.nextMessageNumber = 65535;
    auto last = framer.frames({}, FrameKind::envelope, 6);
    auto wrapped = framer.frames({}, FrameKind::envelope, 6);
    ASSERT_TRUE(last && wrapped);
    EXPECT_EQ((*last)[0], frame(2, 65535, 0, 1));
    EXPECT_EQ((*wrapped)[0], frame(2, 0, 0, 1));
    EXPECT_EQ(framer.nextMessageNumber, 1);
}

// One framer and one reassembler serve all the cases, so anything left over from one message would
// disturb the next. 1000 bytes in frames of 185 make 5 payloads of 180 and one of 100. 16384 bytes
// in frames of 517 make 32 full payloads of 512 and reach the default limit exactly.
TEST(Reassembler, JoinsFramedMessagesOnTheLastFrameOnly) {
    struct Case {
        std::size_t length;
        std::int64_t maximumFrameLength;
        FrameKind kind;
    } cases[] = {
        {0, 6, FrameKind::envelope},       {1, 6, FrameKind::pairRequest},
        {255, 6, FrameKind::envelope},     {1000, 185, FrameKind::envelope},
        {16384, 517, FrameKind::envelope},
    };
    Framer framer;
    Reassembler reassembler;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.length << " bytes, frames of " << c.maximumFrameLength);
        const Bytes message = pattern(c.length);
        auto frames = framer.frames(message, c.kind, c.maximumFrameLength);
        ASSERT_TRUE(frames);
        for (std::size_t i = 0; i < frames->size(); ++i) {
            auto result = reassembler.append((*frames)[i]);
            // The result has two levels: the outer one tells whether the frame was accepted, the
            // inner one whether it completed the message.
            ASSERT_TRUE(result) << "frame " << i << ": " << result.error().message();
            if (i + 1 < frames->size()) {
                EXPECT_FALSE(*result) << "frame " << i;
                ASSERT_TRUE(reassembler.pending());
                // Frame i has just been taken, so i + 1 is expected next.
                EXPECT_EQ(reassembler.pending()->nextIndex, i + 1);
            } else {
                EXPECT_EQ(*result, (ReassembledMessage{c.kind, message}));
                EXPECT_FALSE(reassembler.pending());
            }
        }
    }
}

// One frame fed to the reassembler and what must come of it.
struct Step {
    Bytes frame;
    std::variant<std::monostate, FramingError, Bytes> expect;  // more needed / error / message
};

// Plays the steps in order on the caller's reassembler, so state carries over from step to step
// and from earlier calls by the test. A failed ASSERT returns from this function only; the calling
// test goes on.
void runSteps(Reassembler& reassembler, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        auto result = reassembler.append(steps[i].frame);
        // get_if gives null for an alternative that is not held. After the error and message
        // cases, what remains is the monostate, meaning that more frames are needed.
        if (const auto* error = std::get_if<FramingError>(&steps[i].expect)) {
            ASSERT_FALSE(result) << "expected " << std::error_code(*error).message();
            EXPECT_EQ(result.error(), std::error_code(*error)) << result.error().message();
            EXPECT_FALSE(reassembler.pending()) << "an error must leave nothing pending";
        } else {
            ASSERT_TRUE(result) << result.error().message();
            if (const auto* data = std::get_if<Bytes>(&steps[i].expect)) {
                ASSERT_TRUE(*result);
                EXPECT_EQ((*result)->data, *data);
                EXPECT_FALSE(reassembler.pending());
            } else {
                EXPECT_FALSE(*result);
                EXPECT_TRUE(reassembler.pending());
            }
        }
    }
}

// An error drops both the pending message and the frame that caused it. In the first case the
// repeated frame 0 is a duplicate, and frames 1 and 2 are then missingFrame because nothing is
// pending any more; only a new frame 0 starts afresh. Likewise the first frame of message 8 is
// lost when it interrupts message 7, and succeeds when fed again.
TEST(Reassembler, RecoversFromLostRepeatedAndForeignFrames) {
    // Three different bytes make the order of joining visible in the result.
    const Bytes a{0xA0}, b{0xB1}, c{0xC2};
    const auto more = std::monostate{};
    const auto joined = Bytes{0xA0, 0xB1, 0xC2};
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"same frame twice drops the message until a new first frame",
         {{frame(2, 7, 0, 3, a), more},
          {frame(2, 7, 0, 3, a), FramingError::duplicateFrame},
          {frame(2, 7, 1, 3, b), FramingError::missingFrame},
          {frame(2, 7, 2, 3, c), FramingError::missingFrame},
          {frame(2, 7, 0, 3, a), more},
          {frame(2, 7, 1, 3, b), more},
          {frame(2, 7, 2, 3, c), joined}}},
        {"earlier frame after a later one is a duplicate",
         {{frame(2, 7, 0, 3, a), more},
          {frame(2, 7, 1, 3, b), more},
          {frame(2, 7, 0, 3, a), FramingError::duplicateFrame}}},
        {"a skipped frame is missing",
         {{frame(2, 7, 0, 3, a), more}, {frame(2, 7, 2, 3, c), FramingError::missingFrame}}},
        {"no message pending and not a first frame",
         {{frame(2, 7, 1, 3, b), FramingError::missingFrame}}},
        {"a new message's first frame while one is pending, then again",
         {{frame(2, 7, 0, 3, a), more},
          {frame(2, 8, 0, 1, c), FramingError::missingFrame},
          {frame(2, 8, 0, 1, c), Bytes{0xC2}}}},
        {"another kind with the same number",
         {{frame(2, 7, 0, 3, a), more}, {frame(1, 7, 1, 3, b), FramingError::missingFrame}}},
        {"a changed count",
         {{frame(2, 7, 0, 3, a), more}, {frame(2, 7, 1, 4, b), FramingError::malformedFrame}}},
        {"numbers need not increase",
         {{frame(1, 9, 0, 1, a), Bytes{0xA0}}, {frame(1, 2, 0, 1, b), Bytes{0xB1}}}},
        {"empty payloads are allowed in any frame",
         {{frame(2, 1, 0, 3), more}, {frame(2, 1, 1, 3, b), more}, {frame(2, 1, 2, 3), b}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        Reassembler reassembler;
        runSteps(reassembler, testCase.steps);
    }
}

// Each bad frame is tried with a message pending and with none. In the first run, the good frame 1
// that follows would have completed the message had it survived, so missingFrame proves that it
// was dropped.
TEST(Reassembler, RejectsMalformedFramesAndDropsThePendingMessage) {
    const Bytes malformed[] = {
        {},
        {2, 0, 7, 0},           // 4 bytes: no room for a header
        frame(0, 7, 0, 1),      // kind byte 0
        frame(3, 7, 0, 1),      // kind byte 3
        frame(0xFF, 7, 0, 1),   // kind byte 255
        frame(2, 7, 0, 0),      // count 0
        frame(2, 7, 3, 3),      // index = count
        frame(2, 7, 255, 255),  // index = count at the largest count
    };
    for (const auto& bad : malformed) {
        SCOPED_TRACE(testing::PrintToString(bad));
        Reassembler reassembler;
        runSteps(reassembler, {{frame(2, 7, 0, 2, {1}), std::monostate{}},
                               {bad, FramingError::malformedFrame},
                               {frame(2, 7, 1, 2, {2}), FramingError::missingFrame}});
        // The header must be judged before the pending state: the frame with index 3 of 3 would
        // otherwise be missingFrame here, as its index is not 0.
        Reassembler empty;
        runSteps(empty, {{bad, FramingError::malformedFrame}});
    }
}

// The limit itself is allowed: payloads of 2 and 2 fit a limit of 4, while 2 and 3 make 5 and fail
// on the second frame. A limit of 0 still admits empty messages, but with -1 even an empty one
// fails, since 0 is greater than -1.
TEST(Reassembler, AcceptsAMessageOfExactlyTheLimitAndNoMore) {
    struct Case {
        std::int64_t limit;
        std::vector<std::size_t> payloads;
        bool fits;
    } cases[] = {
        {4, {2, 2}, true},
        {4, {2, 3}, false},
        {4, {5}, false},
        {4, {4}, true},
        {0, {0, 0}, true},
        {0, {1}, false},
        {-1, {0}, false},
        {Reassembler::defaultMaximumMessageLength, {16000, 384}, true},
        {Reassembler::defaultMaximumMessageLength, {16000, 385}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", " << c.payloads.size()
                                        << " frames ending with " << c.payloads.back());
        Reassembler reassembler(c.limit);
        EXPECT_EQ(reassembler.maximumMessageLength(), c.limit);
        std::vector<Step> steps;
        Bytes all;
        const auto count = static_cast<std::uint8_t>(c.payloads.size());
        for (std::size_t i = 0; i < c.payloads.size(); ++i) {
            Bytes payload = pattern(c.payloads[i]);
            all.insert(all.end(), payload.begin(), payload.end());
            const bool last = i + 1 == c.payloads.size();
            Step step{frame(2, 1, static_cast<std::uint8_t>(i), count, payload), std::monostate{}};
            // In each case of the table the limit can be crossed by the last frame only, so the
            // earlier steps keep expecting more. A new case has to respect this.
            if (last) {
                // Both branches are built as the variant type because the conditional operator
                // needs a common type, which Bytes and FramingError do not have.
                step.expect = c.fits ? decltype(step.expect){all}
                                     : decltype(step.expect){FramingError::messageTooLarge};
            }
            steps.push_back(std::move(step));
        }
        runSteps(reassembler, steps);
    }
}

TEST(Reassembler, ResetDropsThePendingMessage) {
    Reassembler reassembler;
    ASSERT_TRUE(reassembler.append(frame(2, 5, 0, 2, {1, 2})));
    // Number 5, count 2 and next index 1, as frame 0 has been taken along with its two bytes.
    ASSERT_EQ(reassembler.pending(), (Pending{FrameKind::envelope, 5, 2, 1, {1, 2}}));
    reassembler.reset();
    EXPECT_FALSE(reassembler.pending());
    // This frame would have completed the message without the reset; now it arrives with nothing
    // pending.
    runSteps(reassembler, {{frame(2, 5, 1, 2, {3}), FramingError::missingFrame}});
}

}  // namespace
}  // namespace norvanta
