// The setup flow on the simulated world (virtual time, the real state store and vault, the
// simulated directory and key store) with a link double in place of the phone link.
#include "setup/setup_flow.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/fake_link.h"
#include "crypto/crypto.h"
#include "platform/testing/capturing_log_sink.h"
#include "setup/testing/qr_recorder.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"
#include "world/world.h"

namespace norvanta {
namespace {

using Case = SetupFlow::Step::Case;
using Status = SetupFlow::DeviceProgress::Status;
using Step = SetupFlow::Step;

// The simulated world is created with this account password, so submitting it passes the check,
// while another text such as "hunter2" comes back as wrong.
const std::string macPassword = "correct paard batterij";
// Traits change the wording. A flow that knows no traits yet speaks of "your iPhone"; with these
// it says "your iPad" and names Touch ID.
const DeviceTraits touchIDiPad{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad};

SecretBytes secret(std::string_view text) {
    return SecretBytes(asBytes(text));
}

// Builds the problem text for a device that let the deadline pass, so timeoutText("iPad") says
// iPad twice. The comparison is exact and this text uses the curly apostrophe, whereas some other
// expected texts, such as "couldn't save", use the straight one.
std::string timeoutText(const std::string& kind) {
    return "Your " + kind + " didn’t confirm in time. Keep Norvanta open on your " + kind +
           " and try again.";
}

// Drives a SetupFlow from outside, as the phone and the user would. A test gets a flow from
// makeFlow() or pairOne(), delivers messages through `link`, submits a password, and moves virtual
// time so that the check or the deadline can run. It then compares what the flow publishes with
// `store`, with what the link recorded and with the log in `sink`. The flow under test and the
// helpers share these members, so a test that replaces `link` must do so before it makes its flow.
class SetupFlowTest : public ::testing::Test {
public:
    void SetUp() override { rebuild(); }

    // A fresh world with a fresh state file, a new link double and a new code recorder.
    void rebuild() {
        // The sink is passed in rather than created here, so it outlives the world: log lines from
        // before a rebuild stay in it until a test calls sink->clear().
        world = std::make_unique<World>(World::Options{.logSink = sink, .password = macPassword});
        time = world->time;
        // The double runs on the world's scheduler, so one time->advance() moves the link and the
        // flow together.
        link = std::make_shared<testing::FakeLink>(world->scheduler);
        store = world->stateStore();
        vault = world->vault();
        keyStore = world->keyStore;
        // Replace the recorder before taking its maker. The world then draws its codes through the
        // same recorder that the tests read with qr.last().
        qr = testing::QrRecorder();
        world->makeQrCode = qr.maker();
        ASSERT_TRUE(store->saveAndCommit(MacState::fresh()));
    }

    // Takes the world's services and changes three of them: the link becomes the double, the Mac
    // gets the given name, and the password check is counted on its way to the real one. The flow
    // receives the link of this moment, so replacing `link` later does not reach it. Both counters
    // run on over several flows in one test.
    std::shared_ptr<SetupFlow> makeFlow(SetupFlow::Mode mode, std::string macName = "Werkplek") {
        SetupFlow::Services services = world->setupServices();
        services.link = link;
        services.macName = std::move(macName);
        // The original check is copied into the lambda before the member is overwritten. Capturing
        // `services` by reference instead would make the wrapper call itself.
        services.verifyPassword = [this, check = services.verifyPassword](
                                      SecretBytes password, std::function<void(bool)> completion) {
            ++passwordChecks;
            check(std::move(password), std::move(completion));
        };
        auto made = SetupFlow::create(mode, std::move(services));
        // Attached after create(), so `changes` counts what the flow announces from here on.
        made->onChange = [this] { ++changes; };
        return made;
    }

    // A pair request for the code on screen, as a phone builds it after scanning.
    PairRequest requestForShownCode(const std::string& name, Uuid phoneID = randomUuid()) {
        return requestFor(qr.last(), name, phoneID);
    }
    // Reads the invite back out of the URL and builds the request from it, so the request is tied
    // to that one code. With a URL kept from before a refresh it gives a request for the replaced
    // code. These checks use EXPECT because gtest's ASSERT macros need a function that returns
    // void.
    static PairRequest requestFor(const std::string& url, const std::string& name,
                                  Uuid phoneID = randomUuid()) {
        auto invite = PairingInvite::fromURL(url);
        EXPECT_TRUE(invite);
        auto request = PairRequest::make(*invite, phoneID, name, testing::samplePeerKeys());
        EXPECT_TRUE(request);
        return std::move(*request);
    }

    // Pairing mode up to the password step, with the new device connected.
    Uuid pairOne(const std::string& name = "Telefoon van Eva") {
        flow = makeFlow(SetupFlow::Mode::pair);
        flow->start();
        // Drawn here rather than left to the default argument, because the caller needs the ID to
        // connect the device, to answer for it and to look it up in the store.
        const Uuid phoneID = randomUuid();
        EXPECT_TRUE(link->deliverPairRequest(requestForShownCode(name, phoneID), randomUuid()));
        EXPECT_EQ(flow->step().get(), Step::enterPassword());
        return phoneID;
    }

    // A stored device with an old sealed password, optionally connected.
    Uuid storedDevice(const std::string& name, bool connected,
                      std::optional<DeviceTraits> traits = std::nullopt) {
        // Only the presence of these bytes matters. Tests ask whether the old sealed password is
        // still stored and don't open it.
        MacState::Device device = testing::sampleDevice(name, traits, Bytes{1, 2, 3});
        EXPECT_TRUE(store->addDevice(device));
        if (connected) link->connect(device.phoneID);
        return device.phoneID;
    }

