// One suite for every Bluetooth peripheral: each test is a promise of platform/bluetooth.h, run
// on the simulated radio (on virtual time), on the local radio (over a Unix-domain socket) and on
// BlueZ (against our stand-in for bluetoothd on a private bus), the last two with the Qt event
// loop of the test's thread as their main queue, each with a central of its own
// (platform/bluetooth_central.h). Every transmit queue holds 4 notifications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linux/bluez_peripheral.h"
#include "linux/qt_main_queue.h"
#include "linux/testing/bluez_stand_in.h"
#include "local_radio/local_radio.h"
#include "local_radio/local_radio_central.h"
#include "platform/bluetooth.h"
#include "platform/bluetooth_central.h"
#include "platform/log_sink.h"
#include "platform/suites/qt_event_loop.h"
#include "sim/sim_bluetooth.h"
#include "sim/virtual_time.h"

namespace norvanta {
namespace {

constexpr std::size_t transmitQueueCapacity = 4;
constexpr std::int64_t maximumUpdateValueLength = 185;

const Uuid serviceID = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const Uuid macToPhone = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const Uuid phoneToMac = *Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");

ServiceDescription linkService() {
    return {serviceID,
            true,
            {{macToPhone, CharacteristicProperty::notify, AttributePermission::readable, {}},
             {phoneToMac, CharacteristicProperty::write, AttributePermission::writeable, {}}}};
}

// --- Backends: a radio, a way to let its main queue run, and centrals that reach it. ---

class SimBackend {
public:
    static constexpr const char* name = "SimRadio";
    using CentralType = SimCentral;

    SimBackend() { radio_->setTransmitQueueCapacity(transmitQueueCapacity); }
    BluetoothPlatform& platform() { return *radio_; }
    void powerOn() { radio_->powerOn(); }
    bool runUntil(const std::function<bool()>& done) {
        time_->runUntilIdle();
        for (int step = 0; step < 5000 && !done(); ++step) time_->advance(0.001);
        return done();
    }
    void runFor(double seconds) { time_->advance(seconds); }
    // Connected and ready to subscribe and write.
    SimCentral& connectCentral() {
        return centrals_.emplace_back(radio_->connectCentral(maximumUpdateValueLength));
    }
    std::size_t writeAnswers() const { return radio_->writeBatchesAnswered(); }

private:
    std::shared_ptr<VirtualTime> time_ = std::make_shared<VirtualTime>();
    std::shared_ptr<SimRadio> radio_ = SimRadio::make(time_->makeQueue("main"), time_);
    std::deque<SimCentral> centrals_;
};

class LocalBackend {
public:
    static constexpr const char* name = "LocalRadio";
    using CentralType = LocalRadioCentral;

    LocalBackend() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "norvanta-radio-XXXXXX").string();
        if (mkdtemp(pattern.data())) root_ = pattern;
        LocalRadioOptions options;
        options.socketPath = root_ + "/norvanta/radio.sock";
        options.transmitQueueCapacity = transmitQueueCapacity;
        options.sendBufferBytes = 4096;
        socketPath_ = options.socketPath;
        radio_ =
            std::make_unique<LocalRadio>(main_, std::make_shared<StandardErrorLogSink>(), options);
    }
    ~LocalBackend() {
        centrals_.clear();
        radio_.reset();
        main_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BluetoothPlatform& platform() { return *radio_; }
    void powerOn() {}  // on while it listens
    bool runUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < giveUp) QtEventLoop::turn();
        return done();
    }
    void runFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) QtEventLoop::turn();
    }
    LocalRadioCentral& connectCentral() {
        auto central = LocalRadioCentral::connect(socketPath_, maximumUpdateValueLength, main_);
        EXPECT_TRUE(central) << central.error().message();
        auto& added = *centrals_.emplace_back(std::move(*central));
        added.setOnWriteResponse([this](std::uint32_t, std::int64_t) { ++answers_; });
        EXPECT_TRUE(runUntil([&] { return added.accepted().has_value(); }));
        return added;
    }
    std::size_t writeAnswers() const { return answers_; }

