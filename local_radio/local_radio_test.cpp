/*
 * Runs a peripheral and its centrals against each other over a Unix-domain socket in a fresh
 * temporary directory. Callbacks arrive on one serial queue owned by the fixture; the test thread
 * puts work there with onMain and waits for effects with eventually. LocalRadioCentral plays the
 * well-behaved peer, and RawPeer the one that floods, stalls, sends garbage or vanishes.
 * RecordingDelegate collects what the manager reports, and the tests compare that, the log and the
 * socket file with what they expect. Options must be set before start, which hands them to
 * LocalRadio.
 */
#include "local_radio/local_radio.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/serial_queue.h"
#include "local_radio/local_radio_central.h"
#include "local_radio/local_radio_records.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto patience = 5s;  // only reached when something is broken

const Uuid serviceID = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const Uuid macToPhone = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// Sorts before macToPhone, 1B against E6; the test of a closed connection relies on that order.
const Uuid phoneToMac = *Uuid::parse("1B4E28BA-2FA1-11D2-883F-0016D3CCA427");

// One characteristic for each direction. The order matters, because the first test looks up the
// accepted characteristics by index.
ServiceDescription linkService() {
    return {serviceID,
            true,
            {{macToPhone, CharacteristicProperty::notify, AttributePermission::readable, {}},
             {phoneToMac, CharacteristicProperty::write, AttributePermission::writeable, {}}}};
}

// Records what the manager reports, on the main queue; answers batches like the phone link.
class RecordingDelegate final : public PeripheralManagerDelegate {
public:
    // Not owned. It stays null in the delegates that tests create for themselves, which therefore
    // answer no batch.
    PeripheralManager* manager = nullptr;
    // When false, batches are still recorded but stay unanswered and count against the central's
    // limit.
    bool answersBatches = true;
    std::vector<BluetoothState> states;
    // An empty optional stands for success, a text for the error that was reported.
    std::vector<std::optional<std::string>> addedServices, advertising;
    std::vector<std::pair<BluetoothCentral, Uuid>> subscribed, unsubscribed;
    std::vector<std::vector<WriteRequest>> batches;
    std::vector<BluetoothCentral> disconnected;
    // How many unsubscriptions and batches had arrived at each disconnection notice.
    std::vector<std::pair<std::size_t, std::size_t>> seenAtDisconnection;
    int ready = 0;

    void peripheralManagerDidUpdateState(BluetoothState state) override { states.push_back(state); }
    void peripheralManagerDidAddService(const ServiceDescription&,
                                        const std::optional<std::string>& error) override {
        addedServices.push_back(error);
    }
    void peripheralManagerDidStartAdvertising(const std::optional<std::string>& error) override {
        advertising.push_back(error);
    }
    void peripheralManagerDidSubscribe(const BluetoothCentral& central,
                                       const Uuid& characteristic) override {
        subscribed.emplace_back(central, characteristic);
    }
    void peripheralManagerDidUnsubscribe(const BluetoothCentral& central,
                                         const Uuid& characteristic) override {
        unsubscribed.emplace_back(central, characteristic);
    }
    void peripheralManagerDidReceiveWriteRequests(
        const std::vector<WriteRequest>& requests) override {
        batches.push_back(requests);
        // One answer settles the whole batch, whatever its number of requests, and it goes through
        // the first of them.
        if (answersBatches && manager) manager->respond(requests.front(), attErrorSuccess);
    }
    void peripheralManagerIsReadyToUpdateSubscribers() override { ++ready; }
    void peripheralManagerDidDisconnect(const BluetoothCentral& central) override {
        disconnected.push_back(central);
        // Taken at the moment of the notice, these sizes show the order of the callbacks
        // afterwards: {0, 1} says that one batch and no unsubscription had come before.
        seenAtDisconnection.emplace_back(unsubscribed.size(), batches.size());
    }
};

