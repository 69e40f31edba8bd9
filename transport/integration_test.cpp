// The request coordinator over the real phone link on the simulated radio, with the real vault on
// a state file in a temporary directory and two simulated phones, all on virtual time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/main_scheduler.h"
#include "core/request_coordinator.h"
#include "core/testing/capturing_log_sink.h"
#include "core/testing/fake_filler.h"
#include "platform/sim/sim_bluetooth.h"
#include "platform/sim/sim_directory.h"
#include "platform/sim/virtual_time.h"
#include "protocol/crypto.h"
#include "state/state_store.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"
#include "state/vault.h"
#include "transport/phone_link.h"
#include "transport/testing/channel_pair.h"
#include "transport/testing/sim_phone.h"

namespace norvanta {
namespace {

using testing::SimPhone;

const Uuid notifyUUID = NorvantaBLE::macToPhoneCharacteristicBluetoothUUID();
const std::string macPassword = "correct paard batterij";

std::string text(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class IntegrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        link->addObserver([this](const TransportEvent& event) {
            if (!event.received()) ++connectionChanges;
        });
        link->start(randomUuid());
        radio->powerOn();
        time->runUntilIdle();
        ASSERT_TRUE(store->saveAndCommit(MacState{link->macID(), {}, {}}));

        a = pairedPhone("Telefoon van Eva");
        b = pairedPhone("Tablet van Eva");
        // Sealed through the vault; each key goes to its phone over the link, as setup does.
        auto keys = vault->sealPassword(asBytes(macPassword), {a->phoneID(), b->phoneID()});
        ASSERT_TRUE(keys) << keys.error().message();
        a->connect();
        b->connect();
        time->advance(1);
        ASSERT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
        for (SimPhone* phone : {a.get(), b.get()}) {
            ASSERT_EQ(link->send(Message::KeyProvision{keys->at(phone->phoneID()).copy()},
                                 {phone->phoneID()}),
                      std::set<Uuid>{phone->phoneID()});
        }
        time->advance(1);
        ASSERT_TRUE(a->provisionedKey() && b->provisionedKey());
        EXPECT_EQ(*a->provisionedKey(), keys->at(a->phoneID()));
        EXPECT_EQ(vault->devicesWithPassword(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));

        coordinator = RequestCoordinator::create(
            link, filler, vault, scheduler, "Werkplek van Eva",
            [this](const Uuid& id) {
                auto found = names.find(id);
                return found == names.end() ? std::string() : found->second;
            },
            sink);
    }

    // A phone paired with the Mac: in the state file, registered with the link, trusting the Mac.
    std::unique_ptr<SimPhone> pairedPhone(const std::string& name) {
        auto phone = std::make_unique<SimPhone>(radio, time);
        phone->trustMac(mac->publicKeys());
        link->registerDevice(
            phone->phoneID(),
            std::make_shared<SecureChannel>(mac, phone->publicKeys(), DeviceRole::mac,
                                            [t = time] { return t->monotonicSeconds(); }),
            std::nullopt);
        MacState::Device device = testing::sampleDevice(name);
        device.phoneID = phone->phoneID();
        device.phoneKeys = phone->publicKeys();
        EXPECT_TRUE(store->addDevice(device));
        names[phone->phoneID()] = name;
        return phone;
    }

    // A prompt appears; returns the id of the request both phones received.
    Uuid prompt() {
        coordinator->promptAppeared(DetectedPrompt{randomUuid(), DetectedPromptKind::admin,
                                                   "Wijzigingen toestaan", 42, nullptr});
        time->advance(1);
        EXPECT_TRUE(coordinator->active());
        if (!coordinator->active()) return {};
        const Uuid id = coordinator->active()->request.id;
        for (SimPhone* phone : {a.get(), b.get()}) {
            auto request = phone->lastRequest();
            EXPECT_TRUE(request);
            if (request) {
                EXPECT_EQ(request->id, id);
            }
        }
        return id;
    }