private:
    QtEventLoop loop_;
    std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
    std::string root_, socketPath_;
    std::unique_ptr<LocalRadio> radio_;
    std::vector<std::unique_ptr<LocalRadioCentral>> centrals_;
    std::size_t answers_ = 0;
};

class BluezBackend {
public:
    static constexpr const char* name = "BlueZ";
    using CentralType = testing::BluezStandInCentral;

    BluezBackend() {
        if (!standIn_.why().empty()) return;
        EXPECT_EQ(standIn_.error(), "");
        BluezPeripheralOptions options;
        options.busAddress = standIn_.address();
        options.transmitQueueCapacity = transmitQueueCapacity;
        radio_ =
            std::make_unique<BluezRadio>(main_, std::make_shared<StandardErrorLogSink>(), options);
    }
    ~BluezBackend() {
        centrals_.clear();
        radio_.reset();
        main_.reset();
    }
    // Empty when the stand-in runs.
    const std::string& whyNot() const { return standIn_.why(); }
    BluetoothPlatform& platform() { return *radio_; }
    void powerOn() {}  // the stand-in's adapter starts powered
    bool runUntil(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < giveUp) QtEventLoop::turn();
        return done();
    }
    void runFor(double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) QtEventLoop::turn();
    }
    // Connected, and known to the peripheral by its identifier.
    CentralType& connectCentral() {
        auto& added = *centrals_.emplace_back(std::make_unique<CentralType>(
            standIn_, static_cast<std::uint16_t>(maximumUpdateValueLength + 3),
            [this](const std::string& path) { return radio_->centralIdentifier(path); }));
        EXPECT_FALSE(added.path().empty());
        EXPECT_TRUE(runUntil([&] { return radio_->centralIdentifier(added.path()).has_value(); }));
        return added;
    }
    std::size_t writeAnswers() const {
        std::size_t answers = 0;
        for (const auto& central : centrals_) answers += central->writesAnswered();
        return answers;
    }

private:
    QtEventLoop loop_;
    testing::BluezStandIn standIn_;
    std::shared_ptr<QtMainQueue> main_ = std::make_shared<QtMainQueue>();
    std::unique_ptr<BluezRadio> radio_;
    std::vector<std::unique_ptr<CentralType>> centrals_;
};

// Records what the manager reports, in order, and whether a report came inside a call.
class RecordingDelegate final : public PeripheralManagerDelegate {
public:
    PeripheralManager* manager = nullptr;
    bool isInCall = false;
    bool reportedInsideACall = false;
    std::vector<BluetoothState> states;
    std::vector<std::pair<ServiceDescription, std::optional<std::string>>> addedServices;
    std::vector<std::optional<std::string>> advertising;
    std::vector<std::vector<WriteRequest>> batches;
    std::vector<BluetoothCentral> subscribers;
    int ready = 0;
    // Subscriptions, unsubscriptions and disconnections: "subscribe <central> <characteristic>".
    std::vector<std::string> connectionEvents;

    void peripheralManagerDidUpdateState(BluetoothState state) override {
        noteCall();
        states.push_back(state);
    }
    void peripheralManagerDidAddService(const ServiceDescription& service,
                                        const std::optional<std::string>& error) override {
        noteCall();
        addedServices.emplace_back(service, error);
    }
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) override {
        noteCall();
        advertising.push_back(error);
    }
    void peripheralManagerDidSubscribe(const BluetoothCentral& central,
                                       const Uuid& characteristic) override {
        noteCall();
        subscribers.push_back(central);
        connectionEvents.push_back("subscribe " + event(central, characteristic));
    }
    void peripheralManagerDidUnsubscribe(const BluetoothCentral& central,
                                         const Uuid& characteristic) override {
        noteCall();
        connectionEvents.push_back("unsubscribe " + event(central, characteristic));
    }
    void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) override {
        noteCall();
        batches.push_back(requests);
        manager->respond(requests.front(), attErrorSuccess);
    }
    void peripheralManagerIsReadyToUpdateSubscribers() override {
        noteCall();
        ++ready;
    }
    void peripheralManagerDidDisconnect(const BluetoothCentral& central) override {
        noteCall();
        connectionEvents.push_back("disconnect " + central.identifier.text());
    }

    static std::string event(const BluetoothCentral& central, const Uuid& characteristic) {
        return central.identifier.text() + " " + characteristic.text();
    }

