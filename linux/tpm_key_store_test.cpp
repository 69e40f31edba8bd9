// The TPM key store against a real software TPM, cross-checked with OpenSSL through the crypto
// module, and the protocol's identities and secure channel running over TPM keys. This
// binary links the protocol module, so it is built apart from the other Linux platform tests.
#include "linux/tpm_key_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/testing/crypto_test_support.h"
#include "linux/key_store_choice.h"
#include "linux/testing/swtpm_process.h"
#include "platform/testing/capturing_log_sink.h"
#include "protocol/identity.h"
#include "protocol/secure_channel.h"
#include "sim/sim_key_store.h"

namespace norvanta {
namespace {

using testing::SwtpmProcess;

// create() passes this for its keys. The privateKeyUsageFlag is required: with flags of 0,
// createKey answers invalidAccessControl.
const AccessControl usable{KeyProtection::whenUnlockedThisDeviceOnly, privateKeyUsageFlag};

// Gives each test its own software TPM and a store connected to it. Members are destroyed in
// reverse order, so the store lets go of its connection before tpm goes, and log outlives both;
// keep the declarations in this order.
class TpmKeyStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The TSS's own stderr log repeats what the store logs; a developer may set it back.
        setenv("TSS2_LOG", "all+none", /*overwrite=*/0);
        ASSERT_TRUE(SwtpmProcess::isInstalled())
            << "swtpm is not installed; scripts/bootstrap.sh installs it";
        // start() answers with an empty string on success. A fatal failure here or in openStore()
        // makes GoogleTest skip the test body, so no test begins without a working store.
        ASSERT_EQ(tpm.start(), "");
        openStore();
    }

    // The new store is constructed before the assignment destroys an old one, and swtpm serves one
    // connection at a time. A test that reopens must therefore reset the store and drop its keys
    // first, since keys hold the connection too.
    void openStore() {
        store = std::make_unique<TpmKeyStore>(tpm.tcti(), log);
        ASSERT_TRUE(store->isAvailable()) << log->text();
    }

    // Records a failure and returns null, because the ASSERT macros cannot be used in a function
    // that returns a value; callers check the pointer before using it. The message is built only
    // when the check fails, so error() is not asked of a successful result.
    std::shared_ptr<const StoredKey> create(KeyPurpose purpose) {
        auto key = store->createKey(purpose, usable);
        EXPECT_TRUE(key) << key.error().message();
        return key ? *key : nullptr;
    }

    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    SwtpmProcess tpm;
    std::unique_ptr<TpmKeyStore> store;
};

TEST(CompactY, HalfThePrimeIsTheLargestCompactY) {
    // This is h = (p − 1) / 2 for the P-256 prime p. Since p is odd, p − h = h + 1, so h is still
    // the smaller of the pair and any larger y is not.
    Bytes half = testing::hex("7fffffff800000008000000000000000000000007fffffffffffffffffffffff");
    EXPECT_TRUE(isCompactY(half));
    Bytes above = half;
    above[31] = 0;
    above[23] = 0;
    above[19] = 0x80;  // (p − 1) / 2 + 1
    EXPECT_FALSE(isCompactY(above));
    EXPECT_TRUE(isCompactY(Bytes(32, 0)));
    EXPECT_FALSE(isCompactY(Bytes(32, 0xff)));
    // A coordinate one byte short gets false, although its value is zero, which passes at 32
    // bytes.
    EXPECT_FALSE(isCompactY(Bytes(31, 0)));
}

