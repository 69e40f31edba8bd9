/*
 * Tests how a phone answers password requests and provisioned keys, and how its state is kept on
 * disk. In the first group a Mac's phone link and a phone share one simulated radio, and the tests
 * advance virtual time by hand to let messages arrive. The fixture gathers what the Mac receives
 * in atMac, and the tests compare it with the requests they sent while different deciders answer
 * at once, later or never. The second group runs PhoneStateFile on real temporary directories:
 * first a full round trip, then one spoiled directory or file per case, with the exact refusal
 * expected.
 */
#include "phone/phone.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/main_scheduler.h"
#include "crypto/crypto.h"
#include "phone/phone_state_file.h"
#include "phone/request_deciders.h"
#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "sim/sim_bluetooth.h"
#include "sim/virtual_time.h"
#include "state/durable_file.h"
#include "state/testing/temp_dir.h"
#include "transport/phone_link.h"
#include "transport/testing/channel_pair.h"

namespace norvanta {
namespace {

using testing::SimPhone;
using testing::TempDir;

// A Mac (the phone link on the simulated radio) and one phone paired with it and connected.
class PhoneDecidesTest : public ::testing::Test {
protected:
    // No pairing request is exchanged: each side is handed the other's public keys directly. That
    // happens before connect(), so both can open the hellos that follow; a test then starts with a
    // connected phone.
    PhoneDecidesTest() {
        // Hellos are left out, so an empty atMac means the phone has answered nothing.
        link.addObserver([this](const TransportEvent& event) {
            if (const auto* m = event.received(); m && m->message.caseName() != "hello") {
                atMac.push_back(m->message.copy());
            }
        });
        link.start(randomUuid());
        radio->powerOn();
        time->runUntilIdle();
        phone.trustMac(mac->publicKeys());
        link.registerDevice(
            phone.phoneID(),
            std::make_shared<SecureChannel>(mac, phone.publicKeys(), DeviceRole::mac,
                                            [t = time] { return t->monotonicSeconds(); }),
            std::nullopt);
        phone.connect();
        time->advance(1);
        // A fatal assertion cannot stand in a constructor, so after a failure here the test body
        // still runs.
        EXPECT_EQ(link.connectedDevices(), std::set<Uuid>{phone.phoneID()});
    }

    // Sends a request from the Mac and lets it arrive.
    PasswordRequest request(const std::string& summary) {
        // Returns the request as sent, so a test can match answers by its ID and nonce. The one
        // second covers the way to the phone and, when a decider answers at once, the way back.
        auto request = PasswordRequest::make(PromptKind::admin, summary, "Mac", time->now());
        link.send(Message::Request{request}, {phone.phoneID()});
        time->advance(1);
        return request;
    }
    void revoke(const Uuid& requestID) {
        link.send(Message::Revoke{requestID, RevokeReason::expired, std::nullopt},
                  {phone.phoneID()});
        time->advance(1);
    }
    // What the Mac received since the hellos, as "kind summary" of the request answered.
    std::vector<std::string> answersAtMac(const std::vector<PasswordRequest>& requests) const {
        std::vector<std::string> answers;
        // Keeps the order of arrival. A message that is neither an approval nor a decline, or that
        // answers a request not in the list, is shown with "?", so unexpected traffic fails the
        // comparison instead of vanishing.
        for (const auto& message : atMac) {
            Uuid id;
            if (const auto* approval = message.as<Message::Approval>()) id = approval->requestID;
            if (const auto* decline = message.as<Message::Decline>()) id = decline->requestID;
            std::string summary = "?";
            for (const auto& r : requests) {
                if (r.id == id) summary = r.summary;
            }
            answers.push_back(message.caseName() + " " + summary);
        }
        return answers;
    }

