/*
 * Pins down what SecureChannel accepts and which error each refusal gives, by passing envelopes
 * between a Mac channel and a phone channel that hold each other's public keys. Ordinary envelopes
 * come from `seal`; those a channel would not seal, such as a forbidden message or one keyed for
 * somebody else, come from `buildEnvelope`. The expected errors also fix the order of the checks
 * in `open`: version, direction, lengths, signature, then the rest. Wall time is an argument, and
 * the tests that age the replay memory set its clock themselves, so nothing has to sleep.
 */
#include "protocol/secure_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "crypto/crypto.h"
#include "protocol/testing/envelope_builder.h"

namespace norvanta {
namespace {

using testing::buildEnvelope;
using testing::EnvelopeParts;

const Date now = Date::fromMilliseconds(1'765'000'000'000);

// GoogleTest builds a new fixture for each test, so keys are fresh and the replay memories start
// empty. The identities must stay declared above the channels, whose initialisers read them.
struct ChannelPair : ::testing::Test {
    std::shared_ptr<SoftwareIdentity> mac =
        std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create());
    std::shared_ptr<SoftwareIdentity> phone =
        std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create());
    SecureChannel macChannel{mac, phone->publicKeys(), DeviceRole::mac};
    SecureChannel phoneChannel{phone, mac->publicKeys(), DeviceRole::phone};

    const Message fixedRequest =
        Message::Request{PasswordRequest::make(PromptKind::admin, "Installer", "Mac", now)};
    const Message& request() const { return fixedRequest; }
    // Each call draws a new random id, so a test that compares the opened message with the sent
    // one must keep the value it sealed.
    Message approval() const {
        return Message::Approval{randomUuid(), Bytes(32, 1), SecretBytes(Bytes(32, 2))};
    }
    // An envelope from the phone to the Mac with any plaintext, signed and keyed correctly.
    Bytes fromPhone(ByteView plaintext, EnvelopeParts parts = {}) const {
        // Zero stands for "not set" and becomes `now`; any other time, even INT64_MIN, goes
        // through unchanged.
        if (parts.timeMilliseconds == 0) parts.timeMilliseconds = now.millisecondsSince1970();
        return buildEnvelope(*phone, DeviceRole::phone, mac->publicKeys().agreementKey, plaintext,
                             parts);
    }
};

TEST_F(ChannelPair, RoundTripsBothWaysAndRefusesTheWrongDirection) {
    const Bytes down = *macChannel.seal(request(), now);
    EXPECT_EQ(phoneChannel.open(down, now).value(), request());
    // The Mac gets its own envelope back. Its direction byte says Mac to phone, so it is refused
    // before the replay memory matters.
    EXPECT_EQ(macChannel.open(down, now).error(), EnvelopeError::wrongDirection);

    const Message answer = approval();
    const Bytes up = *phoneChannel.seal(answer, now);
    EXPECT_EQ(macChannel.open(up, now).value(), answer);
    // Reads the big-endian length L from bytes 58 to 61, just after the header. The whole envelope
    // is then 58 + 4 + L + 64 = 126 + L bytes, and L is the JSON plus 28: nonce 12 and tag 16.
    const std::size_t sealedLength = std::size_t(down[58]) << 24 | std::size_t(down[59]) << 16 |
                                     std::size_t(down[60]) << 8 | down[61];
    EXPECT_EQ(down.size(), 126 + sealedLength);
    EXPECT_EQ(sealedLength, encodeMessage(request()).size() + 28);
    EXPECT_EQ(down[0], 1);
    EXPECT_EQ(down[1], 1);
    EXPECT_EQ(up[1], 2);
}

TEST_F(ChannelPair, SecondOpeningOfTheSameEnvelopeIsAReplay) {
    const Bytes envelope = *phoneChannel.seal(approval(), now);
    ASSERT_TRUE(macChannel.open(envelope, now));
    // 29 seconds is still inside the 30-second time window, so only the replay memory can refuse
    // the envelope here.
    EXPECT_EQ(macChannel.open(envelope, now.addingSeconds(29)).error(), EnvelopeError::replayed);
}

TEST_F(ChannelPair, EveryFlippedByteIsRefusedWithTheRightError) {
    const Bytes envelope = *phoneChannel.seal(approval(), now);
    for (std::size_t i = 0; i < envelope.size(); ++i) {
        SCOPED_TRACE(i);
        Bytes corrupt = envelope;
        corrupt[i] ^= 0x01;
        // The signature covers the header and the sealed box, so a changed id, salt, time or
        // ciphertext byte shows up as a bad signature. That holds even for a high byte of the
        // time, which moves it far outside the window: the signature is checked before the time is
        // believed.
        EnvelopeError expected = EnvelopeError::invalidSignature;
        if (i == 0) expected = EnvelopeError::unsupportedVersion;
        if (i == 1) expected = EnvelopeError::wrongDirection;
        // A changed L no longer agrees with the number of bytes present, which is found before the
        // signature is looked at.
        if (i >= 58 && i < 62) expected = EnvelopeError::malformed;  // length field
        auto opened = macChannel.open(corrupt, now);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), expected);
    }
    // None of the failures was remembered: the genuine envelope still opens.
    EXPECT_TRUE(macChannel.open(envelope, now));
}

