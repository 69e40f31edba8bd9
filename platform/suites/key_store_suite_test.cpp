// One suite for every KeyStore: each test is a promise of platform/key_store.h, run on the
// simulated machine's store and on the TPM store over a software TPM (swtpm). Signatures are
// checked in software with the crypto module's check, agreements against a key of the same or
// another store, so the suite needs nothing of the modules above the platform.
//
// Where the two disagree the header decides: the TPM cannot see the user's session being locked,
// so the header promises the lock rules only of a store that can tell (the simulated one, tested
// with its own tests), and this suite does not test them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "crypto/crypto.h"
#include "linux/testing/swtpm_process.h"
#include "linux/tpm_key_store.h"
#include "platform/key_store.h"
#include "sim/sim_key_store.h"

namespace norvanta {
namespace {

// --- An independent check of what the stores make ---

// Whether `signature` (r ‖ s) is an ECDSA signature over SHA-256 of `data` by the X9.63 key,
// checked in software: the stores' own code is not asked.
bool verifies(ByteView publicX963, ByteView data, ByteView signature) {
    auto key = P256PublicKey::fromX963(publicX963);
    return key && ecdsaVerify(*key, data, signature);
}

// Whether Y of an X9.63 point is the smaller of y and p − y, by computing p − y.
bool hasCompactY(ByteView publicX963) {
    static const Bytes p = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ByteView y = publicX963.subspan(33, 32);
    Bytes negated(32);
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int digit = p[static_cast<std::size_t>(i)] - y[static_cast<std::size_t>(i)] - borrow;
        borrow = digit < 0;
        negated[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(digit + 256 * borrow);
    }
    return !std::lexicographical_compare(negated.begin(), negated.end(), y.begin(), y.end());
}

// --- Backends: a machine's store, that machine again after a restart, another machine. ---

class SimBackend {
public:
    static constexpr const char* name = "SimKeyStore";
    std::string start() { return {}; }
    KeyStore& store() { return *store_; }
    void destroyStore() { store_.reset(); }
    void restartMachine() { store_ = std::make_unique<SimKeyStore>(secret_); }
    std::unique_ptr<KeyStore> otherMachine() { return std::make_unique<SimKeyStore>(); }
    void loseHardware() { store_->setAvailable(false); }

private:
    const Bytes secret_ = Bytes(32, 0x5a);
    std::unique_ptr<SimKeyStore> store_ = std::make_unique<SimKeyStore>(secret_);
};

class TpmBackend {
public:
    static constexpr const char* name = "TpmKeyStore";
    TpmBackend() { setenv("TSS2_LOG", "all+none", /*overwrite=*/0); }
    // Empty when the store is ready; else why the backend cannot run here.
    std::string start() {
        if (!testing::SwtpmProcess::isInstalled()) return "swtpm is missing";
        if (auto why = tpm_.start(); !why.empty()) return why;
        store_ = std::make_unique<TpmKeyStore>(tpm_.tcti());
        return store_->isAvailable() ? "" : "the store cannot reach swtpm";
    }
    KeyStore& store() { return *store_; }
    void destroyStore() { store_.reset(); }
    void restartMachine() {
        store_.reset();  // swtpm serves one connection at a time
        tpm_.stop();
        ASSERT_EQ(tpm_.start(), "");
        store_ = std::make_unique<TpmKeyStore>(tpm_.tcti());
    }
    std::unique_ptr<KeyStore> otherMachine() {
        auto& other = others_.emplace_back(std::make_unique<testing::SwtpmProcess>());
        EXPECT_EQ(other->start(), "");
        return std::make_unique<TpmKeyStore>(other->tcti());
    }
    void loseHardware() { tpm_.stop(); }

private:
    testing::SwtpmProcess tpm_;
    std::vector<std::unique_ptr<testing::SwtpmProcess>> others_;
    std::unique_ptr<TpmKeyStore> store_;  // last: disconnects before its TPM stops
};

const AccessControl usable{KeyProtection::whenUnlockedThisDeviceOnly, privateKeyUsageFlag};

template <typename Backend>
class KeyStoreSuite : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string why = backend_.start();
        if (why == "swtpm is missing") {
            GTEST_SKIP() << "swtpm is not installed (scripts/bootstrap.sh installs it): the TPM "
                            "store is not tested";
        }
        ASSERT_EQ(why, "");
    }
    KeyStore& store() { return backend_.store(); }
    std::shared_ptr<const StoredKey> create(KeyPurpose purpose) {
        auto key = store().createKey(purpose, usable);
        EXPECT_TRUE(key) << key.error().message();
        return key ? *key : nullptr;
    }

    Backend backend_;
};

struct BackendNames {
    template <typename Backend>
    static std::string GetName(int) {
        return Backend::name;
    }
};

using Backends = ::testing::Types<SimBackend, TpmBackend>;
TYPED_TEST_SUITE(KeyStoreSuite, Backends, BackendNames);