private:
    void noteCall() {
        if (isInCall) reportedInsideACall = true;
    }
};

template <typename Backend>
class PeripheralSuite : public ::testing::Test {
protected:
    using CentralType = typename Backend::CentralType;

    // A manager made and reported on.
    void makeManager() {
        backend_.powerOn();
        call([&] { manager_ = backend_.platform().makePeripheralManager(delegate_); });
        delegate_.manager = manager_.get();
        EXPECT_TRUE(delegate_.states.empty()) << "reported inside makePeripheralManager";
        ASSERT_TRUE(backend_.runUntil([&] { return !delegate_.states.empty(); }));
    }
    // Published and advertising, as the phone link leaves it.
    void startAdvertising() {
        makeManager();
        ASSERT_EQ(delegate_.states.back(), BluetoothState::poweredOn);
        call([&] {
            manager_->addService(linkService());
            manager_->startAdvertising({{serviceID}, "Norvanta"});
        });
        ASSERT_TRUE(backend_.runUntil([&] { return delegate_.advertising.size() == 1; }));
    }
    // A call into the manager, during which no report may arrive.
    void call(const std::function<void()>& work) {
        delegate_.isInCall = true;
        work();
        delegate_.isInCall = false;
    }
    CentralType& subscribedCentral() {
        auto& central = backend_.connectCentral();
        const auto before = delegate_.subscribers.size();
        EXPECT_TRUE(central.subscribe(macToPhone));
        EXPECT_TRUE(backend_.runUntil([&] { return delegate_.subscribers.size() == before + 1; }));
        return central;
    }
    void SetUp() override {
        if constexpr (requires(Backend & b) { b.whyNot(); }) {
            if (!backend_.whyNot().empty()) GTEST_SKIP() << backend_.whyNot();
        }
    }
    void TearDown() override {
        EXPECT_FALSE(delegate_.reportedInsideACall) << "a report ran inside a call to the manager";
    }

    Backend backend_;
    RecordingDelegate delegate_;
    std::unique_ptr<PeripheralManager> manager_;  // last: goes before its delegate
};

struct BackendNames {
    template <typename Backend>
    static std::string GetName(int) {
        return Backend::name;
    }
};

using Backends = ::testing::Types<SimBackend, LocalBackend, BluezBackend>;
TYPED_TEST_SUITE(PeripheralSuite, Backends, BackendNames);

// The state is reported once after creation, on the main queue, and poweredOn means usable;
// addService and startAdvertising are answered through the delegate, never inside the call.
TYPED_TEST(PeripheralSuite, ReportsItsStateAndAnswersServiceAndAdvertising) {
    this->makeManager();
    EXPECT_EQ(this->delegate_.states, std::vector<BluetoothState>{BluetoothState::poweredOn});
    EXPECT_EQ(this->manager_->state(), BluetoothState::poweredOn);
    this->call([&] { this->manager_->addService(linkService()); });
    this->call([&] { this->manager_->startAdvertising({{serviceID}, "Norvanta"}); });
    EXPECT_TRUE(this->delegate_.addedServices.empty());
    EXPECT_TRUE(this->delegate_.advertising.empty());
    ASSERT_TRUE(this->backend_.runUntil([&] { return this->delegate_.advertising.size() == 1; }));
    ASSERT_EQ(this->delegate_.addedServices.size(), 1u);
    EXPECT_EQ(this->delegate_.addedServices[0].first, linkService());
    EXPECT_EQ(this->delegate_.addedServices[0].second, std::nullopt);
    EXPECT_EQ(this->delegate_.advertising[0], std::nullopt);
    this->backend_.runFor(0.02);
    EXPECT_EQ(this->delegate_.states.size(), 1u) << "the state is reported again unchanged";
}

