// The unpairer over the real phone link on the simulated radio, with simulated phones, the real
// state store and the vault's sealed passwords: the simulated world, on virtual time.
// After each scenario a fresh store reads the file back and must find what the unpairer reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/unpairer.h"
#include "state/testing/sample_state.h"
#include "transport/testing/channel_pair.h"
#include "world/world.h"

namespace norvanta {
namespace {

using testing::SimPhone;

// One call of onUnpaired, kept so that tests can compare the whole list and so catch a missing,
// repeated or wrong report. The stream operator makes gtest print readable values when a
// comparison fails.
struct Unpaired {
    Uuid phoneID;
    std::string name;
    bool byDevice;
    friend bool operator==(const Unpaired&, const Unpaired&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Unpaired& u) {
        return out << u.phoneID.text() << " " << u.name << (u.byDevice ? " byDevice" : "");
    }
};

// Keeps the order of the entries, so comparisons with the result check order as well as content.
std::vector<Uuid> idsOf(const std::vector<DeviceChannels::Entry>& entries) {
    std::vector<Uuid> ids;
    for (const auto& e : entries) ids.push_back(e.phoneID);
    return ids;
}

// The phones are paired by hand here, without the setup flow, so that only the unpairer is under
// test. Each test starts with two stored phones that both have a sealed password and are not yet
// connected.
class UnpairIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(world.startMac());
        a = pairedPhone("Telefoon van Eva");
        b = pairedPhone("Tablet van Eva");
        // Both phones need a sealed password from the start, because expectStored() requires the
        // vault's devices to be exactly the stored ones.
        ASSERT_TRUE(
            vault->sealPassword(asBytes("correct paard batterij"), {a->phoneID(), b->phoneID()}));
        // The callbacks that the unpairer gives the link hold it weakly. The fixture's pointer
        // keeps it alive; without it, incoming unpair messages and finished tombstones would be
        // ignored.
        unpairer = Unpairer::create(link, store, scheduler, sink);
        unpairer->onUnpaired = [this](const Uuid& id, const std::string& name, bool byDevice) {
            unpaired.push_back({id, name, byDevice});
        };
    }

    // A phone paired with the Mac: in the state file, registered with the link, trusting the Mac.
    std::unique_ptr<SimPhone> pairedPhone(const std::string& name) {
        auto phone = std::make_unique<SimPhone>(radio, time);
        // Trust has to be set on both sides: the phone gets the Mac's public keys, and the link
        // gets a channel made from the phone's. The channel reads the virtual clock, so its time
        // moves along with the test's.
        phone->trustMac(mac->publicKeys());
        link->registerDevice(
            phone->phoneID(),
            std::make_shared<SecureChannel>(mac, phone->publicKeys(), DeviceRole::mac,
                                            [t = time] { return t->monotonicSeconds(); }),
            std::nullopt);
        // The sample only fills in the other fields. ID and keys must be those of the simulated
        // phone, or the store and the link would be speaking of different devices.
        MacState::Device device = testing::sampleDevice(name);
        device.phoneID = phone->phoneID();
        device.phoneKeys = phone->publicKeys();
        EXPECT_TRUE(store->addDevice(device));
        return phone;
    }

    void connect(SimPhone& phone) {
        phone.connect();
        time->advance(1);
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(link->connectedDevices().contains(phone.phoneID()));
    }

    // What the file holds matches memory, and the stored devices and tombstones are these.
    void expectStored(const std::vector<Uuid>& devices, const std::vector<Uuid>& tombstones) {
        // Both lists are compared in the order of the file, so pass the IDs in the order in which
        // the phones were added.
        const MacState fresh = world.reloadedStateStore()->state();
        EXPECT_EQ(fresh, store->state());
        std::vector<Uuid> storedDevices;
        for (const auto& d : fresh.devices) storedDevices.push_back(d.phoneID);
        std::vector<Uuid> storedTombstones;
        for (const auto& t : fresh.tombstones) storedTombstones.push_back(t.phoneID);
        EXPECT_EQ(storedDevices, devices);
        EXPECT_EQ(storedTombstones, tombstones);
        // The sealed password went with its device.
        EXPECT_EQ(vault->devicesWithPassword(), std::set<Uuid>(devices.begin(), devices.end()));
    }

    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    World world{{.logSink = sink}};
    std::shared_ptr<VirtualTime> time = world.time;
    std::shared_ptr<MainScheduler> scheduler = world.scheduler;
    std::shared_ptr<SimRadio> radio = world.radio;
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    std::shared_ptr<PhoneLink> link = world.phoneLink();
    std::shared_ptr<StateStore> store = world.stateStore();
    std::shared_ptr<Vault> vault = world.vault();
    std::shared_ptr<Unpairer> unpairer;
    std::vector<Unpaired> unpaired;

    std::unique_ptr<SimPhone> a;
    std::unique_ptr<SimPhone> b;
};