// A central that speaks raw records through a blocking socket, for peers that misbehave.
class RawPeer {
public:
    // Connects at once; a failure shows in isConnected. The path must be shorter than sun_path,
    // since memcpy copies its full length, and the zeroed address supplies the terminator.
    explicit RawPeer(const std::string& path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        // Applies to reading and writing alike, so that a peripheral which neither answers nor
        // closes fails the test after five seconds instead of hanging it.
        timeval timeout{5, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        isConnected_ =
            connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawPeer() { closeNow(); }
    // The object owns its descriptor, and a copy would close it a second time.
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool isConnected() const { return isConnected_; }
    // May run before the destructor does: fd_ becomes -1, so the descriptor is closed once.
    void closeNow() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Makes a single send. On false, part of the bytes may already be on their way. MSG_NOSIGNAL
    // turns a connection closed by the other side into an error, where a SIGPIPE would end the
    // whole test process.
    bool sendBytes(ByteView bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // For records that encodeRecord accepts; malformed ones have to be built by hand and go
    // through sendBytes.
    bool sendRecord(const LocalRadioRecordValue& record) {
        return sendBytes(encodeRecord(record).value());
    }
    // The next record, or nothing on end of stream or after the socket's time-out.
    std::optional<LocalRadioRecordValue> receive() {
        while (true) {
            // Parsing comes before reading, because one recv may have brought several records. The
            // surplus stays in input_ and is served by the next calls without touching the socket.
            auto parsed = parseRecords(input_, 1);
            if (!parsed) return std::nullopt;
            if (!parsed->records.empty()) {
                input_.erase(input_.begin(),
                             input_.begin() + static_cast<std::ptrdiff_t>(parsed->consumed));
                return parsed->records.front();
            }
            std::uint8_t chunk[8192];
            const auto n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return std::nullopt;
            input_.insert(input_.end(), chunk, chunk + n);
        }
    }
    // True when the peripheral closed the connection (reading through what it sent before).
    bool closedByPeer() {
        // What is read here is thrown away and does not reach input_, so receive cannot find those
        // records afterwards.
        std::uint8_t chunk[8192];
        while (true) {
            const auto n = recv(fd_, chunk, sizeof(chunk), 0);
            if (n == 0) return true;
            // Closing a Unix-domain socket that still holds unread input gives the other end a
            // reset instead of an end of stream, so both count as closed. A time-out sets a
            // different errno and counts as still open.
            if (n < 0) return errno == ECONNRESET;
        }
    }
    // Takes the next record as the answer to connect. The peripheral sends its accept once it
    // advertises, so before that this call would run into the socket's time-out.
    std::optional<LocalRadioRecord::Accept> handshake(std::uint32_t length = 185) {
        if (!sendRecord(LocalRadioRecord::Connect{LocalRadioLimits::version, length})) return {};
        auto record = receive();
        if (!record) return {};
        if (auto* accept = std::get_if<LocalRadioRecord::Accept>(&*record)) return *accept;
        return {};
    }

private:
    int fd_ = -1;
    bool isConnected_ = false;
    Bytes input_;
};

class LocalRadioTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "norvanta-radio-XXXXXX").string();
        // mkdtemp replaces the X's in pattern itself, which is why root is taken from it
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        // The norvanta directory is deliberately not created here: the peripheral has to make it,
        // and some tests put something unsuitable in its place first.
        path = (fs::path(root) / "norvanta" / "radio.sock").string();
        options.socketPath = path;
    }
    void TearDown() override {
        // Centrals and manager are destroyed on the queue that runs their callbacks, so none can
        // be halfway through one. The queue goes next, and the files last, when nobody uses the
        // socket any more.
        onMain([&] {
            centrals.clear();
            manager.reset();
        });
        main.reset();
        fs::remove_all(root);
    }