// A new key has an uncompressed P-256 public point whose Y is compact-representable; a signing
// key signs SHA-256 of the data (64 bytes, r ‖ s), an agreement key agrees (32 bytes), and each
// refuses the other's operation.
TYPED_TEST(KeyStoreSuite, KeysSignAndAgreeWithTheKeptPrivateKey) {
    ASSERT_TRUE(this->store().isAvailable());
    for (int round = 0; round < 4; ++round) {  // compactness is a coin toss per raw key
        auto signing = this->create(KeyPurpose::signing);
        auto agreement = this->create(KeyPurpose::agreement);
        auto peer = this->create(KeyPurpose::agreement);
        ASSERT_TRUE(signing && agreement && peer);
        EXPECT_EQ(signing->purpose(), KeyPurpose::signing);
        EXPECT_EQ(agreement->purpose(), KeyPurpose::agreement);
        for (const auto& key : {signing, agreement}) {
            ASSERT_EQ(key->publicKey().size(), 65u);
            EXPECT_EQ(key->publicKey()[0], 0x04);
            EXPECT_TRUE(hasCompactY(key->publicKey()));
            EXPECT_FALSE(key->blob().empty());
        }

        const Bytes data = toBytes("header and sealed box " + std::to_string(round));
        auto signature = signing->sign(data);
        ASSERT_TRUE(signature) << signature.error().message();
        EXPECT_TRUE(verifies(signing->publicKey(), data, *signature));
        EXPECT_FALSE(verifies(signing->publicKey(), toBytes("other data"), *signature));
        EXPECT_FALSE(verifies(agreement->publicKey(), data, *signature));

        auto ours = agreement->sharedSecret(peer->publicKey());
        auto theirs = peer->sharedSecret(agreement->publicKey());
        ASSERT_TRUE(ours && theirs);
        EXPECT_EQ(ours->size(), 32u);
        EXPECT_TRUE(*ours == *theirs) << "the two ends of an agreement differ";

        EXPECT_EQ(signing->sharedSecret(peer->publicKey()).error(), KeyStoreError::wrongKeyPurpose);
        EXPECT_EQ(agreement->sign(data).error(), KeyStoreError::wrongKeyPurpose);
    }
}

// A peer key that is no uncompressed P-256 point is refused with invalidPeerKey.
TYPED_TEST(KeyStoreSuite, PeerKeysThatAreNoUncompressedPointAreRefused) {
    auto agreement = this->create(KeyPurpose::agreement);
    auto peer = this->create(KeyPurpose::agreement);
    ASSERT_TRUE(agreement && peer);
    const Bytes good = peer->publicKey();
    Bytes compressed(good.begin(), good.begin() + 33);
    compressed[0] = 0x02;
    Bytes offCurve = good;
    offCurve[64] ^= 1;
    Bytes wrongPrefix = good;
    wrongPrefix[0] = 0x06;
    Bytes longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        Bytes peer;
    };
    for (const Case& c : {Case{"empty", {}}, Case{"compressed", compressed},
                          Case{"off the curve", offCurve}, Case{"wrong prefix", wrongPrefix},
                          Case{"zeros", Bytes(65, 0)}, Case{"trailing byte", longer}}) {
        SCOPED_TRACE(c.name);
        auto secret = agreement->sharedSecret(c.peer);
        ASSERT_FALSE(secret);
        EXPECT_EQ(secret.error(), KeyStoreError::invalidPeerKey);
    }
    EXPECT_TRUE(agreement->sharedSecret(good));
}

// A blob turns back into the same key on the same machine, also after it restarts; offered for
// the other purpose it is invalid.
TYPED_TEST(KeyStoreSuite, BlobsRestoreTheSameKeyOnTheSameMachine) {
    auto signing = this->create(KeyPurpose::signing);
    auto agreement = this->create(KeyPurpose::agreement);
    ASSERT_TRUE(signing && agreement);
    const Bytes signingBlob = signing->blob(), agreementBlob = agreement->blob();
    const Bytes signingPublic = signing->publicKey(), agreementPublic = agreement->publicKey();
    // A peer from another store, which outlives the restart.
    auto elsewhere = this->backend_.otherMachine();
    auto peer = elsewhere->createKey(KeyPurpose::agreement, usable);
    ASSERT_TRUE(peer);
    auto before = agreement->sharedSecret((*peer)->publicKey());
    ASSERT_TRUE(before);
    signing.reset();
    agreement.reset();
    this->backend_.restartMachine();

    auto restoredSigning = this->store().restore(KeyPurpose::signing, signingBlob);
    auto restoredAgreement = this->store().restore(KeyPurpose::agreement, agreementBlob);
    ASSERT_TRUE(restoredSigning && restoredAgreement);
    EXPECT_EQ((*restoredSigning)->purpose(), KeyPurpose::signing);
    EXPECT_EQ((*restoredSigning)->publicKey(), signingPublic);
    EXPECT_EQ((*restoredAgreement)->publicKey(), agreementPublic);
    const Bytes data = toBytes("after the restart");
    auto signature = (*restoredSigning)->sign(data);
    ASSERT_TRUE(signature);
    EXPECT_TRUE(verifies(signingPublic, data, *signature));
    auto after = (*restoredAgreement)->sharedSecret((*peer)->publicKey());
    ASSERT_TRUE(after);
    EXPECT_TRUE(*after == *before);

    EXPECT_EQ(this->store().restore(KeyPurpose::agreement, signingBlob).error(),
              KeyStoreError::invalidBlob);
    EXPECT_EQ(this->store().restore(KeyPurpose::signing, agreementBlob).error(),
              KeyStoreError::invalidBlob);
}

