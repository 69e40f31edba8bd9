// The unpairer over the fake link, with a real state store in a temporary directory, on virtual
// time.
#include "setup/unpairer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/testing/fake_link.h"
#include "platform/testing/capturing_log_sink.h"
#include "state/durable_file.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"
#include "world/world.h"

namespace norvanta {
namespace {

using testing::FakeLink;

// Checks the unpairer's removals by comparing what they leave behind: the callbacks' arguments,
// the log lines, the messages and removals seen by the fake link, and the state in memory and on
// disk. `reset` builds a new clock, link, store and unpairer, so a test that loops over rows calls
// it for each row. Time-outs and save retries come due only when a test advances virtual time, and
// held messages leave only on `transmit`. An outcome therefore follows from the order of a test's
// calls.
struct Unpaired {
    Uuid phoneID;
    std::string name;
    bool byDevice;
    // Compares all three members, so a removal reported with the wrong `byDevice` fails a test
    // just as a wrong device does.
    friend bool operator==(const Unpaired&, const Unpaired&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Unpaired& u) {
        return out << u.phoneID.text() << " " << u.name << (u.byDevice ? " byDevice" : "");
    }
};

class UnpairerTest : public ::testing::Test {
protected:
    // Goes through `reset`, so the looping tests start their later rows from the same state as the
    // first one.
    void SetUp() override { reset(); }

    // Everything afresh: clock, link, state file with two stored devices, unpairer.
    void reset() {
        // The old unpairer is released before the link, store and scheduler it works with are
        // replaced. On the first run the pointer is still null and this does nothing.
        unpairer.reset();
        sink = std::make_shared<CapturingLogSink>();
        world = std::make_unique<World>(World::Options{.logSink = sink});
        time = world->time;
        scheduler = world->scheduler;
        link = std::make_shared<FakeLink>(scheduler);
        file = world->stateFile();
        store = world->stateStore();
        unpaired.clear();
        // The ASSERT macros return from the function they stand in, which is why `reset` returns
        // void.
        ASSERT_TRUE(store->saveAndCommit(MacState::fresh()));
        ASSERT_TRUE(store->addDevice(anna));
        ASSERT_TRUE(store->addDevice(bram));
        // Registered by hand, because the link does not read the store. The tests later look for
        // the registration to disappear, or to survive a failed save.
        link->registerDevice(anna.phoneID, nullptr, std::nullopt);
        link->registerDevice(bram.phoneID, nullptr, std::nullopt);
        unpairer = Unpairer::create(link, store, scheduler, sink);
        unpairer->onUnpaired = [this](const Uuid& id, const std::string& name, bool byDevice) {
            unpaired.push_back({id, name, byDevice});
        };
        keptPaired.clear();
        unpairer->onUnpairFailed = [this](const Uuid& id) { keptPaired.push_back(id); };
    }

    // What a fresh store reads from the file.
    MacState reloaded() { return world->reloadedStateStore()->state(); }
    // Keeps the store's order, so comparisons with a vector also fix the order: Anna was added
    // before Bram.
    std::vector<Uuid> storedDevices() const {
        std::vector<Uuid> ids;
        for (const auto& d : store->state().devices) ids.push_back(d.phoneID);
        return ids;
    }
    // In the store's order, which is the order in which the devices were removed.
    std::vector<Uuid> storedTombstones() const {
        std::vector<Uuid> ids;
        for (const auto& t : store->state().tombstones) ids.push_back(t.phoneID);
        return ids;
    }
    // Makes every save fail until unblocked: the temporary file's place is taken.
    void blockSaves() {
        // A directory cannot be opened for writing as a file, and the `x` inside keeps it from
        // being empty, so a plain removal or a rename over it fails as well.
        std::filesystem::create_directories(file.parent_path() / ".state.json.tmp" / "x");
    }
    void unblockSaves() { std::filesystem::remove_all(file.parent_path() / ".state.json.tmp"); }
    // Counts the messages to all devices, including one that the outbox refused: the row
    // "connected, outbox refuses" expects 1.
    std::size_t unpairsSent() const {
        std::size_t n = 0;
        for (const auto& sent : link->sent()) n += sent.message.is<Message::Unpair>() ? 1 : 0;
        return n;
    }