    // Runs work on the main queue and waits for it, which is what lets the job capture work and
    // done by reference. It must not be called from the main queue itself, as a serial queue
    // cannot run the job while it waits for it. An ASSERT inside work leaves just the lambda; the
    // test goes on after it.
    void onMain(std::function<void()> work) {
        std::promise<void> done;
        main->async([&] {
            work();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(patience), std::future_status::ready);
    }
    // Checks `condition` on the main queue until it holds; false after the patience ran out.
    bool eventually(std::function<bool()> condition) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            bool holds = false;
            // Evaluated on the main queue, so the condition may read what callbacks write there
            // without a lock.
            onMain([&] { holds = condition(); });
            if (holds) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    void start() {
        radio = std::make_unique<LocalRadio>(main, log, options);
        // Creating the manager and telling the delegate about it form one job, so a batch
        // delivered later on this queue finds delegate.manager set.
        onMain([&] {
            manager = radio->makePeripheralManager(delegate);
            delegate.manager = manager.get();
        });
    }
    // Started, published and advertising, as the phone link leaves it.
    void startAdvertising() {
        start();
        ASSERT_TRUE(eventually([&] { return !delegate.states.empty(); }));
        // Any other state means that the socket could not be set up. The log names the reason,
        // hence its text in the failure message.
        ASSERT_EQ(delegate.states.front(), BluetoothState::poweredOn) << log->text();
        onMain([&] {
            // The service comes first, because an accept shows what was there when advertising
            // began.
            manager->addService(linkService());
            manager->startAdvertising({{serviceID}, "Norvanta"});
        });
        ASSERT_TRUE(eventually([&] { return delegate.advertising.size() == 1; }));
    }
    // Returns once the accept has arrived and, unless told otherwise, once the delegate has seen
    // the subscription to macToPhone, so a test may look into delegate.subscribed right away. The
    // fixture owns the central. The reference stays valid when more are added, since the vector
    // holds pointers and moves just those.
    LocalRadioCentral& connectCentral(std::int64_t length = 185, bool subscribe = true) {
        auto central = LocalRadioCentral::connect(path, length, main);
        EXPECT_TRUE(central) << central.error().message();
        centrals.push_back(std::move(*central));
        auto& c = *centrals.back();
        EXPECT_TRUE(eventually([&] { return c.accepted().has_value(); }));
        if (subscribe) {
            // Counted beforehand, because centrals connected earlier have left their entries
            // already.
            const auto before = delegate.subscribed.size();
            onMain([&] { EXPECT_TRUE(c.subscribe(macToPhone)); });
            EXPECT_TRUE(eventually([&] { return delegate.subscribed.size() == before + 1; }));
        }
        return c;
    }
    UpdateResult update(const Bytes& value, const Uuid& central) {
        UpdateResult result{};
        onMain([&] {
            // The 0 stands where a central's maximum length belongs. Values still arrive and the
            // real maximum still applies, so the manager must go by the identifier and the length
            // it agreed on itself.
            result = manager->updateValue(value, macToPhone, BluetoothCentral{central, 0});
        });
        return result;
    }

    std::string root, path;
    LocalRadioOptions options;
    std::shared_ptr<SerialQueue> main =
        std::make_shared<SerialQueue>("com.corvellian.norvanta.test-main");
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    std::unique_ptr<LocalRadio> radio;
    RecordingDelegate delegate;
    std::unique_ptr<PeripheralManager> manager;
    std::vector<std::unique_ptr<LocalRadioCentral>> centrals;
};

// Goes once through the whole life of a connection: accept, subscription, notifications, a long
// write, a write without value, unsubscription.
TEST_F(LocalRadioTest, CentralConnectsSubscribesReceivesAndWritesBatches) {
    startAdvertising();
    EXPECT_EQ(delegate.addedServices, std::vector<std::optional<std::string>>{std::nullopt});
    struct stat directory {};
    ASSERT_EQ(stat(fs::path(path).parent_path().c_str(), &directory), 0);
    // The mask keeps the set-id and sticky bits in the comparison, so nothing but read, write and
    // search for the owner passes.
    EXPECT_EQ(directory.st_mode & 07777, 0700u);

    auto& central = connectCentral(185);
    const auto& accepted = *central.accepted();
    EXPECT_EQ(accepted.localName, "Norvanta");
    EXPECT_EQ(accepted.serviceUUIDs, std::vector<Uuid>{serviceID});
    ASSERT_EQ(accepted.characteristics.size(), 2u);
    EXPECT_EQ(accepted.characteristics[0].type, macToPhone);
    EXPECT_EQ(accepted.characteristics[1].properties, CharacteristicProperty::write);
    onMain([&] {
        ASSERT_EQ(delegate.subscribed.size(), 1u);
        EXPECT_EQ(delegate.subscribed[0].first, (BluetoothCentral{central.identifier(), 185}));
        EXPECT_EQ(delegate.subscribed[0].second, macToPhone);
    });

    std::vector<Bytes> received;
    std::vector<std::pair<std::uint32_t, std::int64_t>> answers;
    onMain([&] {
        central.setOnNotification([&](const Uuid& c, const Bytes& value) {
            EXPECT_EQ(c, macToPhone);
            received.push_back(value);
        });
        central.setOnWriteResponse(
            [&](std::uint32_t batch, std::int64_t result) { answers.emplace_back(batch, result); });
    });
    EXPECT_EQ(update(Bytes{1, 2, 3}, central.identifier()), UpdateResult::accepted);
    // Exactly the accepted maximum, which must still go through whole.
    EXPECT_EQ(update(Bytes(185, 7), central.identifier()), UpdateResult::accepted);
    ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], (Bytes{1, 2, 3}));
    EXPECT_EQ(received[1], Bytes(185, 7));

    Bytes message(400);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    onMain([&] {
        // 400 bytes in pieces of 182 make three requests at offsets 0, 182 and 364, the last with
        // 36 bytes. They travel as one batch and get one answer.
        EXPECT_TRUE(central.writeLong(phoneToMac, message, 182));
        EXPECT_TRUE(central.write(phoneToMac, std::nullopt));
    });
    ASSERT_TRUE(eventually([&] { return answers.size() == 2; }));
    onMain([&] {
        ASSERT_EQ(delegate.batches.size(), 2u);
        const auto& batch = delegate.batches[0];
        ASSERT_EQ(batch.size(), 3u);
        Bytes joined;
        for (std::size_t i = 0; i < batch.size(); ++i) {
            EXPECT_EQ(batch[i].offset, static_cast<std::int64_t>(i * 182));
            EXPECT_EQ(batch[i].characteristic, phoneToMac);
            EXPECT_EQ(batch[i].central.identifier, central.identifier());
            // Joining the pieces in the order of arrival must give back the message, so a lost,
            // repeated or swapped piece would show.
            joined.insert(joined.end(), batch[i].value->begin(), batch[i].value->end());
        }
        EXPECT_EQ(joined, message);
        // A write without a value must not turn into a write of zero bytes on the way.
        EXPECT_FALSE(delegate.batches[1][0].value.has_value());
        // Batches are numbered from 0 for each central in the order of its writes, so the long
        // write is 0 and the one without value is 1.
        EXPECT_EQ(answers[0], (std::pair<std::uint32_t, std::int64_t>{0, attErrorSuccess}));
        EXPECT_EQ(answers[1].first, 1u);
        EXPECT_EQ(central.unansweredBatches(), 0u);
    });

    onMain([&] { EXPECT_TRUE(central.unsubscribe(macToPhone)); });
    ASSERT_TRUE(eventually([&] { return delegate.unsubscribed.size() == 1; }));
    onMain([&] { EXPECT_EQ(delegate.unsubscribed[0].first.identifier, central.identifier()); });
}

