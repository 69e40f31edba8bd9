/*
 * Exercises FakeLink on virtual time, so expiry and time-outs happen exactly when a test moves the
 * clock. Answers from delivery waits are appended to one list, which makes both a missing answer
 * and a second one visible. The tests cover the pairing window, the ways a wait can end, and
 * forgetting a device with and without a tombstone.
 */
#include "core/testing/fake_link.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/main_scheduler.h"
#include "crypto/crypto.h"
#include "protocol/identity.h"
#include "protocol/pairing.h"
#include "sim/virtual_time.h"

namespace norvanta::testing {
namespace {

struct FakeLinkTest : ::testing::Test {
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // Uses `time` in its initializer, so it has to be declared after it.
    FakeLink link{std::make_shared<MainScheduler>(time->makeQueue("main"), time)};
    const Uuid phone = randomUuid();
    const Uuid central = randomUuid();
    std::vector<bool> answers;

    std::function<void(bool)> answer() {
        return [this](bool delivered) { answers.push_back(delivered); };
    }
};

TEST_F(FakeLinkTest, PairingWindowPassesRequestsUntilClosedOrPastExpiry) {
    auto identity = SoftwareIdentity::create();
    ASSERT_TRUE(identity);
    const PairingInvite invite =
        PairingInvite::make(randomUuid(), "Mac", identity->publicKeys(), time->now());
    auto made = PairRequest::make(invite, phone, "iPhone", identity->publicKeys());
    ASSERT_TRUE(made);
    const PairRequest request = std::move(*made);
    int handled = 0;
    link.openPairingWindow(invite, [&](const PairRequest& r, const Uuid& from) {
        EXPECT_EQ(r.phoneID, phone);
        EXPECT_EQ(from, central);
        ++handled;
    });
    EXPECT_TRUE(link.deliverPairRequest(request, central));
    time->setNow(invite.expiresAt);
    EXPECT_TRUE(link.deliverPairRequest(request, central)) << "open at the very instant";
    time->setNow(invite.expiresAt.addingSeconds(0.001));
    EXPECT_FALSE(link.deliverPairRequest(request, central));
    // Back at an instant when the window would still be open, so the refusal that follows can come
    // only from closing it.
    time->setNow(invite.expiresAt);
    link.closePairingWindow();
    EXPECT_FALSE(link.deliverPairRequest(request, central));
    EXPECT_EQ(handled, 2);
}

TEST_F(FakeLinkTest, WaitForDeliveryAnswersOnceByTransmitTimeoutOrLostConnection) {
    // The channel is only stored here, so null will do; giving a central is what connects the
    // device.
    link.registerDevice(phone, nullptr, central);
    ASSERT_TRUE(link.connectedDevices().contains(phone));

    link.waitForDelivery(phone, 2.0, answer());
    EXPECT_EQ(answers, (std::vector<bool>{true})) << "nothing queued: true at once";

    // Without holding, a send leaves nothing queued and the next wait would answer at once.
    link.setHolding({phone});
    (void)link.send(Message::Unpair{}, {phone});
    link.waitForDelivery(phone, 2.0, answer());
    link.transmit(phone);
    // Runs well past the 2 second time-out to show that the transmit cancelled it and no second
    // answer arrives.
    time->advance(5);
    EXPECT_EQ(answers, (std::vector<bool>{true, true}));

    (void)link.send(Message::Unpair{}, {phone});
    link.waitForDelivery(phone, 2.0, answer());
    // At 1.999 seconds the count is still 2; the next 0.001 reaches the time-out and adds false.
    // The transmit after it finds no wait left to answer.
    time->advance(1.999);
    EXPECT_EQ(answers.size(), 2u);
    time->advance(0.001);
    link.transmit(phone);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false}));

    (void)link.send(Message::Unpair{}, {phone});
    link.waitForDelivery(phone, 2.0, answer());
    // The disconnect itself answers false, and the advance shows that the time-out adds nothing
    // more.
    link.disconnect(phone);
    time->advance(5);
    EXPECT_EQ(answers, (std::vector<bool>{true, true, false, false}));
}

TEST_F(FakeLinkTest, ForgottenDeviceWithTombstoneIsToldLater) {
    std::vector<Uuid> done;
    link.setOnTombstoneDone([&](const Uuid& id) { done.push_back(id); });
    link.registerDevice(phone, nullptr, central);
    link.forget(phone, true);
    EXPECT_FALSE(link.connectedDevices().contains(phone));
    EXPECT_FALSE(link.registered().contains(phone));
    EXPECT_TRUE(link.tellTombstone(phone));
    // Telling the device used up its tombstone, so the callback is recorded once.
    EXPECT_FALSE(link.tellTombstone(phone));
    EXPECT_EQ(done, (std::vector<Uuid>{phone}));

    const Uuid other = randomUuid();
    // Without a central the device is registered but not connected.
    link.registerDevice(other, nullptr, std::nullopt);
    EXPECT_FALSE(link.connectedDevices().contains(other));
    link.forget(other, false);
    // Forgotten without a tombstone, there is nobody to tell, yet the forget itself is still
    // recorded.
    EXPECT_FALSE(link.tellTombstone(other));
    ASSERT_EQ(link.forgotten().size(), 2u);
    EXPECT_FALSE(link.forgotten()[1].keepTombstone);
}

}  // namespace
}  // namespace norvanta::testing