    // Submits the right password and lets the check answer.
    void submitRightPassword() {
        flow->submitPassword(secret(macPassword));
        // The check answers later, through the scheduler: until time moves, the flow stays in
        // verifying. This second also counts towards the confirmation deadline, which tests near
        // that limit have to subtract.
        time->advance(1);
    }

    // The key the flow sent to a device in its last keyProvision.
    std::optional<SecretBytes> sentKey(const Uuid& phoneID) const {
        std::optional<SecretBytes> key;
        for (const auto& sent : link->sent()) {
            const auto* provision = sent.message.as<Message::KeyProvision>();
            // No early exit: a later keyProvision replaces an earlier one, so after a second
            // attempt this is the newest key. `queued` holds the devices a message was accepted
            // for, which keeps keys meant for other devices out.
            if (provision && sent.queued.contains(phoneID)) key = provision->key.copy();
        }
        return key;
    }
    // A device proves that it has the key by sending back this SHA-256 hash, 32 bytes long, and
    // not the key itself.
    Bytes hashOf(const SecretBytes& key) { return sha256(key.view()).value(); }
    // Answers as the device would, with the hash of the key it was last sent. It needs an earlier
    // keyProvision for this device; without one the test fails here and nothing is delivered.
    void confirm(const Uuid& phoneID) {
        auto key = sentKey(phoneID);
        ASSERT_TRUE(key);
        link->deliverMessage(Message::KeyConfirmed{hashOf(*key)}, phoneID);
    }

    // Gives nullopt both for a device that isn't stored and for one without a sealed password.
    // Where that difference matters, check the device list as well.
    std::optional<Bytes> sealedPassword(const Uuid& phoneID) const {
        for (const auto& d : store->state().devices) {
            if (d.phoneID == phoneID) return d.sealedPassword;
        }
        return std::nullopt;
    }
    // Keeps the order of the progress entries, so expected lists are compared by position.
    std::vector<Status> statuses() const {
        std::vector<Status> out;
        for (const auto& entry : flow->progress().get()) out.push_back(entry.status);
        return out;
    }
    // What is on disk is what the store holds in memory.
    void expectStoredStateOnDisk() {
        EXPECT_EQ(world->reloadedStateStore()->state(), store->state());
    }
    // Every later save fails: the state folder becomes a file.
    void breakTheStateFolder() {
        // The folder has to go first, since a file can't be written at a path where a folder
        // stands. Afterwards the disk no longer matches the store's memory, so don't call
        // expectStoredStateOnDisk() until rebuild() has made a new world.
        std::filesystem::remove_all(store->fileURL().parent_path());
        testing::writeFile(store->fileURL().parent_path(), "not a folder");
    }

