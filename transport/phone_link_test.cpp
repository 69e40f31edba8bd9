/*
 * Drives a PhoneLink through a simulated Bluetooth radio and simulated phones, and judges it by
 * its log lines, observer events, connection table and outbox and by what the phones could open.
 * The fixture joins link, radio and phones to one virtual clock, so nothing moves until a test
 * advances time or runs it until idle. Tests mostly pair phones, connect them, then set the
 * radio's transmit capacity to hold frames in the outbox or let them go. Unsubscribing,
 * disconnecting or powering off while frames are held shows who learns of the loss. The last test
 * does without paired phones at the start, to watch a device being registered on a live
 * connection.
 */
#include "transport/phone_link.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/main_scheduler.h"
#include "crypto/crypto.h"
#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "sim/sim_bluetooth.h"
#include "sim/virtual_time.h"
#include "transport/testing/channel_pair.h"

namespace norvanta {
namespace {

using testing::SimPhone;

// The Mac notifies on this characteristic, so subscribing to it is what makes a central reachable;
// the phones write to the other one.
const Uuid notifyUUID = NorvantaBLE::macToPhoneCharacteristicBluetoothUUID();
const Uuid writeUUID = NorvantaBLE::phoneToMacCharacteristicBluetoothUUID();

// Every test starts with a link that is started and advertising, with no device registered. The
// helpers compare log lines of the PhoneLink category alone, so lines from other components cannot
// upset the exact lists.
class PhoneLinkTest : public ::testing::Test {
protected:
    // The observer is added before the link starts, so no event can be missed. Running until idle
    // afterwards lets the service and advertising callbacks finish, so that tests begin from a
    // settled radio.
    PhoneLinkTest() {
        link.addObserver([this](const TransportEvent& event) {
            // Events shrink to short labels so that tests can compare their order as plain
            // strings; whatever is not a received message counts as a change of the connected set.
            if (const auto* m = event.received()) {
                events.push_back("message " + m->message.caseName());
            } else {
                events.push_back("connectionChanged");
            }
        });
        link.start(macID);
        radio->powerOn();
        time->runUntilIdle();
    }

    // A phone paired with the Mac: registered with the link, trusting the Mac's keys.
    std::unique_ptr<SimPhone> pairedPhone() {
        auto phone = std::make_unique<SimPhone>(radio, time);
        phone->trustMac(mac->publicKeys());
        // No central is given, so registering alone leaves the phone unconnected; the link ties a
        // central to it once an envelope from that central opens with this channel. The channel
        // reads the virtual clock, which keeps its sense of time in step with the test's.
        link.registerDevice(
            phone->phoneID(),
            std::make_shared<SecureChannel>(mac, phone->publicKeys(), DeviceRole::mac,
                                            [t = time] { return t->monotonicSeconds(); }),
            std::nullopt);
        return phone;
    }
    std::vector<std::string> messages() { return sink->messages("PhoneLink"); }
    bool logged(LogLevel level, std::string_view text) {
        return sink->contains(level, "PhoneLink", text);
    }

