// SecureChannel::open on arbitrary bytes. The first input byte picks the mode:
//   even: the rest goes to open as it is (parsing, signature and time checks);
//   odd:  the rest becomes the plaintext of a correctly keyed and signed envelope, so the
//         fuzzer reaches decryption, JSON decoding and the sender rule.
// open must never crash; in the second mode it may only fail as the plaintext deserves.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "protocol/secure_channel.h"
#include "protocol/testing/envelope_builder.h"

namespace {
using namespace norvanta;

struct Parties {
    std::shared_ptr<SoftwareIdentity> mac;
    std::shared_ptr<SoftwareIdentity> phone;
};

const Parties& parties() {
    static const Parties instance = [] {
        auto scalar = [](std::uint8_t fill) { return Bytes(32, fill); };
        return Parties{std::make_shared<SoftwareIdentity>(
                           *SoftwareIdentity::fromScalars(scalar(1), scalar(2))),
                       std::make_shared<SoftwareIdentity>(
                           *SoftwareIdentity::fromScalars(scalar(3), scalar(4)))};
    }();
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto& p = parties();
    const Date now = Date::fromMilliseconds(1'765'000'000'000);
    SecureChannel channel(p.mac, p.phone->publicKeys(), DeviceRole::mac);
    const ByteView rest(data + 1, size - 1);

    if ((data[0] & 1) == 0) {
        auto opened = channel.open(rest, now);
        // Nobody but the phone can sign, so arbitrary bytes never open.
        if (opened) __builtin_trap();
        return 0;
    }

    testing::EnvelopeParts parts;
    parts.timeMilliseconds = now.millisecondsSince1970();
    const Bytes envelope = testing::buildEnvelope(*p.phone, DeviceRole::phone,
                                                  p.mac->publicKeys().agreementKey, rest, parts);
    auto opened = channel.open(envelope, now);
    if (opened) {
        if (!opened->canBeSentBy(DeviceRole::phone)) __builtin_trap();
        // Opening it again is a replay, whatever it held.
        auto again = channel.open(envelope, now);
        if (again || again.error() != EnvelopeError::replayed) __builtin_trap();
    } else if (opened.error() != EnvelopeError::malformed &&
               opened.error() != EnvelopeError::messageNotAllowed) {
        __builtin_trap();
    }
    return 0;
}