    // Created once per test and kept by rebuild(), unlike the members below it that rebuild()
    // replaces.
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::unique_ptr<World> world;
    std::shared_ptr<VirtualTime> time;
    std::shared_ptr<testing::FakeLink> link;
    std::shared_ptr<StateStore> store;
    std::shared_ptr<Vault> vault;
    std::shared_ptr<SimKeyStore> keyStore;
    testing::QrRecorder qr;
    // The only lasting owner of the flow under test: resetting or reassigning it destroys the
    // flow, which the lifetime test relies on. Declared after the link and the world, it is also
    // destroyed before them.
    std::shared_ptr<SetupFlow> flow;
    // Counts the submissions that got as far as the password check. Those the flow refuses by
    // itself leave it unchanged.
    int passwordChecks = 0;
    // Counts onChange calls. A normal pairing gives 1 after the device is stored, 2 once the
    // password is sealed and 3 after the confirmation.
    int changes = 0;
};

// --- start and the code ---

TEST_F(SetupFlowTest, StartEndsInTheStepOfTheLifecycleTable) {
    // One starting situation: `arrange` sets up the world before the flow exists, and `expected`
    // is the step right after start(). Rows without a Mac name use the default.
    struct Row {
        const char* name;
        SetupFlow::Mode mode;
        std::function<void(SetupFlowTest&)> arrange;
        Step expected;
        std::string macName = "Werkplek";
    };
    // The row with 5000 letters fails although the code maker works: the Mac's name is part of the
    // invite, so it makes the URL too long. It shares its message with the row where the maker
    // itself fails.
    const std::vector<Row> rows{
        {"pairing, key store ready", SetupFlow::Mode::pair, [](auto&) {}, Step::showingCode()},
        {"pairing, no key hardware", SetupFlow::Mode::pair,
         [](auto& t) { t.keyStore->setAvailable(false); },
         Step::failed("This Mac has no Secure Enclave.",
                      "Norvanta needs it to keep its keys safe.")},
        {"pairing, key creation fails", SetupFlow::Mode::pair,
         [](auto& t) { t.keyStore->failNext(SimKeyStore::Operation::createKey); },
         Step::failed("Norvanta couldn't create its keys in the Secure Enclave.")},
        {"pairing, no QR image", SetupFlow::Mode::pair, [](auto& t) { t.qr.setFails(true); },
         Step::failed("Norvanta couldn't create the pairing code.")},
        {"pairing, URL too long for a phone", SetupFlow::Mode::pair, [](auto&) {},
         Step::failed("Norvanta couldn't create the pairing code."), std::string(5000, 'M')},
        {"password, no device", SetupFlow::Mode::updatePassword, [](auto&) {},
         Step::failed("Pair your iPhone or iPad first.")},
        {"password, one device", SetupFlow::Mode::updatePassword,
         [](auto& t) { t.storedDevice("Telefoon", false, touchIDiPad); }, Step::enterPassword()},
        {"password, two devices", SetupFlow::Mode::updatePassword,
         [](auto& t) {
             // Neither device is connected. Starting in password mode needs a paired device, not
             // one nearby; that is looked at when a password is submitted.
             t.storedDevice("Telefoon", false);
             t.storedDevice("Tablet", false);
         },
         Step::enterPassword()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The order counts: rebuild() replaces the key store and the code recorder, so a fault set
        // by `arrange` before it would be lost, and one set after start() would come too late.
        rebuild();
        row.arrange(*this);
        flow = makeFlow(row.mode, row.macName);
        flow->start();
        EXPECT_EQ(flow->step().get(), row.expected);
        // The pairing window is open and a code is shown in showingCode and in no other outcome of
        // this table, so a failed start leaves nothing to scan.
        EXPECT_EQ(link->isPairingWindowOpen(), row.expected == Step::showingCode());
        EXPECT_EQ(flow->qrCode().get() != nullptr, row.expected == Step::showingCode());
    }
}

TEST_F(SetupFlowTest, KeyCreationFailureIsLoggedWithTheErrorName) {
    // The failure is set before start(), which creates the keys. The user sees a general message,
    // so the log is where the name of the error can be found.
    keyStore->failNext(SimKeyStore::Operation::createKey);
    flow = makeFlow(SetupFlow::Mode::pair);
    flow->start();
    EXPECT_TRUE(sink->contains(LogLevel::error, "SetupFlow",
                               "Secure Enclave-sleutels aanmaken mislukt: operationFailed"));
}

TEST_F(SetupFlowTest, PasswordModeWithOneDeviceIsAboutThatDevice) {
    const Uuid only = storedDevice("Tablet van Eva", false, touchIDiPad);
    flow = makeFlow(SetupFlow::Mode::updatePassword);
    flow->start();
    // With one stored device there is no doubt whom the run is about, so its name and traits are
    // known from the start, even though it isn't connected.
    EXPECT_EQ(flow->subjectPhoneID(), only);
    EXPECT_EQ(flow->phoneName().get(), "Tablet van Eva");
    EXPECT_EQ(flow->traits().get(), touchIDiPad);
    storedDevice("Telefoon van Eva", false);
    // Starting the same flow again reads the store afresh. With two devices neither is the
    // subject, and the name from the previous run must not linger.
    flow->start();
    EXPECT_FALSE(flow->subjectPhoneID());
    EXPECT_FALSE(flow->phoneName().get());
}

TEST_F(SetupFlowTest, TheCodeCarriesTheInviteAndRefreshingKeepsTheIdentity) {
    flow = makeFlow(SetupFlow::Mode::pair, "Werkplek van Eva");
    flow->start();
    auto first = PairingInvite::fromURL(qr.last());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->macID, store->state().macID);
    EXPECT_EQ(first->macName, "Werkplek van Eva");
    // The code is valid for 120 seconds from the moment it is made. The refresh below comes 30
    // seconds later and counts anew, so that code ends 150 seconds after the start, not 120.
    EXPECT_EQ(flow->codeExpiresAt().get(), Date{time->now().secondsSince1970 + 120});

    time->advance(30);
    const auto shownBefore = flow->qrCode().get();
    flow->refreshCode();
    ASSERT_EQ(qr.texts().size(), 2u);
    auto second = PairingInvite::fromURL(qr.last());
    ASSERT_TRUE(second);
    // A refresh makes a new secret but keeps the Mac's keys. The new secret is what makes a
    // request for the previous code fail its proof.
    EXPECT_EQ(second->macKeys, first->macKeys);
    EXPECT_NE(second->secret, first->secret);
    EXPECT_NE(flow->qrCode().get(), shownBefore);
    EXPECT_EQ(flow->codeExpiresAt().get(), Date{time->now().secondsSince1970 + 120});

    // Only a shown code is refreshed.
    link->deliverPairRequest(requestForShownCode("Telefoon"), randomUuid());
    // After pairing a refresh must do nothing. A second code here would invite another device
    // while the flow is asking for the password of this one.
    flow->refreshCode();
    EXPECT_EQ(qr.texts().size(), 2u);
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
}

TEST_F(SetupFlowTest, AnExpiredCodeNoLongerReachesTheFlowAndOnlyANewCodePairs) {
    flow = makeFlow(SetupFlow::Mode::pair);
    flow->start();
    // Built while the code is still valid, so its lateness is the only reason for the refusal
    // below.
    const PairRequest late = requestForShownCode("Telefoon");
    time->advance(PairingInvite::lifetime + 0.5);
    // The link turns the request away itself, so the flow reports no problem and keeps its step.
    // The flow doesn't renew an expired code on its own; refreshCode() opens the window again.
    EXPECT_FALSE(link->deliverPairRequest(late, randomUuid()));
    EXPECT_EQ(flow->step().get(), Step::showingCode());
    flow->refreshCode();
    EXPECT_TRUE(link->deliverPairRequest(requestForShownCode("Telefoon"), randomUuid()));
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
}

// --- pairing ---

TEST_F(SetupFlowTest, AValidRequestStoresRegistersAndAsksForThePassword) {
    flow = makeFlow(SetupFlow::Mode::pair);
    std::vector<Case> seen;
    // Observed before start() so that the first step is caught too. The expected list begins with
    // showingCode: the value at the time of observing isn't reported.
    flow->step().observe([&](const Step& step) { seen.push_back(step.kind); });
    // Told once the device is stored and registered, before the change is announced.
    std::vector<Uuid> paired;
    flow->onPaired = [&](const Uuid& id) {
        EXPECT_TRUE(link->registered().contains(id));
        EXPECT_EQ(changes, 0);
        paired.push_back(id);
    };
    flow->start();
    const Uuid phoneID = randomUuid();
    const Uuid central = randomUuid();
    const PairRequest request = requestForShownCode("Telefoon van Eva", phoneID);
    // A rejected attempt first: its problem goes away with the valid one.
    PairRequest forged = request;
    // Changes a single bit in a copy, so the original request stays valid for the second attempt.
    forged.mac[0] ^= 1;
    // The result tells that the open window let the request through, not that the flow accepted
    // it: this one returns true and is still rejected.
    ASSERT_TRUE(link->deliverPairRequest(forged, central));
    EXPECT_EQ(flow->problem().get(), "Pairing failed. Scan the code again.");
    ASSERT_TRUE(link->deliverPairRequest(request, central));

    // The rejected request caused no step of its own; only its problem text was set. It also left
    // the code usable, as the valid request after it was made for the same code.
    EXPECT_EQ(seen, (std::vector<Case>{Case::showingCode, Case::enterPassword}));
    EXPECT_FALSE(flow->problem().get());
    EXPECT_EQ(flow->phoneName().get(), "Telefoon van Eva");
    EXPECT_EQ(flow->pairedPhoneID(), phoneID);
    EXPECT_EQ(flow->subjectPhoneID(), phoneID);
    EXPECT_FALSE(flow->qrCode().get());
    EXPECT_FALSE(flow->codeExpiresAt().get());
    EXPECT_FALSE(link->isPairingWindowOpen());
    // One change for two requests: a rejected one stores nothing and announces nothing.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(paired, std::vector<Uuid>{phoneID});

    ASSERT_EQ(store->state().devices.size(), 1u);
    const auto& device = store->state().devices[0];
    EXPECT_EQ(device.phoneID, phoneID);
    EXPECT_EQ(device.phoneKeys, request.phoneKeys);
    // Traits arrive later with a hello, and the password is sealed only after it has been checked,
    // so a device that has just paired has neither.
    EXPECT_FALSE(device.traits);
    EXPECT_FALSE(device.sealedPassword);
    // The stored blobs are the identity behind the code's keys, and the channel uses it.
    auto restored =
        SecureEnclaveIdentity::restore(*keyStore, device.signingBlob, device.agreementBlob);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKeys(), PairingInvite::fromURL(qr.last())->macKeys);
    ASSERT_TRUE(link->registered().contains(phoneID));
    EXPECT_EQ(link->registered().at(phoneID).central, central);
    EXPECT_EQ(link->registered().at(phoneID).channel->peer(), request.phoneKeys);
    EXPECT_EQ(link->registered().at(phoneID).channel->identity().publicKeys(),
              restored->publicKeys());
    EXPECT_EQ(sink->messages("SetupFlow"),
              (std::vector<std::string>{"PairRequest geweigerd: invalidMAC",
                                        "Gekoppeld met toestel " + phoneID.text()}));
    expectStoredStateOnDisk();
}

// Each row starts with a code on screen and sends requests that are altered, outdated, repeated or
// unusual. The table fixes the step, the problem text, the names stored and the log lines, so a
// rejected request can't leave a device behind unnoticed.
TEST_F(SetupFlowTest, HostilePairRequestsEndAsTheFlowSays) {
    struct Row {
        const char* name;
        // Delivers the hostile request(s); returns what the flow should end with.
        std::function<void(SetupFlowTest&)> act;
        Step step;
        std::optional<std::string> problem;
        std::vector<std::string> storedNames;
        // The log lines in order. A trailing * matches any ending, needed where the line ends in a
        // random device ID or an error text that can vary.
        std::vector<std::string> logs;
    };
    const std::string failedText = "Pairing failed. Scan the code again.";
    const std::vector<Row> rows{
        {"wrong proof",
         [](auto& t) {
             auto r = t.requestForShownCode("Telefoon");
             // Flips the highest bit of the last byte, where the pairing test flips the lowest bit
             // of the first. Together they show that both ends of the proof are compared.
             r.mac.back() ^= 0x80;
             t.link->deliverPairRequest(r, randomUuid());
         },
         Step::showingCode(),
         failedText,
         {},
         {"PairRequest geweigerd: invalidMAC"}},
        {"name changed after tagging",
         [](auto& t) {
             auto r = t.requestForShownCode("Telefoon");
             // The proof covers the name as well, so changing it after the request was built gives
             // the same result as a wrong proof.
             r.phoneName = "Telefoon van Bob";
             t.link->deliverPairRequest(r, randomUuid());
         },
         Step::showingCode(),
         failedText,
         {},
         {"PairRequest geweigerd: invalidMAC"}},
        {"for another Mac",
         [](auto& t) {
             auto r = t.requestForShownCode("Telefoon");
             // A request with another Mac's ID is logged as wrongMac rather than as invalidMAC.
             // The user gets the same text in both cases.
             r.macID = randomUuid();
             t.link->deliverPairRequest(r, randomUuid());
         },
         Step::showingCode(),
         failedText,
         {},
         {"PairRequest geweigerd: wrongMac"}},
        {"for a replaced code, then the current code",
         [](auto& t) {
             // Keep the old URL before refreshing; afterwards qr.last() returns the new one and
             // the request would be valid.
             const std::string old = t.qr.last();
             t.flow->refreshCode();
             t.link->deliverPairRequest(requestFor(old, "Oud"), randomUuid());
             EXPECT_EQ(t.flow->step().get(), Step::showingCode());
             t.link->deliverPairRequest(t.requestForShownCode("Nieuw"), randomUuid());
         },
         Step::enterPassword(),
         std::nullopt,
         {"Nieuw"},
         {"PairRequest geweigerd: invalidMAC", "Gekoppeld met toestel *"}},
        {"enormous name",
         [](auto& t) {
             // The name of 12000 characters is cut to 40 before it is stored. Pairing still
             // succeeds, as it does for a name of only white space, which becomes "iPhone or
             // iPad".
             t.link->deliverPairRequest(t.requestForShownCode(std::string(12000, 'x')),
                                        randomUuid());
         },
         Step::enterPassword(),
         std::nullopt,
         {std::string(40, 'x')},
         {"Gekoppeld met toestel *"}},
        {"empty name",
         [](auto& t) { t.link->deliverPairRequest(t.requestForShownCode(" \t"), randomUuid()); },
         Step::enterPassword(),
         std::nullopt,
         {"iPhone or iPad"},
         {"Gekoppeld met toestel *"}},
        {"replayed after success",
         [](auto& t) {
             const auto r = t.requestForShownCode("Telefoon");
             t.link->deliverPairRequest(r, randomUuid());
             // The same request again stores no second device and adds no log line, because the
             // first one closed the window.
             t.link->deliverPairRequest(r, randomUuid());
             // The window is closed; even a request that got through is ignored.
             t.flow->refreshCode();
         },
         Step::enterPassword(),
         std::nullopt,
         {"Telefoon"},
         {"Gekoppeld met toestel *"}},
        {"after the run was reset",
         [](auto& t) {
             const auto r = t.requestForShownCode("Telefoon");
             t.flow->reset();
             EXPECT_FALSE(t.link->deliverPairRequest(r, randomUuid()));
         },
         Step::idle(),
         std::nullopt,
         {},
         {}},
        {"the pairing cannot be saved",
         [](auto& t) {
             // Broken after start(), so the keys and the code were made normally and saving the
             // device is what fails. The store's memory must then hold no device either, and the
             // link must not have registered one.
             t.breakTheStateFolder();
             t.link->deliverPairRequest(t.requestForShownCode("Telefoon"), randomUuid());
         },
         Step::failed("Norvanta couldn't save the pairing."),
         std::nullopt,
         {},
         {"Koppeling opslaan mislukt: *"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        flow = makeFlow(SetupFlow::Mode::pair);
        flow->start();
        // Drops the lines of earlier rows and of start(), as the number of log lines is compared
        // exactly.
        sink->clear();

        row.act(*this);
        EXPECT_EQ(flow->step().get(), row.step);
        EXPECT_EQ(flow->problem().get(), row.problem);
        std::vector<std::string> names;
        for (const auto& d : store->state().devices) names.push_back(d.name);
        EXPECT_EQ(names, row.storedNames);
        // Stored and registered devices go together: a device in only one of the two would be
        // known to the Mac but unreachable, or the reverse.
        EXPECT_EQ(link->registered().size(), row.storedNames.size());
        const auto logs = sink->messages("SetupFlow");
        ASSERT_EQ(logs.size(), row.logs.size());
        for (std::size_t i = 0; i < logs.size(); ++i) {
            const std::string& want = row.logs[i];
            if (want.ends_with('*')) {
                // Compares everything before the star, so "Gekoppeld met toestel *" accepts any
                // device ID after the last space.
                EXPECT_TRUE(logs[i].starts_with(want.substr(0, want.size() - 1))) << logs[i];
            } else {
                EXPECT_EQ(logs[i], want);
            }
        }
        // In the row that breaks the state folder there is no readable state on disk to compare
        // with.
        if (row.step != Step::failed("Norvanta couldn't save the pairing.")) {
            expectStoredStateOnDisk();
        }
    }
}

TEST_F(SetupFlowTest, ASecondDeviceWithTheSameNameIsShownUnderItsChangedName) {
    // The stored name is taken, so the new device gets the suffix " 2". The flow has to show the
    // name as stored, not as the phone sent it, or the user would see two devices under one name.
    storedDevice("Telefoon van Eva", false);
    pairOne("Telefoon van Eva");
    EXPECT_EQ(flow->phoneName().get(), "Telefoon van Eva 2");
    EXPECT_EQ(store->state().devices.back().name, "Telefoon van Eva 2");
}

// --- the password ---

TEST_F(SetupFlowTest, EmptyOrUnreachableSubmissionsNeverReachTheCheck) {
    const Uuid phoneID = pairOne();
    link->disconnect(phoneID);
    // An empty password is ignored without a problem text, even though the device is also
    // unreachable: emptiness is checked first.
    flow->submitPassword(SecretBytes());
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_FALSE(flow->problem().get());

    flow->submitPassword(secret(macPassword));
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(),
              "Your iPhone isn’t connected. Open Norvanta on your iPhone and try again.");
    // The hello tells the flow that this is an iPad, and the text follows at once because it is
    // built from the current traits.
    link->deliverMessage(Message::Hello{phoneID, touchIDiPad}, phoneID);
    EXPECT_EQ(flow->notConnectedText(),
              "Your iPad isn’t connected. Open Norvanta on your iPad and try again.");
    EXPECT_EQ(passwordChecks, 0);
    // The directory saw no attempt either, so submitting without a reachable device costs the user
    // no password try.
    EXPECT_TRUE(world->directory->checkedUsers().empty());

    // Password mode has its own wording: it asks for any of the paired devices nearby, where
    // pairing mode names the one just paired.
    flow = makeFlow(SetupFlow::Mode::updatePassword);
    flow->start();
    flow->submitPassword(secret(macPassword));
    EXPECT_EQ(flow->problem().get(),
              "No iPhone or iPad nearby. Open Norvanta on one of your devices and try again.");
    EXPECT_EQ(passwordChecks, 0);
}

TEST_F(SetupFlowTest, AWrongPasswordAsksAgainAndTheRightOneProvisions) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    flow->submitPassword(secret("hunter2"));
    EXPECT_EQ(flow->step().get(), Step::verifying());
    // A second submission while checking is refused.
    flow->submitPassword(secret(macPassword));
    // The answer to "hunter2" arrives now. The right password submitted in between was dropped,
    // not queued, so the flow asks again and the count stays at 1.
    time->advance(1);
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(), "That’s not the password of this Mac account. Try again.");
    EXPECT_EQ(passwordChecks, 1);

