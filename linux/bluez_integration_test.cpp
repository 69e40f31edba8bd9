// The road over BlueZ: the simulated world on the real clock, its main queue the Qt event loop of
// the test's thread, with the BlueZ peripheral against our stand-in for bluetoothd in place of the
// simulated radio, under the real phone link, pairing flow, state store and vault, and phones of
// the phone module on the stand-in's centrals. Every wait is bounded.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "linux/bluez_central.h"
#include "linux/bluez_peripheral.h"
#include "linux/qt_main_queue.h"
#include "linux/serial_queue.h"
#include "linux/testing/bluez_stand_in.h"
#include "linux/testing/qt_event_loop_test.h"
#include "phone/phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "protocol/framing.h"
#include "setup/setup_flow.h"
#include "world/world.h"

namespace norvanta {
namespace {

using Step = SetupFlow::Step;
using testing::BluezStandIn;
using testing::BluezStandInCentral;

// World gets this as its password, pairedPhone submits it to the setup flow, and approveOnce
// compares it with what the vault opens, so the three have to stay the same text.
const std::string macPassword = "correct paard batterij";

// The main queue is the Qt loop of the test's own thread, so the link, the radio and the observers
// make progress only while spinUntil turns that loop. A plain blocking wait in a test would stall
// the side it waits for.
class BluezRoadTest : public testing::QtEventLoopTest {
protected:
    void SetUp() override {
        // The two checks differ on purpose: a reason in why() skips the test, while a text in
        // error() fails it.
        if (!standIn.why().empty()) GTEST_SKIP() << standIn.why();
        ASSERT_EQ(standIn.error(), "");
        // Clock and queues are the real ones, so waits cost real time; the directory delays are
        // set to 10 ms and 100 ms to keep each password check short.
        world = std::make_unique<World>(World::Options{
            .clock = std::make_shared<SystemClock>(),
            .mainQueue = queue,
            .makeSerialQueue =
                [](const std::string& label) { return std::make_shared<SerialQueue>(label); },
            .logSink = sink,
            .password = macPassword,
            .directoryLatency = 0.01,
            .directoryRefusalDelay = 0.1,
        });
        BluezPeripheralOptions options;
        options.busAddress = standIn.address();
        // The radio has to be in place before startMac, which is what puts the link to work on it.
        world->bluetooth = std::make_shared<BluezRadio>(queue, sink, options);
        ASSERT_TRUE(world->startMac());
        link = world->phoneLink();
        // Messages are copied because the event is only lent to the observer. It runs on the
        // test's thread, so arrived needs no lock.
        link->addObserver([this](const TransportEvent& event) {
            if (const auto* received = event.received()) {
                arrived.push_back(received->message.copy());
            }
        });
        // Publishing takes several round trips over the bus. Waiting for the log line that tells
        // of started advertising keeps a phone from connecting before there is a service to find.
        ASSERT_TRUE(spinUntil([&] { return sink->mentions("Adverteren gestart"); }))
            << sink->text();
    }
    void TearDown() override {
        phones.clear();
        link.reset();
        world.reset();
    }

    // The factory is asked for a length of payload and the central wants an MTU, which is 3 bytes
    // more: 182 becomes 185, and 60 becomes 63. A central without a path did not get onto the air
    // and is turned into an error, so tryConnect can fail instead of using it.
    Phone::CentralFactory centrals() {
        return [this](std::int64_t length) -> Result<std::unique_ptr<Central>> {
            auto central = std::make_unique<BluezStandInCentral>(
                standIn, static_cast<std::uint16_t>(length + 3));
            if (central->path().empty())
                return fail(std::make_error_code(std::errc::host_unreachable));
            return std::unique_ptr<Central>(std::move(central));
        };
    }