// An over-long value is dropped whole, never shortened, and the sender still hears accepted.
TEST_F(LocalRadioTest, ValuesOverTheCentralsMaximumAreNeverSent) {
    startAdvertising();
    auto& central = connectCentral(23);
    auto& big = connectCentral(100000);  // more than the format carries: the cap applies
    onMain([&] {
        EXPECT_EQ(central.maximumUpdateValueLength(), 23);
        EXPECT_EQ(big.maximumUpdateValueLength(),
                  static_cast<std::int64_t>(LocalRadioLimits::maximumValueLength));
        // Index 1 is big, which connected and subscribed second. The delegate has to be told the
        // capped length, or it would cut its messages too long.
        EXPECT_EQ(delegate.subscribed[1].first.maximumUpdateValueLength,
                  static_cast<std::int64_t>(LocalRadioLimits::maximumValueLength));
    });
    std::vector<Bytes> received;
    onMain([&] {
        central.setOnNotification(
            [&](const Uuid&, const Bytes& value) { received.push_back(value); });
    });
    // The stack takes the call and drops the value, as a radio would.
    EXPECT_EQ(update(Bytes(24, 1), central.identifier()), UpdateResult::accepted);
    EXPECT_EQ(update(Bytes(23, 2), central.identifier()), UpdateResult::accepted);
    // Not subscribed to that characteristic, or an identifier nobody has: dropped too.
    onMain([&] {
        manager->updateValue(Bytes{3}, phoneToMac, BluetoothCentral{central.identifier(), 23});
        manager->updateValue(Bytes{4}, macToPhone, BluetoothCentral{serviceID, 23});
    });
    // Sent last as a marker. Once it has arrived the earlier values have been dealt with, so
    // exactly two received values show that the dropped ones did not go out.
    EXPECT_EQ(update(Bytes{5}, central.identifier()), UpdateResult::accepted);
    ASSERT_TRUE(eventually([&] { return received.size() == 2; }));
    EXPECT_EQ(received[0], Bytes(23, 2));
    EXPECT_EQ(received[1], Bytes{5});
}

TEST_F(LocalRadioTest, FullTransmitQueueRefusesThenSaysReadyOnceDrained) {
    // A short queue and a small socket buffer, so that a peer which reads nothing fills both after
    // few updates.
    options.transmitQueueCapacity = 4;
    options.sendBufferBytes = 4096;
    startAdvertising();
    RawPeer peer(path);
    ASSERT_TRUE(peer.isConnected());
    auto accept = peer.handshake(512);
    ASSERT_TRUE(accept);
    ASSERT_TRUE(peer.sendRecord(LocalRadioRecord::Subscribe{macToPhone}));
    ASSERT_TRUE(eventually([&] { return delegate.subscribed.size() == 1; }));

    // The peer reads nothing: the socket fills, then the transmit queue.
    std::size_t accepted = 0;
    bool refused = false;
    // The bound matters just when the queue never refuses; the test then fails on refused instead
    // of looping for good.
    for (int i = 0; i < 10000 && !refused; ++i) {
        // Each value is filled with the low byte of its number, so that the reading loop below can
        // check the order. Number 256 starts again at 0, and the same cast is used on both sides.
        if (update(Bytes(512, static_cast<std::uint8_t>(i)), accept->identifier) ==
            UpdateResult::accepted) {
            ++accepted;
        } else {
            refused = true;
        }
    }
    ASSERT_TRUE(refused);
    // No notice may come while the queue is still full, or the sender would retry for nothing.
    onMain([&] { EXPECT_EQ(delegate.ready, 0); });
    // Still full while nothing is read.
    EXPECT_EQ(update(Bytes{1}, accept->identifier), UpdateResult::queueFull);

    // accepted counts the values in the socket buffer and those in the transmit queue alike. Each
    // must come out, in order and complete: accepted is a promise as long as the connection lasts.
    for (std::size_t i = 0; i < accepted; ++i) {
        auto record = peer.receive();
        ASSERT_TRUE(record) << i;
        auto* notification = std::get_if<LocalRadioRecord::Notification>(&*record);
        ASSERT_NE(notification, nullptr);
        EXPECT_EQ(notification->value, Bytes(512, static_cast<std::uint8_t>(i))) << i;
    }
    // Two updates were refused, yet a single notice is expected for the time the queue was full.
    ASSERT_TRUE(eventually([&] { return delegate.ready == 1; }));
    EXPECT_EQ(update(Bytes{9}, accept->identifier), UpdateResult::accepted);
}

TEST_F(LocalRadioTest, ClosedConnectionUnsubscribesAndDropsItsQueuedValues) {
    options.sendBufferBytes = 4096;
    options.transmitQueueCapacity = 8;
    startAdvertising();
    auto& other = connectCentral();
    RawPeer peer(path);
    auto accept = peer.handshake(512);
    ASSERT_TRUE(accept);
    ASSERT_TRUE(peer.sendRecord(LocalRadioRecord::Subscribe{macToPhone}));
    ASSERT_TRUE(peer.sendRecord(LocalRadioRecord::Subscribe{phoneToMac}));
    // One subscription belongs to other and two belong to the peer.
    ASSERT_TRUE(eventually([&] { return delegate.subscribed.size() == 3; }));
    bool refused = false;
    for (int i = 0; i < 10000 && !refused; ++i) {
        // The peer reads nothing, so its values end up holding the whole transmit queue, which
        // both centrals share.
        refused = update(Bytes(512, 1), accept->identifier) == UpdateResult::queueFull;
    }
    ASSERT_TRUE(refused);

    peer.closeNow();
    ASSERT_TRUE(eventually([&] { return delegate.disconnected.size() == 1; }));
    onMain([&] {
        // Closing brings one notice for each characteristic the peer held, although it never sent
        // an unsubscribe itself.
        ASSERT_EQ(delegate.unsubscribed.size(), 2u);
        for (const auto& [central, characteristic] : delegate.unsubscribed) {
            EXPECT_EQ(central.identifier, accept->identifier);
        }
        EXPECT_EQ(delegate.unsubscribed[0].second, phoneToMac);  // in UUID order
        EXPECT_EQ(delegate.unsubscribed[1].second, macToPhone);
        // The central is reported gone after the unsubscriptions it brought.
        EXPECT_EQ(delegate.disconnected[0].identifier, accept->identifier);
        EXPECT_EQ(delegate.seenAtDisconnection[0].first, 2u);
    });
    // Its values left with it: room again, and the other central is served.
    ASSERT_TRUE(eventually([&] { return delegate.ready == 1; }));
    std::vector<Bytes> received;
    onMain([&] {
        other.setOnNotification(
            [&](const Uuid&, const Bytes& value) { received.push_back(value); });
    });
    // Would be refused if the values meant for the closed connection still held their places in
    // the queue.
    EXPECT_EQ(update(Bytes{42}, other.identifier()), UpdateResult::accepted);
    ASSERT_TRUE(eventually([&] { return received.size() == 1; }));
    EXPECT_TRUE(log->mentions("Central " + accept->identifier.text() +
                              " disconnected: closed the connection"));
}