    // The order of these members matters: each is initialised from ones above it, the queue from
    // the time, the radio from both, and the link from radio, queue, time and sink.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    std::shared_ptr<VirtualQueue> queue = time->makeQueue("main");
    std::shared_ptr<SimRadio> radio = SimRadio::make(queue, time);
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    Uuid macID = randomUuid();
    PhoneLink link{radio, std::make_shared<MainScheduler>(queue, time), sink};
    std::vector<std::string> events;
};

TEST_F(PhoneLinkTest, PublishesTheServiceAndAdvertisesWhenPoweredOn) {
    ASSERT_EQ(radio->services().size(), 1u);
    const auto& service = radio->services()[0];
    EXPECT_EQ(service.type, NorvantaBLE::serviceBluetoothUUID());
    EXPECT_EQ(service.characteristics,
              (std::vector<CharacteristicDescription>{{notifyUUID, 16, 1, std::nullopt},
                                                      {writeUUID, 8, 2, std::nullopt}}));
    EXPECT_EQ(radio->advertisement(),
              (AdvertisementData{{NorvantaBLE::serviceBluetoothUUID()}, "Norvanta"}));
    // The full list is compared, so it also proves that nothing else was logged during the
    // fixture's start.
    EXPECT_EQ(messages(), (std::vector<std::string>{"Bluetooth-status: 0", "Bluetooth-status: 5",
                                                    "Adverteren gestart"}));
    // After a power cycle with failures: logged, and nothing advertised.
    radio->powerOff();
    // The failure is set while the radio is off because the service is added again at power-on.
    // Advertising follows a successful add, so a refused service must leave no advertisement.
    radio->setServiceAddFailure("Service refused.");
    radio->powerOn();
    time->runUntilIdle();
    EXPECT_TRUE(logged(LogLevel::error, "Service toevoegen mislukt: Service refused."));
    EXPECT_FALSE(radio->advertisement());
    radio->powerOff();
    radio->setServiceAddFailure(std::nullopt);
    radio->setAdvertisingFailure("No room.");
    radio->powerOn();
    time->runUntilIdle();
    EXPECT_TRUE(logged(LogLevel::error, "Adverteren mislukt: No room."));
    // The service was accepted in this cycle and only advertising failed. One service, not two or
    // three, shows that power cycles do not pile up copies.
    EXPECT_EQ(radio->services().size(), 1u);
}

TEST_F(PhoneLinkTest, HellosGreetAndAssignAndConnect) {
    auto a = pairedPhone();
    // This phone never connects. Being registered is enough to make the link seal a second
    // greeting, which the first phone cannot open.
    auto b = pairedPhone();
    a->connect(185);
    time->advance(1);
    // One hello sealed for each paired device; the phone opens only its own and answers it.
    EXPECT_EQ(a->receivedOfKind("hello").size(), 2u);  // the greeting and the answer to its hello
    EXPECT_EQ(a->unopened(), 1u);
    EXPECT_EQ(link.connectedDevices(), std::set<Uuid>{a->phoneID()});
    // Observers hear the hello before the change of the connected set that it causes.
    EXPECT_EQ(events, (std::vector<std::string>{"message hello", "connectionChanged"}));
    EXPECT_TRUE(logged(LogLevel::info, "Ontvangen: hello"));
    EXPECT_TRUE(logged(LogLevel::info, "Verbonden toestellen: 1"));
    // A second central of the assigned phone after its hello: greeted once, by its own channel.
    const auto unopenedBefore = a->unopened();
    a->central(0).unsubscribe(notifyUUID);
    time->advance(1);
    EXPECT_TRUE(link.connectedDevices().empty());
    // Assigning by hand puts the link in the state where it already knows whose central this is.
    // It then greets with that one channel, so the count of unopened envelopes must not grow;
    // greeting for both devices would add one.
    link.channels().assign(a->central(0).identifier(), a->phoneID());
    a->central(0).subscribe(notifyUUID);
    time->advance(1);
    EXPECT_EQ(a->unopened(), unopenedBefore);
}

TEST_F(PhoneLinkTest, SendReachesConnectedDevicesOnlyAndLogs) {
    auto a = pairedPhone();
    auto b = pairedPhone();
    a->connect();
    time->advance(1);
    // Clears the lines from connecting, so that the exact list below holds just what this send
    // logs.
    sink->clear();
    // The result names the devices for which a copy was queued, not those asked for: of the two
    // phones only the connected one comes back.
    EXPECT_EQ(link.send(Message::Revoke{randomUuid(), RevokeReason::expired, std::nullopt},
                        {a->phoneID(), b->phoneID()}),
              std::set<Uuid>{a->phoneID()});
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              "Niet naar elk toestel verstuurd, niet verbonden: revoke(expired)",
                              "Verstuurd naar 1 toestel(len): revoke(expired)"}));
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("revoke").size(), 1u);
    sink->clear();
    const auto notified = radio->notifications().size();
    // With nobody reachable, a registered but absent phone and an unknown identifier are treated
    // alike: an empty result, one line about the miss and no line about sending.
    EXPECT_TRUE(link.send(Message::Unpair{}, {b->phoneID(), randomUuid()}).empty());
    EXPECT_EQ(
        messages(),
        (std::vector<std::string>{"Niet naar elk toestel verstuurd, niet verbonden: unpair"}));
    time->advance(1);
    // Compared after time has passed, because a frame wrongly queued could reach the radio later
    // than the call.
    EXPECT_EQ(radio->notifications().size(), notified);
}