    std::shared_ptr<CapturingLogSink> sink;
    std::unique_ptr<World> world;
    std::shared_ptr<VirtualTime> time;
    std::shared_ptr<MainScheduler> scheduler;
    std::shared_ptr<FakeLink> link;
    std::filesystem::path file;
    std::shared_ptr<StateStore> store;
    MacState::Device anna = testing::sampleDevice("iPhone van Anna", std::nullopt, Bytes{1, 2, 3});
    MacState::Device bram = testing::sampleDevice("iPad van Bram");
    // Held by the fixture through a shared pointer; resetting it ends the unpairer, as its own
    // registrations hold it weakly.
    std::shared_ptr<Unpairer> unpairer;
    std::vector<Unpaired> unpaired;
    // The devices reported by `onUnpairFailed`, in order. It stays empty when a removal succeeds
    // and also while one waits for a new save.
    std::vector<Uuid> keptPaired;
};

// What the test does after `unpair` has returned.
enum class Then {
    nothing,         // no further event
    transmitInTime,  // the radio takes the frames just before the time-out
    timeOut,         // the frames are still queued when 2.0 seconds have passed
    disconnect,      // the device's connection is lost while the frames are queued
};

// One row of the table: the three flags prepare the link, `then` picks the event that follows, and
// the last three members are the expected result.
struct UnpairCase {
    const char* name;
    bool connected;
    bool refusing;  // the link's outbox refuses the message
    bool holding;   // the frames stay queued until the test transmits them
    Then then;
    std::size_t unpairsSent;
    // Expected both in the store and in what the link was told when it had to forget the device;
    // the two must agree.
    bool keepsTombstone;
    std::vector<std::string> log;
};

// Expected for a refused message as well as for a device that is not connected. Log lines are
// compared in full, so a changed text in the unpairer must be changed here too.
const std::string notConnected = "Toestel niet verbonden: ontkoppelen met tombstone";
// Expected both when the time runs out and when the connection is lost before it does.
const std::string notInTime = "unpair niet op tijd verstuurd: ontkoppelen met tombstone";

TEST_F(UnpairerTest, UnpairTellsAConnectedDeviceOrKeepsATombstone) {
    // The rule behind the rows: a tombstone is kept exactly when the message was not handed over.
    // A refused message counts as sent but still leaves a tombstone.
    const std::vector<UnpairCase> cases{
        {"not connected",
         false,
         false,
         false,
         Then::nothing,
         0,
         true,
         {notConnected, "Ontkoppeld, tombstone bewaard"}},
        {"connected, outbox refuses",
         true,
         true,
         false,
         Then::nothing,
         1,
         true,
         {notConnected, "Ontkoppeld, tombstone bewaard"}},
        {"connected, handed over at once",
         true,
         false,
         false,
         Then::nothing,
         1,
         false,
         {"Ontkoppeld"}},
        {"connected, handed over just in time",
         true,
         false,
         true,
         Then::transmitInTime,
         1,
         false,
         {"Ontkoppeld"}},
        {"connected, still queued after 2.0 s",
         true,
         false,
         true,
         Then::timeOut,
         1,
         true,
         {notInTime, "Ontkoppeld, tombstone bewaard"}},
        {"connected, connection lost",
         true,
         false,
         true,
         Then::disconnect,
         1,
         true,
         {notInTime, "Ontkoppeld, tombstone bewaard"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Bram is connected in each row, so a removal that touched the wrong device would show.
        link->setConnected(c.connected ? std::set<Uuid>{anna.phoneID, bram.phoneID}
                                       : std::set<Uuid>{bram.phoneID});
        // Must be set before `unpair`, which sends the message within the call.
        if (c.refusing) link->setRefusing({anna.phoneID});
        if (c.holding) link->setHolding({anna.phoneID});
        sink->clear();

        unpairer->unpair(anna.phoneID);
        switch (c.then) {
            case Then::nothing:
                break;
            case Then::transmitInTime:
                // Stops at 1.999 s, the last moment at which handing over the message still counts
                // as in time.
                time->advance(Unpairer::deliveryTimeout - 0.001);
                // Nothing is decided while the message is on its way.
                EXPECT_EQ(unpairer->unpairing(), std::set<Uuid>{anna.phoneID});
                EXPECT_EQ(storedDevices(), (std::vector<Uuid>{anna.phoneID, bram.phoneID}));
                EXPECT_TRUE(unpaired.empty());
                link->transmit(anna.phoneID);
                break;
            case Then::timeOut:
                // At 1.999 s nothing may have been decided; the last 0.001 s reaches the limit of
                // 2.0 s.
                time->advance(Unpairer::deliveryTimeout - 0.001);
                EXPECT_TRUE(unpaired.empty());
                time->advance(0.001);
                break;
            case Then::disconnect:
                // The connection drops at 1 s, halfway through the allowed time.
                time->advance(1);
                link->disconnect(anna.phoneID);
                break;
        }
        // Lets remaining timers run out, so a time-out that still acted after a completed removal
        // would show up as a second callback or an extra log line.
        time->runUntilIdle();

        EXPECT_EQ(unpairsSent(), c.unpairsSent);
        EXPECT_EQ(sink->messages("Unpairer"), c.log);
        EXPECT_EQ(unpaired, (std::vector<Unpaired>{{anna.phoneID, anna.name, false}}));
        EXPECT_TRUE(unpairer->unpairing().empty());
        EXPECT_EQ(storedDevices(), std::vector<Uuid>{bram.phoneID});
        EXPECT_EQ(storedTombstones(),
                  c.keepsTombstone ? std::vector<Uuid>{anna.phoneID} : std::vector<Uuid>{});
        if (c.keepsTombstone) {
            // Compares the whole tombstone, not just its ID: it must carry what the link needs to
            // reach the device later.
            EXPECT_EQ(store->state().tombstones[0], testing::tombstoneOf(anna));
        }
        // An ASSERT, because the next lines index the first entry.
        ASSERT_EQ(link->forgotten().size(), 1u);
        EXPECT_EQ(link->forgotten()[0].phoneID, anna.phoneID);
        EXPECT_EQ(link->forgotten()[0].keepTombstone, c.keepsTombstone);
        EXPECT_EQ(link->registered().count(anna.phoneID), 0u);
        // A new store reading the file must find the same state, which shows that the removal
        // reached the disk and not only memory.
        EXPECT_EQ(reloaded(), store->state());
    }
}

TEST_F(UnpairerTest, ASecondUnpairWhileTheFirstIsOnItsWaySendsNothingAndCompletesOnce) {
    link->setConnected({anna.phoneID});
    link->setHolding({anna.phoneID});
    unpairer->unpair(anna.phoneID);
    time->advance(0.5);
    // At 0.5 s the first message is still held, so this call finds the device under way and must
    // not send again.
    unpairer->unpair(anna.phoneID);
    EXPECT_EQ(unpairsSent(), 1u);
    link->transmit(anna.phoneID);
    // Reaches 2.5 s, past the first call's limit of 2.0 s, so a time-out left behind after the
    // delivery would have struck by now.
    time->advance(Unpairer::deliveryTimeout);
    // Once removed, the device is unknown: a third call is ignored too.
    unpairer->unpair(anna.phoneID);
    EXPECT_EQ(unpairsSent(), 1u);
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{anna.phoneID, anna.name, false}}));
    EXPECT_EQ(sink->messages("Unpairer"), std::vector<std::string>{"Ontkoppeld"});
    EXPECT_EQ(link->forgotten().size(), 1u);
}

TEST_F(UnpairerTest, AnUnknownDeviceIsIgnoredWithoutALogLine) {
    link->setConnected({anna.phoneID});
    const auto before = testing::readFile(file);
    unpairer->unpair(randomUuid());
    // The same rule for the other direction: an "unpair" from a device that is not stored is
    // ignored.
    link->deliverMessage(Message::Unpair{}, randomUuid());
    time->advance(Unpairer::deliveryTimeout);
    EXPECT_EQ(unpairsSent(), 0u);
    EXPECT_TRUE(unpaired.empty());
    EXPECT_TRUE(link->forgotten().empty());
    EXPECT_TRUE(sink->messages("Unpairer").empty());
    EXPECT_EQ(testing::readFile(file), before);
}

TEST_F(UnpairerTest, ADeviceThatUnpairsItselfIsRemovedWithoutTombstoneOrReply) {
    link->setConnected({anna.phoneID, bram.phoneID});
    // Other messages of the device change nothing.
    link->deliverMessage(Message::KeyInvalidated{}, bram.phoneID);
    link->deliverMessage(Message::Unpair{}, bram.phoneID);
    // Checked without advancing time: a removal asked for by the device is completed while its
    // message is being handled.
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{bram.phoneID, bram.name, true}}));
    EXPECT_EQ(sink->messages("Unpairer"),
              (std::vector<std::string>{"Een toestel heeft ontkoppeld", "Ontkoppeld"}));
    EXPECT_EQ(unpairsSent(), 0u);
    EXPECT_EQ(storedDevices(), std::vector<Uuid>{anna.phoneID});
    EXPECT_TRUE(storedTombstones().empty());
    ASSERT_EQ(link->forgotten().size(), 1u);
    // No tombstone is needed, since the device already knows.
    EXPECT_FALSE(link->forgotten()[0].keepTombstone);
    EXPECT_EQ(reloaded(), store->state());
}

