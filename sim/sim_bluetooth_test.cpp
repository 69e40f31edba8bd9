/*
 * Drives the simulated radio through its public calls and compares the callbacks, recorded as
 * lines of text, with the expected order. The fixture joins a radio, a queue on virtual time and a
 * recording delegate. Callbacks wait on that queue, so a test acts first, then moves time on with
 * runUntilIdle or advance, and only then looks at the lines. Counters and lists kept by the radio
 * show what produces no callback, such as dropped values and stray answers.
 */
#include "sim/sim_bluetooth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/virtual_time.h"

namespace norvanta {
namespace {

const Uuid notifyUUID = *Uuid::parse("63DF5BB4-5FAF-4CB1-A615-8CF04A61A06F");
const Uuid writeUUID = *Uuid::parse("172B41AF-A566-4243-AB95-4FBED9942951");
const Uuid serviceUUID = *Uuid::parse("73E8A140-D566-4F7A-8ABF-A09EE64B41FB");

// Records every callback as a line, answering write batches as the link does.
class RecordingDelegate final : public PeripheralManagerDelegate {
public:
    std::vector<std::string> events;
    std::vector<std::vector<WriteRequest>> batches;
    // Filled in by the fixture once the manager exists, as the manager needs the delegate first.
    // It must be set before a write batch arrives.
    PeripheralManager* manager = nullptr;

    void peripheralManagerDidUpdateState(BluetoothState state) override {
        // The number is the enum's value; the power test below relies on 0 for unknown, 4 for
        // powered off and 5 for powered on.
        events.push_back("state " + std::to_string(static_cast<std::int64_t>(state)));
    }
    void peripheralManagerDidAddService(const ServiceDescription&,
                                        const std::optional<std::string>& error) override {
        events.push_back("added " + error.value_or("ok"));
    }
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) override {
        events.push_back("advertising " + error.value_or("ok"));
    }
    void peripheralManagerDidSubscribe(const BluetoothCentral&, const Uuid&) override {
        events.push_back("subscribe");
    }
    void peripheralManagerDidUnsubscribe(const BluetoothCentral&, const Uuid&) override {
        events.push_back("unsubscribe");
    }
    void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) override {
        events.push_back("write " + std::to_string(requests.size()));
        batches.push_back(requests);
        // One answer naming the first request settles the whole batch in the radio's count.
        manager->respond(requests.front(), attErrorSuccess);
    }
    void peripheralManagerIsReadyToUpdateSubscribers() override { events.push_back("ready"); }
    void peripheralManagerDidDisconnect(const BluetoothCentral& central) override {
        events.push_back("disconnect");
        disconnected.push_back(central);
    }
    std::vector<BluetoothCentral> disconnected;
};

// Begins each test with a manager in place and its first state callback still queued, because the
// constructor does not run time.
class SimRadioTest : public ::testing::Test {
protected:
    SimRadioTest()
        : time(std::make_shared<VirtualTime>()),
          queue(time->makeQueue("main")),
          radio(SimRadio::make(queue, time)) {
        manager = radio->makePeripheralManager(delegate);
        delegate.manager = manager.get();
    }

    void publish() {
        ServiceDescription service{serviceUUID,
                                   true,
                                   {{notifyUUID, CharacteristicProperty::notify,
                                     AttributePermission::readable, std::nullopt},
                                    {writeUUID, CharacteristicProperty::write,
                                     AttributePermission::writeable, std::nullopt}}};
        // Clearing first keeps a second call from publishing the service twice.
        manager->removeAllServices();
        manager->addService(service);
        // Runs the add callback now, so its line stands before those of the calls a test makes
        // next.
        time->runUntilIdle();
    }

    // The order matters in both directions. The queue is made from the time, and the radio from
    // both. On destruction the manager goes first and detaches the delegate while radio and
    // delegate still exist.
    std::shared_ptr<VirtualTime> time;
    std::shared_ptr<VirtualQueue> queue;
    std::shared_ptr<SimRadio> radio;
    RecordingDelegate delegate;
    std::unique_ptr<PeripheralManager> manager;
};