TEST_F(PhoneLinkTest, OutboxIsFirstInFirstOutAcrossCentralsAndWaitsCompleteOnce) {
    auto a = pairedPhone();
    auto b = pairedPhone();
    // A limit of 20 bytes cuts each envelope into many frames, which gives the ordering check
    // something to measure.
    a->connect(20);
    b->connect(20);
    time->advance(5);
    // With room for a single frame the radio soon refuses, so the rest of both messages waits in
    // the outbox. This follows the five seconds above, so the greetings are already out of the
    // way.
    radio->setTransmitQueueCapacity(1);
    radio->setDrainRate(100);
    const auto before = radio->notifications().size();
    const Message revoke = Message::Revoke{randomUuid(), RevokeReason::closedOnMac, std::nullopt};
    link.send(revoke, {a->phoneID()});
    link.send(revoke, {b->phoneID()});
    // Without queued frames the waits below would complete at once and prove nothing.
    ASSERT_FALSE(link.outbox().empty());
    std::vector<bool> results;
    link.waitForDelivery(b->phoneID(), 30, [&](bool ok) { results.push_back(ok); });
    // A wait that times out before its frames leave completes false, and never again.
    std::vector<bool> late;
    // B's frames stand behind all of A's, so 0.05 seconds run out before they leave. The other
    // wait has 30 seconds and only 10 pass, so it can only end by delivery.
    link.waitForDelivery(b->phoneID(), 0.05, [&](bool ok) { late.push_back(ok); });
    time->advance(10);
    EXPECT_TRUE(link.outbox().empty());
    EXPECT_EQ(results, std::vector<bool>{true});
    EXPECT_EQ(late, std::vector<bool>{false});
    // Every frame for A went out before the first for B.
    const auto& sent = radio->notifications();
    // Starting at the count taken before the sends skips the greetings. If B got nothing, firstB
    // would stay at the end and the comparison would hold emptily; the check below that both
    // phones opened the revoke rules that out.
    std::size_t lastA = 0, firstB = sent.size();
    for (std::size_t i = before; i < sent.size(); ++i) {
        if (sent[i].central == a->central().identifier()) lastA = i;
        if (sent[i].central == b->central().identifier()) firstB = std::min(firstB, i);
    }
    EXPECT_LT(lastA, firstB);
    // No frame over 20 bytes, nothing lost: both phones opened the revoke.
    EXPECT_EQ(radio->rejectedUpdates(), 0u);
    EXPECT_EQ(a->receivedOfKind("revoke").size(), 1u);
    EXPECT_EQ(b->receivedOfKind("revoke").size(), 1u);
    bool now = false;
    // Nothing is queued for A any more, so the completion runs inside the call; the result is read
    // without advancing time.
    link.waitForDelivery(a->phoneID(), 2, [&](bool ok) { now = ok; });
    EXPECT_TRUE(now);
}

