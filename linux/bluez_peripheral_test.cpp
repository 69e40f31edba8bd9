// The BlueZ peripheral against our stand-in for bluetoothd, for what the shared radio suite does
// not hold: following bluetoothd and its adapter, BlueZ's refusals of what we publish, the MTU of
// each device, bad input from a device, calls from strangers, and BlueZ 5.66's shared notify
// socket.
#include "linux/bluez_peripheral.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/bluez_bus.h"
#include "linux/qt_main_queue.h"
#include "linux/testing/bluez_stand_in.h"
#include "linux/testing/qt_event_loop_test.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

using testing::BluezStandIn;
using testing::BluezStandInCentral;

// The parse results are dereferenced unchecked, so each literal here must be a well-formed UUID.
const Uuid serviceID = *Uuid::parse("73E8A140-D566-4F7A-8ABF-A09EE64B41FB");
const Uuid macToPhone = *Uuid::parse("63DF5BB4-5FAF-4CB1-A615-8CF04A61A06F");
const Uuid phoneToMac = *Uuid::parse("172B41AF-A566-4243-AB95-4FBED9942951");

// The order of the two characteristics matters: the refusal test reaches for characteristics[1] to
// strip the properties of the writeable one.
ServiceDescription linkService() {
    return {serviceID,
            true,
            {{macToPhone, CharacteristicProperty::notify, AttributePermission::readable, {}},
             {phoneToMac, CharacteristicProperty::write, AttributePermission::writeable, {}}}};
}

std::string lowerText(const Uuid& uuid) {
    std::string text = uuid.text();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Keeps what each callback delivers, in the order of arrival. Tests note a vector's size, cause
// something and spin until the size has grown, so nothing here waits by itself.
class Recorder final : public PeripheralManagerDelegate {
public:
    // Must be set before a write arrives while answersWrites is true, because the write callback
    // responds through it.
    PeripheralManager* manager = nullptr;
    // When false, writes are recorded but left unanswered, which is how a test builds up a backlog
    // for one device.
    bool answersWrites = true;
    std::vector<BluetoothState> states;
    // One entry per callback: nullopt for success, otherwise the error text.
    std::vector<std::optional<std::string>> services, advertising;
    std::vector<BluetoothCentral> subscribed, unsubscribed, disconnected;
    std::vector<WriteRequest> writes;

    void peripheralManagerDidUpdateState(BluetoothState state) override { states.push_back(state); }
    void peripheralManagerDidAddService(const ServiceDescription&,
                                        const std::optional<std::string>& error) override {
        services.push_back(error);
    }
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) override {
        advertising.push_back(error);
    }
    void peripheralManagerDidSubscribe(const BluetoothCentral& central, const Uuid&) override {
        subscribed.push_back(central);
    }
    void peripheralManagerDidUnsubscribe(const BluetoothCentral& central, const Uuid&) override {
        unsubscribed.push_back(central);
    }
    void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) override {
        writes.insert(writes.end(), requests.begin(), requests.end());
        // Answering the front request is enough because the manager delivers each write as a batch
        // of one.
        if (answersWrites) manager->respond(requests.front(), attErrorSuccess);
    }
    void peripheralManagerIsReadyToUpdateSubscribers() override { ++ready; }
    void peripheralManagerDidDisconnect(const BluetoothCentral& central) override {
        disconnected.push_back(central);
    }
    int ready = 0;
};

class BluezPeripheralTest : public testing::QtEventLoopTest {
protected:
    // A non-empty why() skips the test, while a non-empty error() fails it.
    void SetUp() override {
        if (!standIn_->why().empty()) GTEST_SKIP() << standIn_->why();
        ASSERT_EQ(standIn_->error(), "");
    }