TEST_F(SimRadioTest, PowerTransitionsReportEachStateAndDropWhatWasPublished) {
    time->runUntilIdle();
    radio->powerOn();
    time->runUntilIdle();
    publish();
    manager->startAdvertising({{serviceUUID}, "Norvanta"});
    time->runUntilIdle();
    EXPECT_EQ(radio->services().size(), 1u);
    ASSERT_TRUE(radio->advertisement());
    auto central = radio->connectCentral(20);
    ASSERT_TRUE(central.subscribe(notifyUUID));
    int lost = 0;
    central.setOnDisconnection([&] { ++lost; });
    // Never connected while the radio was up: nothing to lose.
    auto idle = radio->connectCentral(20);
    idle.disconnect();
    // Set after the disconnect, so that call does not reach it, and the power loss passes over a
    // central that is already disconnected. Adding 100 would make a wrong call stand out from the
    // single one expected for the other central.
    idle.setOnDisconnection([&] { lost += 100; });
    time->runUntilIdle();

    radio->powerOff();
    EXPECT_EQ(lost, 0) << "told inside the call";
    time->runUntilIdle();
    EXPECT_EQ(lost, 1);
    EXPECT_FALSE(central.isConnected());
    EXPECT_TRUE(radio->services().empty());
    EXPECT_FALSE(radio->advertisement());
    EXPECT_FALSE(central.isSubscribed(notifyUUID));
    EXPECT_FALSE(central.write(writeUUID, Bytes{1}));
    radio->powerOn();
    time->runUntilIdle();
    // The one disconnect line comes from idle.disconnect(). The subscribed central leaves no
    // unsubscribe or disconnect line when the power goes, only state 4.
    EXPECT_EQ(delegate.events,
              (std::vector<std::string>{"state 0", "state 5", "added ok", "advertising ok",
                                        "subscribe", "disconnect", "state 4", "state 5"}));
    // Power loss reports no central: the state callback stands for all of them.
    EXPECT_EQ(delegate.disconnected, (std::vector<BluetoothCentral>{{idle.identifier(), 20}}));
}

TEST_F(SimRadioTest, FailuresOnDemandCarryTheirText) {
    radio->powerOn();
    radio->setServiceAddFailure("The service could not be added.");
    radio->setAdvertisingFailure("Advertising is not supported.");
    publish();
    manager->startAdvertising({{serviceUUID}, "Norvanta"});
    time->runUntilIdle();
    EXPECT_TRUE(radio->services().empty());
    EXPECT_FALSE(radio->advertisement());
    // publish has already run the add callback, so its line comes just before the advertising one.
    EXPECT_EQ(delegate.events[delegate.events.size() - 2], "added The service could not be added.");
    EXPECT_EQ(delegate.events.back(), "advertising Advertising is not supported.");
}