    // A phone paired through the setup flow, its key confirmed.
    Phone& pairedPhone(const std::string& name) {
        // The vector holds pointers, so the reference returned here stays valid when a second
        // phone is added and the vector grows.
        auto& phone = *phones.emplace_back(std::make_unique<Phone>(
            centrals(), world->clock,
            DeviceTraits{DeviceTraits::Biometry::faceID, DeviceTraits::Kind::iPhone}));
        phone.confirmKeysByItself();
        auto pairing = SetupFlow::create(SetupFlow::Mode::pair, world->setupServices());
        pairing->start();
        // These checks are EXPECT and not ASSERT because the function returns a value, and ASSERT
        // can only leave a void function. After a failure the steps below still run and may report
        // more.
        EXPECT_TRUE(spinUntil([&] {
            return pairing->step().get() == Step::showingCode() && !world->lastCode().empty();
        }));
        // The code on the screen has to exist before this point: the pair request carries it, and
        // the flow moves on to the password step only once that request has arrived.
        EXPECT_TRUE(phone.tryConnect(182));
        EXPECT_TRUE(phone.sendPairRequest(world->lastCode(), name));
        EXPECT_TRUE(spinUntil([&] { return pairing->step().get() == Step::enterPassword(); }))
            << sink->text();
        pairing->submitPassword(SecretBytes(asBytes(macPassword)));
        EXPECT_TRUE(spinUntil([&] { return pairing->step().get().kind == Step::Case::done; }))
            << sink->text();
        EXPECT_EQ(pairing->step().get(), Step::done("Paired with " + name));
        return phone;
    }

    // The password request reaches every phone given, and the first one's approval, through its
    // central `index`, opens the sealed password.
    void approveOnce(const std::vector<Phone*>& reached, std::size_t index = 0) {
        // The comparison below is for the exact set, so a connected phone that was not named makes
        // the wait run out just as a missing one does.
        std::set<Uuid> ids;
        for (auto* phone : reached) ids.insert(phone->phoneID());
        ASSERT_TRUE(spinUntil([&] { return link->connectedDevices() == ids; })) << sink->text();
        const PasswordRequest request = PasswordRequest::make(
            PromptKind::admin, "Installer wants to make changes.", "Werkplek van Eva", Date::now());
        // send returns the phones it could reach; equality with ids shows that none was passed
        // over.
        EXPECT_EQ(link->send(Message::Request{request}, ids), ids);
        // Matching on the id keeps a request left from an earlier round from counting as this one.
        ASSERT_TRUE(spinUntil([&] {
            for (auto* phone : reached) {
                if (!phone->lastRequest() || phone->lastRequest()->id != request.id) return false;
            }
            return true;
        })) << sink->text();
        // An approval from before would otherwise be taken for the answer to this request.
        arrived.clear();
        ASSERT_TRUE(reached[0]->approve(request.id, index));
        // This will point into an element of arrived. Another message could make the vector grow
        // and move its elements, so do not spin the loop between finding the approval and its last
        // use.
        const Message::Approval* approval = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            for (const auto& m : arrived) {
                if ((approval = m.as<Message::Approval>())) return true;
            }
            return false;
        }));
        // The nonce ties the approval to this very request, and opening the sealed password under
        // the approving phone's id shows that the key it sent is the one the vault sealed for.
        EXPECT_EQ(approval->requestNonce, request.nonce);
        auto opened = world->vault()->openPassword(approval->key.view(), reached[0]->phoneID());
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(*opened, SecretBytes(asBytes(macPassword)));
    }

    // Declared first and therefore destroyed last, after the queue, the sink and whatever still
    // talks to its bus.
    BluezStandIn standIn;
    std::shared_ptr<QtMainQueue> queue = std::make_shared<QtMainQueue>();
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::unique_ptr<World> world;
    std::shared_ptr<PhoneLink> link;
    std::vector<std::unique_ptr<Phone>> phones;
    // Grows with every message the link reports; a test clears it before the step whose answer it
    // wants to see.
    std::vector<Message> arrived;
};

// Pairing, then a request approved by the one phone.
TEST_F(BluezRoadTest, PairsAndApprovesARequest) {
    Phone& phone = pairedPhone("Telefoon van Eva");
    ASSERT_EQ(world->stateStore()->state().devices.size(), 1u);
    approveOnce({&phone});
}

// Two phones, each paired over its own central: a request reaches both, sealed for each.
TEST_F(BluezRoadTest, TwoPhonesBothGetTheRequest) {
    Phone& a = pairedPhone("Telefoon van Eva");
    Phone& b = pairedPhone("Tablet van Eva");
    // approveOnce lets the first phone of the list approve, so this order has the phone paired
    // second give the answer while the other only receives the request.
    approveOnce({&b, &a});
}