    void start(BluezPeripheralOptions options = {}) {
        options.busAddress = standIn_->address();
        radio_ = std::make_unique<BluezRadio>(main_, log_, options);
        manager_ = radio_->makePeripheralManager(recorder_);
        // Set before the loop is spun. Callbacks are posted to the main queue, so none can run
        // before the recorder knows its manager.
        recorder_.manager = manager_.get();
        ASSERT_TRUE(spinUntil([&] { return !recorder_.states.empty(); }));
    }
    // Published as the phone link publishes; true when both were accepted.
    bool publish(AdvertisementData advertisement = {{serviceID}, "Norvanta"},
                 ServiceDescription service = linkService()) {
        // The counts are taken first because a test may publish several times; the wait is then
        // for the new answers and not for those of an earlier call.
        const auto services = recorder_.services.size();
        const auto adverts = recorder_.advertising.size();
        // Removing the earlier services first makes a repeated publish replace the service instead
        // of adding a second one.
        manager_->removeAllServices();
        manager_->addService(service);
        manager_->startAdvertising(advertisement);
        // False means a timeout or a refusal. The && order matters: back() is read only after both
        // vectors have grown, so neither is empty.
        return spinUntil([&] {
                   return recorder_.services.size() > services &&
                          recorder_.advertising.size() > adverts;
               }) &&
               !recorder_.services.back() && !recorder_.advertising.back();
    }
    BluezStandInCentral& central(std::uint16_t mtu = 185) {
        // Each central is held by pointer, so the reference returned to a test stays valid when
        // later centrals make the vector grow.
        auto& added = *centrals_.emplace_back(std::make_unique<BluezStandInCentral>(
            *standIn_, mtu,
            [this](const std::string& path) { return radio_->centralIdentifier(path); }));
        // The radio knows the identifier only once bluetoothd has named the device in a call, so
        // this wait ensures that the manager has met it.
        EXPECT_TRUE(spinUntil([&] { return radio_->centralIdentifier(added.path()).has_value(); }));
        return added;
    }
    BluezStandInCentral& subscribedCentral(std::uint16_t mtu = 185) {
        auto& added = central(mtu);
        // After the wait for exactly one more subscription, the caller can take
        // recorder_.subscribed.back() as this device's central.
        const auto before = recorder_.subscribed.size();
        EXPECT_TRUE(added.subscribe(macToPhone));
        EXPECT_TRUE(spinUntil([&] { return recorder_.subscribed.size() == before + 1; }));
        return added;
    }

    std::unique_ptr<BluezStandIn> standIn_ = std::make_unique<BluezStandIn>();
    std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    Recorder recorder_;
    std::unique_ptr<BluezRadio> radio_;
    std::unique_ptr<PeripheralManager> manager_;
    std::vector<std::unique_ptr<BluezStandInCentral>> centrals_;
};

// Power, the adapter's presence and bluetoothd itself are followed; leaving poweredOn drops the
// centrals, and publishing works again afterwards with new identifiers.
TEST_F(BluezPeripheralTest, FollowsPowerTheAdapterAndBluetoothd) {
    start();
    ASSERT_TRUE(publish());
    auto& phone = subscribedCentral();
    std::vector<Bytes> received;
    phone.setOnNotification([&](const Uuid&, const Bytes& value) { received.push_back(value); });
    // A copy from before the outages, used below as a stale central.
    const BluetoothCentral before = recorder_.subscribed.back();

    // Each step starts from the state the one before it left, so the steps cannot be reordered
    // freely. Power goes off and on, then the adapter goes and returns, then bluetoothd stops and
    // restarts.
    const std::vector<std::pair<std::function<bool()>, BluetoothState>> steps{
        {[&] { return standIn_->setPowered(false); }, BluetoothState::poweredOff},
        {[&] { return standIn_->setPowered(true); }, BluetoothState::poweredOn},
        {[&] { return standIn_->setAdapterPresent(false); }, BluetoothState::unsupported},
        {[&] { return standIn_->setAdapterPresent(true); }, BluetoothState::poweredOn},
        {[&] {
             standIn_->stop();
             return true;
         },
         BluetoothState::unsupported},
        {[&] { return standIn_->restart(); }, BluetoothState::poweredOn},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto count = recorder_.states.size();
        ASSERT_TRUE(steps[i].first());
        // Equality is stricter than "at least one more": two states reported between two checks
        // would step over count + 1 and fail the wait.
        ASSERT_TRUE(spinUntil([&] { return recorder_.states.size() == count + 1; }))
            << log_->text();
        EXPECT_EQ(recorder_.states.back(), steps[i].second);
        EXPECT_EQ(manager_->state(), steps[i].second);
    }
    // The stand-in, like bluetoothd, drops the links before the power: the central may be
    // reported gone on its own, but only once.
    EXPECT_LE(recorder_.disconnected.size(), 1u);
    // A value for a central that is no longer subscribed is dropped but still accepted. That it
    // was not delivered is checked at the end of the test.
    EXPECT_EQ(manager_->updateValue(Bytes{1}, macToPhone, before), UpdateResult::accepted);

    // The restarted bluetoothd knows nothing of the earlier registrations, so the service and
    // advertisement are published again. The status must then list one application, not two.
    ASSERT_TRUE(publish()) << log_->text();
    const auto status = standIn_->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->applications,
              std::vector<std::string>{"/com/corvellian/norvanta/application"});
    EXPECT_EQ(status->localName, "Norvanta");
    EXPECT_EQ(status->serviceUUIDs, std::vector<std::string>{lowerText(serviceID)});
    auto& again = subscribedCentral();
    std::vector<Bytes> afterwards;
    again.setOnNotification([&](const Uuid&, const Bytes& value) { afterwards.push_back(value); });
    // Identifiers belong to a connection, so one made after the outages must not reuse the old
    // one.
    EXPECT_NE(recorder_.subscribed.back().identifier, before.identifier);
    manager_->updateValue(Bytes{2}, macToPhone, recorder_.subscribed.back());
    ASSERT_TRUE(spinUntil([&] { return afterwards.size() == 1; }));
    // Checked after the newer value has arrived, which gave the value sent to the stale central
    // time to show up if it had been sent.
    EXPECT_TRUE(received.empty());
}

