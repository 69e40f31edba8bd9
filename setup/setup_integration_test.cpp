// The setup flow over the real phone link on the simulated radio, with simulated phones, the
// real state store and vault, the simulated directory and key store: the simulated world, on
// virtual time. After each scenario the state file is read back into a
// fresh store and compared with what the flow reported.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/setup_flow.h"
#include "world/world.h"

namespace norvanta {
namespace {

using testing::SimPhone;
using Step = SetupFlow::Step;
using Status = SetupFlow::DeviceProgress::Status;

// The world is built with this text as the Mac account's password and the tests submit it as the
// right answer. Both must be the same string, or the flow would turn it down like the wrong one in
// the first test.
const std::string macPassword = "correct paard batterij";
const DeviceTraits faceIDiPhone{DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone};
const DeviceTraits touchIDiPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};

SecretBytes secret(std::string_view text) {
    return SecretBytes(asBytes(text));
}

// Both flows are built on the same world's services, so a phone paired through `pairing` is one
// that `password` can update later. What crosses the radio gets its turn when the virtual time
// advances, hence the advance(1) after a send or a submitted password.
class SetupIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a Mac that
        // didn't start or with flows that are still null.
        ASSERT_TRUE(world.startMac());
        pairing = makeFlow(SetupFlow::Mode::pair);
        password = makeFlow(SetupFlow::Mode::updatePassword);
        // What the app model does with a device's hello: keep its traits.
        link->addObserver([s = store](const TransportEvent& event) {
            // The lambda holds its own shared pointer to the store instead of `this`, so it
            // doesn't depend on how long the fixture lives.
            const auto* received = event.received();
            if (!received) return;
            if (const auto* hello = received->message.as<Message::Hello>()) {
                (void)s->updateTraits(received->from, hello->traits);
            }
        });
    }

    std::shared_ptr<SetupFlow> makeFlow(SetupFlow::Mode mode) {
        return SetupFlow::create(mode, world.setupServices());
    }

    // A phone near the Mac that scans the code on screen and sends its pair request.
    std::unique_ptr<SimPhone> scanAndRequest(const std::string& name,
                                             std::optional<DeviceTraits> traits = faceIDiPhone) {
        auto phone = std::make_unique<SimPhone>(radio, time, traits);
        phone->connect();
        time->advance(1);
        // A flow must be showing a code before this, since the request is made from the last one.
        // EXPECT is used because gtest's ASSERT macros work only in functions that return void.
        EXPECT_TRUE(phone->sendPairRequest(world.lastCode(), name));
        time->advance(1);
        return phone;
    }

    // Pairs a phone through the pairing flow, password and confirmation included.
    std::unique_ptr<SimPhone> pairCompletely(const std::string& name) {
        // Starting a flow that is already done begins a new pairing, so a test can call this
        // several times to pair several phones.
        pairing->start();
        auto phone = scanAndRequest(name);
        pairing->submitPassword(secret(macPassword));
        time->advance(1);
        EXPECT_TRUE(phone->confirmKey());
        time->advance(1);
        // Only the kind is compared, because the text of the done step contains the phone's name.
        // If this fails the phone is still returned and the test goes on.
        EXPECT_EQ(pairing->step()->kind, Step::Case::done);
        return phone;
    }

    // The result points into the device list that was searched, or is null for an unknown phone.
    // Use it in the same expression and don't keep it across a step that may change the devices.
    const MacState::Device* stored(const Uuid& phoneID) const {
        for (const auto& d : store->state().devices) {
            if (d.phoneID == phoneID) return &d;
        }
        return nullptr;
    }

    // Reads the file into a fresh store: it holds exactly what the running store holds.
    MacState reloaded() {
        MacState fresh = world.reloadedStateStore()->state();
        EXPECT_EQ(fresh, store->state());
        return fresh;
    }

    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    // Members are initialised in the order they are declared: the sink must stay above the world
    // that takes it, and the world above the pointers below that are read from it.
    World world{{.logSink = sink, .password = macPassword}};
    std::shared_ptr<VirtualTime> time = world.time;
    std::shared_ptr<SimRadio> radio = world.radio;
    std::shared_ptr<PhoneLink> link = world.phoneLink();
    std::shared_ptr<StateStore> store = world.stateStore();
    std::shared_ptr<Vault> vault = world.vault();
    std::shared_ptr<SetupFlow> pairing;
    std::shared_ptr<SetupFlow> password;
};