TEST_F(LocalRadioTest, MisbehavingCentralIsDisconnectedAndOthersGoOn) {
    delegate.answersBatches = false;  // so that a flood of batches stays unanswered
    startAdvertising();
    auto& good = connectCentral();
    std::vector<Bytes> received;
    onMain([&] {
        good.setOnNotification([&](const Uuid&, const Bytes& value) { received.push_back(value); });
    });

    // Kept as bytes, because most cases need a valid connect in front of the part that is wrong.
    const Bytes connect =
        encodeRecord(LocalRadioRecord::Connect{LocalRadioLimits::version, 185}).value();
    const Bytes subscribe = encodeRecord(LocalRadioRecord::Subscribe{macToPhone}).value();
    Bytes flood = connect;
    // The comparison includes the limit itself, so 17 batches go out where 16 may be unanswered.
    for (std::uint32_t i = 0; i <= LocalRadioLimits::maximumOutstandingBatches; ++i) {
        auto batch =
            encodeRecord(LocalRadioRecord::WriteBatch{i, {{phoneToMac, 0, Bytes{1}}}}).value();
        flood.insert(flood.end(), batch.begin(), batch.end());
    }
    Bytes twice = connect;
    // Each connect is well-formed, so it is the order of records and not their content that is
    // refused.
    twice.insert(twice.end(), connect.begin(), connect.end());
    Bytes unknown = connect;
    // A header with length 1 and a type that no record has.
    for (std::uint8_t b : {0, 0, 0, 1, 0x7F}) unknown.push_back(b);
    Bytes oversized = connect;
    // The length 0x2000 is 8192, above the cap of 4160. No body follows, so the header alone has
    // to be enough for the refusal.
    for (std::uint8_t b : {0, 0, 0x20, 0}) oversized.push_back(b);
    Bytes peripheralRecord = connect;
    auto response = encodeRecord(LocalRadioRecord::WriteResponse{1, 0}).value();
    // It parses without error, since the parser knows both directions; the peripheral must notice
    // by itself that a central may not send it.
    peripheralRecord.insert(peripheralRecord.end(), response.begin(), response.end());
    Bytes garbage = connect;
    // The first four bytes read as a length of 0xFFFFFFFF, which is why garbage is reported as an
    // oversized record.
    garbage.insert(garbage.end(), 9000, 0xFF);
    struct Case {
        const char* name;
        Bytes input;
        const char* reason;
    } cases[] = {
        {"record before connect", subscribe, "sent a record before connect"},
        {"connect twice", twice, "sent connect twice"},
        {"unknown record type", unknown, "sent a bad record: unknownRecordType"},
        {"oversized record", oversized, "sent a bad record: oversizedRecord"},
        {"garbage", garbage, "sent a bad record: oversizedRecord"},
        {"record of the peripheral", peripheralRecord, "sent a record of the peripheral"},
        {"flood of unanswered batches", flood, "flooding: more than 16 write batches unanswered"},
    };
    // Doubles as the value of the next update and as the count of values the good central should
    // have by then.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer bad(path);
        ASSERT_TRUE(bad.isConnected());
        // The peripheral may close before it has taken everything: a short send is fine.
        bad.sendBytes(c.input);
        EXPECT_TRUE(bad.closedByPeer());
        EXPECT_TRUE(eventually([&] { return log->mentions(c.reason); })) << log->text();

        // After each case the good central must still receive a value of its own, so damage is
        // pinned to the peer that caused it.
        EXPECT_EQ(update(Bytes{static_cast<std::uint8_t>(sent)}, good.identifier()),
                  UpdateResult::accepted);
        ++sent;
        ASSERT_TRUE(eventually([&] { return received.size() == sent; }));
    }
    onMain([&] { EXPECT_TRUE(good.isConnected()); });
}

// The test cannot change its user, so the predicate turns everybody away. Both ends live in this
// process, which makes the expected ids those of the test itself.
TEST_F(LocalRadioTest, ProcessOfAnotherUserIsRefused) {
    std::vector<PeerCredentials> seen;
    options.isPeerAllowed = [&](const PeerCredentials& peer) {
        seen.push_back(peer);  // on the radio's thread, read after the join below
        return false;
    };
    startAdvertising();
    RawPeer peer(path);
    ASSERT_TRUE(peer.isConnected());
    // The result is ignored: the peripheral may have closed the connection before these bytes are
    // sent.
    peer.sendRecord(LocalRadioRecord::Connect{LocalRadioLimits::version, 185});
    EXPECT_TRUE(peer.closedByPeer());
    const std::string expected = "Connection refused: process " + std::to_string(getpid()) +
                                 " runs as user " + std::to_string(geteuid());
    EXPECT_TRUE(eventually([&] { return log->mentions(expected); })) << log->text();
    // Destroying the manager ends the radio's thread, and after that seen can be read here without
    // a lock.
    onMain([&] { manager.reset(); });
    // The predicate is asked once for each connection, and there was one.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].pid, getpid());
    EXPECT_EQ(seen[0].uid, geteuid());
    EXPECT_EQ(seen[0].gid, getegid());
}