TEST_F(ChannelPair, EveryTruncationAndAnyTrailingByteIsMalformed) {
    const Bytes envelope = *phoneChannel.seal(approval(), now);
    for (std::size_t length = 0; length < envelope.size(); ++length) {
        SCOPED_TRACE(length);
        auto opened = macChannel.open(ByteView(envelope).first(length), now);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), EnvelopeError::malformed);
    }
    Bytes longer = envelope;
    longer.push_back(0);
    EXPECT_EQ(macChannel.open(longer, now).error(), EnvelopeError::malformed);

    // The size agrees with L here, so only the limit of 16384 can make this malformed: 0x4001 is
    // 16385, one too many. The all-zero signature is never reached, or the error would be
    // `invalidSignature`.
    Bytes huge(62, 0);
    huge[0] = 1;
    huge[1] = 2;
    huge[60] = 0x40;  // L = 16385
    huge[61] = 0x01;
    huge.resize(62 + 16385 + 64);
    EXPECT_EQ(macChannel.open(huge, now).error(), EnvelopeError::malformed);
}

TEST_F(ChannelPair, VersionIsCheckedBeforeAnythingElse) {
    EXPECT_EQ(macChannel.open(Bytes{}, now).error(), EnvelopeError::malformed);
    // Too short and with an unknown direction as well, yet the version decides. An envelope of
    // another version may have another layout, so nothing after the first byte can be judged.
    EXPECT_EQ(macChannel.open(Bytes{2, 0xFF, 0xFF}, now).error(),
              EnvelopeError::unsupportedVersion);
    EXPECT_EQ(macChannel.open(Bytes{1}, now).error(), EnvelopeError::malformed);
    // Two bytes are enough to refuse the direction; with the right direction, the same length is
    // malformed.
    EXPECT_EQ(macChannel.open(Bytes{1, 1}, now).error(), EnvelopeError::wrongDirection);
    EXPECT_EQ(macChannel.open(Bytes{1, 2}, now).error(), EnvelopeError::malformed);
}