TEST_F(SetupIntegrationTest, APhonePairsEndToEndAndItsKeyOpensTheSealedPassword) {
    pairing->start();
    ASSERT_EQ(pairing->step().get(), Step::showingCode());
    auto phone = scanAndRequest("Telefoon van Eva");
    ASSERT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_EQ(pairing->phoneName().get(), "Telefoon van Eva");
    // The sending central became the device's connection at once and greeted it.
    EXPECT_EQ(link->connectedDevices(), std::set<Uuid>{phone->phoneID()});
    EXPECT_FALSE(phone->receivedOfKind("hello").empty());
    EXPECT_EQ(pairing->traits().get(), faceIDiPhone);

    // A wrong password leaves the flow usable: it reports a problem and sends no key, and the
    // right password is then accepted without a new start or a new scan.
    pairing->submitPassword(secret("hunter2"));
    time->advance(1);
    EXPECT_EQ(pairing->problem().get(), "That’s not the password of this Mac account. Try again.");
    EXPECT_FALSE(phone->provisionedKey());

    pairing->submitPassword(secret(macPassword));
    time->advance(1);
    // Sending the key isn't the end of pairing. The flow waits here until the phone confirms it,
    // and only then reports done.
    ASSERT_EQ(pairing->step().get(), Step::waitingForPhone());
    ASSERT_TRUE(phone->provisionedKey());
    ASSERT_TRUE(phone->confirmKey());
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::done("Paired with Telefoon van Eva"));

    // Opening takes both the key the phone received and that phone's ID. This proves that the key
    // delivered over the radio belongs to what the vault sealed, which the flow's own steps can't
    // show.
    auto opened = vault->openPassword(phone->provisionedKey()->view(), phone->phoneID());
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, secret(macPassword));
    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 1u);
    EXPECT_EQ(state.devices[0].phoneID, phone->phoneID());
    EXPECT_EQ(state.devices[0].name, "Telefoon van Eva");
    EXPECT_EQ(state.devices[0].phoneKeys, phone->publicKeys());
    EXPECT_EQ(state.devices[0].traits, faceIDiPhone);
    EXPECT_TRUE(state.devices[0].sealedPassword);
    EXPECT_TRUE(state.tombstones.empty());
}

TEST_F(SetupIntegrationTest, SameNameIsChangedAndAReplacedCodeIsRefusedWhileTheCurrentWorks) {
    auto first = pairCompletely("Telefoon van Eva");

    pairing->start();
    // The old code must be read before refreshCode(), because afterwards lastCode() gives the
    // replacement and the refusal would not be tested.
    const std::string oldCode = world.lastCode();
    pairing->refreshCode();
    auto second = std::make_unique<SimPhone>(radio, time, touchIDiPad);
    second->connect();
    time->advance(1);
    ASSERT_TRUE(second->sendPairRequest(oldCode, "Telefoon van Eva"));
    time->advance(1);
    // A refused request keeps the code on screen, so the phone can simply try again. It also
    // leaves no trace in the store.
    EXPECT_EQ(pairing->step().get(), Step::showingCode());
    EXPECT_EQ(pairing->problem().get(), "Pairing failed. Scan the code again.");
    EXPECT_FALSE(stored(second->phoneID()));

    // The same phone retries over the connection it already has, this time with the current code.
    // Success also clears the earlier problem, and the taken name gets a number: the second
    // "Telefoon van Eva" becomes "Telefoon van Eva 2".
    ASSERT_TRUE(second->sendPairRequest(world.lastCode(), "Telefoon van Eva"));
    time->advance(1);
    ASSERT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_FALSE(pairing->problem().get());
    EXPECT_EQ(pairing->phoneName().get(), "Telefoon van Eva 2");

    // The second phone is in the file although no password was entered for it yet: the pair
    // request alone stores the device, and its sealed password comes later.
    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 2u);
    EXPECT_EQ(state.devices[0].name, "Telefoon van Eva");
    EXPECT_TRUE(state.devices[0].sealedPassword);
    EXPECT_EQ(state.devices[1].phoneID, second->phoneID());
    EXPECT_EQ(state.devices[1].name, "Telefoon van Eva 2");
    EXPECT_FALSE(state.devices[1].sealedPassword);
}