TEST_F(UnpairerTest, ADeviceThatUnpairsItselfDuringTheWaitIsRemovedOnce) {
    link->setConnected({anna.phoneID});
    link->setHolding({anna.phoneID});
    unpairer->unpair(anna.phoneID);
    time->advance(1);
    link->deliverMessage(Message::Unpair{}, anna.phoneID);
    // Reported as the device's own doing, although the Mac asked first: its message arrived before
    // the wait was decided.
    EXPECT_EQ(unpaired, (std::vector<Unpaired>{{anna.phoneID, anna.name, true}}));
    // The wait ends with the lost connection (or its time-out) and changes nothing.
    time->advance(Unpairer::deliveryTimeout);
    EXPECT_TRUE(unpairer->unpairing().empty());
    EXPECT_EQ(unpaired.size(), 1u);
    // There is no line about a message that was not sent in time: the end of the wait must stay
    // silent for a device that is already gone.
    EXPECT_EQ(sink->messages("Unpairer"),
              (std::vector<std::string>{"Een toestel heeft ontkoppeld", "Ontkoppeld"}));
    EXPECT_TRUE(storedTombstones().empty());
    EXPECT_EQ(link->forgotten().size(), 1u);
    EXPECT_EQ(reloaded(), store->state());
}

TEST_F(UnpairerTest, AFailedSaveLeavesTheDevicePairedAndUsable) {
    // How each removal is started; all of them must leave everything as it was, and say so.
    const std::vector<std::tuple<const char*, std::function<void()>, std::vector<std::string>>>
        starts{
            {"not connected",
             [&] { unpairer->unpair(anna.phoneID); },
             {notConnected, "Ontkoppelen opslaan mislukt: fileWriteUnknown"}},
            {"not delivered in time",
             [&] {
                 // The lambda looks up the fixture's members when it runs, which is after `reset`,
                 // so it works on the link and unpairer of its own row.
                 link->setConnected({anna.phoneID});
                 link->setHolding({anna.phoneID});
                 unpairer->unpair(anna.phoneID);
             },
             {notInTime, "Ontkoppelen opslaan mislukt: fileWriteUnknown"}},
            {"by the device",
             [&] { link->deliverMessage(Message::Unpair{}, anna.phoneID); },
             {"Een toestel heeft ontkoppeld", "Ontkoppelen opslaan mislukt: fileWriteUnknown"}},
        };
    for (const auto& [name, start, log] : starts) {
        SCOPED_TRACE(name);
        reset();
        // A copy, so that the later comparison is not between the store's state and itself.
        const MacState before = store->state();
        const auto onDisk = testing::readFile(file);
        // Comes after `reset`, whose own saves have to succeed.
        blockSaves();
        sink->clear();

        start();
        // Only the row with the held message needs this time; it fails at 2.0 s, the other two
        // have already failed inside `start`.
        time->advance(Unpairer::deliveryTimeout);
        EXPECT_EQ(sink->messages("Unpairer"), log);
        EXPECT_EQ(sink->lines().back().level, LogLevel::error);
        EXPECT_TRUE(unpaired.empty());
        EXPECT_EQ(store->state(), before);
        EXPECT_EQ(testing::readFile(file), onDisk);
        EXPECT_TRUE(link->forgotten().empty());
        EXPECT_EQ(link->registered().count(anna.phoneID), 1u);
        EXPECT_TRUE(unpairer->unpairing().empty());
        // None of these devices was handed an "unpair", so no new save may be planned; the failure
        // is reported through `onUnpairFailed` instead.
        EXPECT_TRUE(unpairer->savesPending().empty());
        EXPECT_EQ(keptPaired, std::vector<Uuid>{anna.phoneID});

        // Still paired: once saves work again, unpairing it succeeds.
        link->setHolding({});
        // Lets go of the message held in the second row, so that it is out of the way before the
        // new attempt.
        link->transmit(anna.phoneID);
        unblockSaves();
        link->setConnected({anna.phoneID});
        unpairer->unpair(anna.phoneID);
        // Holds without advancing time, because a connected device whose messages are not held is
        // told within the call.
        EXPECT_EQ(unpaired, (std::vector<Unpaired>{{anna.phoneID, anna.name, false}}));
        EXPECT_EQ(storedDevices(), std::vector<Uuid>{bram.phoneID});
    }
}