    // The revokes a phone received, as (request, reason, answered).
    static std::vector<Message::Revoke> revokes(const SimPhone& phone) {
        std::vector<Message::Revoke> out;
        for (const auto& m : phone.receivedOfKind("revoke"))
            out.push_back(*m.as<Message::Revoke>());
        return out;
    }

    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date{1'750'000'000.0});
    std::shared_ptr<VirtualQueue> queue = time->makeQueue("main");
    std::shared_ptr<VirtualQueue> background = time->makeQueue("check");
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>(queue, time);
    std::shared_ptr<SimRadio> radio = SimRadio::make(queue, time);
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    std::shared_ptr<PhoneLink> link = std::make_shared<PhoneLink>(radio, scheduler, sink);

    testing::TempDir dir;
    testing::FixedClock fixedClock{Date{1'750'000'000.0}};
    std::shared_ptr<StateStore> store = std::make_shared<StateStore>(
        dir.path() / "Norvanta" / "state.json", Logger("AppModel", sink), fixedClock);
    std::shared_ptr<SimDirectory> directory = std::make_shared<SimDirectory>(*background, "eva");
    std::shared_ptr<Vault> vault =
        std::make_shared<Vault>(store, directory, queue, background, Logger("Vault", sink));
    std::shared_ptr<testing::FakeFiller> filler = std::make_shared<testing::FakeFiller>();
    std::map<Uuid, std::string> names;
    std::shared_ptr<RequestCoordinator> coordinator;

    std::unique_ptr<SimPhone> a;
    std::unique_ptr<SimPhone> b;
    int connectionChanges = 0;
};

TEST_F(IntegrationTest, FirstApprovalFillsTheVaultPasswordAndTellsBothPhones) {
    const Uuid id = prompt();
    ASSERT_TRUE(a->approve(id));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 1u);
    EXPECT_EQ(text(filler->fills()[0].password), macPassword);
    EXPECT_EQ(filler->fills()[0].prompt, coordinator->active()->prompt);
    // The other phone learns who answered at once; its late approval changes nothing.
    EXPECT_EQ(revokes(*b),
              (std::vector<Message::Revoke>{Message::Revoke{
                  id, RevokeReason::closedOnMac,
                  AnsweredElsewhere{"Telefoon van Eva", AnsweredElsewhere::Outcome::approved}}}));
    ASSERT_TRUE(b->approve(id));
    time->advance(1);
    EXPECT_EQ(filler->fills().size(), 1u);

    ASSERT_TRUE(filler->finish(0, PromptFillOutcome::accepted()));
    time->advance(1);
    EXPECT_FALSE(coordinator->active());
    const auto results = a->receivedOfKind("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(*results[0].as<Message::FillResult>(),
              (Message::FillResult{id, FillOutcome::accepted}));
    EXPECT_TRUE(b->receivedOfKind("result").empty());
    EXPECT_TRUE(revokes(*a).empty());
}

TEST_F(IntegrationTest, ADeclineEndsTheRequestWithoutAFill) {
    const Uuid id = prompt();
    ASSERT_TRUE(b->decline(id));
    time->advance(1);
    EXPECT_FALSE(coordinator->active());
    EXPECT_EQ(revokes(*a),
              (std::vector<Message::Revoke>{Message::Revoke{
                  id, RevokeReason::closedOnMac,
                  AnsweredElsewhere{"Tablet van Eva", AnsweredElsewhere::Outcome::declined}}}));
    ASSERT_TRUE(a->approve(id));
    time->advance(1);
    EXPECT_TRUE(filler->fills().empty());
    EXPECT_TRUE(a->receivedOfKind("result").empty());
}

TEST_F(IntegrationTest, AnUnansweredRequestExpiresAtBothPhones) {
    const Uuid id = prompt();
    time->advance(RequestCoordinator::requestTimeout - 2);
    EXPECT_TRUE(coordinator->active());
    EXPECT_TRUE(revokes(*a).empty());
    time->advance(2);
    EXPECT_FALSE(coordinator->active());
    const std::vector<Message::Revoke> expired{Message::Revoke{id, RevokeReason::expired, {}}};
    EXPECT_EQ(revokes(*a), expired);
    EXPECT_EQ(revokes(*b), expired);
    ASSERT_TRUE(a->approve(id));
    time->advance(1);
    EXPECT_TRUE(filler->fills().empty());
}

TEST_F(IntegrationTest, BluetoothOffAndOnFailsWaitsAndGreetsAgain) {
    const Uuid id = prompt();
    const auto hellosA = a->receivedOfKind("hello").size();
    const auto hellosB = b->receivedOfKind("hello").size();
    // A message stuck in the transmit queue with a wait on it.
    radio->setTransmitQueueCapacity(0);
    link->send(Message::Unpair{}, {a->phoneID()});
    std::vector<bool> waits;
    link->waitForDelivery(a->phoneID(), 30, [&](bool ok) { waits.push_back(ok); });
    connectionChanges = 0;

    radio->powerOff();
    time->runUntilIdle();
    EXPECT_EQ(waits, std::vector<bool>{false});
    EXPECT_EQ(connectionChanges, 1);
    EXPECT_TRUE(link->connectedDevices().empty());
    EXPECT_TRUE(a->receivedOfKind("unpair").empty());
    // The request outlives the radio; nothing was sent while it was off.
    ASSERT_TRUE(coordinator->active());

    radio->setTransmitQueueCapacity(16);
    radio->powerOn();
    time->runUntilIdle();
    a->central().subscribe(notifyUUID);
    b->central().subscribe(notifyUUID);
    time->advance(1);
    // Greeted again; the phones answer on their reconnected centrals, which assigns them.
    ASSERT_TRUE(a->sendHello());
    ASSERT_TRUE(b->sendHello());
    time->advance(1);
    EXPECT_GT(a->receivedOfKind("hello").size(), hellosA);
    EXPECT_GT(b->receivedOfKind("hello").size(), hellosB);
    EXPECT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_GE(connectionChanges, 2);

    // The channels survived: an approval after the power cycle still opens the password.
    ASSERT_TRUE(b->approve(id));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 1u);
    EXPECT_EQ(text(filler->fills()[0].password), macPassword);
}

}  // namespace
}  // namespace norvanta