TEST_F(SimRadioTest, FullQueueRefusesThenSaysReadyAfterDrainingOnVirtualTime) {
    radio->powerOn();
    publish();
    radio->setTransmitQueueCapacity(2);
    radio->setDrainRate(10);  // one frame every 0.1 s
    auto a = radio->connectCentral(20);
    auto b = radio->connectCentral(20);
    a.subscribe(notifyUUID);
    b.subscribe(notifyUUID);
    time->runUntilIdle();
    std::vector<Bytes> received;
    b.setOnNotification([&](const Uuid&, const Bytes& value) { received.push_back(value); });

    const BluetoothCentral ca{a.identifier(), 20}, cb{b.identifier(), 20};
    EXPECT_EQ(manager->updateValue(Bytes{1}, notifyUUID, ca), UpdateResult::accepted);
    EXPECT_EQ(manager->updateValue(Bytes{2}, notifyUUID, cb), UpdateResult::accepted);
    // Values 1 and 2 fill both places, so this one is refused and the radio owes a ready callback.
    EXPECT_EQ(manager->updateValue(Bytes{3}, notifyUUID, cb), UpdateResult::queueFull);
    // 0.09 s is just short of the first drain at 0.1 s. The 0.02 s added below makes 0.11 s, past
    // the first drain but before the second at 0.2 s, so exactly one place is free.
    time->advance(0.09);
    EXPECT_TRUE(radio->notifications().empty());
    EXPECT_EQ(delegate.events.back(), "subscribe");
    time->advance(0.02);
    EXPECT_EQ(delegate.events.back(), "ready");
    // The radio did not keep the refused value, so the sender has to pass it again.
    EXPECT_EQ(manager->updateValue(Bytes{3}, notifyUUID, cb), UpdateResult::accepted);
    time->advance(1);
    EXPECT_EQ(radio->notifications(),
              (std::vector<SimNotification>{{a.identifier(), notifyUUID, {1}},
                                            {b.identifier(), notifyUUID, {2}},
                                            {b.identifier(), notifyUUID, {3}}}));
    // The handler belongs to b, so value 1, sent to a, is missing here.
    EXPECT_EQ(received, (std::vector<Bytes>{{2}, {3}}));
    // Too long for the central, or to a central that did not subscribe: never sent.
    auto c = radio->connectCentral(20);
    // 21 bytes against a limit of 20. The sender sees accepted for both calls, and only the
    // rejected count tells that the values were dropped.
    EXPECT_EQ(manager->updateValue(Bytes(21, 0), notifyUUID, ca), UpdateResult::accepted);
    EXPECT_EQ(manager->updateValue(Bytes{4}, notifyUUID, {c.identifier(), 20}),
              UpdateResult::accepted);
    time->advance(1);
    EXPECT_EQ(radio->notifications().size(), 3u);
    EXPECT_EQ(radio->rejectedUpdates(), 2u);
}

TEST_F(SimRadioTest, DisconnectUnsubscribesAndLosesQueuedFrames) {
    radio->powerOn();
    publish();
    auto a = radio->connectCentral(185);
    a.subscribe(notifyUUID);
    time->runUntilIdle();
    // The frame would leave after the default interval of 0.005 s, but no time passes before the
    // disconnect, so it is still queued then.
    EXPECT_EQ(manager->updateValue(Bytes{1}, notifyUUID, {a.identifier(), 185}),
              UpdateResult::accepted);
    int lost = 0;
    a.setOnDisconnection([&] { ++lost; });
    a.disconnect();
    // Finds the central already disconnected and returns at once, which keeps the handler's count
    // and the disconnect line at one.
    a.disconnect();
    time->advance(1);
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(radio->notifications().empty());
    // The delegate learns that the central is gone, after its unsubscription and only once.
    ASSERT_GE(delegate.events.size(), 2u);
    EXPECT_EQ(delegate.events[delegate.events.size() - 2], "unsubscribe");
    EXPECT_EQ(delegate.events.back(), "disconnect");
    EXPECT_EQ(delegate.disconnected, (std::vector<BluetoothCentral>{{a.identifier(), 185}}));
    EXPECT_FALSE(a.write(writeUUID, Bytes{1}));

    // A central that only wrote is reported too, after its writes.
    auto writer = radio->connectCentral(20);
    ASSERT_TRUE(writer.write(writeUUID, Bytes{1}));
    writer.disconnect();
    time->runUntilIdle();
    // This central never subscribed, so no unsubscribe line comes between. The write was queued
    // before the disconnect and is delivered first.
    EXPECT_EQ(delegate.events[delegate.events.size() - 2], "write 1");
    EXPECT_EQ(delegate.events.back(), "disconnect");
    EXPECT_EQ(delegate.disconnected.back().identifier, writer.identifier());
}