// What bluetoothd refuses comes back as the callback's error, named as BlueZ names it.
TEST_F(BluezPeripheralTest, ReportsWhatBluezRefuses) {
    start();
    struct Case {
        const char* what;
        AdvertisementData advertisement;
        ServiceDescription service;
        std::optional<std::string> serviceError, advertisingError;
    };
    ServiceDescription noFlags = linkService();
    // No properties means no flags to export for this characteristic, which is what the third case
    // has refused.
    noFlags.characteristics[1].properties = 0;
    // Legacy advertising data holds 31 bytes. The 128-bit service UUID takes 18 with its header;
    // the 8-letter name adds 10, giving 28, while the 23-letter name adds 25, giving 43. The
    // service and the advertisement are answered separately, so one can fail while the other
    // succeeds.
    const std::vector<Case> cases{
        {"accepted", {{serviceID}, "Norvanta"}, linkService(), std::nullopt, std::nullopt},
        {"name too long for the advertising data",
         {{serviceID}, "Norvanta on a long name"},
         linkService(),
         std::nullopt,
         "org.bluez.Error.InvalidLength: Advertising data too long"},
        {"a characteristic without flags",
         {{serviceID}, "Norvanta"},
         noFlags,
         "org.bluez.Error.Failed: Failed to create entry in database",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is ignored because it is false for the refused cases; the recorded errors are
        // compared instead.
        publish(c.advertisement, c.service);
        EXPECT_EQ(recorder_.services.back(), c.serviceError);
        EXPECT_EQ(recorder_.advertising.back(), c.advertisingError);
    }
}

// The maximum update value length is the call's MTU minus 3, within ATT's range; a longer value
// is accepted and never sent.
TEST_F(BluezPeripheralTest, BoundsNotificationsByEachDevicesMtu) {
    start();
    ASSERT_TRUE(publish());
    // Pairs of MTU and expected length. 23 - 3 = 20 and 185 - 3 = 182; 515 - 3 = 512 just reaches
    // the cap; 517 and 1000 would give 514 and 997 and are cut to 512.
    const std::vector<std::pair<std::uint16_t, std::int64_t>> cases{
        {23, 20}, {185, 182}, {515, 512}, {517, 512}, {1000, 512}};
    for (const auto& [mtu, length] : cases) {
        SCOPED_TRACE(mtu);
        auto& phone = subscribedCentral(mtu);
        std::vector<Bytes> received;
        phone.setOnNotification([&](const Uuid&, const Bytes& v) { received.push_back(v); });
        const BluetoothCentral target = recorder_.subscribed.back();
        EXPECT_EQ(target.maximumUpdateValueLength, length);
        // The value one byte too long is filled with 1 and goes first, the fitting one is filled
        // with 2. Receiving only the second shows that the first was dropped, not merely late; the
        // short spin afterwards catches a straggler.
        manager_->updateValue(Bytes(static_cast<std::size_t>(length) + 1, 1), macToPhone, target);
        manager_->updateValue(Bytes(static_cast<std::size_t>(length), 2), macToPhone, target);
        ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
        spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(received, std::vector<Bytes>{Bytes(static_cast<std::size_t>(length), 2)});
    }
}

// Bad input from one device gets BlueZ's answers and never reaches the delegate; a device that
// floods is disconnected with a log line, its unanswered writes refused; the other device goes on.
TEST_F(BluezPeripheralTest, RefusesBadWritesAndDisconnectsAFlooder) {
    BluezPeripheralOptions options;
    // A limit of 3 lets a fourth unanswered write count as flooding.
    options.maximumUnansweredWrites = 3;
    start(options);
    ASSERT_TRUE(publish());
    auto& bad = subscribedCentral();
    auto& good = subscribedCentral();
    const BluetoothCentral goodCentral = recorder_.subscribed.back();
    std::vector<std::string> answers;
    bool badGone = false;
    BluezStandIn::Handlers handlers;
    handlers.onWriteAnswered = [&](std::uint32_t, const std::string& e) { answers.push_back(e); };
    handlers.onDisconnected = [&] { badGone = true; };
    standIn_->setHandlers(bad.path(), handlers);

    struct Case {
        Uuid characteristic;
        std::size_t size;
        std::uint16_t offset;
        const char* answer;
    };
    // 513 bytes exceeds 512; offset 600 starts past the end; offset 505 with 10 bytes is in range
    // on both counts but would end at 515; and macToPhone only has the notify property.
    const std::vector<Case> cases{
        {phoneToMac, 513, 0, "org.bluez.Error.InvalidValueLength"},
        {phoneToMac, 10, 600, "org.bluez.Error.InvalidOffset"},
        {phoneToMac, 10, 505, "org.bluez.Error.InvalidOffset"},
        {macToPhone, 10, 0, "org.bluez.Error.NotPermitted"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(standIn_->write(bad.path(), c.characteristic, Bytes(c.size, 7), c.offset,
                                    /*unchecked=*/true));
    }
    ASSERT_TRUE(spinUntil([&] { return answers.size() == cases.size(); }));
    // Compared by index, so the answers must come in the order of the writes.
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(answers[i], cases[i].answer) << i;
    EXPECT_TRUE(recorder_.writes.empty());

    recorder_.answersWrites = false;
    // Dropping the four answers above lets the wait below count only those to the flood.
    answers.clear();
    // Writes 0 to 2 stay unanswered within the limit and the fourth exceeds it. The device is
    // disconnected and all four are refused, hence four answers.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(bad.write(phoneToMac, Bytes{static_cast<uint8_t>(i)}));
    ASSERT_TRUE(spinUntil([&] { return badGone && answers.size() == 4; }));
    for (const auto& answer : answers) EXPECT_EQ(answer, "org.bluez.Error.Failed");
    EXPECT_TRUE(log_->mentions("flooding: more than 3 writes unanswered")) << log_->text();
    ASSERT_TRUE(spinUntil([&] { return recorder_.disconnected.size() == 1; }));
    // The flooder's central was not kept, so it is recognised as the one that is not the good
    // device.
    EXPECT_NE(recorder_.disconnected[0].identifier, goodCentral.identifier);

    recorder_.answersWrites = true;
    std::vector<Bytes> received;
    good.setOnNotification([&](const Uuid&, const Bytes& v) { received.push_back(v); });
    ASSERT_TRUE(good.write(phoneToMac, Bytes{9}));
    manager_->updateValue(Bytes{8}, macToPhone, goodCentral);
    // Both directions are awaited: the good device's write is answered and its notification
    // arrives, so the flooder's removal left its link working.
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1 && good.writesAnswered() == 1; }));
    EXPECT_EQ(recorder_.writes.back().value, Bytes{9});
}

