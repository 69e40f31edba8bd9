/*
 * Exercises password sealing, opening, removal and checking against a real StateStore in a
 * temporary directory and a simulated directory service on virtual time. The shared fixture saves
 * three devices and one account first; the tests then compare three views of the result: what the
 * vault returns, what the store holds in memory and what the file on disk decodes to. The password
 * checks run by advancing the clock by hand, so delays of seconds cost no real time and the moment
 * of an answer can be pinned down. The last tests end the vault, or all that owns it, in
 * mid-check.
 */
#include "state/vault.h"

#include <gtest/gtest.h>

#include <memory>

#include "crypto/crypto.h"
#include "platform/testing/capturing_log_sink.h"
#include "sim/sim_directory.h"
#include "sim/virtual_time.h"
#include "state/durable_file.h"
#include "state/state_file_format.h"
#include "state/testing/sample_state.h"
#include "state/testing/temp_dir.h"

namespace norvanta {
namespace {

using testing::FixedClock;
using testing::readFile;
using testing::sampleDevice;
using testing::TempDir;

// Virtual seconds the simulated directory takes to answer. A refused password waits refusalDelay
// on top, so a right one is answered at 0.25 and a wrong one at 0.25 + 2.0 = 2.25.
constexpr double latency = 0.25;
constexpr double refusalDelay = 2.0;

class VaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: tests below reach Anna's device as devices[0] and Bob's as
        // devices[1].
        ASSERT_TRUE(store.saveAndCommit(MacState{randomUuid(), {anna, bob, carl}, {}}));
        // The lower-case "anna" is the account the simulated directory was built with; it has
        // nothing to do with the paired device named "Anna".
        directory.setUser("anna", "geheim wachtwoord");
        directory.setUser("nopass", std::nullopt);
    }

    // The sealed copy stored for a device, from the file on disk.
    std::optional<Bytes> storedSealedPassword(const Uuid& phoneID) {
        // Reads the file and not store.state(), so a copy that changed in memory without being
        // saved is noticed. The file must exist, because the result of readFile is dereferenced
        // unchecked.
        auto decoded = decodeStateFile(asBytes(*readFile(file)));
        EXPECT_TRUE(decoded);
        for (const auto& device : decoded->state.devices) {
            if (device.phoneID == phoneID) return device.sealedPassword;
        }
        // An unknown device and a device without a sealed password both come back as nullopt, so
        // tests assert on the value before they dereference it.
        return std::nullopt;
    }
    // Opens through the vault and copies the bytes into a string for comparison. A failure also
    // returns an empty string, but the EXPECT_TRUE has marked the test as failed by then, so it
    // can't pass for an empty password.
    std::string opened(ByteView key, const Uuid& phoneID) {
        auto password = vault.openPassword(key, phoneID);
        EXPECT_TRUE(password) << password.error().message();
        if (!password) return {};
        return {reinterpret_cast<const char*>(password->data()), password->size()};
    }