// Another machine's store refuses a blob with invalidBlob.
TYPED_TEST(KeyStoreSuite, AnotherMachineRefusesTheBlob) {
    auto key = this->create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    auto other = this->backend_.otherMachine();
    ASSERT_TRUE(other->isAvailable());
    auto restored = other->restore(KeyPurpose::signing, key->blob());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error(), KeyStoreError::invalidBlob);
    EXPECT_TRUE(this->store().restore(KeyPurpose::signing, key->blob()));
}

// Damaged bytes are invalidBlob: every byte flipped, every truncation, a trailing byte.
TYPED_TEST(KeyStoreSuite, DamagedBlobsAreRefused) {
    auto key = this->create(KeyPurpose::agreement);
    ASSERT_TRUE(key);
    const Bytes& blob = key->blob();
    for (std::size_t i = 0; i < blob.size(); ++i) {
        Bytes damaged = blob;
        damaged[i] ^= 0xff;
        auto restored = this->store().restore(KeyPurpose::agreement, damaged);
        ASSERT_FALSE(restored) << "flipped byte " << i;
        EXPECT_EQ(restored.error(), KeyStoreError::invalidBlob) << "flipped byte " << i;
    }
    for (std::size_t length = 0; length < blob.size(); ++length) {
        auto restored = this->store().restore(KeyPurpose::agreement, ByteView(blob).first(length));
        ASSERT_FALSE(restored) << "length " << length;
        EXPECT_EQ(restored.error(), KeyStoreError::invalidBlob) << "length " << length;
    }
    Bytes longer = blob;
    longer.push_back(0);
    EXPECT_EQ(this->store().restore(KeyPurpose::agreement, longer).error(),
              KeyStoreError::invalidBlob);
    EXPECT_TRUE(this->store().restore(KeyPurpose::agreement, blob));
}

// Access controls are made for both protection classes with the private-key usage flag; a key
// needs that flag, else invalidAccessControl.
TYPED_TEST(KeyStoreSuite, KeysNeedAnAccessControlThatAllowsPrivateKeyUse) {
    for (auto protection : {KeyProtection::afterFirstUnlockThisDeviceOnly,
                            KeyProtection::whenUnlockedThisDeviceOnly}) {
        auto access = this->store().makeAccessControl(protection, privateKeyUsageFlag);
        ASSERT_TRUE(access);
        EXPECT_EQ(*access, (AccessControl{protection, privateKeyUsageFlag}));
        auto key = this->store().createKey(KeyPurpose::signing, *access);
        ASSERT_TRUE(key);
        EXPECT_TRUE(this->store().restore(KeyPurpose::signing, (*key)->blob()));
    }
    auto refused = this->store().createKey(KeyPurpose::agreement,
                                           {KeyProtection::whenUnlockedThisDeviceOnly, 0});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), KeyStoreError::invalidAccessControl);
}

// Keys stay usable after the store object is gone, and from many threads at once.
TYPED_TEST(KeyStoreSuite, KeysOutliveTheStoreAndServeManyThreads) {
    auto key = this->create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    this->backend_.destroyStore();
    std::vector<std::thread> threads;
    std::atomic<int> verified = 0;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                const Bytes data = toBytes("thread " + std::to_string(t * 10 + i));
                auto signature = key->sign(data);
                if (signature && verifies(key->publicKey(), data, *signature)) ++verified;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(verified, 12);
}

// Without key hardware the store and its keys fail with unavailable.
TYPED_TEST(KeyStoreSuite, WithoutHardwareEverythingIsUnavailable) {
    auto key = this->create(KeyPurpose::signing);
    ASSERT_TRUE(key);
    const Bytes blob = key->blob();
    this->backend_.loseHardware();
    // The TPM store learns that its TPM went away from the next operation, the simulated one at
    // once: the header promises only the state after an operation has met the loss.
    EXPECT_EQ(key->sign(toBytes("x")).error(), KeyStoreError::unavailable);
    EXPECT_FALSE(this->store().isAvailable());
    EXPECT_EQ(this->store().createKey(KeyPurpose::signing, usable).error(),
              KeyStoreError::unavailable);
    EXPECT_EQ(this->store().restore(KeyPurpose::signing, blob).error(), KeyStoreError::unavailable);
}

}  // namespace
}  // namespace norvanta
