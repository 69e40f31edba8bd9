/*
 * Drives DeviceChannels with real envelopes: each test phone seals with its own channel, and the
 * matching Mac-side channel is registered as a device or a tombstone. The tests then check which
 * channel answers, which error comes back when none does, and when a central becomes assigned.
 * Order matters throughout, because devices are tried in the order of registration and a channel
 * refuses an envelope it has already opened. The last test runs a table of registration changes,
 * each against a fresh registry.
 */
#include "transport/device_channels.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "transport/testing/channel_pair.h"

namespace norvanta {
namespace {

using testing::makePhoneKeys;
using testing::PhoneKeys;

// One fixed time for sealing and opening, so the envelope's age is zero in every test and cannot
// cause a failure.
const Date now{1'700'000'000.0};

class DeviceChannelsTest : public ::testing::Test {
protected:
    Bytes sealFrom(const PhoneKeys& phone, const Message& message) {
        return phone.phoneChannel->seal(message, now).value();
    }
    // The claimed ID is separate from the sealing phone, so a test can build a hello that is
    // validly sealed by one phone but names another.
    Bytes helloFrom(const PhoneKeys& phone, const Uuid& claimed) {
        return sealFrom(phone, Message::Hello{claimed, std::nullopt});
    }

    // Declared before the phones because members are initialized in order and makePhoneKeys needs
    // it; all three phones are paired with this one identity.
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    PhoneKeys a = makePhoneKeys(mac);
    PhoneKeys b = makePhoneKeys(mac);
    PhoneKeys c = makePhoneKeys(mac);
    Uuid central = randomUuid();
    DeviceChannels channels;
};

// The envelope is well formed, but with both lists empty no channel is tried, so there is no
// channel error to report and the fallback notPaired comes back.
TEST_F(DeviceChannelsTest, NothingToTryIsNotPaired) {
    auto opened = channels.open(helloFrom(a, a.phoneID), central, now);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), make_error_code(ChannelError::notPaired));
}

TEST_F(DeviceChannelsTest, HelloAssignsTheCentralAndOtherMessagesDoNot) {
    channels.setDevice(a.phoneID, a.macChannel);
    channels.setDevice(b.phoneID, b.macChannel);
    // A is registered first and fails on B's envelope, so this also shows that the search goes on
    // to B after a failure. The central stays unassigned because a Decline carries no claim of
    // identity to check.
    auto decline = channels.open(sealFrom(b, Message::Decline{randomUuid()}), central, now);
    ASSERT_TRUE(decline);
    EXPECT_EQ(decline->kind, DeviceChannels::Opened::Case::device);
    EXPECT_EQ(decline->phoneID, b.phoneID);
    EXPECT_FALSE(channels.assignedPhone(central));

    // B's channel opens a hello that claims to be A: refused, nothing assigned.
    auto wrong = channels.open(helloFrom(b, a.phoneID), central, now);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), make_error_code(ChannelError::helloFromOtherDevice));
    EXPECT_FALSE(channels.assignedPhone(central));

    // The same central may try again: the refused hello left nothing behind, and a freshly sealed
    // one that names its real sender is accepted.
    auto hello = channels.open(helloFrom(b, b.phoneID), central, now);
    ASSERT_TRUE(hello);
    EXPECT_EQ(*hello, DeviceChannels::Opened::device(b.phoneID, Message::Hello{b.phoneID, {}}));
    EXPECT_EQ(channels.assignedPhone(central), b.phoneID);
}

TEST_F(DeviceChannelsTest, AssignedDeviceIsTriedFirstAndTheFirstFailureIsReported) {
    channels.setDevice(a.phoneID, a.macChannel);
    channels.setDevice(b.phoneID, b.macChannel);
    channels.addTombstone(c.phoneID, c.macChannel);
    // An envelope C sealed: every device channel fails at the signature, so the error is the
    // first device channel's, never the tombstone's (which would open it).
    Bytes forged = sealFrom(c, Message::Unpair{});
    forged[10] ^= 1;  // inside the id: the signature no longer holds
    // The channels are tried in the order A, B, then C's tombstone, and all three fail; the error
    // kept is A's.
    auto failed = channels.open(forged, central, now);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), make_error_code(EnvelopeError::invalidSignature));

    // Assigned to B: B's channel is tried first, so a replay of B's envelope fails as a replay
    // at B before A is tried (A would report invalidSignature).
    ASSERT_TRUE(channels.open(helloFrom(b, b.phoneID), central, now));
    // The hello above put B in front for this central. The first opening of this envelope succeeds
    // and makes B's channel remember it, which the second opening depends on.
    const Bytes once = sealFrom(b, Message::Decline{randomUuid()});
    ASSERT_TRUE(channels.open(once, central, now));
    // B reports replayed and A then reports invalidSignature; the first error is kept, so seeing
    // replayed proves that B came first.
    auto replay = channels.open(once, central, now);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error(), make_error_code(EnvelopeError::replayed));
    // An unassigned central tries A first.
    auto other = channels.open(once, randomUuid(), now);
    // The same bytes under a new central give the order A, B, so A's invalidSignature is the first
    // error and hides B's replayed.
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), make_error_code(EnvelopeError::invalidSignature));
}