    submitRightPassword();
    EXPECT_EQ(flow->step().get(), Step::waitingForPhone());
    EXPECT_FALSE(flow->problem().get());
    EXPECT_EQ(statuses(), std::vector<Status>{Status::waiting});
    EXPECT_EQ(flow->awaitedDevices(), std::set<Uuid>{phoneID});
    EXPECT_TRUE(flow->hasConfirmationTimer());
    auto key = sentKey(phoneID);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), Vault::passwordKeyLength);
    // Opens the stored password with the key the device was sent. This proves that the key and the
    // sealed password belong together, which the status alone wouldn't show.
    auto opened = vault->openPassword(key->view(), phoneID);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, secret(macPassword));
    // Pairing was the first change and sealing the password the second. The wrong password before
    // it changed nothing.
    EXPECT_EQ(changes, 2);

    confirm(phoneID);
    EXPECT_EQ(flow->step().get(), Step::done("Paired with Telefoon van Eva"));
    EXPECT_FALSE(flow->hasConfirmationTimer());
    EXPECT_EQ(statuses(), std::vector<Status>{Status::confirmed});
    EXPECT_TRUE(sealedPassword(phoneID));
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(sink->contains(LogLevel::info, "SetupFlow",
                               "Wachtwoord ingesteld en bevestigd door een toestel"));
    // The deadline was cancelled: nothing changes when it would have passed.
    time->advance(SetupFlow::confirmationDeadline + 1);
    EXPECT_EQ(flow->step().get(), Step::done("Paired with Telefoon van Eva"));
    expectStoredStateOnDisk();
}