TEST_F(TpmKeyStoreTest, SignaturesVerifyWithOpenSSLAndSecretsMatchAnOpenSSLPeer) {
    auto signing = create(KeyPurpose::signing);
    auto agreement = create(KeyPurpose::agreement);
    ASSERT_TRUE(signing && agreement);
    // 65 bytes is the uncompressed point: the prefix 0x04, then 32 bytes of x and 32 of y. The
    // smaller y is what createKey retries for, whatever the key's purpose.
    for (const auto& key : {signing, agreement}) {
        ASSERT_EQ(key->publicKey().size(), 65u);
        EXPECT_TRUE(testing::hasSmallerY(key->publicKey()));
    }
    // Only a lower bound holds for attempts: each key costs at least one creation, and how many
    // more is chance.
    const auto counts = store->createCounts();
    EXPECT_EQ(counts.keys, 2u);
    EXPECT_GE(counts.attempts, 2u);

    const Bytes data = toBytes("header and sealed box");
    auto signature = signing->sign(data);
    ASSERT_TRUE(signature) << signature.error().message();
    // 64 bytes means r and s side by side, 32 bytes each, and not the DER form, whose length
    // varies.
    ASSERT_EQ(signature->size(), 64u);
    const auto signingPublic = P256PublicKey::fromX963(signing->publicKey()).value();
    EXPECT_TRUE(ecdsaVerify(signingPublic, data, *signature));
    // One letter differs from the signed text, which shows that the check above does not accept
    // just any data.
    EXPECT_FALSE(ecdsaVerify(signingPublic, toBytes("header and sealed boy"), *signature));

    auto peer = P256PrivateKey::generate(false).value();
    // Each side combines its own private key with the other's public key. Equal results show that
    // the TPM's secret has the same form and byte order as the one computed in software.
    auto secret = agreement->sharedSecret(peer.publicKey().x963());
    ASSERT_TRUE(secret) << secret.error().message();
    auto expected = peer.sharedSecret(P256PublicKey::fromX963(agreement->publicKey()).value());
    EXPECT_TRUE(*secret == *expected);

    // The peer key is the one that just worked, so the purpose alone can be the reason for the
    // refusal.
    EXPECT_EQ(signing->sharedSecret(peer.publicKey().x963()).error(),
              KeyStoreError::wrongKeyPurpose);
    EXPECT_EQ(agreement->sign(data).error(), KeyStoreError::wrongKeyPurpose);
}

TEST_F(TpmKeyStoreTest, PeerKeysThatAreNoUncompressedPointAreRefused) {
    auto agreement = create(KeyPurpose::agreement);
    ASSERT_TRUE(agreement);
    const Bytes good = P256PrivateKey::generate(false).value().publicKey().x963();
    // The compressed form: prefix and x only, 33 bytes. It is refused for its form even when 0x02
    // happens to name the right y.
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = 0x02;
    Bytes offCurve = good;
    // Changes the lowest bit of y, so y moves by one. Only y and p − y fit a given x, so the point
    // leaves the curve while length and prefix stay right.
    offCurve[64] ^= 1;
    Bytes wrongPrefix = good;
    // Here the length and both coordinates are valid, so the prefix byte alone must cause the
    // refusal.
    wrongPrefix[0] = 0x06;
    for (const Bytes& peer : {Bytes{}, compressed, offCurve, wrongPrefix, Bytes(65, 0)}) {
        SCOPED_TRACE(peer.size());
        EXPECT_EQ(agreement->sharedSecret(peer).error(), KeyStoreError::invalidPeerKey);
    }
    // The same key still accepts a good point, so the refusals came from the peers and not from a
    // broken key or connection.
    EXPECT_TRUE(agreement->sharedSecret(good));
}