// Root gets no exception in either direction: user 0 is refused by the radio of user 1000, and
// user 1000 by that of root.
TEST(LocalRadioPeers, OnlyOurOwnUserIsAllowed) {
    struct Case {
        uid_t peer, ours;
        bool allowed;
    } cases[] = {{1000, 1000, true}, {0, 1000, false}, {1000, 0, false}, {65534, 65534, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(isSameUser(PeerCredentials{1, c.peer, c.peer}, c.ours), c.allowed)
            << c.peer << " " << c.ours;
    }
}

// Each case puts something unsuitable where the socket's directory should be. The peripheral has
// to refuse it and leave it as it is, neither repairing it nor binding a socket inside.
TEST_F(LocalRadioTest, SocketDirectoryMustBeOursAndPrivate) {
    const auto directory = fs::path(path).parent_path();
    const auto elsewhere = fs::path(root) / "elsewhere";
    struct Case {
        const char* name;
        std::function<void()> prepare;
    } cases[] = {
        {"open to the group", [&] { ASSERT_EQ(mkdir(directory.c_str(), 0750), 0); }},
        {"open to everyone",
         [&] {
             ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
             // Set in a second step because the umask takes bits away from the mode given to
             // mkdir, and the directory might then not be open to everyone.
             ASSERT_EQ(chmod(directory.c_str(), 01777), 0);
         }},
        {"a symbolic link to a private directory",
         [&] {
             // The target has the right owner and mode, so the link itself has to be the reason
             // for the refusal.
             ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
             fs::create_directory_symlink(elsewhere, directory);
         }},
        {"a file", [&] { std::ofstream(directory.string()) << "x"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        RecordingDelegate refused;
        std::unique_ptr<PeripheralManager> m;
        // Each case gets its own radio, delegate and manager, so a state reported in one cannot
        // satisfy the wait in the next.
        LocalRadio radioHere(main, log, options);
        onMain([&] { m = radioHere.makePeripheralManager(refused); });
        ASSERT_TRUE(eventually([&] { return !refused.states.empty(); }));
        onMain([&] {
            EXPECT_EQ(refused.states, std::vector<BluetoothState>{BluetoothState::unauthorized});
            EXPECT_EQ(m->state(), BluetoothState::unauthorized);
            // Adding a service to a radio that is not available must still be answered, with an
            // error, so that a caller waiting for the answer is not left hanging.
            m->addService(linkService());
        });
        ASSERT_TRUE(eventually([&] { return refused.addedServices.size() == 1; }));
        EXPECT_TRUE(refused.addedServices[0].has_value());
        EXPECT_TRUE(log->mentions("Local radio unavailable at " + path + ": directoryNotPrivate"))
            << log->text();
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
        onMain([&] { m.reset(); });
        // The next case needs the name free. For the symbolic link this removes the link and not
        // its target, hence the second call.
        fs::remove_all(directory);
        fs::remove_all(elsewhere);
    }
}

TEST_F(LocalRadioTest, StaleSocketIsReplacedButNothingElse) {
    // Makes the directory the way the peripheral demands it, so that the socket file is the one
    // thing in question.
    ASSERT_TRUE(preparePrivateDirectory(fs::path(path).parent_path().string()));
    {
        // A socket whose process died: bound, never served.
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        // bind creates the socket file and close does not remove it, so the path is left with
        // nobody behind it, as after a crash.
        ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        close(fd);
    }
    // Succeeds only if the left-over file was replaced, because bind refuses a path that exists.
    startAdvertising();
    connectCentral();

    // A second peripheral on the same socket finds the first alive and leaves it alone.
    RecordingDelegate second;
    std::unique_ptr<PeripheralManager> m;
    // The same socket path is used again, this time with a live listener behind it.
    onMain([&] { m = radio->makePeripheralManager(second); });
    ASSERT_TRUE(eventually([&] { return !second.states.empty(); }));
    onMain([&] { EXPECT_EQ(second.states[0], BluetoothState::unsupported); });
    EXPECT_TRUE(log->mentions("socketInUse")) << log->text();
    // A manager that never got the socket must not remove it when it goes; the check on the first
    // central follows.
    onMain([&] { m.reset(); });
    onMain([&] { EXPECT_TRUE(centrals[0]->isConnected()); });

    // Destroying the manager closes every connection and removes its socket.
    bool lost = false;
    // Set on the main queue, where eventually reads it too.
    onMain([&] { centrals[0]->setOnDisconnection([&] { lost = true; }); });
    onMain([&] { manager.reset(); });
    EXPECT_TRUE(eventually([&] { return lost; }));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

    // A regular file at the path is not ours to remove.
    std::ofstream(path) << "keep";
    RecordingDelegate third;
    onMain([&] { m = radio->makePeripheralManager(third); });
    ASSERT_TRUE(eventually([&] { return !third.states.empty(); }));
    onMain([&] { EXPECT_EQ(third.states[0], BluetoothState::unsupported); });
    EXPECT_TRUE(log->mentions("pathInUse"));
    // The file has to outlive the refused attempt, since a user's data could be lying at that
    // path.
    EXPECT_TRUE(fs::is_regular_file(path));
    onMain([&] { m.reset(); });
}

TEST_F(LocalRadioTest, ConnectionsWaitUntilAdvertisingAndFailWithoutPeripheral) {
    // Nothing has been started, so there is no socket file and the connect fails at once instead
    // of waiting for a peripheral.
    auto nobody = LocalRadioCentral::connect(path, 185, main);
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error(), std::errc::no_such_file_or_directory);

    start();
    ASSERT_TRUE(eventually([&] { return !delegate.states.empty(); }));
    auto early = LocalRadioCentral::connect(path, 185, main);
    // The connection itself succeeds before advertising begins; what is held back is the accept.
    ASSERT_TRUE(early);
    centrals.push_back(std::move(*early));
    // That something does not happen cannot be waited for, so an accept sent too early gets 50 ms
    // to show up.
    std::this_thread::sleep_for(50ms);
    onMain([&] {
        EXPECT_FALSE(centrals[0]->accepted().has_value());
        EXPECT_FALSE(centrals[0]->subscribe(macToPhone));  // nothing shown yet
        manager->addService(linkService());
        manager->startAdvertising({{serviceID}, "Norvanta"});
    });
    // The central that had been waiting gets its accept without connecting again.
    EXPECT_TRUE(eventually([&] { return centrals[0]->accepted().has_value(); }));
    // A characteristic the peripheral did not show cannot be subscribed to.
    onMain([&] { EXPECT_FALSE(centrals[0]->subscribe(serviceID)); });
}

// A peer that stays connected but never reads would otherwise hold its queued values for good and
// keep the shared transmit queue full for the others.
TEST_F(LocalRadioTest, CentralThatTakesNothingIsDroppedAfterTheStallTimeout) {
    options.sendBufferBytes = 4096;
    options.stallTimeout = 0.2;
    startAdvertising();
    auto& good = connectCentral();
    RawPeer peer(path);
    auto accept = peer.handshake(512);
    ASSERT_TRUE(accept);
    ASSERT_TRUE(peer.sendRecord(LocalRadioRecord::Subscribe{macToPhone}));
    // The good central's subscription and the peer's.
    ASSERT_TRUE(eventually([&] { return delegate.subscribed.size() == 2; }));
    // 200 values of 512 bytes are about 100 kB, far more than the small socket buffer takes. The
    // results do not matter: the queue may be full, or the peer already gone.
    for (int i = 0; i < 200; ++i) (void)update(Bytes(512, 1), accept->identifier);
    EXPECT_TRUE(eventually([&] { return delegate.unsubscribed.size() == 1; }));
    EXPECT_TRUE(log->mentions("takes nothing from its socket"));
    // The time-out must strike the stalled connection alone, although the same radio serves both.
    onMain([&] { EXPECT_TRUE(good.isConnected()); });
}

// A central without any subscription brings no unsubscription when it leaves, so the disconnection
// notice is the one sign the delegate gets of it.
TEST_F(LocalRadioTest, CentralThatOnlyWroteIsReportedGoneWhenItCloses) {
    startAdvertising();
    RawPeer writer(path);
    auto accept = writer.handshake();
    ASSERT_TRUE(accept);
    ASSERT_TRUE(writer.sendRecord(LocalRadioRecord::WriteBatch{0, {{phoneToMac, 0, Bytes{2}}}}));
    ASSERT_TRUE(eventually([&] { return delegate.batches.size() == 1; }));
    writer.closeNow();
    // One that closes before its connect was never shown, and is not reported.
    {
        RawPeer silent(path);
        ASSERT_TRUE(silent.isConnected());
    }
    ASSERT_TRUE(eventually([&] { return delegate.disconnected.size() == 1; }));
    // Connects after the silent one has gone. If the entry at index 1 is this central, the silent
    // one was not reported in between.
    RawPeer last(path);
    auto lastAccept = last.handshake();
    ASSERT_TRUE(lastAccept);
    last.closeNow();
    ASSERT_TRUE(eventually([&] { return delegate.disconnected.size() == 2; }));
    onMain([&] {
        EXPECT_EQ(delegate.disconnected[0], (BluetoothCentral{accept->identifier, 185}));
        EXPECT_EQ(delegate.disconnected[1].identifier, lastAccept->identifier);
        // The batch had reached the delegate before the notice, and no unsubscription had.
        EXPECT_EQ(delegate.seenAtDisconnection[0], (std::pair<std::size_t, std::size_t>{0, 1}));
        EXPECT_TRUE(delegate.unsubscribed.empty());
    });
}

TEST_F(LocalRadioTest, ConnectionThatSendsNoConnectIsClosedAfterTheHandshakeTimeout) {
    options.handshakeTimeout = 0.2;
    startAdvertising();
    RawPeer idle(path);
    ASSERT_TRUE(idle.isConnected());
    // Well before the five seconds after which the peer's own socket would give up, so true means
    // the peripheral closed it.
    EXPECT_TRUE(idle.closedByPeer());
    EXPECT_TRUE(eventually([&] { return log->mentions("sent no connect in time"); }))
        << log->text();
    // One that answers in time stays.
    auto& central = connectCentral();
    // Longer than the handshake time-out of 0.2 seconds, so a timer that still ran after a
    // completed connect would strike now.
    std::this_thread::sleep_for(300ms);
    onMain([&] {
        EXPECT_TRUE(central.isConnected());
        // The idle connection was closed without ever being shown to the delegate, so it is not
        // reported as gone either.
        EXPECT_TRUE(delegate.disconnected.empty());
    });
}

TEST_F(LocalRadioTest, IdleConnectionsDoNotLockOutACentralThatConnects) {
    // Long enough that only making room can let the phone in.
    options.handshakeTimeout = 60;
    startAdvertising();
    auto& phone = connectCentral();
    std::vector<std::unique_ptr<RawPeer>> idle;
    // Together with the phone this is one connection more than the limit, so the last one already
    // pushes out idle[0]. The phone's second connection below then pushes out idle[1].
    for (std::size_t i = 0; i < options.maximumCentrals; ++i) {
        idle.push_back(std::make_unique<RawPeer>(path));
        ASSERT_TRUE(idle.back()->isConnected());
    }
    // A reconnecting phone gets its accept although every slot was held.
    auto& again = connectCentral();
    onMain([&] {
        EXPECT_TRUE(phone.isConnected()) << "a subscribed central is never pushed out";
        EXPECT_TRUE(again.isConnected());
    });
    // The oldest idle connections made the room.
    EXPECT_TRUE(idle[0]->closedByPeer());
    EXPECT_TRUE(idle[1]->closedByPeer());
    EXPECT_TRUE(log->mentions("made room for a new connection before it sent connect"));
    // Connections that never sent connect are unknown to the delegate, so their removal stays
    // silent.
    onMain([&] { EXPECT_TRUE(delegate.disconnected.empty()); });
}

TEST_F(LocalRadioTest, CentralsThatConnectButNeverSubscribeMakeRoomOnceTheirTimeIsUp) {
    // The phone and the two peers below fill all three places.
    options.maximumCentrals = 3;
    options.handshakeTimeout = 0.2;
    startAdvertising();
    auto& phone = connectCentral();
    RawPeer first(path), second(path);
    auto firstAccept = first.handshake();
    ASSERT_TRUE(firstAccept);
    // Both peers complete the handshake but never subscribe, so they are neither idle in the sense
    // of the previous test nor protected like the phone.
    ASSERT_TRUE(second.handshake());
    // No place is free when this one connects. connectCentral waits up to five seconds for the
    // accept, which leaves time for the 0.2 seconds of the first peer to run out.
    auto& again = connectCentral();
    onMain([&] {
        EXPECT_TRUE(phone.isConnected());
        EXPECT_TRUE(again.isConnected());
    });
    // The one that has been there longest goes first.
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_TRUE(log->mentions("made room for a new connection, holding no subscription"));
    // Unlike a connection that never sent connect, this one had received an accept, so its end is
    // reported.
    ASSERT_TRUE(eventually([&] { return delegate.disconnected.size() == 1; }));
    onMain([&] { EXPECT_EQ(delegate.disconnected[0].identifier, firstAccept->identifier); });
}

// Before it takes over an existing socket file the peripheral tries to connect to it. Here the
// listener is alive but will never accept, so that attempt must neither block nor be taken for a
// dead socket.
TEST_F(LocalRadioTest, ProbeOfAListenerThatNeverAcceptsReturnsAndLeavesItsSocket) {
    ASSERT_TRUE(preparePrivateDirectory(fs::path(path).parent_path().string()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    // A process of ours that listens and never accepts, its backlog full.
    const int wedged = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(wedged, raw, sizeof(address)), 0);
    // The smallest backlog the kernel allows, so that few connections fill it.
    ASSERT_EQ(listen(wedged, 0), 0);
    std::vector<int> waiting;
    while (waiting.size() < 64) {
        // Non-blocking, because connect to a Unix-domain socket with a full backlog would
        // otherwise wait. EAGAIN is then the sign that it is full.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(fd, raw, sizeof(address)) != 0) {
            EXPECT_EQ(errno, EAGAIN);
            close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    // The test means something only with a full backlog, so it stops here if all 64 connections
    // were taken.
    ASSERT_LT(waiting.size(), 64u) << "the backlog never filled";

    radio = std::make_unique<LocalRadio>(main, log, options);
    // Shared with the job, which may still be running when the wait below gives up and must then
    // find a promise to set.
    auto made = std::make_shared<std::promise<void>>();
    auto madeFuture = made->get_future();
    // onMain would serve less well: the outcome is needed here as a value, so that the listener
    // can be closed before a failure ends the test.
    main->async([this, made] {
        manager = radio->makePeripheralManager(delegate);
        made->set_value();
    });
    const bool returned = madeFuture.wait_for(patience) == std::future_status::ready;
    // Unwedged either way, so that a probe that blocks ends and the test can report it.
    close(wedged);
    for (int fd : waiting) close(fd);
    ASSERT_TRUE(returned) << "the probe blocked start-up";
    ASSERT_TRUE(eventually([&] { return !delegate.states.empty(); }));
    // The live listener counts as an occupied path, so the peripheral gives up the radio and does
    // not take the path over.
    onMain([&] { EXPECT_EQ(delegate.states[0], BluetoothState::unsupported); });
    EXPECT_TRUE(log->mentions("Local radio unavailable at " + path + ": socketNotAccepting"))
        << log->text();
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(path))) << "a live listener's socket was removed";
}

}  // namespace
}  // namespace norvanta