// Power off and on: the link loses both phones, publishes again, and phones that connect anew are
// greeted and reached.
TEST_F(BluezRoadTest, PowerOffAndOnReachesThePhonesAgain) {
    Phone& a = pairedPhone("Telefoon van Eva");
    Phone& b = pairedPhone("Tablet van Eva");
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().size() == 2; }));
    // The log still holds the advertising line from SetUp. Without clearing it the wait after
    // power on would be over at once.
    sink->clear();
    ASSERT_TRUE(standIn.setPowered(false));
    // Power returns only after the loss has been seen, otherwise the link could go through both
    // changes without the test ever observing the empty state.
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().empty(); }));
    ASSERT_TRUE(standIn.setPowered(true));
    ASSERT_TRUE(spinUntil([&] { return sink->mentions("Adverteren gestart"); })) << sink->text();
    // The phone's central 0 died with the power, so the approval below has to go through the index
    // of this new one. The other phone comes back with a length of 60 so that the same request
    // also travels in smaller pieces.
    const auto index = a.tryConnect(182);
    ASSERT_TRUE(index);
    EXPECT_TRUE(b.tryConnect(60));
    approveOnce({&a, &b}, *index);
}

// A phone that drops in the middle of writing its approval loses only the half it wrote; on a new
// connection its whole approval arrives.
TEST_F(BluezRoadTest, APhoneDroppingMidMessageIsHeardAfterReconnecting) {
    Phone& phone = pairedPhone("Telefoon van Eva");
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().size() == 1; }));
    const PasswordRequest request = PasswordRequest::make(
        PromptKind::admin, "Installer wants to make changes.", "Werkplek van Eva", Date::now());
    link->send(Message::Request{request}, {phone.phoneID()});
    ASSERT_TRUE(spinUntil([&] { return phone.lastRequest().has_value(); }));
    // Frames of 40 bytes cut the approval into more than two, so the two written below surely
    // leave it unfinished.
    phone.writeFrameLength = 40;
    auto approval = phone.approval(request.id);
    ASSERT_TRUE(approval);
    auto frames = phone.sealedFrames(*approval);
    ASSERT_TRUE(frames && frames->size() > 2);
    ASSERT_TRUE(phone.writeRaw((*frames)[0]));
    ASSERT_TRUE(phone.writeRaw((*frames)[1]));
    // The cast holds because phones from pairedPhone get their centrals from centrals(), which
    // makes no other kind.
    static_cast<BluezStandInCentral&>(phone.central(0)).disconnect();
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().empty(); }));
    // Whatever came in before the drop is discarded, so an approval found later can only have
    // arrived over the new connection.
    arrived.clear();
    const auto index = phone.tryConnect(182);
    ASSERT_TRUE(index);
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().size() == 1; }));
    // The approval is built and written anew from its first frame. Were the two frames of the lost
    // connection still kept, the new ones would be joined to a broken start.
    ASSERT_TRUE(phone.approve(request.id, *index));
    ASSERT_TRUE(spinUntil([&] {
        for (const auto& m : arrived) {
            if (m.as<Message::Approval>()) return true;
        }
        return false;
    })) << sink->text();
}

// A phone unpaired while away keeps a tombstone; when it comes back and says hello it is told
// "unpair", and the tombstone is done.
TEST_F(BluezRoadTest, AnUnpairedPhoneIsToldWhenItComesBack) {
    Phone& phone = pairedPhone("Telefoon van Eva");
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().size() == 1; }));
    static_cast<BluezStandInCentral&>(phone.central(0)).disconnect();
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().empty(); }));
    std::optional<Uuid> done;
    // The handler is set before forget, so the end of the tombstone cannot slip by unheard.
    link->setOnTombstoneDone([&](const Uuid& id) { done = id; });
    // The phone is away at this moment, so the word that it is unpaired has to wait in the
    // tombstone until it returns.
    link->forget(phone.phoneID(), /*keepTombstone=*/true);
    // Nothing paired is left to greet it: the phone speaks first.
    const auto index = phone.tryConnect(182);
    ASSERT_TRUE(index);
    ASSERT_TRUE(phone.sendHello(*index));
    ASSERT_TRUE(spinUntil([&] { return done.has_value(); })) << sink->text();
    EXPECT_EQ(*done, phone.phoneID());
    // Exactly one "unpair" is expected; the wait runs on because the tombstone may be done on the
    // computer's side before the phone has taken in the message.
    EXPECT_TRUE(spinUntil([&] { return phone.receivedOfKind("unpair").size() == 1; }));
}