TEST_F(SetupFlowTest, ResetWhileCheckingDropsTheAnswer) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    flow->submitPassword(secret(macPassword));
    // The check is still under way and its answer comes after the reset. It belongs to a run that
    // has ended, so it must not seal a password, send a key or leave idle.
    flow->reset();
    time->advance(1);
    EXPECT_EQ(flow->step().get(), Step::idle());
    EXPECT_TRUE(link->sent().empty());
    EXPECT_FALSE(sealedPassword(phoneID));
}

TEST_F(SetupFlowTest, ADeviceThatCannotBeGivenItsKeyEndsWithoutASealedPassword) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    // The device counts as connected, so the submission passes the first test and the password is
    // checked; only the sending of the key fails. The user gets the same text as for a device that
    // isn't connected, and no sealed password remains for which no device has the key.
    link->setRefusing({phoneID});
    submitRightPassword();
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(),
              "Your iPhone isn’t connected. Open Norvanta on your iPhone and try again.");
    EXPECT_EQ(statuses(), std::vector<Status>{Status::notNearby});
    EXPECT_FALSE(sealedPassword(phoneID));
    EXPECT_TRUE(flow->awaitedDevices().empty());
}

TEST_F(SetupFlowTest, AVaultThatCannotSaveLeavesThePasswordStep) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    // Broken only now, because pairing has to save the device first.
    breakTheStateFolder();
    submitRightPassword();
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(), "Norvanta couldn't save your password.");
    // Saving comes before sending: when it fails, no device receives a key that would open
    // nothing.
    EXPECT_TRUE(link->sent().empty());
    const auto logs = sink->messages("SetupFlow");
    ASSERT_FALSE(logs.empty());
    EXPECT_TRUE(logs.back().starts_with("Wachtwoord opslaan mislukt: ")) << logs.back();
}

