// The request coordinator over the real phone link on the simulated radio, with the real vault on
// a state file and two simulated phones: the simulated world, on virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/request_coordinator.h"
#include "core/testing/fake_filler.h"
#include "crypto/crypto.h"
#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "state/testing/sample_state.h"
#include "transport/testing/channel_pair.h"
#include "world/world.h"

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
        ASSERT_TRUE(world.startMac());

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

    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    World world{{.logSink = sink, .password = macPassword}};
    std::shared_ptr<VirtualTime> time = world.time;
    std::shared_ptr<MainScheduler> scheduler = world.scheduler;
    std::shared_ptr<SimRadio> radio = world.radio;
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    std::shared_ptr<PhoneLink> link = world.phoneLink();
    std::shared_ptr<StateStore> store = world.stateStore();
    std::shared_ptr<Vault> vault = world.vault();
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
    const auto unopenedA = a->unopened();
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
    EXPECT_FALSE(a->central().isConnected());
    ASSERT_TRUE(a->central().subscribe(notifyUUID));
    ASSERT_TRUE(b->central().subscribe(notifyUUID));
    time->advance(1);
    // Greeted again; each phone answers by itself on its reconnected central, which assigns it,
    // and the Mac answers that hello in turn.
    EXPECT_EQ(a->receivedOfKind("hello").size(), hellosA + 2);
    EXPECT_EQ(b->receivedOfKind("hello").size(), hellosB + 2);
    EXPECT_EQ(a->unopened(), unopenedA + 1) << "the hello sealed for the other phone";
    EXPECT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_EQ(connectionChanges, 3);

    // The channels survived: an approval after the power cycle still opens the password.
    ASSERT_TRUE(b->approve(id));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 1u);
    EXPECT_EQ(text(filler->fills()[0].password), macPassword);
}

TEST_F(IntegrationTest, APhoneThatDropsInTheMiddleOfItsApprovalIsHeardAfterReconnecting) {
    const Uuid id = prompt();
    a->writeFrameLength = 40;
    const auto approval = a->approval(id);
    ASSERT_TRUE(approval);
    const auto frames = a->sealedFrames(*approval);
    ASSERT_TRUE(frames);
    ASSERT_GE(frames->size(), 4u);
    const Uuid centralA = a->central().identifier();
    for (std::size_t i = 0; i < 2; ++i) ASSERT_TRUE(a->writeRaw((*frames)[i]));
    time->advance(1);
    ASSERT_TRUE(link->connections().at(centralA).reassembler.pending());
    connectionChanges = 0;

    a->central().disconnect();
    time->advance(1);
    // The half-joined approval went with the connection; the coordinator saw nothing of it.
    EXPECT_FALSE(link->connections().contains(centralA));
    EXPECT_EQ(link->connectedDevices(), std::set<Uuid>{b->phoneID()});
    EXPECT_EQ(connectionChanges, 1);
    EXPECT_TRUE(filler->fills().empty());
    ASSERT_TRUE(coordinator->active());
    EXPECT_FALSE(a->writeRaw((*frames)[2]));

    // Back on the same central: greeted, it answers by itself and is assigned again.
    const auto hellos = a->receivedOfKind("hello").size();
    ASSERT_TRUE(a->central().subscribe(notifyUUID));
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("hello").size(), hellos + 2);
    EXPECT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_EQ(connectionChanges, 2);

    // The rest of the old message, written as if nothing happened, joins nothing.
    sink->clear();
    for (std::size_t i = 2; i < frames->size(); ++i) ASSERT_TRUE(a->writeRaw((*frames)[i]));
    time->advance(1);
    EXPECT_TRUE(filler->fills().empty());
    const auto lines = sink->messages("PhoneLink");
    const auto rejected =
        std::count(lines.begin(), lines.end(), std::string("Frame geweigerd: missingFrame"));
    EXPECT_EQ(static_cast<std::size_t>(rejected), frames->size() - 2);
    EXPECT_FALSE(link->connections().at(centralA).reassembler.pending());

    // A whole approval after the reconnection opens the password.
    ASSERT_TRUE(a->approve(id));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 1u);
    EXPECT_EQ(text(filler->fills()[0].password), macPassword);
    ASSERT_EQ(revokes(*b).size(), 1u);
    EXPECT_EQ(revokes(*b)[0].answered,
              (AnsweredElsewhere{"Telefoon van Eva", AnsweredElsewhere::Outcome::approved}));
    ASSERT_TRUE(filler->finish(0, PromptFillOutcome::accepted()));
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("result").size(), 1u);

    // And the next prompt reaches it as before.
    const Uuid next = prompt();
    EXPECT_NE(next, id);
    ASSERT_TRUE(a->approve(next));
    time->advance(1);
    EXPECT_EQ(filler->fills().size(), 2u);
}