TEST_F(PhoneLinkTest, UnsubscribeAndPowerLossFailWaits) {
    auto a = pairedPhone();
    a->connect(20);
    time->advance(1);
    // A capacity of 0 makes the radio refuse every notification, while writes from the phone still
    // arrive. The unpair therefore stays in the outbox and the wait stays open.
    radio->setTransmitQueueCapacity(0);
    link.send(Message::Unpair{}, {a->phoneID()});
    std::vector<bool> results;
    link.waitForDelivery(a->phoneID(), 30, [&](bool ok) { results.push_back(ok); });
    a->central().unsubscribe(notifyUUID);
    time->advance(1);
    // The wait fails at the unsubscribe, long before its 30 seconds are over, because its frames
    // are dropped along with the connection.
    EXPECT_EQ(results, std::vector<bool>{false});
    EXPECT_TRUE(link.outbox().empty());
    EXPECT_TRUE(link.connections().empty());

    radio->setTransmitQueueCapacity(16);
    a->central().subscribe(notifyUUID);
    // Subscribing makes the central reachable again, but the link learns whose it is from an
    // envelope, here this hello.
    a->sendHello();
    time->advance(1);
    ASSERT_EQ(link.connectedDevices(), std::set<Uuid>{a->phoneID()});
    radio->setTransmitQueueCapacity(0);
    link.send(Message::Unpair{}, {a->phoneID()});
    link.waitForDelivery(a->phoneID(), 30, [&](bool ok) { results.push_back(ok); });
    // Emptied here so that losing power must account for exactly one event, however many frames
    // and waits it ends.
    events.clear();
    radio->powerOff();
    time->runUntilIdle();
    // One false comes from the unsubscribe and one from the power loss; a third entry would mean
    // that a wait completed twice.
    EXPECT_EQ(results, (std::vector<bool>{false, false}));
    EXPECT_EQ(events, std::vector<std::string>{"connectionChanged"});
    EXPECT_TRUE(link.channels().assignments().empty());
    EXPECT_EQ(link.pendingWaits(), 0u);
}

TEST_F(PhoneLinkTest, PairRequestsOnlyInsideTheWindow) {
    auto phone = std::make_unique<SimPhone>(radio, time);
    phone->connect(185, false);
    // The invite counts its lifetime from the virtual clock, which lets the end of this test
    // outlive it by advancing time.
    auto invite = PairingInvite::make(macID, "Mac", mac->publicKeys(), time->now());
    ASSERT_TRUE(phone->sendPairRequest(invite.url(), "Phone"));
    time->runUntilIdle();
    EXPECT_TRUE(logged(LogLevel::info, "PairRequest-frame buiten het koppelvenster genegeerd"));
    // The ignored request was a complete message from a central without subscription, and it
    // leaves no entry in the table. An unfinished message does keep its entry, as the tests of the
    // bound and the sweep show.
    EXPECT_TRUE(link.connections().empty());

    std::vector<Uuid> requests;
    // The handler gets the central along with the request, so that the later registration can name
    // the connection the phone asked on.
    link.openPairingWindow(invite, [&](const PairRequest& request, const Uuid& central) {
        EXPECT_EQ(central, phone->central().identifier());
        requests.push_back(request.phoneID);
    });
    ASSERT_TRUE(phone->sendPairRequest(invite.url(), "Phone"));
    time->runUntilIdle();
    EXPECT_EQ(requests, std::vector<Uuid>{phone->phoneID()});
    // A frame-level pair request that decodes to nothing.
    ASSERT_TRUE(phone->writeRaw(Bytes{1, 0, 9, 0, 1, '{', '}'}));
    time->runUntilIdle();
    EXPECT_TRUE(logged(LogLevel::error, "Ongeldige PairRequest genegeerd"));
    // Past expiresAt the window counts as closed.
    time->advance(PairingInvite::lifetime + 1);
    // Nobody closed the window and the invite is the same one; the passing of its expiry alone
    // keeps the handler from running, so the count stays at 1.
    ASSERT_TRUE(phone->sendPairRequest(invite.url(), "Phone"));
    time->runUntilIdle();
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(PhoneLinkTest, HostileFramesAreLoggedAndDropped) {
    auto phone = std::make_unique<SimPhone>(radio, time);
    phone->connect(185, false);
    struct Case {
        const char* name;
        std::vector<SimWrite> batch;
        std::vector<std::string> lines;
    };
    const Uuid c = phone->central().identifier();
    // No device is registered, so a complete envelope ends in the line about not being paired. In
    // the restart case the unfinished message costs a missingFrame line, yet the new message is
    // still taken, hence two lines. In the long write the parts at offsets 0 and 3 join to the one
    // frame 2, 0, 3, 0, 1, 5; taken apart, neither would be a whole frame.
    const Case cases[] = {
        {"envelope while nothing is paired",
         {{c, writeUUID, Bytes{2, 0, 1, 0, 1, 7}, 0}},
         {"Envelope genegeerd: niet gekoppeld"}},
        {"empty value", {{c, writeUUID, std::nullopt, 0}}, {"Frame geweigerd: malformedFrame"}},
        {"other characteristic ignored", {{c, notifyUUID, Bytes{2, 0, 1, 0, 1, 7}, 0}}, {}},
        {"index 0 while a message is incomplete starts it anew",
         {{c, writeUUID, Bytes{2, 0, 1, 0, 2, 7}, 0},
          {c, notifyUUID, Bytes{}, 0},
          {c, writeUUID, Bytes{2, 0, 2, 0, 1, 7}, 0}},
         {"Frame geweigerd: missingFrame", "Envelope genegeerd: niet gekoppeld"}},
        {"long write joined",
         {{c, writeUUID, Bytes{2, 0, 3}, 0}, {c, writeUUID, Bytes{0, 1, 5}, 3}},
         {"Envelope genegeerd: niet gekoppeld"}},
    };
    // The cases share one central and its state, so they run in order and each must leave no
    // half-received message behind.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        sink->clear();
        const auto answered = radio->writeBatchesAnswered();
        ASSERT_TRUE(radio->writeBatch(test.batch));
        time->runUntilIdle();
        EXPECT_EQ(messages(), test.lines);
        // A batch gets one answer in total, whether it holds one request or three, and also when
        // its contents are refused or ignored.
        EXPECT_EQ(radio->writeBatchesAnswered(), answered + 1);
    }
    EXPECT_EQ(radio->strayAnswers(), 0u);
}