// --- waiting for the devices ---

TEST_F(SetupFlowTest, TheOnlyDeviceTimingOutLosesItsPasswordAtTheDeadline) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    submitRightPassword();
    // The password is sealed as soon as the key goes out, before any confirmation. Missing the
    // deadline therefore has to remove it again.
    ASSERT_TRUE(sealedPassword(phoneID));
    // The deadline counts from the sending, which happened during the first second.
    time->advance(SetupFlow::confirmationDeadline - 1.1);
    EXPECT_EQ(flow->step().get(), Step::waitingForPhone());
    time->advance(0.2);
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(), timeoutText("iPhone"));
    EXPECT_EQ(statuses(), std::vector<Status>{Status::notConfirmed});
    EXPECT_FALSE(sealedPassword(phoneID));
    EXPECT_TRUE(
        sink->contains(LogLevel::error, "SetupFlow",
                       "Wachtwoordstap mislukt voor een toestel: geen geldige bevestiging"));
    expectStoredStateOnDisk();

    // The user may try again.
    submitRightPassword();
    EXPECT_EQ(flow->step().get(), Step::waitingForPhone());
}

TEST_F(SetupFlowTest, KeyInvalidatedFromATouchIDiPadNamesItsBiometry) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    link->deliverMessage(Message::Hello{phoneID, touchIDiPad}, phoneID);
    EXPECT_EQ(flow->traits().get(), touchIDiPad);
    // The app model stores the traits on hello; the progress entry takes them from the store.
    ASSERT_TRUE(store->updateTraits(phoneID, touchIDiPad));
    submitRightPassword();
    // The device reports that it can't use the key, so the flow doesn't wait for the deadline: the
    // step, the sealed password and the timer all change at once.
    link->deliverMessage(Message::KeyInvalidated{}, phoneID);
    EXPECT_EQ(flow->step().get(), Step::enterPassword());
    EXPECT_EQ(flow->problem().get(), "Touch ID on your iPad couldn’t unlock the key. Try again.");
    EXPECT_FALSE(sealedPassword(phoneID));
    EXPECT_FALSE(flow->hasConfirmationTimer());
}