// A central's subscription and unsubscription are reported with the central (its identifier
// and maximum update value length); when it disconnects, its remaining unsubscriptions come
// first and the disconnection last.
TYPED_TEST(PeripheralSuite, ReportsSubscriptionsUnsubscriptionsAndDisconnection) {
    this->startAdvertising();
    auto& central = this->backend_.connectCentral();
    const std::string id = central.identifier().text();
    EXPECT_TRUE(central.subscribe(macToPhone));
    ASSERT_TRUE(this->backend_.runUntil([&] { return this->delegate_.subscribers.size() == 1; }));
    EXPECT_EQ(this->delegate_.subscribers[0],
              (BluetoothCentral{central.identifier(), maximumUpdateValueLength}));
    EXPECT_TRUE(central.unsubscribe(macToPhone));
    EXPECT_TRUE(central.subscribe(macToPhone));
    ASSERT_TRUE(
        this->backend_.runUntil([&] { return this->delegate_.connectionEvents.size() == 3; }));
    central.disconnect();
    ASSERT_TRUE(
        this->backend_.runUntil([&] { return this->delegate_.connectionEvents.size() == 5; }));
    this->backend_.runFor(0.02);
    const std::string subscription = id + " " + macToPhone.text();
    EXPECT_EQ(this->delegate_.connectionEvents,
              (std::vector<std::string>{"subscribe " + subscription, "unsubscribe " + subscription,
                                        "subscribe " + subscription, "unsubscribe " + subscription,
                                        "disconnect " + id}));
}

// Each write arrives once, as a batch naming the characteristic, the value (or none) and the
// central, in the order written; the delegate's answer through the first request is taken.
TYPED_TEST(PeripheralSuite, DeliversEachWriteOnceAndTakesItsAnswer) {
    this->startAdvertising();
    auto& central = this->subscribedCentral();
    const std::vector<std::optional<Bytes>> values{Bytes{1, 2, 3}, std::nullopt, Bytes(100, 9)};
    for (const auto& value : values) EXPECT_TRUE(central.write(phoneToMac, value));
    ASSERT_TRUE(this->backend_.runUntil([&] { return this->backend_.writeAnswers() == 3; }));
    this->backend_.runFor(0.02);
    ASSERT_EQ(this->delegate_.batches.size(), 3u) << "a write was delivered twice";
    EXPECT_EQ(this->backend_.writeAnswers(), 3u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(this->delegate_.batches[i].size(), 1u);
        const WriteRequest& request = this->delegate_.batches[i][0];
        EXPECT_EQ(request.characteristic, phoneToMac);
        EXPECT_EQ(request.value, values[i]);
        EXPECT_EQ(request.offset, 0);
        EXPECT_EQ(request.central.identifier, central.identifier());
    }
}