// The start of a message that never ends: each writer leaves it in its reassembler.
Bytes firstOfTwoFrames() {
    // Five header bytes say index 0 of 2; filling up to 185 adds 180 payload bytes. The second
    // frame never comes, so the link has to keep the connection and what it has received so far.
    Bytes frame{2, 0, 0, 0, 2};
    frame.resize(185, 7);
    return frame;
}

TEST_F(PhoneLinkTest, CentralsThatNeverSubscribeStayBoundedAndAreForgottenWhenGone) {
    auto a = pairedPhone();
    a->connect();
    time->advance(1);
    ASSERT_EQ(link.connectedDevices(), std::set<Uuid>{a->phoneID()});
    std::vector<SimCentral> writers;
    std::size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        writers.push_back(radio->connectCentral(185));
        ASSERT_TRUE(writers.back().write(writeUUID, firstOfTwoFrames()));
        time->runUntilIdle();
        // Measured after every writer, since the final size alone would not show that the table
        // had grown too large in between.
        most = std::max(most, link.connections().size());
    }
    EXPECT_LE(most, PhoneLink::maximumConnections);
    EXPECT_TRUE(link.connections().contains(writers.back().identifier()));
    // The phone takes one of the 64 places, so the first 63 writers fit and the 64th pushes out
    // the first. The phone has been quiet for longer than any of them, but centrals that never
    // subscribed go first.
    EXPECT_TRUE(logged(LogLevel::info, "Verbinding vergeten, te veel verbindingen: " +
                                           writers.front().identifier().text()));
    // The subscribed phone kept its place and is still reached.
    EXPECT_TRUE(link.connections().contains(a->central().identifier()));
    EXPECT_EQ(link.send(Message::Revoke{randomUuid(), RevokeReason::expired, std::nullopt},
                        {a->phoneID()}),
              std::set<Uuid>{a->phoneID()});
    // A central the radio reports gone is forgotten at once.
    for (auto& writer : writers) writer.disconnect();
    time->runUntilIdle();
    EXPECT_EQ(link.connections().size(), 1u);
    a->central().disconnect();
    time->runUntilIdle();
    EXPECT_TRUE(link.connections().empty());
    EXPECT_TRUE(link.connectedDevices().empty());
}