TEST_F(SetupIntegrationTest, UpdatingWithOneNearPhoneDropsTheFarPhonesPassword) {
    // The order of pairing matters: the near phone comes first in the store and in the progress
    // list, so index 0 below is the near phone and index 1 the far one.
    auto near = pairCompletely("Telefoon van Eva");
    auto far = pairCompletely("Tablet van Eva");
    // The update replaces the key held by the phone, so the old one is copied now to be tried
    // against the vault afterwards.
    const auto nearKey = near->provisionedKey()->copy();
    far->central().disconnect();
    time->advance(1);
    ASSERT_EQ(link->connectedDevices(), std::set<Uuid>{near->phoneID()});

    password->start();
    ASSERT_EQ(password->step().get(), Step::enterPassword());
    EXPECT_FALSE(password->phoneName().get());
    password->submitPassword(secret(macPassword));
    time->advance(1);
    ASSERT_EQ(password->step().get(), Step::waitingForPhone());
    ASSERT_EQ(password->progress()->size(), 2u);
    EXPECT_EQ(password->progress()->at(0).status, Status::waiting);
    EXPECT_EQ(password->progress()->at(1).status, Status::notNearby);
    // The far phone loses its sealed password as soon as the update is under way, before the near
    // phone has confirmed anything. It stays paired, but needs setup again.
    EXPECT_FALSE(stored(far->phoneID())->sealedPassword);
    // A fresh key: the old one no longer opens the password.
    EXPECT_NE(*near->provisionedKey(), nearKey);
    EXPECT_FALSE(vault->openPassword(nearKey.view(), near->phoneID()));

    ASSERT_TRUE(near->confirmKey());
    time->advance(1);
    EXPECT_EQ(password->step().get(),
              Step::done("Password updated on Telefoon van Eva. Needs setup: Tablet van Eva (not "
                         "nearby)"));
    EXPECT_TRUE(vault->openPassword(near->provisionedKey()->view(), near->phoneID()));
    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 2u);
    EXPECT_TRUE(state.devices[0].sealedPassword);
    EXPECT_FALSE(state.devices[1].sealedPassword);
}

TEST_F(SetupIntegrationTest, APhoneThatNeverConfirmsStaysPairedWithoutAPassword) {
    pairing->start();
    auto phone = scanAndRequest("Telefoon van Eva");
    pairing->submitPassword(secret(macPassword));
    time->advance(1);
    ASSERT_EQ(pairing->step().get(), Step::waitingForPhone());
    ASSERT_TRUE(phone->provisionedKey());
    // One second has passed since the password was submitted, so this stops at the deadline minus
    // 1 and the flow must still wait. The next advance of 2 ends at the deadline plus 1, when it
    // must have given up.
    time->advance(SetupFlow::confirmationDeadline - 2);
    EXPECT_EQ(pairing->step().get(), Step::waitingForPhone());
    time->advance(2);
    EXPECT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_EQ(pairing->problem().get(),
              "Your iPhone didn’t confirm in time. Keep Norvanta open on your iPhone and try "
              "again.");
    // A late confirmation changes nothing.
    ASSERT_TRUE(phone->confirmKey());
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::enterPassword());
    const MacState state = reloaded();
    // Missing the deadline takes back the password but not the pairing: the device remains in the
    // file, and the user can enter the password again without scanning.
    ASSERT_EQ(state.devices.size(), 1u);
    EXPECT_FALSE(state.devices[0].sealedPassword);
}

TEST_F(SetupIntegrationTest, AKeyInvalidatedByATouchIDiPadIsNamedSo) {
    pairing->start();
    auto pad = scanAndRequest("Tablet van Eva", touchIDiPad);
    EXPECT_EQ(pairing->traits().get(), touchIDiPad);
    pairing->submitPassword(secret(macPassword));
    time->advance(1);
    ASSERT_EQ(pairing->step().get(), Step::waitingForPhone());
    ASSERT_EQ(pairing->progress()->size(), 1u);
    EXPECT_EQ(pairing->progress()->front().traits, touchIDiPad);
    // The phone reports that its key can't be used, which ends the wait at once and not at the
    // deadline. The problem text then follows the device's traits, here Touch ID and iPad.
    ASSERT_TRUE(pad->invalidateKey());
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_EQ(pairing->problem().get(),
              "Touch ID on your iPad couldn’t unlock the key. Try again.");
    // A timer left running could later report a missed confirmation over the problem shown now.
    EXPECT_FALSE(pairing->hasConfirmationTimer());
    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 1u);
    EXPECT_EQ(state.devices[0].traits, touchIDiPad);
    EXPECT_FALSE(state.devices[0].sealedPassword);
}

}  // namespace
}  // namespace norvanta