// A device whose link takes nothing fills the transmit queue for every device; once it goes
// away, the queue is free again: the refusal is followed by "ready", and the other is served.
TEST_F(BluezPeripheralTest, ADeviceGoneWithAFullQueueFreesIt) {
    BluezPeripheralOptions options;
    options.transmitQueueCapacity = 4;
    start(options);
    ASSERT_TRUE(publish());
    auto& leaving = subscribedCentral();
    // Taken right after each subscription, before the next one changes what back() returns.
    const BluetoothCentral target = recorder_.subscribed.back();
    auto& staying = subscribedCentral();
    const BluetoothCentral other = recorder_.subscribed.back();
    std::vector<Bytes> received;
    staying.setOnNotification([&](const Uuid&, const Bytes& v) { received.push_back(v); });
    ASSERT_TRUE(standIn_->stall(leaving.path(), macToPhone, true));
    bool refused = false;
    // The socket takes datagrams too, so many more than four values may go in before the refusal.
    // The bound makes a manager that never refuses fail the test instead of looping forever.
    for (int i = 0; i < 100000 && !refused; ++i) {
        refused =
            manager_->updateValue(Bytes(182, 3), macToPhone, target) == UpdateResult::queueFull;
    }
    ASSERT_TRUE(refused);
    spinFor(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder_.ready, 0) << "a stalled link made room";
    // The queue is shared by all centrals, so the device with a working link is refused as well.
    EXPECT_EQ(manager_->updateValue(Bytes{4}, macToPhone, other), UpdateResult::queueFull);
    leaving.disconnect();
    // Two updates were refused above, yet "ready" is expected once: it follows the queue getting
    // room, not each refusal.
    ASSERT_TRUE(spinUntil([&] { return recorder_.ready == 1; }));
    EXPECT_EQ(manager_->updateValue(Bytes{4}, macToPhone, other), UpdateResult::accepted);
    ASSERT_TRUE(spinUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], Bytes{4});
}