// A phone on the BlueZ central, in the role norvanta-phone --radio bluez gives it: it discovers
// the computer by its service, connects, pairs, approves a request, and notices when the computer
// goes away. The stand-in is the air between the two.
TEST_F(BluezRoadTest, APhoneOnTheBluezCentralPairsAndApproves) {
    // The phone owns the central; this pointer only looks at it and is good for as long as the
    // phone keeps that central.
    BluezCentral* last = nullptr;
    auto& phone = *phones.emplace_back(std::make_unique<Phone>(
        [&](std::int64_t) -> Result<std::unique_ptr<Central>> {
            // The length asked for is ignored here, since the real MTU is known only once the
            // connection stands. The 10 is the connectTimeout in seconds.
            auto central = std::make_unique<BluezCentral>(
                queue, sink,
                BluezCentralOptions{standIn.address(), NorvantaBLE::serviceBluetoothUUID(), 10});
            last = central.get();
            return std::unique_ptr<Central>(std::move(central));
        },
        world->clock, DeviceTraits{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad}));
    phone.confirmKeysByItself();
    auto pairing = SetupFlow::create(SetupFlow::Mode::pair, world->setupServices());
    pairing->start();
    ASSERT_TRUE(spinUntil([&] {
        return pairing->step().get() == Step::showingCode() && !world->lastCode().empty();
    }));
    bool ready = false;
    // The factory hands over the central before it has found or reached the computer, so the test
    // waits for the callback before it writes.
    ASSERT_TRUE(phone.tryConnect(182, true, [&] { ready = true; }));
    ASSERT_TRUE(spinUntil([&] { return ready; })) << sink->text();
    EXPECT_EQ(last->maximumWriteLength(), 182);
    ASSERT_TRUE(phone.sendPairRequest(world->lastCode(), "iPad van Eva"));
    ASSERT_TRUE(spinUntil([&] { return pairing->step().get() == Step::enterPassword(); }))
        << sink->text();
    pairing->submitPassword(SecretBytes(asBytes(macPassword)));
    ASSERT_TRUE(spinUntil([&] { return pairing->step().get().kind == Step::Case::done; }))
        << sink->text();
    approveOnce({&phone});
    bool lost = false;
    last->setOnDisconnection([&] { lost = true; });
    ASSERT_TRUE(standIn.setPowered(false));
    ASSERT_TRUE(spinUntil([&] { return lost; }));
    EXPECT_FALSE(last->isConnected());
}