TEST_F(SimRadioTest, RoomMadeOtherwiseThanByDrainingAlsoSaysReady) {
    radio->powerOn();
    publish();
    // One place and one frame a second: the value for a fills the queue, and the one for b is
    // refused.
    radio->setTransmitQueueCapacity(1);
    radio->setDrainRate(1);
    auto a = radio->connectCentral(185);
    auto b = radio->connectCentral(185);
    a.subscribe(notifyUUID);
    b.subscribe(notifyUUID);
    time->runUntilIdle();
    const BluetoothCentral cb{b.identifier(), 185};
    EXPECT_EQ(manager->updateValue(Bytes{1}, notifyUUID, {a.identifier(), 185}),
              UpdateResult::accepted);
    EXPECT_EQ(manager->updateValue(Bytes{2}, notifyUUID, cb), UpdateResult::queueFull);
    // The queued frame leaves with its central, long before the next drain.
    a.disconnect();
    time->runUntilIdle();
    EXPECT_EQ(delegate.events.back(), "ready");
    EXPECT_EQ(radio->transmitQueueLength(), 0u);

    EXPECT_EQ(manager->updateValue(Bytes{2}, notifyUUID, cb), UpdateResult::accepted);
    // The earlier ready used up the first refusal, so a new one is needed before the radio will
    // say ready again.
    EXPECT_EQ(manager->updateValue(Bytes{3}, notifyUUID, cb), UpdateResult::queueFull);
    delegate.events.clear();
    // One frame waits for one place, so this call brings no room. The check also relies on
    // runUntilIdle not firing the pending drain timer, which would free the place and say ready.
    radio->setTransmitQueueCapacity(1);
    time->runUntilIdle();
    EXPECT_TRUE(delegate.events.empty()) << "no room yet";
    // One frame against four places leaves room, so ready comes without a drain.
    radio->setTransmitQueueCapacity(4);
    time->runUntilIdle();
    EXPECT_EQ(delegate.events, std::vector<std::string>{"ready"});
}

TEST_F(SimRadioTest, LongWritesAndMixedBatchesArriveAsOneBatchAnsweredOnce) {
    radio->powerOn();
    publish();
    auto a = radio->connectCentral(512);
    auto b = radio->connectCentral(512);
    Bytes value(50);
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(a.writeLong(writeUUID, value, 20));
    // Two centrals, two characteristics, and a missing as well as an empty value travel in one
    // batch. The missing value must arrive as missing, not as empty.
    ASSERT_TRUE(radio->writeBatch({{a.identifier(), notifyUUID, Bytes{9}, 0},
                                   {b.identifier(), writeUUID, std::nullopt, 0},
                                   {b.identifier(), writeUUID, Bytes{}, 0}}));
    time->runUntilIdle();
    ASSERT_EQ(delegate.batches.size(), 2u);
    const auto& chunks = delegate.batches[0];
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].offset, 20);
    EXPECT_EQ(chunks[2].offset, 40);
    EXPECT_EQ(chunks[2].value->size(), 10u);
    EXPECT_EQ(delegate.batches[1][1].central.identifier, b.identifier());
    EXPECT_FALSE(delegate.batches[1][1].value);
    EXPECT_EQ(radio->writeBatchesDelivered(), 2u);
    EXPECT_EQ(radio->writeBatchesAnswered(), 2u);
    // The delegate answered this batch when it arrived, so the same answer finds nothing waiting
    // and counts as stray.
    manager->respond(chunks[0], attErrorSuccess);
    EXPECT_EQ(radio->strayAnswers(), 1u);
}

TEST_F(SimRadioTest, CallbacksOfADestroyedManagerNeverRun) {
    radio->powerOn();
    // Two state callbacks are queued by now, one from making the manager and one from powering on.
    // Destroying the manager clears the radio's token and delegate, so neither runs.
    manager.reset();
    time->runUntilIdle();
    EXPECT_TRUE(delegate.events.empty());
}

}  // namespace
}  // namespace norvanta