    // The order of these members matters, since each initializer uses earlier ones: the queue
    // needs the time, the radio needs both, and the link and the phone need the radio.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    std::shared_ptr<VirtualQueue> queue = time->makeQueue("main");
    std::shared_ptr<SimRadio> radio = SimRadio::make(queue, time);
    std::shared_ptr<const SoftwareIdentity> mac = testing::makeSoftwareIdentity();
    PhoneLink link{radio, std::make_shared<MainScheduler>(queue, time),
                   std::make_shared<CapturingLogSink>()};
    SimPhone phone{radio, time};
    std::vector<Message> atMac;
    // The phone does not hold this key until a test restores or provisions it.
    SecretBytes key{Bytes(32, 7)};
};

// Holds every answer it is given and answers none by itself.
class HoldingDecider final : public RequestDecider {
public:
    // Keeps the handle beyond this call, so a test can answer whenever it likes.
    void decide(RequestAnswer answer) override { held.push_back(std::move(answer)); }
    void withdrawn(const Uuid& requestID) override { withdrawnIDs.push_back(requestID); }
    std::vector<RequestAnswer> held;
    std::vector<Uuid> withdrawnIDs;
};

// Every case sends one request and expects one answer. An approving decider without a key still
// answers, with a decline, and reports it through onNoKey; a declining one has no use for a key
// and reports nothing.
TEST_F(PhoneDecidesTest, ApprovingAndDecliningDecidersAnswerAtOnce) {
    struct Case {
        const char* name;
        bool approving;
        bool hasKey;
        std::vector<std::string> expected;
        bool toldNoKey;
    };
    const Case cases[] = {
        // First: the phone has no key until a case gives it one.
        {"declines without a key", true, false, {"decline r"}, true},
        {"approves with the key", true, true, {"approval r"}, false},
        {"declines", false, true, {"decline r"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        atMac.clear();
        if (c.hasKey) phone.restoreProvisionedKey(key.copy());
        std::shared_ptr<AnsweringDecider> decider;
        if (c.approving) {
            decider = std::make_shared<ApprovingDecider>();
        } else {
            decider = std::make_shared<DecliningDecider>();
        }
        bool toldNoKey = false;
        int answered = 0;
        // Both callbacks refer to locals of this iteration, while the phone keeps the decider
        // until the next case replaces it. No request may be sent in between.
        decider->onNoKey = [&](const PasswordRequest&) { toldNoKey = true; };
        decider->onAnswered = [&](const PasswordRequest&) { ++answered; };
        phone.decider = decider;
        const auto r = request("r");
        EXPECT_EQ(answersAtMac({r}), c.expected);
        EXPECT_EQ(toldNoKey, c.toldNoKey);
        EXPECT_EQ(answered, 1);
        // Only an approval carries a nonce and a key. The condition also guards the dereference
        // below, as the first message is a decline in the other cases.
        if (c.expected.front().starts_with("approval")) {
            const auto& approval = *atMac.front().as<Message::Approval>();
            EXPECT_EQ(approval.requestNonce, r.nonce);
            EXPECT_EQ(approval.key, key);
        }
    }
}

TEST_F(PhoneDecidesTest, AnAnswerMayComeLaterOrNeverAndOnlyOnce) {
    // Without a decider nothing is answered.
    request("alone");
    EXPECT_TRUE(atMac.empty());

    auto decider = std::make_shared<HoldingDecider>();
    phone.decider = decider;
    phone.restoreProvisionedKey(key.copy());
    const auto first = request("first");
    const auto second = request("second");
    revoke(second.id);
    // Two, not three: the request sent before there was a decider is not handed over later. The
    // revoked one is still here, because withdrawn() only brings news and takes no handle back.
    ASSERT_EQ(decider->held.size(), 2u);
    EXPECT_EQ(decider->held[0].request(), first);
    EXPECT_EQ(decider->held[0].centralIndex(), 0u);
    EXPECT_EQ(decider->withdrawnIDs, std::vector<Uuid>{second.id});
    // Held and never answered: the Mac hears nothing.
    time->advance(60);
    EXPECT_TRUE(atMac.empty());

    // Answered later through a copy of the handle; the request is then answered for every copy.
    RequestAnswer copy = decider->held[0];
    EXPECT_TRUE(copy.approve());
    EXPECT_TRUE(decider->held[0].isAnswered());
    // A late answer returns false and sends nothing, even when it differs from the first; the
    // final check finds a single approval.
    EXPECT_FALSE(decider->held[0].decline());
    EXPECT_FALSE(copy.approve());
    time->advance(1);
    // `second` is listed as well, so that an answer to the revoked request would show under its
    // own name.
    EXPECT_EQ(answersAtMac({first, second}), std::vector<std::string>{"approval first"});
}

// Uses a second phone on the same radio, as it must be destroyed while the link and the radio live
// on. It is trusted, registered and connected in the fixture's order.
TEST_F(PhoneDecidesTest, AnAnswerAfterThePhoneIsGoneSendsNothing) {
    auto decider = std::make_shared<HoldingDecider>();
    auto gone = std::make_unique<SimPhone>(radio, time);
    gone->decider = decider;
    gone->trustMac(mac->publicKeys());
    link.registerDevice(
        gone->phoneID(),
        std::make_shared<SecureChannel>(mac, gone->publicKeys(), DeviceRole::mac,
                                        [t = time] { return t->monotonicSeconds(); }),
        std::nullopt);
    gone->connect();
    time->advance(1);
    link.send(Message::Request{PasswordRequest::make(PromptKind::admin, "s", "Mac", time->now())},
              {gone->phoneID()});
    time->advance(1);
    ASSERT_EQ(decider->held.size(), 1u);
    // The test shares the decider, so the held handle outlives the phone. Declining through it
    // then returns false, and the request does not count as answered, since nothing was sent.
    gone.reset();
    EXPECT_FALSE(decider->held[0].decline());
    EXPECT_FALSE(decider->held[0].isAnswered());
}

// The early "yes" answers a, so b is asked while c and d wait. Revoking b brings up c; revoking d,
// never asked, says nothing. "n" declines c. The early "no" outlasts the end of input and declines
// e, and f, with no line left, is declined as unanswered.
TEST_F(PhoneDecidesTest, AskingDeciderAsksOneQuestionAtATimeInOrder) {
    // The "yes" below needs this: without a key the request could not be approved.
    phone.restoreProvisionedKey(key.copy());
    auto asking = std::make_shared<AskingDecider>();
    std::vector<std::string> said;
    asking->ask = [&](const PasswordRequest& r) { said.push_back("ask " + r.summary); };
    asking->onUnanswered = [&] { said.push_back("unanswered"); };
    asking->onWithdrawn = [&] { said.push_back("withdrawn"); };
    phone.decider = asking;

    // A line typed ahead waits for its question.
    asking->answerLine("yes");
    const auto a = request("a");
    const auto b = request("b");
    const auto c = request("c");
    const auto d = request("d");
    // The question asked is withdrawn: the next one is asked; one waiting leaves quietly.
    revoke(b.id);
    revoke(d.id);
    asking->answerLine("n");
    // The input ends with a line typed ahead: it still answers the next question; the one
    // after gets no line and is declined, told as unanswered.
    asking->answerLine("no");
    asking->endOfInput();
    const auto e = request("e");
    const auto f = request("f");
    time->advance(1);
    // "withdrawn" comes before "ask c": the person hears that the old question is void before
    // seeing the next. There is no "ask d" at all.
    EXPECT_EQ(said, (std::vector<std::string>{"ask a", "ask b", "withdrawn", "ask c", "ask e",
                                              "ask f", "unanswered"}));
    // b and d are missing because a withdrawn request gets no answer, not even a decline.
    EXPECT_EQ(answersAtMac({a, b, c, d, e, f}),
              (std::vector<std::string>{"approval a", "decline c", "decline e", "decline f"}));
}

TEST_F(PhoneDecidesTest, AStoppedAskingDeciderAsksNoFurtherQuestion) {
    auto asking = std::make_shared<AskingDecider>();
    std::vector<std::string> asked;
    asking->ask = [&](const PasswordRequest& r) { asked.push_back(r.summary); };
    // stop() is called from inside the decider's own callback, while b is already waiting. It has
    // to take effect before the decider moves on to the next question.
    asking->onAnswered = [&](const PasswordRequest&) { asking->stop(); };
    phone.decider = asking;
    const auto a = request("a");
    const auto b = request("b");
    // The answer to the first is the last that asks: the one waiting is not asked.
    asking->answerLine("n");
    time->advance(1);
    EXPECT_EQ(asked, std::vector<std::string>{"a"});
    // b gets no answer: stopping leaves a waiting request open, whereas the end of input in the
    // test above declines one.
    EXPECT_EQ(answersAtMac({a, b}), std::vector<std::string>{"decline a"});
}

TEST_F(PhoneDecidesTest, ConfirmsProvisionedKeysWhenTold) {
    std::vector<bool> confirmations;
    phone.onKeyConfirmation = [&](bool sent, std::size_t) { confirmations.push_back(sent); };
    link.send(Message::KeyProvision{key.copy()}, {phone.phoneID()});
    time->advance(1);
    // Receiving a key is not enough: until confirmKeysByItself() is called, the phone sends no
    // confirmation.
    EXPECT_TRUE(atMac.empty());

    // With a delay of 5 seconds, nothing may have arrived 4 seconds after the key was sent; 2 more
    // bring the total to 6, past the delay and the time on the way.
    phone.confirmKeysByItself(queue, 5);
    link.send(Message::KeyProvision{key.copy()}, {phone.phoneID()});
    time->advance(4);
    EXPECT_TRUE(atMac.empty());
    time->advance(2);
    ASSERT_EQ(atMac.size(), 1u);
    // The confirmation carries the SHA-256 hash of the key, not the key itself.
    EXPECT_EQ(atMac[0].as<Message::KeyConfirmed>()->keyHash, sha256(key.view()).value());
    // One entry for two provisioned keys: the one received before the phone was told to confirm is
    // not made up for later.
    EXPECT_EQ(confirmations, std::vector<bool>{true});
}

// --- The state file ----------------------------------------------------------------------------

PhoneState pairedState() {
    // Fills both optional parts, the pairing and its key, so a round trip covers every member of
    // the file. Identities and IDs are new on each call.
    return PhoneState{testing::makeSoftwareIdentity(), randomUuid(),
                      PhoneState::Pairing{randomUuid(), "Office Mac",
                                          testing::makeSoftwareIdentity()->publicKeys(),
                                          SecretBytes(Bytes(32, 9))}};
}

TEST(PhoneStateFileTest, KeepsWhatItIsGivenAndForgetsIt) {
    TempDir temp;
    PhoneStateFile store(temp / "a/phone");
    // Neither "a" nor "a/phone" exists yet. Asking without `create` answers false and makes
    // nothing, so the load that follows meets a missing directory and still succeeds with no
    // state.
    EXPECT_FALSE(store.checkDirectory(false).value());
    EXPECT_FALSE(store.load().value().has_value());
    EXPECT_TRUE(store.checkDirectory(true).value());
    // The mode must be exact, as checkDirectory() would refuse its own directory if group or other
    // bits were set.
    EXPECT_EQ(testing::modeOf(store.directory()), 0700);

    PhoneState state = pairedState();
    ASSERT_TRUE(store.save(state));
    EXPECT_EQ(testing::modeOf(store.file()), 0600);
    auto loaded = store.load().value();
    ASSERT_TRUE(loaded && loaded->pairing);
    EXPECT_EQ(loaded->phoneID, state.phoneID);
    EXPECT_EQ(loaded->identity->publicKeys(), state.identity->publicKeys());
    EXPECT_EQ(loaded->identity->signingScalar(), state.identity->signingScalar());
    EXPECT_EQ(loaded->pairing->macID, state.pairing->macID);
    EXPECT_EQ(loaded->pairing->macName, "Office Mac");
    EXPECT_EQ(loaded->pairing->macKeys, state.pairing->macKeys);
    EXPECT_EQ(loaded->pairing->key, state.pairing->key);

    // Unpaired: no pairing, and no key, comes back.
    state.pairing.reset();
    ASSERT_TRUE(store.save(state));
    EXPECT_FALSE(store.load().value()->pairing.has_value());

    ASSERT_TRUE(store.forget());
    EXPECT_FALSE(store.load().value().has_value());
    // The file is already gone here, and forgetting again is still no failure.
    EXPECT_TRUE(store.forget());
}

// Each case starts from a good directory with a saved state, spoils one thing and expects the
// whole sentence, so a change of wording in the store has to be made here too.
TEST(PhoneStateFileTest, RefusesWhatOthersCouldReadOrChangeAndWhatIsDamaged) {
    // Giving a file to another user takes root, so the cases that do it are skipped for anyone
    // else.
    const bool isRoot = geteuid() == 0;
    struct Case {
        const char* name;
        std::function<void(const PhoneStateFile&)> spoil;
        // True when checkDirectory() must refuse; otherwise it must pass and load() must be the
        // one that refuses.
        bool inDirectoryCheck;
        std::string message;  // with @ for the directory or file refused
        bool needsRoot = false;
    };
    const Case cases[] = {
        {"directory open to the group", [](auto& s) { chmod(s.directory().c_str(), 0750); }, true,
         "the state directory @ is open to other users (mode 0750); it must be 0700"},
        {"directory of another user",
         [](auto& s) { [[maybe_unused]] int r = chown(s.directory().c_str(), 65534, 65534); }, true,
         "the state directory @ belongs to another user", true},
        {"directory that is a file",
         [](auto& s) {
             // The directory already holds state.json, so it is removed with its contents before a
             // file can take its name.
             std::filesystem::remove_all(s.directory());
             testing::writeFile(s.directory(), "x", 0600);
         },
         true, "the state directory @ is not a directory"},
        {"file open to others", [](auto& s) { chmod(s.file().c_str(), 0644); }, false,
         "@ is open to other users (mode 0644); it must be 0600"},
        {"file of another user",
         [](auto& s) { [[maybe_unused]] int r = chown(s.file().c_str(), 65534, 65534); }, false,
         "@ belongs to another user", true},
        {"file that is a directory",
         [](auto& s) {
             std::filesystem::remove(s.file());
             std::filesystem::create_directory(s.file());
         },
         false, "@ is not a regular file"},
        {"file too large",
         [](auto& s) {
             // One byte over the limit is enough: the size is refused before the spaces reach the
             // JSON parser.
             testing::writeFile(s.file(), std::string(PhoneStateFile::maximumSize + 1, ' '), 0600);
         },
         false, "cannot read @: " + std::error_code(FileError::fileReadTooLarge).message()},
        {"file damaged", [](auto& s) { testing::writeFile(s.file(), "{\"phoneID\": 1}", 0600); },
         false, "@ is damaged (identity missing); remove it and pair again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !isRoot) continue;
        TempDir temp;
        PhoneStateFile store(temp / "phone");
        ASSERT_TRUE(store.checkDirectory(true));
        ASSERT_TRUE(store.save(pairedState()));
        c.spoil(store);
        std::string expected = c.message;
        const auto at = expected.find('@');
        // Every message needs its "@": without one, find() returns npos and replace() throws. For
        // a file case, "@ is not a regular file" becomes the full path of state.json followed by
        // the same words.
        expected.replace(at, 1, (c.inDirectoryCheck ? store.directory() : store.file()).string());
        const auto checked = store.checkDirectory(false);
        if (c.inDirectoryCheck) {
            ASSERT_FALSE(checked);
            EXPECT_EQ(checked.error(), expected);
            continue;
        }
        // The directory must still pass in the file cases, which shows that the refusal below
        // comes from the file alone.
        ASSERT_TRUE(checked);
        const auto loaded = store.load();
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), expected);
    }
}

}  // namespace
}  // namespace norvanta