// The start-up question that chooses the radio: BlueZ only while bluetoothd answers with an
// adapter; the reason says what was found.
TEST_F(BluezPeripheralTest, FindsAnAdapterOnlyWhenBluetoothdHasOne) {
    std::string why;
    EXPECT_TRUE(hasBluezAdapter(standIn_->address(), 2.0, &why));
    EXPECT_EQ(why, "adapter /org/bluez/hci0 is powered");
    ASSERT_TRUE(standIn_->setPowered(false));
    // An adapter that is switched off still counts; only its absence makes the answer false.
    EXPECT_TRUE(hasBluezAdapter(standIn_->address(), 2.0, &why)) << "an adapter that is off";
    ASSERT_TRUE(standIn_->setAdapterPresent(false));
    EXPECT_FALSE(hasBluezAdapter(standIn_->address(), 2.0, &why));
    EXPECT_EQ(why, "no Bluetooth adapter");
    // The three failures have different reasons: bluetoothd without an adapter, a bus without
    // bluetoothd, and no bus to connect to.
    standIn_->stop();
    EXPECT_FALSE(hasBluezAdapter(standIn_->address(), 2.0, &why));
    EXPECT_NE(why.find("bluetoothd does not answer"), std::string::npos) << why;
    EXPECT_FALSE(hasBluezAdapter("unix:path=/nonexistent/bus", 2.0, &why));
    EXPECT_NE(why.find("cannot reach the bus of bluetoothd"), std::string::npos) << why;
}