TEST_F(DeviceChannelsTest, TombstoneOpensEvenAHelloWithoutAssigning) {
    channels.setDevice(a.phoneID, a.macChannel);
    channels.setDevice(b.phoneID, b.macChannel);
    channels.remove(b.phoneID, true);
    ASSERT_EQ(channels.tombstones().size(), 1u);
    // Comparing shared pointers checks for the same object, not an equal one: the tombstone must
    // hold the channel that the device had, along with what it has already seen.
    EXPECT_EQ(channels.tombstones()[0].channel, b.macChannel);
    auto opened = channels.open(helloFrom(b, b.phoneID), central, now);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, DeviceChannels::Opened::tombstone(b.phoneID, Message::Hello{b.phoneID, {}}));
    // Checks the whole map rather than one central, so an assignment under any key would fail the
    // test.
    EXPECT_TRUE(channels.assignments().empty());
}

// Each row changes a registry that starts with devices A, B and the central assigned to A, then
// states the expected device order, the number of tombstones and whether the central is still
// assigned.
TEST_F(DeviceChannelsTest, RegistrationChanges) {
    struct Case {
        const char* name;
        // Plain function pointers, so the lambdas cannot capture; the phones and the central reach
        // them as arguments.
        void (*change)(DeviceChannels&, const PhoneKeys& a, const PhoneKeys& b, const Uuid&);
        std::vector<Uuid> (*devices)(const PhoneKeys& a, const PhoneKeys& b);
        std::size_t tombstones;
        bool centralStaysAssigned;
    };
    const Case cases[] = {
        {"setDevice again moves to the end, drops assignment and tombstone",
         [](DeviceChannels& ch, const PhoneKeys& a, const PhoneKeys&, const Uuid&) {
             // Gives A a tombstone beside its device entry, so the expected count of 0 shows that
             // setDevice dropped it.
             ch.addTombstone(a.phoneID, a.macChannel);
             ch.setDevice(a.phoneID, a.macChannel);
         },
         [](const PhoneKeys& a, const PhoneKeys& b) {
             return std::vector{b.phoneID, a.phoneID};
         },
         0, false},
        {"remove without a device entry adds no tombstone",
         [](DeviceChannels& ch, const PhoneKeys&, const PhoneKeys&, const Uuid&) {
             // A random ID matches no entry, so remove returns early: no tombstone despite the
             // true, and A's assignment survives.
             ch.remove(randomUuid(), true);
         },
         [](const PhoneKeys& a, const PhoneKeys& b) {
             return std::vector{a.phoneID, b.phoneID};
         },
         0, true},
        {"remove without tombstone",
         [](DeviceChannels& ch, const PhoneKeys& a, const PhoneKeys&, const Uuid&) {
             ch.remove(a.phoneID, false);
         },
         [](const PhoneKeys&, const PhoneKeys& b) { return std::vector{b.phoneID}; }, 0, false},
        {"assign of an unknown device changes nothing",
         [](DeviceChannels& ch, const PhoneKeys&, const PhoneKeys&, const Uuid& central) {
             // The ID is looked up before the map is written, so the central's existing assignment
             // to A is not overwritten.
             ch.assign(central, randomUuid());
         },
         [](const PhoneKeys& a, const PhoneKeys& b) {
             return std::vector{a.phoneID, b.phoneID};
         },
         0, true},
        {"addTombstone twice keeps one",
         [](DeviceChannels& ch, const PhoneKeys&, const PhoneKeys& b, const Uuid&) {
             // B keeps its device entry, since adding a tombstone does not touch the device list;
             // the second call replaces the first tombstone, leaving 1.
             ch.addTombstone(b.phoneID, b.macChannel);
             ch.addTombstone(b.phoneID, b.macChannel);
         },
         [](const PhoneKeys& a, const PhoneKeys& b) {
             return std::vector{a.phoneID, b.phoneID};
         },
         1, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new registry per row keeps one row's changes out of the next; the channels themselves
        // are shared by all rows, which is harmless as no envelope is opened here.
        DeviceChannels ch;
        ch.setDevice(a.phoneID, a.macChannel);
        ch.setDevice(b.phoneID, b.macChannel);
        ch.assign(central, a.phoneID);
        test.change(ch, a, b, central);
        std::vector<Uuid> ids;
        for (const auto& e : ch.devices()) ids.push_back(e.phoneID);
        // Compares the IDs as a sequence, so a wrong order fails as well as a missing or extra
        // device.
        EXPECT_EQ(ids, test.devices(a, b));
        EXPECT_EQ(ch.tombstones().size(), test.tombstones);
        EXPECT_EQ(ch.assignedPhone(central).has_value(), test.centralStaysAssigned);
    }
}

}  // namespace
}  // namespace norvanta