TEST_F(ChannelPair, TimeWindowIsThirtySecondsEitherWayInclusive) {
    struct Case {
        std::int64_t offset;
        bool opens;
    } cases[] = {{0, true}, {30000, true}, {-30000, true}, {30001, false}, {-30001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // A new envelope for each case: three of them open, and reusing one would turn the later
        // two into replays.
        const Bytes envelope = *phoneChannel.seal(approval(), now);
        const Date receiverNow = Date::fromMilliseconds(now.millisecondsSince1970() + c.offset);
        auto opened = macChannel.open(envelope, receiverNow);
        EXPECT_EQ(opened.has_value(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(opened.error(), EnvelopeError::outsideTimeWindow);
        }
    }
}

TEST_F(ChannelPair, ExtremeTimesDoNotOverflow) {
    EnvelopeParts parts;
    // The two times lie 2^64 - 1 ms apart, more than a signed 64-bit number holds. A subtraction
    // that wrapped would give a distance of 1 ms and let the envelope in.
    parts.timeMilliseconds = INT64_MIN;
    const Bytes envelope = fromPhone(encodeMessage(approval()).view(), parts);
    EXPECT_EQ(macChannel.open(envelope, Date::fromMilliseconds(INT64_MAX)).error(),
              EnvelopeError::outsideTimeWindow);
}

TEST_F(ChannelPair, SenderRuleAppliesOnBothSides) {
    EXPECT_EQ(macChannel.seal(approval(), now).error(), EnvelopeError::messageNotAllowed);
    EXPECT_EQ(phoneChannel.seal(request(), now).error(), EnvelopeError::messageNotAllowed);

    // A phone that sends a request anyway: it decrypts, then is refused, and is not remembered.
    EnvelopeParts parts;
    const Bytes envelope = fromPhone(encodeMessage(request()).view(), parts);
    EXPECT_EQ(macChannel.open(envelope, now).error(), EnvelopeError::messageNotAllowed);
    // Had the first attempt stored the id, this one would say `replayed`.
    EXPECT_EQ(macChannel.open(envelope, now).error(), EnvelopeError::messageNotAllowed);
}

TEST_F(ChannelPair, PlaintextThatIsNotAMessageIsMalformedAndNotRemembered) {
    // Signature, time and key are all right, so the failure comes from decoding the decrypted
    // text. `malformed` therefore covers bad content as well as a bad layout.
    const Bytes envelope = fromPhone(toBytes("{\"nothing\":{}}"));
    EXPECT_EQ(macChannel.open(envelope, now).error(), EnvelopeError::malformed);
    EXPECT_EQ(macChannel.open(envelope, now).error(), EnvelopeError::malformed);
}

TEST_F(ChannelPair, BoxThatDoesNotOpenIsADecryptionFailure) {
    // Signed by the right key but encrypted for somebody else.
    auto stranger = *SoftwareIdentity::create();
    EnvelopeParts parts;
    parts.timeMilliseconds = now.millisecondsSince1970();
    const Bytes wrongKey =
        buildEnvelope(*phone, DeviceRole::phone, stranger.publicKeys().agreementKey,
                      encodeMessage(approval()).view(), parts);
    EXPECT_EQ(macChannel.open(wrongKey, now).error(), EnvelopeError::decryptionFailed);
    // Sealed with the key derived for the other direction.
    parts.id = randomUuid();
    // The direction byte stays 2, so the envelope passes the direction check; only the role in the
    // key derivation differs, and the tag then fails to verify.
    const Bytes wrongInfo = buildEnvelope(*phone, DeviceRole::mac, mac->publicKeys().agreementKey,
                                          encodeMessage(approval()).view(), parts);
    EXPECT_EQ(macChannel.open(wrongInfo, now).error(), EnvelopeError::decryptionFailed);
}

TEST_F(ChannelPair, SignatureByAnotherKeyIsInvalid) {
    auto stranger = *SoftwareIdentity::create();
    EnvelopeParts parts;
    parts.timeMilliseconds = now.millisecondsSince1970();
    // The phone's own key still does the key agreement, so the box would decrypt. Only the
    // signature tells that somebody else sent it.
    const Bytes envelope = buildEnvelope(*phone, DeviceRole::phone, mac->publicKeys().agreementKey,
                                         encodeMessage(approval()).view(), parts, &stranger);
    EXPECT_EQ(macChannel.open(envelope, now).error(), EnvelopeError::invalidSignature);
}

TEST_F(ChannelPair, LargestPlaintextSealsAndOneByteMoreIsTooLarge) {
    // JSON of {"keyProvision":{"key":"…"}} grows by 4 characters per 3 key bytes; find the key
    // length whose message is exactly 16356 bytes of JSON.
    auto provision = [](std::size_t keyLength) {
        return Message{Message::KeyProvision{SecretBytes(keyLength)}};
    };
    // The limit of 16356 is the 16384 allowed for a sealed box less 28 for nonce and tag. The loop
    // tries one byte more each time and so stops at the last length that fits.
    std::size_t keyLength = 12000;
    while (encodeMessage(provision(keyLength + 1)).size() <= 16356) ++keyLength;
    ASSERT_LE(encodeMessage(provision(keyLength)).size(), 16356u);
    EXPECT_TRUE(macChannel.seal(provision(keyLength), now));
    // The text alone has 16400 characters, past the limit whatever JSON surrounds it.
    Message tooBig = Message::Request{
        PasswordRequest::make(PromptKind::admin, std::string(16400, 's'), "Mac", now)};
    EXPECT_EQ(macChannel.seal(tooBig, now).error(), EnvelopeError::messageTooLarge);
}

TEST_F(ChannelPair, TwoSealsOfOneMessageShareNothingButTheHeaderLayout) {
    // Same message and same time, so any difference below comes from what `seal` draws afresh. The
    // key depends on id and salt, which is why the ciphertext differs too.
    const Bytes a = *macChannel.seal(request(), now);
    const Bytes b = *macChannel.seal(request(), now);
    ASSERT_EQ(a.size(), b.size());
    auto part = [](const Bytes& e, std::size_t from, std::size_t length) {
        return Bytes(e.begin() + from, e.begin() + from + length);
    };
    EXPECT_NE(part(a, 2, 16), part(b, 2, 16));    // id
    EXPECT_NE(part(a, 18, 32), part(b, 18, 32));  // salt
    EXPECT_NE(part(a, 62, 12), part(b, 62, 12));  // nonce
    EXPECT_NE(part(a, 74, 20), part(b, 74, 20));  // ciphertext
}

TEST_F(ChannelPair, KeyDerivationInfoHasTheAgreedForm) {
    const Uuid id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const Bytes info = SecureChannel::keyDerivationInfo(DeviceRole::phone, id);
    // Both parties must build these bytes identically, down to the upper-case id, or their keys
    // differ. The length is 12 for the label, 10 for the direction, 1 for the space and 36 for the
    // id.
    EXPECT_EQ(std::string(info.begin(), info.end()),
              "Norvanta v1 phoneToMac E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(info.size(), 59u);
}

// Without one lock over both lookup and insertion, two threads could each find the id unseen and
// both accept it. One accepted and seven replayed add up to all eight threads, so no other error
// slipped in.
TEST_F(ChannelPair, ConcurrentOpeningsAcceptAnEnvelopeOnce) {
    const Bytes envelope = *phoneChannel.seal(approval(), now);
    std::atomic<int> accepted{0}, replayed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto opened = macChannel.open(envelope, now);
            if (opened) {
                ++accepted;
            } else if (opened.error() == EnvelopeError::replayed) {
                ++replayed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(replayed, 7);
}

// The wall clock runs two minutes ahead for one envelope and is then set right. The envelopes
// opened before must still count as opened: the jump is no reason to forget them.
TEST_F(ChannelPair, AWallClockJumpDoesNotMakeRecentEnvelopesReplayable) {
    const Bytes first = *phoneChannel.seal(approval(), now);
    ASSERT_TRUE(macChannel.open(first, now));
    // 121 seconds is just past the 120-second replay window: a memory aged by wall time would drop
    // `first` while opening the next envelope.
    const Date ahead = now.addingSeconds(121);
    ASSERT_TRUE(macChannel.open(*phoneChannel.seal(approval(), ahead), ahead));
    EXPECT_EQ(macChannel.open(first, now.addingSeconds(1)).error(), EnvelopeError::replayed);
}

// A Mac channel whose replay memory runs on a clock the test sets; the wall clock stays put.
struct ClockedChannel : ChannelPair {
    // `start` and `monotonic` must be declared in this order and before `channel`, whose clock
    // reads `monotonic` through `this`.
    const double start = 5000;
    double monotonic = start;
    SecureChannel channel{mac, phone->publicKeys(), DeviceRole::mac, [this] { return monotonic; }};

    Bytes sealed() const { return *phoneChannel.seal(approval(), now); }
    // Counts from `start`, not from the last call; calls within a test must go upwards, as the
    // clock may not run backwards.
    void at(double secondsAfterStart) { monotonic = start + secondsAfterStart; }
};

TEST_F(ClockedChannel, ForgetsIdsOldestFirstOnceOlderThanTheReplayWindow) {
    const Bytes a = sealed(), b = sealed(), c = sealed();
    ASSERT_TRUE(channel.open(a, now));
    at(60);
    ASSERT_TRUE(channel.open(b, now));
    at(100);
    ASSERT_TRUE(channel.open(c, now));

    at(120);  // a is exactly as old as the window and still remembered
    EXPECT_EQ(channel.open(a, now).error(), EnvelopeError::replayed);
    at(120.001);
    // The refusal at 120 did not renew a's age, or it would still be remembered. Opening it now
    // records it again, behind c.
    EXPECT_TRUE(channel.open(a, now)) << "a is forgotten once older than the window";
    EXPECT_EQ(channel.open(b, now).error(), EnvelopeError::replayed);
    EXPECT_EQ(channel.open(c, now).error(), EnvelopeError::replayed);

    at(180.001);  // b is gone; c (80 s) and a again (60 s) remain
    EXPECT_TRUE(channel.open(b, now));
    EXPECT_EQ(channel.open(c, now).error(), EnvelopeError::replayed);
    EXPECT_EQ(channel.open(a, now).error(), EnvelopeError::replayed);
}

TEST_F(ClockedChannel, WhenFullOfRecentIdsItRefusesEnvelopesAsReplays) {
    const Bytes oldest = sealed();
    ASSERT_TRUE(channel.open(oldest, now));
    at(1);
    // Starts at 1 because `oldest` already takes one place: 1023 more ids, all opened at second 1,
    // make 1024.
    for (std::size_t i = 1; i < Envelope::replayMemoryCapacity; ++i) {
        ASSERT_TRUE(channel.open(sealed(), now)) << i;
    }
    const Bytes fresh = sealed(), another = sealed();

    at(120);  // nothing is old enough to forget
    EXPECT_EQ(channel.open(fresh, now).error(), EnvelopeError::replayed);
    at(120.5);  // the oldest id makes room for exactly one
    EXPECT_TRUE(channel.open(fresh, now)) << "a refused envelope is judged afresh";
    EXPECT_EQ(channel.open(another, now).error(), EnvelopeError::replayed);
    // `oldest` itself was forgotten at 120.5, but `fresh` took its place, so it is refused for
    // lack of room.
    EXPECT_EQ(channel.open(oldest, now).error(), EnvelopeError::replayed) << "full again";
    // The 1023 ids from second 1 are now 120.001 seconds old; only `fresh` remains.
    at(121.001);  // the rest have aged out
    EXPECT_TRUE(channel.open(another, now));
    EXPECT_TRUE(channel.open(oldest, now));
}

}  // namespace
}  // namespace norvanta