TEST_F(SetupFlowTest, AHelloWhileWaitingUpdatesTheEntrysTraits) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    submitRightPassword();
    // The progress entry was made without traits. A hello that comes later must update it too, or
    // the timeout below would still speak of an iPhone.
    link->deliverMessage(Message::Hello{phoneID, touchIDiPad}, phoneID);
    ASSERT_EQ(flow->progress()->size(), 1u);
    EXPECT_EQ(flow->progress()->front().traits, touchIDiPad);
    // Together with the second spent in submitRightPassword() this is past the deadline.
    time->advance(SetupFlow::confirmationDeadline);
    EXPECT_EQ(flow->problem().get(), timeoutText("iPad"));
}

// Checks an update for several devices. One confirmation is enough to finish, and the summary then
// lists the others with their reason; with none, the flow returns to the password step. The text
// names the one device that was sent a key, or speaks of "your devices" when there were several.
TEST_F(SetupFlowTest, UpdateSummaryNamesWhoConfirmedAndWhoNeedsSetup) {
    struct Row {
        const char* name;
        // Connected devices' answers: true confirms, false invalidates, absent times out.
        std::vector<std::optional<bool>> near;
        int far;
        Step step;
        std::optional<std::string> problem;
    };
    const std::vector<Row> rows{
        {"all confirm", {true, true}, 0, Step::done("Password updated"), {}},
        {"one near, one far",
         {true},
         1,
         Step::done("Password updated on A. Needs setup: C (not nearby)"),
         {}},
        {"one fails, one far",
         {true, false},
         1,
         Step::done("Password updated on A. Needs setup: B (didn’t confirm), C (not nearby)"),
         {}},
        {"one times out, none confirms",
         {std::nullopt},
         1,
         Step::enterPassword(),
         timeoutText("iPhone")},
        {"two fail, none confirms",
         {false, std::nullopt},
         0,
         Step::enterPassword(),
         "Your devices didn’t confirm. Keep Norvanta open on your devices and try again."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A clean state and a new link in the same world replace a full rebuild. The link is
        // changed before makeFlow(), so this row's flow listens to the new one and sent() holds
        // only its messages.
        ASSERT_TRUE(store->saveAndCommit(MacState::fresh()));
        link = std::make_shared<testing::FakeLink>(world->scheduler);
        std::vector<Uuid> near;
        std::vector<Uuid> far;
        const std::string names = "ABCDE";
        for (std::size_t i = 0; i < row.near.size(); ++i) {
            // Nearby devices are named A and B by position, and a far one is C, which is how the
            // expected summaries can be read.
            near.push_back(storedDevice(std::string(1, names[i]), true));
        }
        for (int i = 0; i < row.far; ++i) far.push_back(storedDevice("C", false));
        flow = makeFlow(SetupFlow::Mode::updatePassword);
        flow->start();
        submitRightPassword();
        ASSERT_EQ(flow->step().get(), Step::waitingForPhone());
        // The far ones lose their old sealed password at once.
        for (const Uuid& id : far) EXPECT_FALSE(sealedPassword(id));
        for (std::size_t i = 0; i < near.size(); ++i) {
            // No answer at all: this device is left for the deadline below.
            if (!row.near[i]) continue;
            if (*row.near[i]) {
                confirm(near[i]);
            } else {
                link->deliverMessage(Message::KeyInvalidated{}, near[i]);
            }
        }
        // Also runs for rows that are already done, to show that the deadline no longer changes
        // their result.
        time->advance(SetupFlow::confirmationDeadline);
        EXPECT_EQ(flow->step().get(), row.step);
        EXPECT_EQ(flow->problem().get(), row.problem);
        for (std::size_t i = 0; i < near.size(); ++i) {
            // Only a device that confirmed keeps a sealed password; an invalidated key and silence
            // both count as false.
            EXPECT_EQ(sealedPassword(near[i]).has_value(), row.near[i].value_or(false));
        }
        expectStoredStateOnDisk();
    }
}

// Each row starts from a flow waiting for one device, with a second paired device connected but
// not part of the run. It shows that an answer counts only with the right hash, from the device
// being provisioned, during the run that sent the key.
TEST_F(SetupFlowTest, HostileConfirmationsEndAsTheFlowSays) {
    struct Row {
        const char* name;
        std::function<void(SetupFlowTest&, const Uuid& phone, const Uuid& other)> act;
        Step step;
        std::vector<Status> statuses;
        std::vector<std::string> logs;
        // Whether the password sealed for the phone survives. A wrong hash doesn't remove it,
        // since the right one may still come before the deadline.
        bool phoneKeepsPassword;
    };
    const std::string ignored = "keyConfirmed met een andere hash genegeerd";
    const std::vector<Row> rows{
        {"hash of another key",
         [](auto& t, const Uuid& p, const Uuid&) {
             // The right length for a SHA-256 hash with the wrong content, so it is the comparison
             // that rejects it and not a check on size.
             t.link->deliverMessage(Message::KeyConfirmed{Bytes(32, 7)}, p);
         },
         Step::waitingForPhone(),
         {Status::waiting},
         {ignored},
         true},
        {"hash one byte short",
         [](auto& t, const Uuid& p, const Uuid&) {
             Bytes hash = t.hashOf(*t.sentKey(p));
             // 31 bytes that match the start of the right hash: a comparison over only the bytes
             // received would accept them.
             hash.pop_back();
             t.link->deliverMessage(Message::KeyConfirmed{hash}, p);
         },
         Step::waitingForPhone(),
         {Status::waiting},
         {ignored},
         true},
        {"empty hash",
         [](auto& t, const Uuid& p, const Uuid&) {
             t.link->deliverMessage(Message::KeyConfirmed{{}}, p);
         },
         Step::waitingForPhone(),
         {Status::waiting},
         {ignored},
         true},
        {"the key itself instead of its hash",
         [](auto& t, const Uuid& p, const Uuid&) {
             t.link->deliverMessage(Message::KeyConfirmed{t.sentKey(p)->exposeCopy()}, p);
         },
         Step::waitingForPhone(),
         {Status::waiting},
         {ignored},
         true},
        {"from a paired device not being provisioned",
         [](auto& t, const Uuid& p, const Uuid& other) {
             // The hash is right but the sender isn't, so the answer is dropped before the hash is
             // looked at. That is why no line is logged here, unlike in the rows above.
             t.link->deliverMessage(Message::KeyConfirmed{t.hashOf(*t.sentKey(p))}, other);
             t.link->deliverMessage(Message::KeyInvalidated{}, other);
         },
         Step::waitingForPhone(),
         {Status::waiting},
         {},
         true},
        {"replayed after success",
         [](auto& t, const Uuid& p, const Uuid&) {
             t.confirm(p);
             t.confirm(p);
             // Once confirmed, a late KeyInvalidated must not take the password away again.
             t.link->deliverMessage(Message::KeyInvalidated{}, p);
         },
         Step::done("Paired with Telefoon van Eva"),
         {Status::confirmed},
         {"Wachtwoord ingesteld en bevestigd door een toestel"},
         true},
        {"after the deadline",
         [](auto& t, const Uuid& p, const Uuid&) {
             // The deadline has already removed the sealed password, so a right hash coming after
             // it can't complete the run.
             t.time->advance(SetupFlow::confirmationDeadline);
             t.confirm(p);
         },
         Step::enterPassword(),
         {Status::notConfirmed},
         {"Wachtwoordstap mislukt voor een toestel: geen geldige bevestiging"},
         false},
        {"after a new run started",
         [](auto& t, const Uuid& p, const Uuid&) {
             // Starting anew ends the wait for the phone but leaves its sealed password. The two
             // late answers then belong to no run, so they are neither logged nor allowed to touch
             // the new code.
             t.flow->start();
             t.confirm(p);
             t.link->deliverMessage(Message::KeyInvalidated{}, p);
         },
         Step::showingCode(),
         {},
         {},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(store->saveAndCommit(MacState::fresh()));
        link = std::make_shared<testing::FakeLink>(world->scheduler);
        // Stored before pairing, with a sealed password of its own, so that the check at the end
        // can show it is left alone.
        const Uuid other = storedDevice("Tablet van Eva", true);
        const Uuid phoneID = pairOne();
        link->connect(phoneID);
        submitRightPassword();
        ASSERT_EQ(flow->step().get(), Step::waitingForPhone());
        // Pairing has already logged its own line, and the rows list only what `act` causes.
        sink->clear();

        row.act(*this, phoneID, other);
        EXPECT_EQ(flow->step().get(), row.step);
        EXPECT_EQ(statuses(), row.statuses);
        EXPECT_EQ(sink->messages("SetupFlow"), row.logs);
        EXPECT_EQ(sealedPassword(phoneID).has_value(), row.phoneKeepsPassword);
        // The other device was never part of this run: its old password stays.
        EXPECT_TRUE(sealedPassword(other));
        expectStoredStateOnDisk();
    }
}

// --- lifetime ---

TEST_F(SetupFlowTest, CallbacksDoNothingOnceTheFlowIsGone) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    submitRightPassword();
    std::weak_ptr<SetupFlow> weak = flow;
    flow.reset();
    // Nothing else may keep the flow alive. If the link or the timer held a shared pointer to it,
    // this would fail and the deadline would still remove the password.
    EXPECT_TRUE(weak.expired());
    link->deliverMessage(Message::KeyConfirmed{Bytes(32, 0)}, phoneID);
    time->advance(SetupFlow::confirmationDeadline + 1);
    // The deadline never ran: the key sent stays usable.
    EXPECT_TRUE(sealedPassword(phoneID));

    // A check in flight when the flow goes.
    const Uuid second = pairOne("Tablet");
    link->connect(second);
    flow->submitPassword(secret(macPassword));
    flow.reset();
    time->advance(1);
    EXPECT_FALSE(sealedPassword(second));
    EXPECT_EQ(link->sent().size(), 1u);
}

TEST_F(SetupFlowTest, ResetClearsTheRunButKeepsWhatWasSealed) {
    const Uuid phoneID = pairOne();
    link->connect(phoneID);
    submitRightPassword();
    // Reset gives up the wait but not what was stored: the device has its key and may still use
    // it, so the sealed password and the pairing stay. Only a failed or missed confirmation
    // removes the password.
    flow->reset();
    EXPECT_EQ(flow->step().get(), Step::idle());
    EXPECT_FALSE(flow->phoneName().get());
    EXPECT_FALSE(flow->traits().get());
    EXPECT_TRUE(flow->progress()->empty());
    EXPECT_FALSE(flow->subjectPhoneID());
    EXPECT_FALSE(flow->pairedPhoneID());
    EXPECT_FALSE(flow->hasConfirmationTimer());
    EXPECT_TRUE(flow->awaitedDevices().empty());
    EXPECT_TRUE(sealedPassword(phoneID));
    EXPECT_EQ(store->state().devices.size(), 1u);
}

}  // namespace
}  // namespace norvanta