TEST_F(UnpairIntegrationTest, AConnectedPhoneIsToldAndLeavesNoTombstone) {
    // The second phone is connected too, to show that the message goes to the chosen phone alone.
    connect(*a);
    connect(*b);
    unpairer->unpair(a->phoneID());
    time->advance(1);

    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    EXPECT_TRUE(b->receivedOfKind("unpair").empty());
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{a->phoneID(), "Telefoon van Eva", false}}));
    // The single line shows which path was taken: the message was delivered in time, so
    // sendFinished() removed the device without a tombstone. The other paths log a line before
    // this one.
    EXPECT_EQ(sink->messages("Unpairer"), std::vector<std::string>{"Ontkoppeld"});
    EXPECT_EQ(idsOf(link->channels().devices()), std::vector<Uuid>{b->phoneID()});
    EXPECT_TRUE(link->channels().tombstones().empty());
    EXPECT_EQ(link->connectedDevices(), std::set<Uuid>{b->phoneID()});
    expectStored({b->phoneID()}, {});
}

TEST_F(UnpairIntegrationTest, APhoneOutOfReachIsToldWhenItConnectsAgain) {
    connect(*b);
    unpairer->unpair(a->phoneID());
    // No time is advanced before this check: for a phone that isn't connected, unpair() does the
    // removal and the report within the call itself.
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{a->phoneID(), "Telefoon van Eva", false}}));
    EXPECT_EQ(sink->messages("Unpairer"),
              (std::vector<std::string>{"Toestel niet verbonden: ontkoppelen met tombstone",
                                        "Ontkoppeld, tombstone bewaard"}));
    EXPECT_EQ(idsOf(link->channels().tombstones()), std::vector<Uuid>{a->phoneID()});
    expectStored({b->phoneID()}, {a->phoneID()});

    // It shows up and says hello, which opens only with the tombstone's channel: the link
    // answers with "unpair" and, once that has left, the tombstone goes from link and file.
    a->connect();
    // The connect() helper can't be used for this phone, as it demands that the link counts it as
    // a connected device, and a phone with only a tombstone never becomes one.
    ASSERT_TRUE(a->sendHello());
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    EXPECT_FALSE(link->connectedDevices().contains(a->phoneID()));
    // The link reports the finished tombstone to tombstoneDone(), which removes it from the store.
    // That is why the file is empty of tombstones too.
    EXPECT_TRUE(link->channels().tombstones().empty());
    EXPECT_TRUE(sink->contains(LogLevel::info, "PhoneLink", "Tombstone afgehandeld"));
    expectStored({b->phoneID()}, {});
    // Its later messages find no channel and reach nobody.
    ASSERT_TRUE(a->sendHello());
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    // Handling the tombstone is no second unpairing, so onUnpaired stays at the one report made
    // when the user's request was carried out.
    EXPECT_EQ(unpaired.size(), 1u);
}

TEST_F(UnpairIntegrationTest, APhoneWhoseUnpairDoesNotLeaveInTimeKeepsATombstone) {
    connect(*a);
    // The radio takes nothing more: the frames stay queued.
    radio->setTransmitQueueCapacity(0);
    unpairer->unpair(a->phoneID());
    // Just short of the timeout nothing may have changed: no report, and both phones still in the
    // file. The last 0.01 reaches the timeout exactly, and the wait then ends as not delivered.
    time->advance(Unpairer::deliveryTimeout - 0.01);
    EXPECT_TRUE(unpaired.empty());
    expectStored({a->phoneID(), b->phoneID()}, {});
    time->advance(0.01);
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{a->phoneID(), "Telefoon van Eva", false}}));
    EXPECT_EQ(sink->messages("Unpairer"),
              (std::vector<std::string>{"unpair niet op tijd verstuurd: ontkoppelen met tombstone",
                                        "Ontkoppeld, tombstone bewaard"}));
    EXPECT_EQ(idsOf(link->channels().tombstones()), std::vector<Uuid>{a->phoneID()});
    // With delivery unconfirmed the phone may still think it is paired, so the tombstone is kept
    // to tell it at a later connection.
    expectStored({b->phoneID()}, {a->phoneID()});
}

TEST_F(UnpairIntegrationTest, APhoneThatUnpairsItselfIsRemovedWithoutReply) {
    connect(*a);
    connect(*b);
    // The request comes from the phone this time and reaches handleEvent(), which reports it with
    // byDevice set to true.
    ASSERT_TRUE(b->unpair());
    time->advance(1);
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{b->phoneID(), "Tablet van Eva", true}}));
    EXPECT_EQ(sink->messages("Unpairer"),
              (std::vector<std::string>{"Een toestel heeft ontkoppeld", "Ontkoppeld"}));
    EXPECT_TRUE(b->receivedOfKind("unpair").empty());
    EXPECT_EQ(idsOf(link->channels().devices()), std::vector<Uuid>{a->phoneID()});
    // No tombstone is needed, since the phone has let go of the Mac itself and has nothing left to
    // be told.
    EXPECT_TRUE(link->channels().tombstones().empty());
    expectStored({a->phoneID()}, {});
}

}  // namespace
}  // namespace norvanta