// Only bluetoothd may call the exported objects: a stranger's write is refused and logged.
TEST_F(BluezPeripheralTest, RefusesCallsFromOtherThanBluetoothd) {
    start();
    ASSERT_TRUE(publish());
    auto stranger = BluezBus::connect(standIn_->address());
    ASSERT_TRUE(stranger);
    const char* unique = nullptr;
    ASSERT_GE(sd_bus_get_unique_name((*stranger)->bus(), &unique), 0);
    // The peripheral's connection is one of the bus's unique names; each is asked, without
    // blocking the thread the peripheral runs on.
    char** names = nullptr;
    // The array and each string in it belong to the caller, hence the free calls in and after the
    // loop.
    ASSERT_GE(sd_bus_list_names((*stranger)->bus(), &names, nullptr), 0);
    struct Asked {
        int answers = 0;
        bool refused = false;
    } asked;
    int calls = 0;
    for (char** name = names; name && *name; ++name) {
        // Unique names start with a colon. Skipping the other names avoids asking a connection
        // again under an alias, and the stranger does not ask itself.
        if (std::string(*name) != unique && (*name)[0] == ':') {
            // The signature carries a one-byte value and an options dictionary with one entry,
            // "device". No slot is kept, so the pending call belongs to the bus connection, and
            // its callback writes to a local that must outlive it.
            const int r = sd_bus_call_method_async(
                (*stranger)->bus(), nullptr, *name,
                "/com/corvellian/norvanta/application/service0/char1",
                "org.bluez.GattCharacteristic1", "WriteValue",
                [](sd_bus_message* m, void* userdata, sd_bus_error*) {
                    auto* a = static_cast<Asked*>(userdata);
                    ++a->answers;
                    // Other connections on the bus may answer with errors of their own, which
                    // count as answers; only NotAuthorized shows that the peripheral turned the
                    // call away.
                    if (sd_bus_message_is_method_error(m, "org.bluez.Error.NotAuthorized")) {
                        a->refused = true;
                    }
                    return 0;
                },
                &asked, "aya{sv}", 1, 0x01, 1, "device", "o",
                "/org/bluez/hci0/dev_00_00_00_00_00_01");
            // Only calls that were really queued are counted, or the wait below would expect an
            // answer that never comes.
            if (r >= 0) ++calls;
        }
        free(*name);
    }
    free(names);
    (*stranger)->kick();
    ASSERT_TRUE(spinUntil([&] { return asked.answers == calls; }));
    const bool refused = asked.refused;
    EXPECT_TRUE(refused);
    // Leaves time for a delegate callback still waiting in the main queue, so that an empty list
    // means the write was not passed on.
    spinFor(std::chrono::milliseconds(20));
    EXPECT_TRUE(recorder_.writes.empty());
    EXPECT_TRUE(log_->mentions("is not bluetoothd")) << log_->text();
}

// BlueZ 5.66 asks AcquireNotify once per characteristic and sends that socket's datagrams to
// every subscribed device: only the first subscriber is seen, and what is meant for it reaches
// the others too. (The stand-in's --shared-notify models that bluetoothd.)
TEST_F(BluezPeripheralTest, WithBluez566OnlyTheFirstSubscriberIsSeen) {
    standIn_.reset();
    standIn_ = std::make_unique<BluezStandIn>(/*sharedNotify=*/true);
    ASSERT_EQ(standIn_->error(), "");
    start();
    ASSERT_TRUE(publish());
    auto& first = subscribedCentral();
    // Not subscribedCentral, which would wait for a subscription callback that this bluetoothd
    // never causes for a second device.
    auto& second = central();
    std::vector<std::string> subscribed;
    BluezStandIn::Handlers handlers;
    handlers.onSubscribed = [&](const std::string& e) { subscribed.push_back(e); };
    std::vector<Bytes> toSecond;
    handlers.onNotified = [&](const Uuid&, const Bytes& v) { toSecond.push_back(v); };
    standIn_->setHandlers(second.path(), handlers);
    ASSERT_TRUE(second.subscribe(macToPhone));
    ASSERT_TRUE(spinUntil([&] { return subscribed.size() == 1; }));
    EXPECT_EQ(subscribed[0], "");
    // Time for a second subscription to be reported, were there one, before the count is checked.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder_.subscribed.size(), 1u);
    std::vector<Bytes> toFirst;
    first.setOnNotification([&](const Uuid&, const Bytes& v) { toFirst.push_back(v); });
    // Addressed to the first central alone, yet both devices must receive it, since they share the
    // one socket.
    manager_->updateValue(Bytes{5}, macToPhone, recorder_.subscribed[0]);
    ASSERT_TRUE(spinUntil([&] { return toFirst.size() == 1 && toSecond.size() == 1; }));
}

}  // namespace
}  // namespace norvanta