TEST_F(TpmKeyStoreTest, KeysComeBackFromTheirBlobsAfterTheTpmRestarts) {
    auto signing = create(KeyPurpose::signing);
    auto agreement = create(KeyPurpose::agreement);
    ASSERT_TRUE(signing && agreement);
    // These are copies, because the keys they come from are destroyed before the restart.
    const Bytes signingBlob = signing->blob(), agreementBlob = agreement->blob();
    const Bytes signingPublic = signing->publicKey(), agreementPublic = agreement->publicKey();
    // Both keys and the store share the connection, so all three must go before the TPM stops and
    // openStore() connects anew. The same SwtpmProcess is started again because the parent is
    // derived from that TPM's owner seed; a TPM with another seed could not load the blobs.
    signing.reset();
    agreement.reset();
    store.reset();
    tpm.stop();
    ASSERT_EQ(tpm.start(), "");
    openStore();

    auto restoredSigning = store->restore(KeyPurpose::signing, signingBlob);
    auto restoredAgreement = store->restore(KeyPurpose::agreement, agreementBlob);
    ASSERT_TRUE(restoredSigning && restoredAgreement);
    EXPECT_EQ((*restoredSigning)->publicKey(), signingPublic);
    EXPECT_EQ((*restoredAgreement)->publicKey(), agreementPublic);
    // Restoring and saving again gives the same bytes, so a caller may store the blob of a
    // restored key in place of the first.
    EXPECT_EQ((*restoredSigning)->blob(), signingBlob);
    const Bytes data = toBytes("after reboot");
    // Matching public keys would not prove that the private parts were loaded; signing here and
    // agreeing below do.
    EXPECT_TRUE(ecdsaVerify(P256PublicKey::fromX963(signingPublic).value(), data,
                            (*restoredSigning)->sign(data).value()));
    auto peer = P256PrivateKey::generate(false).value();
    EXPECT_TRUE((*restoredAgreement)->sharedSecret(peer.publicKey().x963()).value() ==
                peer.sharedSecret(P256PublicKey::fromX963(agreementPublic).value()).value());
}

TEST_F(TpmKeyStoreTest, AnotherTpmRefusesTheBlobAndTheLogShowsTheResponseCode) {
    auto key = create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    // A second TPM has its own owner seed, so the same template gives a different parent, and this
    // parent cannot unwrap the key's private part.
    SwtpmProcess otherTpm;
    ASSERT_EQ(otherTpm.start(), "");
    auto otherLog = std::make_shared<CapturingLogSink>();
    TpmKeyStore other(otherTpm.tcti(), otherLog);
    ASSERT_TRUE(other.isAvailable());
    EXPECT_EQ(other.restore(KeyPurpose::signing, key->blob()).error(), KeyStoreError::invalidBlob);
    // The logged TPM2_Load failure shows that the TPM itself refused the key: the blob is well
    // formed and got past the store's own parsing.
    EXPECT_TRUE(otherLog->mentions("TPM2_Load failed: response code 0x", /*redacted=*/true));
    EXPECT_TRUE(store->restore(KeyPurpose::signing, key->blob()));
}

TEST_F(TpmKeyStoreTest, EveryFlippedByteTruncationAndTrailingByteIsAnInvalidBlob) {
    auto key = create(KeyPurpose::agreement);
    ASSERT_TRUE(key);
    const Bytes& blob = key->blob();
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes damaged = blob;
        // XOR with 0xff changes every bit, so no position can be left as it was. The loop covers
        // the 7 header bytes as well as the public and private areas.
        damaged[i] ^= 0xff;
        auto restored = store->restore(KeyPurpose::agreement, damaged);
        ASSERT_FALSE(restored) << "flipped byte " << i;
        EXPECT_EQ(restored.error(), KeyStoreError::invalidBlob) << "flipped byte " << i;
    }
    // Runs from the empty blob to one that lacks just its last byte, so it cuts inside the header,
    // inside both TPM areas and at the borders between them.
    for (std::size_t length = 0; length < blob.size(); ++length) {
        EXPECT_EQ(store->restore(KeyPurpose::agreement, ByteView(blob).first(length)).error(),
                  KeyStoreError::invalidBlob)
            << "length " << length;
    }
    Bytes longer = blob;
    // The areas before the extra byte are intact, so restore must insist that the blob ends where
    // the private area does.
    longer.push_back(0);
    EXPECT_EQ(store->restore(KeyPurpose::agreement, longer).error(), KeyStoreError::invalidBlob);
    EXPECT_TRUE(store->restore(KeyPurpose::agreement, blob));
}