TEST_F(UnpairerTest, ADeviceThatWasToldIsRemovedOnceTheSaveWorksAgain) {
    const std::string failed = "Ontkoppelen opslaan mislukt: fileWriteUnknown";
    // Logged once, after the first failed save; the later attempts log only their failure.
    const std::string later = "unpair afgeleverd, ontkoppelen niet opgeslagen: later opnieuw";
    for (const bool unpairAgain : {false, true}) {
        SCOPED_TRACE(unpairAgain ? "unpaired again from the menu" : "retried by itself");
        reset();
        // Connected and not held, so the message is delivered inside `unpair` and only the save
        // fails. That is the one case in which the removal is retried.
        link->setConnected({anna.phoneID});
        blockSaves();
        sink->clear();
        unpairer->unpair(anna.phoneID);
        // The device has let go: its removal stands, nobody is told it stays.
        EXPECT_EQ(sink->messages("Unpairer"), (std::vector<std::string>{failed, later}));
        EXPECT_EQ(unpairer->savesPending(), std::set<Uuid>{anna.phoneID});
        EXPECT_TRUE(keptPaired.empty());
        EXPECT_TRUE(unpaired.empty());
        EXPECT_EQ(storedDevices(), (std::vector<Uuid>{anna.phoneID, bram.phoneID}));
        // Each failed try waits twice as long for the next.
        time->advance(Unpairer::saveRetryDelay);
        // The retry at 5 s has failed and doubled the wait to 10 s. This stops at 14.999 s, so the
        // log holds one new failure; the next comes at 15 s.
        time->advance(2 * Unpairer::saveRetryDelay - 0.001);
        EXPECT_EQ(sink->messages("Unpairer"), (std::vector<std::string>{failed, later, failed}));
        time->advance(0.001);
        EXPECT_EQ(sink->messages("Unpairer"),
                  (std::vector<std::string>{failed, later, failed, failed}));

        unblockSaves();
        if (unpairAgain) {
            // Tries the save at once, without waiting for the planned attempt.
            unpairer->unpair(anna.phoneID);
        } else {
            // After failures at 0, 5 and 15 s the wait is 20 s, four times the first, so the next
            // attempt at 35 s is the one that succeeds.
            time->advance(4 * Unpairer::saveRetryDelay);
        }
        EXPECT_EQ(unpaired, (std::vector<Unpaired>{{anna.phoneID, anna.name, false}}));
        EXPECT_EQ(sink->messages("Unpairer").back(), "Ontkoppeld");
        EXPECT_TRUE(unpairer->savesPending().empty());
        EXPECT_EQ(storedDevices(), std::vector<Uuid>{bram.phoneID});
        EXPECT_TRUE(storedTombstones().empty());
        ASSERT_EQ(link->forgotten().size(), 1u);
        EXPECT_FALSE(link->forgotten()[0].keepTombstone);
        // Retrying repeats only the save; the device is not sent a second message.
        EXPECT_EQ(unpairsSent(), 1u);
        EXPECT_TRUE(keptPaired.empty());
        EXPECT_EQ(reloaded(), store->state());
        // Nothing is left to retry.
        time->advance(Unpairer::saveRetryLongestDelay);
        // The 300 s just passed are the longest wait there is, so an attempt that was still
        // planned would have run and reported again.
        EXPECT_EQ(unpaired.size(), 1u);
    }
}

