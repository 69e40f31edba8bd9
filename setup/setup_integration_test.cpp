// The setup flow over the real phone link on the simulated radio, with simulated phones, the
// real state store and vault on a state file in a temporary directory, the simulated directory
// and key store, all on virtual time. After each scenario the state file is read back into a
// fresh store and compared with what the flow reported.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/main_scheduler.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/setup_flow.h"
#include "setup/testing/qr_recorder.h"
#include "sim/sim_bluetooth.h"
#include "sim/sim_directory.h"
#include "sim/sim_key_store.h"
#include "sim/virtual_time.h"
#include "state/state_store.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"
#include "state/vault.h"
#include "transport/phone_link.h"
#include "transport/testing/sim_phone.h"

namespace norvanta {
namespace {

using testing::SimPhone;
using Step = SetupFlow::Step;
using Status = SetupFlow::DeviceProgress::Status;

const std::string macPassword = "correct paard batterij";
const DeviceTraits faceIDiPhone{DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone};
const DeviceTraits touchIDiPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};

SecretBytes secret(std::string_view text) {
    return SecretBytes(asBytes(text));
}

class SetupIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        directory->setUser("eva", macPassword);
        link->start(randomUuid());
        radio->powerOn();
        time->runUntilIdle();
        ASSERT_TRUE(store->saveAndCommit(MacState{link->macID(), {}, {}}));
        pairing = makeFlow(SetupFlow::Mode::pair);
        password = makeFlow(SetupFlow::Mode::updatePassword);
        // What the app model does with a device's hello: keep its traits.
        link->addObserver([s = store](const TransportEvent& event) {
            const auto* received = event.received();
            if (!received) return;
            if (const auto* hello = received->message.as<Message::Hello>()) {
                (void)s->updateTraits(received->from, hello->traits);
            }
        });
    }

    std::shared_ptr<SetupFlow> makeFlow(SetupFlow::Mode mode) {
        return SetupFlow::create(
            mode, {.link = link,
                   .stateStore = store,
                   .vault = vault,
                   .verifyPassword =
                       [v = vault](SecretBytes bytes, std::function<void(bool)> completion) {
                           v->verifyPassword(std::move(bytes), std::move(completion));
                       },
                   .scheduler = scheduler,
                   .keyStore = keyStore,
                   .macName = "Werkplek van Eva",
                   .makeQrCode = qr.maker(),
                   .monotonicSeconds = [t = time] { return t->monotonicSeconds(); },
                   .logSink = sink});
    }

    // A phone near the Mac that scans the code on screen and sends its pair request.
    std::unique_ptr<SimPhone> scanAndRequest(const std::string& name,
                                             std::optional<DeviceTraits> traits = faceIDiPhone) {
        auto phone = std::make_unique<SimPhone>(radio, time, traits);
        phone->connect();
        time->advance(1);
        EXPECT_TRUE(phone->sendPairRequest(qr.last(), name));
        time->advance(1);
        return phone;
    }

    // Pairs a phone through the pairing flow, password and confirmation included.
    std::unique_ptr<SimPhone> pairCompletely(const std::string& name) {
        pairing->start();
        auto phone = scanAndRequest(name);
        pairing->submitPassword(secret(macPassword));
        time->advance(1);
        EXPECT_TRUE(phone->confirmKey());
        time->advance(1);
        EXPECT_EQ(pairing->step()->kind, Step::Case::done);
        return phone;
    }

    const MacState::Device* stored(const Uuid& phoneID) const {
        for (const auto& d : store->state().devices) {
            if (d.phoneID == phoneID) return &d;
        }
        return nullptr;
    }

    // Reads the file into a fresh store: it holds exactly what the running store holds.
    MacState reloaded() {
        StateStore fresh(store->fileURL(), Logger("AppModel", sink), fixedClock);
        fresh.load();
        EXPECT_EQ(fresh.state(), store->state());
        return fresh.state();
    }

    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date{1'750'000'000.0});
    std::shared_ptr<VirtualQueue> queue = time->makeQueue("main");
    std::shared_ptr<VirtualQueue> background = time->makeQueue("check");
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>(queue, time);
    std::shared_ptr<SimRadio> radio = SimRadio::make(queue, time);
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<PhoneLink> link = std::make_shared<PhoneLink>(radio, scheduler, sink);
    testing::TempDir dir;
    testing::FixedClock fixedClock{Date{1'750'000'000.0}};
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(
        dir.path() / "Norvanta" / "state.json", Logger("AppModel", sink), fixedClock);
    std::shared_ptr<SimDirectory> directory =
        std::make_shared<SimDirectory>(*background, "eva", 0.05, 0.5);
    std::shared_ptr<Vault> vault =
        std::make_shared<Vault>(store, directory, queue, background, Logger("Vault", sink));
    std::shared_ptr<SimKeyStore> keyStore = std::make_shared<SimKeyStore>();
    testing::QrRecorder qr;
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

    pairing->submitPassword(secret("hunter2"));
    time->advance(1);
    EXPECT_EQ(pairing->problem().get(), "That’s not the password of this Mac account. Try again.");
    EXPECT_FALSE(phone->provisionedKey());

    pairing->submitPassword(secret(macPassword));
    time->advance(1);
    ASSERT_EQ(pairing->step().get(), Step::waitingForPhone());
    ASSERT_TRUE(phone->provisionedKey());
    ASSERT_TRUE(phone->confirmKey());
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::done("Paired with Telefoon van Eva"));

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
    const std::string oldCode = qr.last();
    pairing->refreshCode();
    auto second = std::make_unique<SimPhone>(radio, time, touchIDiPad);
    second->connect();
    time->advance(1);
    ASSERT_TRUE(second->sendPairRequest(oldCode, "Telefoon van Eva"));
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::showingCode());
    EXPECT_EQ(pairing->problem().get(), "Pairing failed. Scan the code again.");
    EXPECT_FALSE(stored(second->phoneID()));

    ASSERT_TRUE(second->sendPairRequest(qr.last(), "Telefoon van Eva"));
    time->advance(1);
    ASSERT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_FALSE(pairing->problem().get());
    EXPECT_EQ(pairing->phoneName().get(), "Telefoon van Eva 2");

    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 2u);
    EXPECT_EQ(state.devices[0].name, "Telefoon van Eva");
    EXPECT_TRUE(state.devices[0].sealedPassword);
    EXPECT_EQ(state.devices[1].phoneID, second->phoneID());
    EXPECT_EQ(state.devices[1].name, "Telefoon van Eva 2");
    EXPECT_FALSE(state.devices[1].sealedPassword);
}

TEST_F(SetupIntegrationTest, UpdatingWithOneNearPhoneDropsTheFarPhonesPassword) {
    auto near = pairCompletely("Telefoon van Eva");
    auto far = pairCompletely("Tablet van Eva");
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
    ASSERT_TRUE(pad->invalidateKey());
    time->advance(1);
    EXPECT_EQ(pairing->step().get(), Step::enterPassword());
    EXPECT_EQ(pairing->problem().get(),
              "Touch ID on your iPad couldn’t unlock the key. Try again.");
    EXPECT_FALSE(pairing->hasConfirmationTimer());
    const MacState state = reloaded();
    ASSERT_EQ(state.devices.size(), 1u);
    EXPECT_EQ(state.devices[0].traits, touchIDiPad);
    EXPECT_FALSE(state.devices[0].sealedPassword);
}

}  // namespace
}  // namespace norvanta