TEST_F(TpmKeyStoreTest, TheHeaderIsBoundToTheKey) {
    auto signing = create(KeyPurpose::signing);
    auto agreement = create(KeyPurpose::agreement);
    ASSERT_TRUE(signing && agreement);
    EXPECT_EQ(store->restore(KeyPurpose::agreement, signing->blob()).error(),
              KeyStoreError::invalidBlob);
    EXPECT_EQ(store->restore(KeyPurpose::signing, agreement->blob()).error(),
              KeyStoreError::invalidBlob);
    // Relabelled headers: the other purpose, the other protection class, other flags.
    struct Case {
        // Offset in the blob header: 1 is the purpose, 2 the protection, and 3 the highest of the
        // four flag bytes.
        std::size_t index;
        std::uint8_t value;
        // For the changed purpose byte this is agreement, so that header and request agree.
        // Comparing those two would then find nothing wrong, and the refusal has to come from the
        // header's copy in the key's authPolicy.
        KeyPurpose offeredAs;
    };
    for (const Case& c : {Case{1, 2, KeyPurpose::agreement}, Case{2, 1, KeyPurpose::signing},
                          Case{3, 0x41, KeyPurpose::signing}}) {
        SCOPED_TRACE(c.index);
        Bytes relabelled = signing->blob();
        relabelled[c.index] = c.value;
        EXPECT_EQ(store->restore(c.offeredAs, relabelled).error(), KeyStoreError::invalidBlob);
    }
}

TEST_F(TpmKeyStoreTest, AccessControlsOfferNoUserPresenceAndKeysNeedPrivateKeyUsage) {
    EXPECT_EQ(store->makeAccessControl(KeyProtection::afterFirstUnlockThisDeviceOnly,
                                       privateKeyUsageFlag),
              (AccessControl{KeyProtection::afterFirstUnlockThisDeviceOnly, privateKeyUsageFlag}));
    EXPECT_FALSE(store->makeAccessControl(KeyProtection::whenUnlockedThisDeviceOnly,
                                          privateKeyUsageFlag | 1));
    // 9 is outside the protection classes; the cast lets it through the type system, so the store
    // has to check the value itself.
    EXPECT_FALSE(store->makeAccessControl(static_cast<KeyProtection>(9), privateKeyUsageFlag));
    EXPECT_EQ(store->createKey(KeyPurpose::signing, {KeyProtection::whenUnlockedThisDeviceOnly, 0})
                  .error(),
              KeyStoreError::invalidAccessControl);
    // The class is kept in the blob, so a key restores with the class it was made with.
    auto key = store->createKey(
        KeyPurpose::signing, {KeyProtection::afterFirstUnlockThisDeviceOnly, privateKeyUsageFlag});
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)->blob()[2],
              static_cast<std::uint8_t>(KeyProtection::afterFirstUnlockThisDeviceOnly));
    EXPECT_TRUE(store->restore(KeyPurpose::signing, (*key)->blob()));
}

TEST_F(TpmKeyStoreTest, WithoutATpmEverythingIsUnavailable) {
    auto key = create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    // Known to be good, so the errors below can only come from the missing TPM. They must be
    // unavailable and not invalidBlob: a caller may try the blob again later in the first case but
    // has to give it up in the second.
    const Bytes blob = key->blob();
    tpm.stop();
    EXPECT_EQ(key->sign(toBytes("x")).error(), KeyStoreError::unavailable);
    EXPECT_FALSE(store->isAvailable());
    EXPECT_EQ(store->restore(KeyPurpose::signing, blob).error(), KeyStoreError::unavailable);

    auto noTpmLog = std::make_shared<CapturingLogSink>();
    // The constructor does not fail without a TPM; the store exists, logs the reason and answers
    // each call below with unavailable.
    TpmKeyStore none("swtpm:path=/nonexistent/norvanta-tpm.sock", noTpmLog);
    EXPECT_FALSE(none.isAvailable());
    EXPECT_TRUE(noTpmLog->mentions("No TPM answers through TCTI", /*redacted=*/true));
    EXPECT_EQ(none.createKey(KeyPurpose::signing, usable).error(), KeyStoreError::unavailable);
    EXPECT_EQ(none.restore(KeyPurpose::signing, blob).error(), KeyStoreError::unavailable);
}