TEST_F(UnpairerTest, AHandledTombstoneLeavesTheStoreUnlessTheSaveFails) {
    // Neither device is connected, so both calls finish at once and each leaves a tombstone.
    unpairer->unpair(anna.phoneID);
    unpairer->unpair(bram.phoneID);
    ASSERT_EQ(storedTombstones(), (std::vector<Uuid>{anna.phoneID, bram.phoneID}));
    sink->clear();

    // Plays the link reaching the device at last, which calls the tombstone callback that `create`
    // registered.
    ASSERT_TRUE(link->tellTombstone(anna.phoneID));
    EXPECT_EQ(storedTombstones(), std::vector<Uuid>{bram.phoneID});
    EXPECT_EQ(reloaded(), store->state());
    EXPECT_TRUE(sink->messages("Unpairer").empty());

    // The file keeps the tombstone, so a later launch loads it and tells the device again.
    blockSaves();
    ASSERT_TRUE(link->tellTombstone(bram.phoneID));
    EXPECT_EQ(sink->lines(),
              (std::vector<LogLine>{{LogLevel::error, "Unpairer",
                                     "Tombstone verwijderen mislukt: fileWriteUnknown"}}));
    // A failed save leaves the tombstone in memory too, so the store and the file keep agreeing.
    EXPECT_EQ(storedTombstones(), std::vector<Uuid>{bram.phoneID});
    unblockSaves();
    EXPECT_EQ(reloaded().tombstones,
              (std::vector<MacState::Tombstone>{testing::tombstoneOf(bram)}));
    // Unpairing reported only the two removals, not the tombstones.
    EXPECT_EQ(unpaired.size(), 2u);
}

TEST_F(UnpairerTest, AnUnpairerThatIsGoneIgnoresWhatTheLinkStillReports) {
    link->setConnected({anna.phoneID});
    link->setHolding({anna.phoneID});
    unpairer->unpair(anna.phoneID);
    // Bram is not connected and is removed at once, with a tombstone, while Anna's message is
    // still held. Each kind of late report thus has something to act on.
    unpairer->unpair(bram.phoneID);
    ASSERT_EQ(storedTombstones(), std::vector<Uuid>{bram.phoneID});
    unpairer.reset();
    const MacState before = store->state();

    // From here each way back to the unpairer is tried in turn: the delivery, the device's own
    // message, the tombstone callback and the time-out.
    link->transmit(anna.phoneID);
    link->deliverMessage(Message::Unpair{}, anna.phoneID);
    ASSERT_TRUE(link->tellTombstone(bram.phoneID));
    time->advance(Unpairer::deliveryTimeout);
    EXPECT_EQ(store->state(), before);
    // The one entry is Bram's removal from before the unpairer was released.
    EXPECT_EQ(unpaired.size(), 1u);
}

}  // namespace
}  // namespace norvanta