TEST_F(PhoneLinkTest, SilentCentralsWithoutSubscriptionAreForgottenOnRadiosThatNeverTell) {
    auto a = pairedPhone();
    a->connect();
    auto quiet = radio->connectCentral(185);
    auto busy = radio->connectCentral(185);
    ASSERT_TRUE(quiet.write(writeUUID, firstOfTwoFrames()));
    ASSERT_TRUE(busy.write(writeUUID, firstOfTwoFrames()));
    time->runUntilIdle();
    ASSERT_EQ(link.connections().size(), 3u);
    // Nobody disconnects; one central goes on writing every 10 seconds.
    const int steps = static_cast<int>(2 * PhoneLink::silentConnectionLifetime / 10) + 1;
    for (int i = 1; i <= steps; ++i) {
        time->advance(10);
        // Never before it was silent for the whole lifetime.
        if (10 * i < PhoneLink::silentConnectionLifetime) {
            EXPECT_TRUE(link.connections().contains(quiet.identifier())) << i;
        }
        // Each write repeats the start of a message, so the busy central never completes one;
        // being heard from is enough to keep it.
        ASSERT_TRUE(busy.write(writeUUID, firstOfTwoFrames()));
    }
    time->runUntilIdle();
    EXPECT_FALSE(link.connections().contains(quiet.identifier()));
    EXPECT_TRUE(link.connections().contains(busy.identifier()));
    EXPECT_TRUE(link.connections().contains(a->central().identifier()));
    EXPECT_TRUE(logged(LogLevel::info, "Stille verbinding zonder abonnement vergeten: " +
                                           quiet.identifier().text()));
    // Once it falls silent too, it goes; the subscribed phone stays however long it is quiet.
    time->advance(2 * PhoneLink::silentConnectionLifetime);
    // The busy central last wrote at the end of the loop, and two lifetimes of silence are the
    // most it can get. What remains is the subscribed phone.
    EXPECT_EQ(link.connections().size(), 1u);
    EXPECT_EQ(link.connectedDevices(), std::set<Uuid>{a->phoneID()});
    time->advance(10 * PhoneLink::silentConnectionLifetime);
    EXPECT_EQ(link.connectedDevices(), std::set<Uuid>{a->phoneID()});
}

TEST_F(PhoneLinkTest, RejectedEnvelopesAreLoggedWithTheirError) {
    // Never connected, but needed: with no device registered the link would drop the envelope as
    // not paired instead of trying to open it.
    auto a = pairedPhone();
    auto stranger = std::make_unique<SimPhone>(radio, time);
    stranger->trustMac(mac->publicKeys());
    stranger->connect();
    stranger->sendHello();
    time->advance(1);
    EXPECT_TRUE(logged(LogLevel::error, "Envelope geweigerd: invalidSignature"));
    // The failed envelope reaches no observer and ties the stranger to no device, so there is
    // neither a message nor a change.
    EXPECT_TRUE(events.empty());
}