TEST_F(TpmKeyStoreTest, ConcurrentUseIsSerialised) {
    auto key = create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    const auto publicKey = P256PublicKey::fromX963(key->publicKey()).value();
    std::vector<std::thread> threads;
    std::atomic<int> verified = 0;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because all threads are joined before those locals go.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // t * 10 + i gives each signature its own text, 0 to 4 for the first thread and 30
                // to 34 for the last, so a signature handed to the wrong thread would not verify.
                const Bytes data = toBytes("thread " + std::to_string(t * 10 + i));
                auto signature = key->sign(data);
                if (signature && ecdsaVerify(publicKey, data, *signature)) ++verified;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads with 5 signatures each. The threads only count, and the one expectation runs here
    // after the joins.
    EXPECT_EQ(verified, 20);
}

TEST_F(TpmKeyStoreTest, TheChoiceIsTheTpmWhenOneAnswersElseTheFallback) {
    store.reset();  // swtpm serves one connection at a time
    int fallbacks = 0;
    auto makeSim = [&]() -> std::unique_ptr<KeyStore> {
        // Counts the calls, to show that the fallback store is made only when no TPM answers.
        ++fallbacks;
        return std::make_unique<SimKeyStore>();
    };
    auto chosen = makeBestKeyStore(log, makeSim, tpm.tcti());
    EXPECT_NE(dynamic_cast<TpmKeyStore*>(chosen.get()), nullptr);
    EXPECT_EQ(fallbacks, 0);
    EXPECT_TRUE(log->mentions("Using the TPM key store", /*redacted=*/true));

    auto fallback = makeBestKeyStore(log, makeSim, "swtpm:path=/nonexistent/norvanta-tpm.sock");
    EXPECT_NE(dynamic_cast<SimKeyStore*>(fallback.get()), nullptr);
    EXPECT_EQ(fallbacks, 1);
    EXPECT_TRUE(
        log->mentions("No TPM available: using the simulated key store", /*redacted=*/true));
}

// The Mac side's identity in the TPM, the phone's in software: envelopes go both ways, and one
// sealed for the Mac before a restart opens with the identity restored after it.
TEST_F(TpmKeyStoreTest, IdentitiesAndTheSecureChannelWorkOverTpmKeys) {
    auto created = SecureEnclaveIdentity::create(
        *store, SecureEnclaveIdentity::Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(created) << created.error().message();
    auto mac = std::make_shared<SecureEnclaveIdentity>(std::move(*created));
    auto phone = std::make_shared<SoftwareIdentity>(SoftwareIdentity::create().value());
    // One fixed time serves every seal and open, so the result does not depend on the clock or on
    // how long the restart takes.
    const Date now = Date::fromMilliseconds(1'765'000'000'000);
    const Message request =
        Message::Request{PasswordRequest::make(PromptKind::admin, "Installer", "Mac", now)};
    const Message approval =
        Message::Approval{randomUuid(), Bytes(32, 1), SecretBytes(Bytes(32, 2))};

    const Bytes signingBlob = mac->signingBlob(), agreementBlob = mac->agreementBlob();
    const PeerKeys macKeys = mac->publicKeys();
    Bytes later;
    {
        SecureChannel macChannel(mac, phone->publicKeys(), DeviceRole::mac);
        SecureChannel phoneChannel(phone, mac->publicKeys(), DeviceRole::phone);
        auto down = macChannel.seal(request, now);
        ASSERT_TRUE(down) << down.error().message();
        EXPECT_EQ(phoneChannel.open(*down, now).value(), request);
        auto up = phoneChannel.seal(approval, now);
        ASSERT_TRUE(up);
        EXPECT_EQ(macChannel.open(*up, now).value(), approval);
        // Sealed to the first identity's public keys but not opened yet. It is opened only after
        // the restart, by a channel that has no memory of this one.
        later = *phoneChannel.seal(approval, now);
    }
    mac.reset();
    store.reset();
    tpm.stop();
    ASSERT_EQ(tpm.start(), "");
    openStore();
    auto restored = SecureEnclaveIdentity::restore(*store, signingBlob, agreementBlob);
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(restored->publicKeys(), macKeys);
    SecureChannel restoredChannel(std::make_shared<SecureEnclaveIdentity>(std::move(*restored)),
                                  phone->publicKeys(), DeviceRole::mac);
    EXPECT_EQ(restoredChannel.open(later, now).value(), approval);
}

}  // namespace
}  // namespace norvanta
