// Proof that the protocol code leaves no copy of a key or a pairing secret in freed memory.
// The one source file of the protocol test binary that installs the release hooks.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/testing/release_watch.h"
#include "base/testing/release_watch_hooks.h"
#include "crypto/crypto.h"
#include "protocol/base64.h"
#include "protocol/identity.h"
#include "protocol/messages.h"
#include "protocol/pairing.h"
#include "protocol/secure_channel.h"

namespace norvanta {
namespace {

const Date now = Date::fromMilliseconds(1'765'000'000'000);

// A fresh secret and the texts it travels as. The Base64 forms are built once here, before any
// scan, and wiped by the fixture itself.
struct Secret {
    Bytes raw = randomBytes(32);
    std::string base64 = base64Encode(raw);
    std::string base64url = base64urlEncode(raw);

    ~Secret() {
        wipe(raw);
        secureZero(base64.data(), base64.size());
        secureZero(base64url.data(), base64url.size());
    }
    void lookFor(testing::FreedBlockScan& scan) const {
        ASSERT_TRUE(scan.lookFor(raw));
        ASSERT_TRUE(scan.lookFor(asBytes(base64)));
        ASSERT_TRUE(scan.lookFor(asBytes(base64url)));
    }
};

struct ChannelPair {
    std::shared_ptr<SoftwareIdentity> mac =
        std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create());
    std::shared_ptr<SoftwareIdentity> phone =
        std::make_shared<SoftwareIdentity>(*SoftwareIdentity::create());
    SecureChannel macChannel{mac, phone->publicKeys(), DeviceRole::mac};
    SecureChannel phoneChannel{phone, mac->publicKeys(), DeviceRole::phone};
};

Message approvalWith(const Bytes& key) {
    return Message::Approval{randomUuid(), randomBytes(32), SecretBytes(ByteView(key))};
}
Message provisionWith(const Bytes& key) {
    return Message::KeyProvision{SecretBytes(ByteView(key))};
}

// Runs `operation` (setup done by the caller) under a scan for the patterns that `setUp` gives
// and returns how many freed blocks held one of them.
std::size_t blocksHolding(const std::function<void(testing::FreedBlockScan&)>& setUp,
                          const std::function<void()>& operation) {
    testing::FreedBlockScan scan;
    EXPECT_TRUE(scan.isActive());
    setUp(scan);
    operation();
    EXPECT_GT(scan.blocksFreed(), 0u);
    return scan.blocksHoldingSecrets();
}
std::size_t blocksHolding(const Secret& secret, const std::function<void()>& operation) {
    return blocksHolding([&](testing::FreedBlockScan& scan) { secret.lookFor(scan); }, operation);
}

TEST(SecretRelease, TheWatchSeesAnUnwipedCopy) {
    Secret secret;
    const std::size_t held = blocksHolding(secret, [&] { Bytes copy = secret.raw; });
    EXPECT_EQ(held, 1u);
}

TEST(SecretRelease, KeyMessagesLeaveNoCopyInFreedMemory) {
    ChannelPair pair;
    const std::function<Message(const Bytes&)> makers[] = {approvalWith, provisionWith};
    const char* names[] = {"approval", "keyProvision"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(names[i]);
        // The sender of each kind: the phone approves, the Mac provisions.
        SecureChannel& sender = i == 0 ? pair.phoneChannel : pair.macChannel;
        SecureChannel& receiver = i == 0 ? pair.macChannel : pair.phoneChannel;
        {
            Secret secret;
            Message message = makers[i](secret.raw);
            const std::size_t held =
                blocksHolding(secret, [&] { auto json = encodeMessage(message); });
            EXPECT_EQ(held, 0u) << "encode";
        }
        {
            Secret secret;
            const SecretBytes json = encodeMessage(makers[i](secret.raw));
            const std::size_t held = blocksHolding(secret, [&] {
                auto decoded = decodeMessage(json);
                ASSERT_TRUE(decoded);
            });
            EXPECT_EQ(held, 0u) << "decode";
        }
        {
            Secret secret;
            Message message = makers[i](secret.raw);
            const std::size_t held = blocksHolding(secret, [&] {
                auto envelope = sender.seal(message, now);
                ASSERT_TRUE(envelope);
            });
            EXPECT_EQ(held, 0u) << "seal";
        }
        {
            Secret secret;
            const Bytes envelope = *sender.seal(makers[i](secret.raw), now);
            const std::size_t held = blocksHolding(secret, [&] {
                auto opened = receiver.open(envelope, now);
                ASSERT_TRUE(opened);
            });
            EXPECT_EQ(held, 0u) << "open";
        }
    }
}

TEST(SecretRelease, PairingURLLeavesNoCopyInFreedMemory) {
    auto mac = *SoftwareIdentity::create();
    const PairingInvite invite =
        PairingInvite::make(randomUuid(), "Work Mac", mac.publicKeys(), now);
    Secret secret;
    wipe(secret.raw);
    secret.raw = invite.secret.exposeCopy();
    secret.base64 = base64Encode(secret.raw);
    secret.base64url = base64urlEncode(secret.raw);
    // The URL's payload is the secret too, in another encoding.
    const SecretString payload = invite.url().substr(PairingInvite::urlPrefix.size());
    const auto withPayload = [&](testing::FreedBlockScan& scan) {
        secret.lookFor(scan);
        ASSERT_TRUE(scan.lookFor(asBytes(payload)));
    };
    {
        const std::size_t held = blocksHolding(withPayload, [&] { auto url = invite.url(); });
        EXPECT_EQ(held, 0u) << "making the URL";
    }
    {
        const SecretString url = invite.url();
        const std::size_t held = blocksHolding(withPayload, [&] {
            auto read = PairingInvite::fromURL(url);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->secret, invite.secret);
        });
        EXPECT_EQ(held, 0u) << "reading the URL";
    }
}

}  // namespace
}  // namespace norvanta