    // Members are built from top to bottom and destroyed in reverse: the directory, clock, log
    // sink and queues exist before the store and vault that are given them, and go after the
    // fixture's own hold on those two.
    TempDir dir;
    const std::filesystem::path file = dir.path() / "Norvanta" / "state.json";
    FixedClock fixedClock{Date{1'735'787'045.0}};
    // One sink serves the store and the vault, so an assertion on its lines covers the logs of
    // both.
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    std::shared_ptr<StateStore> storeOwner =
        std::make_shared<StateStore>(file, Logger("AppModel", sink), fixedClock);
    StateStore& store = *storeOwner;
    VirtualTime time;
    std::shared_ptr<VirtualQueue> mainQueue = time.makeQueue("main");
    std::shared_ptr<VirtualQueue> background = time.makeQueue("check");
    std::shared_ptr<SimDirectory> directoryOwner =
        std::make_shared<SimDirectory>(*background, "anna", latency, refusalDelay);
    SimDirectory& directory = *directoryOwner;
    const MacState::Device anna = sampleDevice("Anna");
    const MacState::Device bob = sampleDevice("Bob");
    // Carl starts with a stored copy that no key ever sealed. It shows that sealing for others
    // leaves it alone, and it gives the removal tests something to remove without sealing first.
    const MacState::Device carl = sampleDevice("Carl", std::nullopt, Bytes(44, 7));
    // Held by a unique_ptr so that a test can end the vault while the store, directory and queues
    // live on. The reference `vault` must not be used after such a reset.
    std::unique_ptr<Vault> vaultOwner = std::make_unique<Vault>(
        storeOwner, directoryOwner, mainQueue, background, Logger("Vault", sink));
    Vault& vault = *vaultOwner;
};

TEST_F(VaultTest, SealsUnderAFreshKeyPerDeviceThatOnlyOpensItsOwnCopy) {
    const std::string password = "geheim wachtwoord";
    auto keys = vault.sealPassword(asBytes(password), {anna.phoneID, bob.phoneID});
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_EQ(keys->size(), 2u);
    const SecretBytes& annaKey = keys->at(anna.phoneID);
    const SecretBytes& bobKey = keys->at(bob.phoneID);
    EXPECT_EQ(annaKey.size(), 32u);
    EXPECT_EQ(bobKey.size(), 32u);
    EXPECT_FALSE(annaKey == bobKey);

    auto annaSealed = storedSealedPassword(anna.phoneID);
    auto bobSealed = storedSealedPassword(bob.phoneID);
    ASSERT_TRUE(annaSealed && bobSealed);
    EXPECT_NE(*annaSealed, *bobSealed);
    // AES-GCM adds a 12-byte nonce in front and a 16-byte tag behind and doesn't pad: the 17
    // characters here become 17 + 28 = 45 bytes.
    EXPECT_EQ(annaSealed->size(), password.size() + 28);
    EXPECT_EQ(storedSealedPassword(carl.phoneID), carl.sealedPassword);
    EXPECT_EQ(vault.devicesWithPassword(), (std::set{anna.phoneID, bob.phoneID, carl.phoneID}));

    EXPECT_EQ(opened(annaKey.view(), anna.phoneID), password);
    EXPECT_EQ(opened(bobKey.view(), bob.phoneID), password);
    // Bob's key has the right length and Anna has a copy, so both checks before the cipher pass
    // and the authentication tag alone turns the key down.
    auto crossed = vault.openPassword(bobKey.view(), anna.phoneID);
    ASSERT_FALSE(crossed);
    EXPECT_EQ(crossed.error(), make_error_code(CryptoError::authenticationFailure));

    // The additional data is the fixed label; nothing else opens the copy.
    EXPECT_TRUE(aesGcmOpen(annaKey.view(), *annaSealed, asBytes("Norvanta vault v1")));
    // The label is covered by the tag without being stored in the copy. Changing the vault's label
    // would therefore make the copies already in state files impossible to open.
    EXPECT_FALSE(aesGcmOpen(annaKey.view(), *annaSealed, asBytes("Norvanta vault v2")));
    EXPECT_FALSE(aesGcmOpen(annaKey.view(), *annaSealed, {}));
}

TEST_F(VaultTest, ResealingOneDeviceLeavesTheOthersUntouched) {
    auto first = vault.sealPassword(asBytes("eerste"), {anna.phoneID, bob.phoneID});
    ASSERT_TRUE(first);
    // Kept to compare byte for byte. A second sealing of Bob's copy would use a fresh key and give
    // other bytes, even for the same password.
    const auto bobSealed = storedSealedPassword(bob.phoneID);

    auto second = vault.sealPassword(asBytes("tweede"), {anna.phoneID});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->size(), 1u);
    EXPECT_EQ(opened(second->at(anna.phoneID).view(), anna.phoneID), "tweede");
    EXPECT_EQ(storedSealedPassword(bob.phoneID), bobSealed);
    EXPECT_EQ(opened(first->at(bob.phoneID).view(), bob.phoneID), "eerste");
    // The earlier key is dead as soon as the new copy is stored, so a device has to receive the
    // new key after each sealing that lists it.
    EXPECT_FALSE(vault.openPassword(first->at(anna.phoneID).view(), anna.phoneID));
}

TEST_F(VaultTest, SealingChangesNothingWhenADeviceIsUnknownOrTheSaveFails) {
    const MacState before = store.state();
    const auto onDisk = readFile(file);

    // The known device comes first in the list: an implementation that sealed and saved as it went
    // would have replaced Anna's copy before it met the unknown ID.
    auto unknown = vault.sealPassword(asBytes("x"), {anna.phoneID, randomUuid()});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), make_error_code(VaultError::unknownDevice));
    EXPECT_EQ(store.state(), before);
    EXPECT_EQ(readFile(file), onDisk);

    // The temporary file's place is taken, so the save fails.
    std::filesystem::create_directories(file.parent_path() / ".state.json.tmp" / "x");
    auto unsaved = vault.sealPassword(asBytes("x"), {anna.phoneID});
    ASSERT_FALSE(unsaved);
    // The store's error reaches the caller as it is, not translated into a VaultError.
    EXPECT_EQ(unsaved.error(), make_error_code(FileError::fileWriteUnknown));
    EXPECT_EQ(store.state(), before);
    EXPECT_EQ(readFile(file), onDisk);
}