// A notification goes to the central it names and to no other, and a central receives its
// notifications in the order they were queued.
TYPED_TEST(PeripheralSuite, NotifiesOnlyTheNamedCentralInOrder) {
    this->startAdvertising();
    auto& first = this->subscribedCentral();
    auto& second = this->subscribedCentral();
    std::vector<Bytes> toFirst, toSecond;
    first.setOnNotification([&](const Uuid& characteristic, const Bytes& value) {
        EXPECT_EQ(characteristic, macToPhone);
        toFirst.push_back(value);
    });
    second.setOnNotification([&](const Uuid&, const Bytes& value) { toSecond.push_back(value); });
    const BluetoothCentral firstCentral = this->delegate_.subscribers[0];
    const BluetoothCentral secondCentral = this->delegate_.subscribers[1];
    std::vector<Bytes> sent;
    for (std::uint8_t i = 0; i < 3; ++i) {
        sent.push_back(Bytes(static_cast<std::size_t>(10 + i), i));
        UpdateResult result{};
        this->call(
            [&] { result = this->manager_->updateValue(sent.back(), macToPhone, firstCentral); });
        EXPECT_EQ(result, UpdateResult::accepted);
    }
    this->call([&] { this->manager_->updateValue(Bytes{0xee}, macToPhone, secondCentral); });
    ASSERT_TRUE(
        this->backend_.runUntil([&] { return toFirst.size() == 3 && toSecond.size() == 1; }));
    this->backend_.runFor(0.02);
    EXPECT_EQ(toFirst, sent);
    EXPECT_EQ(toSecond, std::vector<Bytes>{Bytes{0xee}});
}

// A full transmit queue refuses updateValue with queueFull, queueing nothing; "ready" follows
// once when there is room, and what was accepted arrives in order. (The header does not promise
// refusals until "ready" runs: the local radio's socket thread makes room while the main queue is
// busy, and takes the next value at once.)
TYPED_TEST(PeripheralSuite, FullTransmitQueueRefusesThenSaysReadyOnce) {
    this->startAdvertising();
    auto& central = this->subscribedCentral();
    std::vector<Bytes> received;
    central.setOnNotification([&](const Uuid&, const Bytes& value) { received.push_back(value); });
    const BluetoothCentral target = this->delegate_.subscribers[0];
    std::vector<Bytes> accepted;
    bool refused = false;
    // Faster than any radio drains: the main queue does not turn in between.
    for (int i = 0; i < 100000 && !refused; ++i) {
        Bytes value(maximumUpdateValueLength, static_cast<std::uint8_t>(i));
        value[0] = static_cast<std::uint8_t>(i >> 8);
        UpdateResult result{};
        this->call([&] { result = this->manager_->updateValue(value, macToPhone, target); });
        if (result == UpdateResult::accepted) {
            accepted.push_back(value);
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused) << "the transmit queue never filled";
    EXPECT_GE(accepted.size(), transmitQueueCapacity);
    EXPECT_EQ(this->delegate_.ready, 0);
    ASSERT_TRUE(this->backend_.runUntil([&] { return this->delegate_.ready >= 1; }));
    UpdateResult after{};
    this->call([&] { after = this->manager_->updateValue(Bytes{7}, macToPhone, target); });
    EXPECT_EQ(after, UpdateResult::accepted);
    accepted.push_back(Bytes{7});
    ASSERT_TRUE(this->backend_.runUntil([&] { return received.size() == accepted.size(); }));
    this->backend_.runFor(0.02);
    EXPECT_EQ(this->delegate_.ready, 1) << "ready is said once per refusal";
    EXPECT_TRUE(received == accepted) << "a refused value was sent, or the order changed";
}

// Once the manager is destroyed, none of its callbacks runs.
TYPED_TEST(PeripheralSuite, NoCallbackRunsAfterTheManagerIsGone) {
    this->backend_.powerOn();
    this->manager_ = this->backend_.platform().makePeripheralManager(this->delegate_);
    this->delegate_.manager = this->manager_.get();
    this->manager_->addService(linkService());
    this->manager_->startAdvertising({{serviceID}, "Norvanta"});
    this->manager_.reset();
    this->backend_.runFor(0.05);
    EXPECT_TRUE(this->delegate_.states.empty());
    EXPECT_TRUE(this->delegate_.addedServices.empty());
    EXPECT_TRUE(this->delegate_.advertising.empty());
}

}  // namespace
}  // namespace norvanta