TEST_F(IntegrationTest, APhoneThatDropsWhileItsRequestIsOnTheWayLosesOnlyItsOwnFrames) {
    // A slow radio with room for one frame: the request's frames wait in the outbox.
    radio->setTransmitQueueCapacity(1);
    radio->setDrainRate(10);
    coordinator->promptAppeared(DetectedPrompt{randomUuid(), DetectedPromptKind::admin,
                                               "Wijzigingen toestaan", 42, nullptr});
    time->runUntilIdle();
    ASSERT_TRUE(coordinator->active());
    const Uuid id = coordinator->active()->request.id;
    ASSERT_FALSE(link->outbox().empty());
    // The phone whose frames are first in line is cut off after its first frame.
    const bool aFirst = link->outbox().front().central.identifier == a->central().identifier();
    SimPhone& dropping = aFirst ? *a : *b;
    SimPhone& staying = aFirst ? *b : *a;
    const Uuid droppingCentral = dropping.central().identifier();
    const Uuid stayingCentral = staying.central().identifier();
    const auto queuedFor = [&](const Uuid& central) {
        return std::count_if(
            link->outbox().begin(), link->outbox().end(),
            [&](const PhoneLink::OutboxEntry& e) { return e.central.identifier == central; });
    };
    ASSERT_GE(queuedFor(droppingCentral), 2);
    ASSERT_GE(queuedFor(stayingCentral), 1);
    std::vector<bool> droppingWaits, stayingWaits;
    link->waitForDelivery(dropping.phoneID(), 30, [&](bool ok) { droppingWaits.push_back(ok); });
    link->waitForDelivery(staying.phoneID(), 30, [&](bool ok) { stayingWaits.push_back(ok); });
    const auto notifiedBefore = radio->notificationsTo(droppingCentral).size();
    time->advance(0.1);
    ASSERT_EQ(radio->notificationsTo(droppingCentral).size(), notifiedBefore + 1);
    ASSERT_GE(queuedFor(droppingCentral), 1);

    dropping.central().disconnect();
    time->runUntilIdle();
    EXPECT_EQ(queuedFor(droppingCentral), 0);
    EXPECT_EQ(droppingWaits, std::vector<bool>{false});
    EXPECT_TRUE(stayingWaits.empty());
    EXPECT_EQ(link->connectedDevices(), std::set<Uuid>{staying.phoneID()});
    EXPECT_GE(queuedFor(stayingCentral), 1);
    time->advance(2);
    EXPECT_EQ(queuedFor(stayingCentral), 0);
    EXPECT_EQ(stayingWaits, std::vector<bool>{true});
    ASSERT_TRUE(staying.lastRequest());
    EXPECT_EQ(staying.lastRequest()->id, id);
    EXPECT_FALSE(dropping.lastRequest());
    EXPECT_EQ(radio->notificationsTo(droppingCentral).size(), notifiedBefore + 1);
    EXPECT_EQ(radio->rejectedUpdates(), 0u);

    // Back again: the phone's half message is gone with the old connection, so the Mac's
    // greeting opens, the request it never got is offered again, the very same one, and the
    // revocation that follows the other phone's approval opens too.
    radio->setTransmitQueueCapacity(16);
    radio->setDrainRate(200);
    const auto hellos = dropping.receivedOfKind("hello").size();
    ASSERT_TRUE(dropping.central().subscribe(notifyUUID));
    time->advance(1);
    EXPECT_EQ(dropping.receivedOfKind("hello").size(), hellos + 2);
    EXPECT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    ASSERT_TRUE(dropping.lastRequest());
    EXPECT_EQ(*dropping.lastRequest(), *staying.lastRequest());
    EXPECT_EQ(dropping.receivedOfKind("request").size(), 1u);
    EXPECT_EQ(coordinator->active()->recipients, (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    ASSERT_TRUE(staying.approve(id));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 1u);
    ASSERT_EQ(revokes(dropping).size(), 1u);
    EXPECT_EQ(revokes(dropping)[0].requestID, id);
    ASSERT_TRUE(filler->finish(0, PromptFillOutcome::accepted()));
    time->advance(1);

    // The next prompt reaches both, and the phone that dropped can answer it.
    const Uuid next = prompt();
    ASSERT_TRUE(dropping.approve(next));
    time->advance(1);
    ASSERT_EQ(filler->fills().size(), 2u);
    EXPECT_EQ(text(filler->fills()[1].password), macPassword);
}

TEST_F(IntegrationTest, APhoneOnANewCentralGetsTheRequestItsOldCentralLost) {
    // The radio takes nothing for now: the request waits in the outbox for both phones.
    radio->setTransmitQueueCapacity(0);
    coordinator->promptAppeared(DetectedPrompt{randomUuid(), DetectedPromptKind::admin,
                                               "Wijzigingen toestaan", 42, nullptr});
    time->runUntilIdle();
    ASSERT_TRUE(coordinator->active());
    const PasswordRequest request = coordinator->active()->request;
    // Phone A comes up on a second central and says hello there before the loss of the first is
    // noticed: it stays connected throughout, so no connection change announces it.
    const std::size_t second = a->connect();
    ASSERT_TRUE(a->sendHello(second));
    time->advance(1);
    connectionChanges = 0;
    a->central(0).disconnect();
    time->advance(1);
    EXPECT_EQ(connectionChanges, 0);
    EXPECT_EQ(link->connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));

    radio->setTransmitQueueCapacity(16);
    time->advance(2);
    ASSERT_EQ(a->receivedOfKind("request").size(), 1u);
    EXPECT_EQ(*a->lastRequest(), request);
    ASSERT_TRUE(b->lastRequest());
    EXPECT_EQ(*b->lastRequest(), request);
    EXPECT_EQ(coordinator->active()->recipients, (std::set<Uuid>{a->phoneID(), b->phoneID()}));
}

}  // namespace
}  // namespace norvanta