TEST_F(PhoneLinkTest, TombstonedDeviceIsToldAndDone) {
    auto a = pairedPhone();
    auto b = pairedPhone();
    std::vector<Uuid> done;
    // Set before either device is forgotten, so that the list holds every completion in order.
    link.setOnTombstoneDone([&](const Uuid& id) { done.push_back(id); });
    link.forget(a->phoneID(), true);
    link.forget(b->phoneID(), true);
    a->connect();  // greeted by nobody: no device left; its hello opens at the tombstone
    a->sendHello();
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    // Both phones have a tombstone by now, but only the one that made contact is done.
    EXPECT_EQ(done, std::vector<Uuid>{a->phoneID()});
    EXPECT_TRUE(logged(LogLevel::info, "Ontvangen van een ontkoppeld toestel: hello"));
    EXPECT_TRUE(logged(LogLevel::info, "Tombstone afgehandeld"));
    // What a tombstoned device sends is handled inside the link; observers hear neither its
    // message nor a change of the connected set.
    EXPECT_TRUE(events.empty());
    // The device unpairs itself: done at once, without a reply.
    b->connect();
    b->unpair();
    time->advance(1);
    EXPECT_EQ(done, (std::vector<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_TRUE(b->received().empty());
    EXPECT_TRUE(link.channels().tombstones().empty());
}

TEST_F(PhoneLinkTest, TombstoneIsDoneWheneverItsUnpairLeaves) {
    auto a = pairedPhone();
    std::vector<Uuid> done;
    link.setOnTombstoneDone([&](const Uuid& id) { done.push_back(id); });
    link.forget(a->phoneID(), true);
    a->connect();
    time->runUntilIdle();
    // Shut after the connection has settled; the phone's hello still gets through, but the unpair
    // that answers it cannot leave.
    radio->setTransmitQueueCapacity(0);
    a->sendHello();
    // Long after the phone's hello the radio still takes nothing: not done, not given up.
    time->advance(10);
    EXPECT_TRUE(done.empty());
    radio->setTransmitQueueCapacity(16);
    time->advance(1);
    // Done follows from the radio taking the frames, with no time limit: the same queued unpair
    // leaves once there is room, so the phone receives it once.
    EXPECT_EQ(done, std::vector<Uuid>{a->phoneID()});
    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    EXPECT_TRUE(link.channels().tombstones().empty());
}

TEST_F(PhoneLinkTest, ATombstonedPhoneThatKeepsWritingGetsOneUnpairAndMayLeaveOnceItLeft) {
    auto a = pairedPhone();
    std::vector<Uuid> done;
    link.setOnTombstoneDone([&](const Uuid& id) { done.push_back(id); });
    link.forget(a->phoneID(), true);
    a->connect();
    time->runUntilIdle();
    radio->setTransmitQueueCapacity(0);
    a->sendHello();
    time->advance(0.5);
    // The number of frames in one unpair. It serves as the measure for the second hello and as the
    // exact room given to the radio further on.
    const std::size_t oneUnpair = link.outbox().size();
    ASSERT_GT(oneUnpair, 0u);
    // A second envelope while the first answer waits queues nothing more.
    a->sendHello();
    time->advance(0.5);
    EXPECT_EQ(link.outbox().size(), oneUnpair);
    // The radio has room for that one message and for nothing after it; the phone reads it and
    // leaves.
    radio->setTransmitQueueCapacity(oneUnpair);
    time->runUntilIdle();
    radio->setTransmitQueueCapacity(0);
    time->advance(1);
    EXPECT_EQ(a->receivedOfKind("unpair").size(), 1u);
    a->central().disconnect();
    time->advance(1);
    // The disconnect comes after the radio took the last frame, so it cannot undo the completion.
    EXPECT_EQ(done, std::vector<Uuid>{a->phoneID()});
    EXPECT_TRUE(link.channels().tombstones().empty());

    // An answer that never left goes with its connection; the next connection tries again.
    auto b = pairedPhone();
    link.forget(b->phoneID(), true);
    b->connect();
    time->runUntilIdle();
    radio->setTransmitQueueCapacity(0);
    b->sendHello();
    time->advance(0.5);
    b->central().disconnect();
    time->advance(1);
    // The unpair for B was dropped while still queued, so its tombstone stays and is not reported
    // as done.
    EXPECT_EQ(done, std::vector<Uuid>{a->phoneID()});
    radio->setTransmitQueueCapacity(16);
    // A phone can have several centrals; the returned index makes the next hello go over the new
    // connection and not the one that was cut.
    const std::size_t again = b->connect();
    time->runUntilIdle();
    b->sendHello(again);
    time->advance(1);
    EXPECT_EQ(done, (std::vector<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_EQ(b->receivedOfKind("unpair").size(), 1u);
}

TEST_F(PhoneLinkTest, ASendersDropHandlerHearsOfDevicesThatLostEveryCopy) {
    auto a = pairedPhone();
    auto b = pairedPhone();
    a->connect();
    // A second central for the same phone: each gets its own copy of a message, while the
    // connected set still counts the phone once.
    a->connect();
    b->connect();
    time->advance(1);
    ASSERT_EQ(link.connectedDevices(), (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    std::vector<Uuid> dropped;
    const auto onDropped = [&](const Uuid& id) { dropped.push_back(id); };
    const Message revoke = Message::Revoke{randomUuid(), RevokeReason::expired, std::nullopt};

    radio->setTransmitQueueCapacity(0);
    // Queued is enough to be in the result, even though the radio takes nothing yet; what is lost
    // later is reported through the handler.
    EXPECT_EQ(link.send(revoke, {a->phoneID(), b->phoneID()}, onDropped),
              (std::set<Uuid>{a->phoneID(), b->phoneID()}));
    EXPECT_TRUE(dropped.empty()) << "never from inside send";
    // One of A's two centrals loses its copy: A still has the other.
    a->central(0).disconnect();
    b->central().disconnect();
    time->advance(1);
    EXPECT_EQ(dropped, std::vector<Uuid>{b->phoneID()});
    // A's other copy leaves; losing that central later is no loss of the message.
    radio->setTransmitQueueCapacity(16);
    time->advance(1);
    // One copy, not two: the one for the first central was dropped with its connection.
    EXPECT_EQ(a->receivedOfKind("revoke").size(), 1u);
    a->central(1).disconnect();
    time->advance(1);
    EXPECT_EQ(dropped, std::vector<Uuid>{b->phoneID()});

    // Bluetooth going off drops what is still queued.
    b->connect();
    time->advance(1);
    radio->setTransmitQueueCapacity(0);
    EXPECT_EQ(link.send(revoke, {b->phoneID()}, onDropped), std::set<Uuid>{b->phoneID()});
    radio->powerOff();
    time->runUntilIdle();
    // The two entries belong to two separate sends, each of which reports B once.
    EXPECT_EQ(dropped, (std::vector<Uuid>{b->phoneID(), b->phoneID()}));
}

}  // namespace
}  // namespace norvanta

namespace norvanta {
namespace {

TEST_F(PhoneLinkTest, RegisteringWithThePairingCentralAssignsAndGreetsIt) {
    auto phone = std::make_unique<SimPhone>(radio, time);
    phone->trustMac(mac->publicKeys());
    // Keeps the phone from answering greetings, so that the hellos it receives can be counted: one
    // for being registered, later one for the hello it sends itself.
    phone->answersHello = false;
    phone->connect();
    time->advance(1);
    EXPECT_TRUE(phone->received().empty());  // nothing paired yet: no greeting
    link.registerDevice(phone->phoneID(),
                        std::make_shared<SecureChannel>(mac, phone->publicKeys(), DeviceRole::mac),
                        phone->central().identifier());
    // Checked before any time passes: naming the central assigns it within the call, without
    // waiting for an envelope from the phone. The greeting itself still needs the radio to run.
    EXPECT_EQ(link.connectedDevices(), std::set<Uuid>{phone->phoneID()});
    EXPECT_EQ(events, std::vector<std::string>{"connectionChanged"});
    time->advance(1);
    ASSERT_EQ(phone->receivedOfKind("hello").size(), 1u);
    EXPECT_EQ(phone->received()[0], Message(Message::Hello{macID, std::nullopt}));
    // Its hello is answered before observers see it: the answer is already in the outbox or
    // with the radio when the observer runs.
    std::size_t queuedAtObserver = 0;
    link.addObserver([&](const TransportEvent& event) {
        if (event.received()) {
            // Both places are added up because the answer may already have moved from the outbox
            // to the radio. The value starts at 0, so the check also fails if the observer never
            // ran for a message.
            queuedAtObserver = link.outbox().size() + radio->transmitQueueLength();
        }
    });
    phone->sendHello();
    time->runUntilIdle();
    EXPECT_GT(queuedAtObserver, 0u);
    time->advance(1);
    EXPECT_EQ(phone->receivedOfKind("hello").size(), 2u);
}

}  // namespace
}  // namespace norvanta