TEST_F(VaultTest, AnEmptyListSavesTheUnchangedState) {
    // With the file gone, its return is the proof that an empty list still goes through a save.
    std::filesystem::remove(file);
    auto keys = vault.sealPassword(asBytes("x"), {});
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_EQ(decodeStateFile(asBytes(*readFile(file))).value().state, store.state());
}

TEST_F(VaultTest, OpeningChecksTheDeviceFirstThenTheKeyThenTheCipher) {
    auto keys = vault.sealPassword(asBytes("geheim"), {anna.phoneID});
    ASSERT_TRUE(keys);
    const Bytes key = keys->at(anna.phoneID).exposeCopy();
    const Bytes sealed = *store.state().devices[0].sealedPassword;

    struct Case {
        const char* label;
        Uuid phoneID;
        Bytes key;
        std::error_code expected;
    };
    // Each row fails at one stage, in the order the vault checks them. Bob's row breaks two rules
    // at once, no stored copy and a 31-byte key, and the expected noPassword fixes which is
    // reported. The 31- and 33-byte keys are the real key cut or lengthened by one, so nothing but
    // the length can be at fault.
    const Case cases[] = {
        {"unknown device", randomUuid(), key, make_error_code(VaultError::noPassword)},
        {"device without a sealed password, short key", bob.phoneID, Bytes(31, 1),
         make_error_code(VaultError::noPassword)},
        {"31-byte key", anna.phoneID, Bytes(key.begin(), key.end() - 1),
         make_error_code(VaultError::invalidKey)},
        {"33-byte key", anna.phoneID,
         [&] {
             Bytes longer = key;
             longer.push_back(0);
             return longer;
         }(),
         make_error_code(VaultError::invalidKey)},
        {"wrong key", anna.phoneID, Bytes(32, 9),
         make_error_code(CryptoError::authenticationFailure)},
        // Carl's stored copy is 44 bytes of sevens: long enough, but no sealed box.
        {"stored copy that was never sealed", carl.phoneID, Bytes(32, 9),
         make_error_code(CryptoError::authenticationFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto password = vault.openPassword(c.key, c.phoneID);
        ASSERT_FALSE(password);
        EXPECT_EQ(password.error(), c.expected);
    }

    // A damaged byte in nonce, ciphertext or tag fails authentication; a cut copy fails too.
    for (std::size_t i :
         {0ul, 11ul, 12ul, sealed.size() - 17, sealed.size() - 16, sealed.size() - 1}) {
        SCOPED_TRACE(i);
        MacState damaged = store.state();
        damaged.devices[0].sealedPassword->at(i) ^= 0x01;
        ASSERT_TRUE(store.saveAndCommit(damaged));
        EXPECT_EQ(vault.openPassword(key, anna.phoneID).error(),
                  make_error_code(CryptoError::authenticationFailure));
    }
    MacState cut = store.state();
    // 27 bytes is one short of nonce plus tag (12 + 16 = 28), the size of a sealed empty password.
    // Such a copy can't be split into its parts, hence a size error and not an authentication
    // failure.
    cut.devices[0].sealedPassword = Bytes(sealed.begin(), sealed.begin() + 27);
    ASSERT_TRUE(store.saveAndCommit(cut));
    EXPECT_EQ(vault.openPassword(key, anna.phoneID).error(),
              make_error_code(CryptoError::incorrectParameterSize));
}

TEST_F(VaultTest, AnEmptyPasswordIsSealedLikeAnyOther) {
    auto keys = vault.sealPassword({}, {bob.phoneID});
    ASSERT_TRUE(keys);
    // Nonce and tag alone, 12 + 16, with no ciphertext between them.
    EXPECT_EQ(store.state().devices[1].sealedPassword->size(), 28u);
    EXPECT_EQ(opened(keys->at(bob.phoneID).view(), bob.phoneID), "");
}

TEST_F(VaultTest, RemovePasswordsSavesOnlyWhenSomethingGoes) {
    ASSERT_TRUE(vault.sealPassword(asBytes("geheim"), {anna.phoneID}));

    // The missing file serves as a marker: if the next call saved anything, it would be back.
    std::filesystem::remove(file);
    vault.removePasswords({bob.phoneID, randomUuid()});
    EXPECT_FALSE(std::filesystem::exists(file)) << "no device of the set has a password";

    // A mixed set: Anna has a copy and Bob has none. One real removal is enough for a save, and
    // the device without a copy is no error.
    vault.removePasswords({anna.phoneID, bob.phoneID});
    EXPECT_EQ(vault.devicesWithPassword(), std::set{carl.phoneID});
    EXPECT_EQ(vault.openPassword(Bytes(32, 0), anna.phoneID).error(),
              make_error_code(VaultError::noPassword));
    EXPECT_EQ(decodeStateFile(asBytes(*readFile(file))).value().state, store.state());
    // Neither removing nothing nor a removal that succeeds writes a log line.
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(VaultTest, RemovePasswordsLogsAFailedSaveAndKeepsTheState) {
    const MacState before = store.state();
    std::filesystem::create_directories(file.parent_path() / ".state.json.tmp" / "x");
    vault.removePasswords({carl.phoneID});
    EXPECT_EQ(store.state(), before);
    // The whole line is compared, so the level, the category and the wording are all part of what
    // the test holds fixed.
    EXPECT_EQ(sink->lines(), (std::vector{LogLine{LogLevel::error, "Vault",
                                                  "C verwijderen mislukt: fileWriteUnknown"}}));
}

TEST_F(VaultTest, VerifyPasswordAnswersOnTheMainQueueAfterTheDirectory) {
    struct Case {
        const char* label;
        std::string password;
        std::function<void(SimDirectory&)> setUp;
        bool expected;
        double answersAfter;
        bool asksDirectory;
    };
    // The trailing space in the second row shows that typed passwords aren't trimmed. Byte 0xFF
    // never occurs in UTF-8, so that row is refused without asking the directory, as is an account
    // it doesn't know; both are answered after 0 seconds. An unavailable directory answers false
    // after the latency alone, without the refusal delay.
    const Case cases[] = {
        {"right password", "geheim wachtwoord", nullptr, true, latency, true},
        {"wrong password", "geheim wachtwoord ", nullptr, false, latency + refusalDelay, true},
        {"empty password", "", nullptr, false, latency + refusalDelay, true},
        {"not UTF-8", "geheim\xFF", nullptr, false, 0, false},
        {"account without a password", "", [](SimDirectory& d) { d.setUser("anna", std::nullopt); },
         false, latency + refusalDelay, true},
        {"account unknown to the directory", "geheim wachtwoord",
         [](SimDirectory& d) { d.removeUser("anna"); }, false, 0, false},
        {"directory unavailable", "geheim wachtwoord",
         [](SimDirectory& d) { d.setAvailable(false); }, false, latency, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A clock, queues and directory of its own for each row, hiding the fixture's, so that no
        // pending work or recorded check carries over to the next.
        VirtualTime time;
        auto main = time.makeQueue("main");
        auto check = time.makeQueue("check");
        auto simOwner = std::make_shared<SimDirectory>(*check, "anna", latency, refusalDelay);
        SimDirectory& sim = *simOwner;
        sim.setUser("anna", "geheim wachtwoord");
        if (c.setUp) c.setUp(sim);
        Vault checker(storeOwner, simOwner, main, check, Logger("Vault", sink));

        std::vector<bool> answers;
        bool onMainQueue = false;
        checker.verifyPassword(SecretBytes(asBytes(c.password)), [&](bool isAccountPassword) {
            answers.push_back(isAccountPassword);
            // Asked inside the completion, since the queue is current only while it runs the
            // block.
            onMainQueue = main->isCurrent();
        });
        EXPECT_TRUE(answers.empty()) << "never inside the call";
        if (c.answersAfter > 0) {
            // Stops just short of the answer: for a wrong password at 2.25 - 0.01 = 2.24, after
            // which the next 0.01 brings it. Rows with 0 skip this step and need only the short
            // advance that lets the queues run.
            time.advance(c.answersAfter - 0.01);
            EXPECT_TRUE(answers.empty()) << "not before the directory answered";
        }
        time.advance(0.01);
        ASSERT_EQ(answers, std::vector{c.expected});
        EXPECT_TRUE(onMainQueue);
        EXPECT_EQ(sim.checkedUsers(),
                  c.asksDirectory ? std::vector<std::string>{"anna"} : std::vector<std::string>{});
        // Far beyond the longest delay of 2.25, so a second call of the completion would show up
        // here.
        time.advance(10);
        EXPECT_EQ(answers.size(), 1u);
    }
}

TEST_F(VaultTest, AVaultThatIsGoneGetsNoAnswer) {
    bool answered = false;
    vaultOwner->verifyPassword(SecretBytes(asBytes("geheim wachtwoord")),
                               [&](bool) { answered = true; });
    // Half the latency, 0.125 s: the directory has the question but hasn't answered it yet.
    time.advance(latency / 2);
    vaultOwner.reset();
    time.advance(latency * 2);
    EXPECT_FALSE(answered);
    // Proves that the check was really made, so the silence comes from the vault's end and not
    // from a question that was never asked.
    EXPECT_EQ(directory.checkedUsers(), std::vector<std::string>{"anna"});
}

// The vault's owner (here: directory, main queue, store and vault together, as the app model
// holds them) may go while a check runs for seconds on the background queue.
TEST(VaultOwnerTest, TheOwnerMayGoWhileACheckRuns) {
    struct Case {
        const char* label;
        // Virtual seconds between the check's start and the owner's end; none: before the
        // background work ran.
        std::optional<double> goneAfter;
        std::vector<std::string> checkedUsers;
    };
    const Case cases[] = {
        {"before the check reached the directory", std::nullopt, {}},
        {"while the directory checks", latency / 2, {"anna"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        VirtualTime time;
        // The background queue is the system's, not the owner's.
        auto background = time.makeQueue("check");
        struct Owner {
            std::shared_ptr<VirtualQueue> main;
            std::shared_ptr<SimDirectory> directory;
            std::shared_ptr<StateStore> store;
            std::shared_ptr<Vault> vault;
        };
        auto sink = std::make_shared<CapturingLogSink>();
        auto owner = std::make_unique<Owner>();
        owner->main = time.makeQueue("main");
        owner->directory =
            std::make_shared<SimDirectory>(*background, "anna", latency, refusalDelay);
        owner->directory->setUser("anna", "geheim wachtwoord");
        owner->store =
            std::make_shared<StateStore>(dir.path() / "state.json", Logger("AppModel", sink), time);
        owner->vault = std::make_shared<Vault>(owner->store, owner->directory, owner->main,
                                               background, Logger("Vault", sink));
        // Weak, so that the test itself doesn't keep the directory alive and the final expired()
        // tells whether the check released it.
        std::weak_ptr<SimDirectory> directory = owner->directory;

        bool answered = false;
        owner->vault->verifyPassword(SecretBytes(asBytes("geheim wachtwoord")),
                                     [&](bool) { answered = true; });
        // Without an advance the background block is still queued when the owner goes; with 0.125
        // s it has already handed the password to the directory.
        if (c.goneAfter) time.advance(*c.goneAfter);
        // Read before the owner goes, because afterwards the directory may no longer exist to be
        // asked.
        const auto checked =
            directory.lock() ? directory.lock()->checkedUsers() : std::vector<std::string>{};
        owner.reset();
        // 0.25 + 2.0 + 1 = 3.25 s outlasts even a refused check, so whatever was still going to
        // happen has happened before the assertions.
        time.advance(latency + refusalDelay + 1);
        EXPECT_FALSE(answered);
        EXPECT_EQ(checked, c.checkedUsers);
        EXPECT_EQ(time.pendingCount(), 0u);
        EXPECT_TRUE(directory.expired()) << "the finished check let go of the directory";
    }
}

}  // namespace
}  // namespace norvanta