// norvanta-phone --radio bluez pairs with the computer over the stand-in's air and answers a
// request, as it would over a real adapter.
TEST_F(BluezRoadTest, NorvantaPhoneOverBluezPairsAndApproves) {
    QTemporaryDir phoneState;
    ASSERT_TRUE(phoneState.isValid());
    // Both processes below get the same state path, through which the second one finds the pairing
    // made by the first.
    const QStringList common{"--radio", "bluez",
                             "--bus",   QString::fromStdString(standIn.address()),
                             "--state", phoneState.filePath("phone")};
    auto pairing = SetupFlow::create(SetupFlow::Mode::pair, world->setupServices());
    pairing->start();
    ASSERT_TRUE(spinUntil([&] {
        return pairing->step().get() == Step::showingCode() && !world->lastCode().empty();
    }));
    QProcess pair;
    // Errors are merged into the output, so a failing check prints all that the process had to
    // say.
    pair.setProcessChannelMode(QProcess::MergedChannels);
    pair.start(NORVANTA_PHONE_PATH,
               QStringList{"pair", "--url", QString::fromStdString(world->lastCode()), "--name",
                           "Telefoon over de lucht", "--timeout", "20"} +
                   common);
    ASSERT_TRUE(pair.waitForStarted(5000));
    ASSERT_TRUE(spinUntil([&] { return pairing->step().get() == Step::enterPassword(); },
                          std::chrono::seconds(20)))
        << pair.readAll().toStdString() << sink->text();
    pairing->submitPassword(SecretBytes(asBytes(macPassword)));
    // The loop is spun instead of calling waitForFinished: the computer's side lives on this
    // thread and could not answer the process while it blocked.
    ASSERT_TRUE(
        spinUntil([&] { return pair.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    const std::string paired = pair.readAll().toStdString();
    EXPECT_EQ(pair.exitCode(), 0) << paired;
    // The two lines are looked for as one text, which also proves that the confirmation came
    // straight after the key.
    EXPECT_NE(paired.find("received keyProvision\nsent keyConfirmed\n"), std::string::npos)
        << paired;
    ASSERT_EQ(world->stateStore()->state().devices.size(), 1u);
    const Uuid phoneID = world->stateStore()->state().devices[0].phoneID;

    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(NORVANTA_PHONE_PATH, QStringList{"run", "--approve", "auto", "--once"} + common);
    ASSERT_TRUE(run.waitForStarted(5000));
    // The process has to find, connect and be greeted before a request can reach it, so the
    // request is held back until the link counts this phone as connected.
    ASSERT_TRUE(spinUntil([&] { return link->connectedDevices().contains(phoneID); },
                          std::chrono::seconds(20)))
        << run.readAll().toStdString();
    const PasswordRequest request = PasswordRequest::make(
        PromptKind::admin, "Installer wants to make changes.", "Werkplek van Eva", Date::now());
    arrived.clear();
    EXPECT_EQ(link->send(Message::Request{request}, {phoneID}), std::set<Uuid>{phoneID});
    ASSERT_TRUE(
        spinUntil([&] { return run.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    EXPECT_EQ(run.exitCode(), 0) << run.readAll().toStdString();
    bool approved = false;
    for (const auto& m : arrived) {
        if (const auto* a = m.as<Message::Approval>()) approved = a->requestID == request.id;
    }
    EXPECT_TRUE(approved);
}

// On this machine's own bluetoothd, with a real adapter (label "bluetooth", left out by the test
// presets): the service and the advertisement are published.
TEST(BluezAdapter, PublishesOnTheSystemBus) {
    // QCoreApplication keeps a reference to argc and the argv pointer, so these locals are
    // declared before it and outlive it.
    int argc = 1;
    char name[] = "tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    auto queue = std::make_shared<QtMainQueue>();
    auto sink = std::make_shared<CapturingLogSink>();
    BluezRadio radio(queue, sink);
    struct Delegate final : PeripheralManagerDelegate {
        std::optional<BluetoothState> state;
        // Two layers of optional: the outer one tells that the callback came, the inner one holds
        // its error. An outer value with an empty inner one is therefore success.
        std::optional<std::optional<std::string>> service, advertising;
        void peripheralManagerDidUpdateState(BluetoothState s) override { state = s; }
        void peripheralManagerDidAddService(const ServiceDescription&,
                                            const std::optional<std::string>& e) override {
            service = e;
        }
        void peripheralManagerDidStartAdvertising(const std::optional<std::string>& e) override {
            advertising = e;
        }
        void peripheralManagerDidSubscribe(const BluetoothCentral&, const Uuid&) override {}
        void peripheralManagerDidUnsubscribe(const BluetoothCentral&, const Uuid&) override {}
        void peripheralManagerDidReceiveWriteRequests(const std::vector<WriteRequest>&) override {}
        void peripheralManagerIsReadyToUpdateSubscribers() override {}
        void peripheralManagerDidDisconnect(const BluetoothCentral&) override {}
    } delegate;
    // Made after the delegate and so destroyed before it, which matters because the manager keeps
    // a bare pointer to the delegate.
    auto manager = radio.makePeripheralManager(delegate);
    auto spinUntil = [](const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return done();
    };
    ASSERT_TRUE(spinUntil([&] { return delegate.state.has_value(); }));
    // In other states addService and startAdvertising report an error without asking bluetoothd,
    // so going on would say nothing about publishing.
    ASSERT_EQ(*delegate.state, BluetoothState::poweredOn) << sink->text();
    manager->addService({NorvantaBLE::serviceBluetoothUUID(),
                         true,
                         {{NorvantaBLE::macToPhoneCharacteristicBluetoothUUID(),
                           CharacteristicProperty::notify,
                           AttributePermission::readable,
                           {}},
                          {NorvantaBLE::phoneToMacCharacteristicBluetoothUUID(),
                           CharacteristicProperty::write,
                           AttributePermission::writeable,
                           {}}}});
    manager->startAdvertising({{NorvantaBLE::serviceBluetoothUUID()}, "Norvanta"});
    // The two calls are answered separately, in whichever order, so the wait is for both.
    ASSERT_TRUE(spinUntil([&] { return delegate.service && delegate.advertising; }));
    EXPECT_EQ(*delegate.service, std::nullopt);
    EXPECT_EQ(*delegate.advertising, std::nullopt);
}

}  // namespace
}  // namespace norvanta
