#include "protocol/identity.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "crypto/testing/crypto_test_support.h"
#include "protocol/identity_json.h"
#include "sim/sim_key_store.h"

namespace norvanta {
namespace {

using Accessibility = SecureEnclaveIdentity::Accessibility;
using Operation = SimKeyStore::Operation;

PeerKeys freshKeys() {
    auto identity = SoftwareIdentity::create();
    EXPECT_TRUE(identity);
    return identity->publicKeys();
}

Bytes offCurve(const Bytes& x963) {
    Bytes bytes = x963;
    bytes[64] ^= 0x01;
    return bytes;
}

// --- PeerKeys ---

TEST(PeerKeys, EqualityAndHashFollowBothFormsInOrder) {
    PeerKeys keys = freshKeys();
    auto same = PeerKeys::fromX963(keys.signingData(), keys.agreementData());
    auto swapped = PeerKeys::fromX963(keys.agreementData(), keys.signingData());
    ASSERT_TRUE(same && swapped);
    EXPECT_EQ(*same, keys);
    EXPECT_EQ(std::hash<PeerKeys>{}(*same), std::hash<PeerKeys>{}(keys));
    EXPECT_NE(*swapped, keys);
    EXPECT_NE(std::hash<PeerKeys>{}(*swapped), std::hash<PeerKeys>{}(keys));
    std::unordered_set<PeerKeys> set{keys, *same, *swapped};
    EXPECT_EQ(set.size(), 2u);
}

TEST(PeerKeys, FromX963RejectsAnyInvalidKey) {
    PeerKeys keys = freshKeys();
    const struct {
        const char* name;
        Bytes signing;
        Bytes agreement;
    } cases[] = {
        {"signing off curve", offCurve(keys.signingData()), keys.agreementData()},
        {"agreement off curve", keys.signingData(), offCurve(keys.agreementData())},
        {"agreement compressed", keys.signingData(),
         Bytes(keys.agreementData().begin(), keys.agreementData().begin() + 33)},
        {"signing empty", {}, keys.agreementData()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = PeerKeys::fromX963(c.signing, c.agreement);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), IdentityError::invalidPublicKey);
    }
}

TEST(PeerKeys, JsonHasAgreementThenSigningAndRoundTrips) {
    PeerKeys keys = freshKeys();
    Json json = toJson(keys);
    SecretString text = protocolJsonText(json);
    ASSERT_EQ(json.size(), 2u);
    EXPECT_LT(text.find("\"agreement\""), text.find("\"signing\""));
    for (const char* key : {"agreement", "signing"}) {
        SCOPED_TRACE(key);
        auto bytes = base64Decode(json.at(key).get<std::string>());
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 65u);
        EXPECT_EQ((*bytes)[0], 0x04);
    }
    auto decoded = decodePeerKeys(json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, keys);
}

TEST(PeerKeys, JsonDecodingErrors) {
    PeerKeys keys = freshKeys();
    auto withValue = [&](const char* key, Json value) {
        Json json = toJson(keys);
        json[key] = std::move(value);
        return json;
    };
    auto without = [&](const char* key) {
        Json json = toJson(keys);
        json.erase(key);
        return json;
    };
    const struct {
        const char* name;
        Json json;
        std::string path;
        DecodingErrorKind kind;
        std::string codingPath;
        std::string description;  // empty: not checked
    } cases[] = {
        {"signing not on curve", withValue("signing", jsonBytes(offCurve(keys.signingData()))), "",
         DecodingErrorKind::dataCorrupted, "signing", "Invalid P-256 public key"},
        {"agreement not on curve, still reported at signing",
         withValue("agreement", jsonBytes(offCurve(keys.agreementData()))), "",
         DecodingErrorKind::dataCorrupted, "signing", "Invalid P-256 public key"},
        {"signing of 64 bytes under a path",
         withValue("signing",
                   jsonBytes(Bytes(keys.signingData().begin() + 1, keys.signingData().end()))),
         "pairRequest.keys", DecodingErrorKind::dataCorrupted, "pairRequest.keys.signing",
         "Invalid P-256 public key"},
        {"agreement missing", without("agreement"), "", DecodingErrorKind::keyNotFound, "agreement",
         ""},
        {"signing not Base64", withValue("signing", "BAB=C"), "", DecodingErrorKind::dataCorrupted,
         "signing", "Encountered Data is not valid Base64."},
        {"signing a number", withValue("signing", 4), "", DecodingErrorKind::typeMismatch,
         "signing", ""},
        {"not an object", Json::array(), "keys", DecodingErrorKind::typeMismatch, "keys", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = decodePeerKeys(c.json, c.path);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind, c.kind);
        EXPECT_EQ(decoded.error().codingPath, c.codingPath);
        if (!c.description.empty()) {
            EXPECT_EQ(decoded.error().description, c.description);
        }
    }
}

// --- Identities: the behaviour both kinds share ---

class BothIdentities : public ::testing::Test {
protected:
    SimKeyStore store;
    std::vector<std::pair<std::string, std::shared_ptr<DeviceIdentity>>> identities() {
        auto software = SoftwareIdentity::create();
        auto hardware =
            SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
        EXPECT_TRUE(software && hardware);
        return {{"software", std::make_shared<SoftwareIdentity>(std::move(*software))},
                {"secure enclave", std::make_shared<SecureEnclaveIdentity>(std::move(*hardware))}};
    }
};

TEST_F(BothIdentities, SignaturesAre64BytesAndVerifyWithThePublishedKey) {
    for (const auto& [name, identity] : identities()) {
        SCOPED_TRACE(name);
        PeerKeys keys = identity->publicKeys();
        EXPECT_TRUE(testing::hasSmallerY(keys.signingData()));
        for (int i = 0; i < 40; ++i) {
            Bytes data = randomBytes(static_cast<std::size_t>(i * 7));
            auto signature = identity->sign(data);
            ASSERT_TRUE(signature);
            ASSERT_EQ(signature->size(), 64u);
            EXPECT_TRUE(ecdsaVerify(keys.signingKey, data, *signature));
            EXPECT_FALSE(ecdsaVerify(keys.agreementKey, data, *signature));
        }
    }
}

TEST_F(BothIdentities, SharedSecretIsSymmetricAcrossKinds) {
    auto all = identities();
    auto more = identities();
    all.insert(all.end(), more.begin(), more.end());
    for (const auto& [nameA, a] : all) {
        for (const auto& [nameB, b] : all) {
            if (a == b) continue;
            SCOPED_TRACE(nameA + " with " + nameB);
            auto ab = a->sharedSecret(b->publicKeys().agreementKey);
            auto ba = b->sharedSecret(a->publicKeys().agreementKey);
            ASSERT_TRUE(ab && ba);
            EXPECT_EQ(ab->size(), 32u);
            EXPECT_TRUE(*ab == *ba);
        }
    }
}

TEST(SoftwareIdentity, ScalarsRebuildTheSameIdentity) {
    auto identity = SoftwareIdentity::create();
    ASSERT_TRUE(identity);
    auto rebuilt = SoftwareIdentity::fromScalars(identity->signingScalar().view(),
                                                 identity->agreementScalar().view());
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(rebuilt->publicKeys(), identity->publicKeys());
    auto signature = rebuilt->sign(toBytes("x"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ecdsaVerify(identity->publicKeys().signingKey, toBytes("x"), *signature));

    auto bad = SoftwareIdentity::fromScalars(identity->signingScalar().view(), Bytes(32, 0));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), CryptoError::invalidPrivateKey);
}

// --- SecureEnclaveIdentity over the simulated key store ---

TEST(SecureEnclaveIdentity, RestoresFromItsBlobsOnTheSameMachine) {
    SimKeyStore store;
    auto created = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(created);
    EXPECT_NE(created->signingBlob(), created->agreementBlob());
    auto restored =
        SecureEnclaveIdentity::restore(store, created->signingBlob(), created->agreementBlob());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKeys(), created->publicKeys());
    EXPECT_EQ(restored->signingBlob(), created->signingBlob());

    auto signature = restored->sign(toBytes("envelope"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(ecdsaVerify(created->publicKeys().signingKey, toBytes("envelope"), *signature));
    PeerKeys peer = freshKeys();
    auto before = created->sharedSecret(peer.agreementKey);
    auto after = restored->sharedSecret(peer.agreementKey);
    ASSERT_TRUE(before && after);
    EXPECT_TRUE(*before == *after);
}

TEST(SecureEnclaveIdentity, BlobsOnlyRestoreOnTheMachineThatMadeThem) {
    Bytes secret = randomBytes(32);
    SimKeyStore machine(secret);
    auto identity =
        SecureEnclaveIdentity::create(machine, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(identity);

    SimKeyStore sameMachineLater(secret);
    auto restored = SecureEnclaveIdentity::restore(sameMachineLater, identity->signingBlob(),
                                                   identity->agreementBlob());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKeys(), identity->publicKeys());

    SimKeyStore otherMachine;
    auto foreign = SecureEnclaveIdentity::restore(otherMachine, identity->signingBlob(),
                                                  identity->agreementBlob());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), KeyStoreError::invalidBlob);
}

TEST(SecureEnclaveIdentity, DamagedOrSwappedBlobsFailWithTheStoresError) {
    SimKeyStore store;
    auto identity = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(identity);
    const Bytes& signing = identity->signingBlob();
    const Bytes& agreement = identity->agreementBlob();

    auto expectInvalid = [&](ByteView s, ByteView a) {
        auto result = SecureEnclaveIdentity::restore(store, s, a);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), KeyStoreError::invalidBlob);
    };
    for (int which = 0; which < 2; ++which) {
        const Bytes& blob = which == 0 ? signing : agreement;
        for (std::size_t i = 0; i < blob.size(); ++i) {
            SCOPED_TRACE(std::string(which == 0 ? "signing" : "agreement") + " byte " +
                         std::to_string(i));
            for (std::uint8_t mask : {0x01, 0x80}) {
                Bytes damaged = blob;
                damaged[i] ^= mask;
                which == 0 ? expectInvalid(damaged, agreement) : expectInvalid(signing, damaged);
            }
            Bytes truncated(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(i));
            which == 0 ? expectInvalid(truncated, agreement) : expectInvalid(signing, truncated);
        }
        Bytes extended = blob;
        extended.push_back(0);
        which == 0 ? expectInvalid(extended, agreement) : expectInvalid(signing, extended);
    }
    expectInvalid(agreement, signing);
}

TEST(SecureEnclaveIdentity, BlobsHoldNoPrivateScalarInTheClear) {
    SimKeyStore store;
    auto identity = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(identity);
    const PeerKeys keys = identity->publicKeys();
    const std::pair<const Bytes*, const P256PublicKey*> blobs[] = {
        {&identity->signingBlob(), &keys.signingKey},
        {&identity->agreementBlob(), &keys.agreementKey}};
    for (const auto& [blob, publicKey] : blobs) {
        // Every 32-byte window, read either way round, is tried as the scalar of the key.
        for (std::size_t offset = 0; offset + 32 <= blob->size(); ++offset) {
            Bytes window(blob->begin() + static_cast<std::ptrdiff_t>(offset),
                         blob->begin() + static_cast<std::ptrdiff_t>(offset + 32));
            for (int reversed = 0; reversed < 2; ++reversed) {
                if (reversed) std::reverse(window.begin(), window.end());
                auto candidate = P256PrivateKey::fromScalar(window);
                EXPECT_FALSE(candidate && candidate->publicKey() == *publicKey) << offset;
            }
        }
    }
}

TEST(SecureEnclaveIdentity, UnavailableHardwareAndAccessControlFailures) {
    SimKeyStore store;
    auto identity = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(identity);

    store.setAvailable(false);
    EXPECT_FALSE(SecureEnclaveIdentity::isAvailable(store));
    auto created = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    auto restored =
        SecureEnclaveIdentity::restore(store, identity->signingBlob(), identity->agreementBlob());
    ASSERT_FALSE(created);
    ASSERT_FALSE(restored);
    EXPECT_EQ(created.error(), IdentityError::secureEnclaveUnavailable);
    EXPECT_EQ(restored.error(), IdentityError::secureEnclaveUnavailable);
    auto signature = identity->sign(toBytes("x"));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error(), KeyStoreError::unavailable);

    store.setAvailable(true);
    EXPECT_TRUE(SecureEnclaveIdentity::isAvailable(store));
    store.failNext(Operation::makeAccessControl);
    created = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), IdentityError::accessControlUnavailable);
}

TEST(SecureEnclaveIdentity, StoreErrorsPassThroughUnchanged) {
    const struct {
        const char* name;
        Operation operation;
        KeyStoreError error;
        int succeedingCalls;  // 0: the signing key fails, 1: the agreement key fails
    } cases[] = {
        {"signing key creation", Operation::createKey, KeyStoreError::operationFailed, 0},
        {"agreement key creation", Operation::createKey, KeyStoreError::interactionNotAllowed, 1},
        {"signing key restore", Operation::restore, KeyStoreError::operationFailed, 0},
        {"agreement key restore", Operation::restore, KeyStoreError::invalidBlob, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimKeyStore store;
        auto existing =
            SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
        ASSERT_TRUE(existing);
        store.failNext(c.operation, c.error, c.succeedingCalls);
        Result<SecureEnclaveIdentity> result =
            c.operation == Operation::createKey
                ? SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly)
                : SecureEnclaveIdentity::restore(store, existing->signingBlob(),
                                                 existing->agreementBlob());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // The injection is used up: the same call now succeeds.
        EXPECT_TRUE(
            c.operation == Operation::createKey
                ? SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly)
                      .has_value()
                : SecureEnclaveIdentity::restore(store, existing->signingBlob(),
                                                 existing->agreementBlob())
                      .has_value());
    }
}

TEST(SecureEnclaveIdentity, WhenUnlockedKeysRefuseWorkWhileTheMachineIsLocked) {
    SimKeyStore store;
    auto identity = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_TRUE(identity);
    PeerKeys peer = freshKeys();

    store.setLocked(true);
    auto signature = identity->sign(toBytes("x"));
    auto secret = identity->sharedSecret(peer.agreementKey);
    ASSERT_FALSE(signature);
    ASSERT_FALSE(secret);
    EXPECT_EQ(signature.error(), KeyStoreError::interactionNotAllowed);
    EXPECT_EQ(secret.error(), KeyStoreError::interactionNotAllowed);
    auto created = SecureEnclaveIdentity::create(store, Accessibility::whenUnlockedThisDeviceOnly);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), KeyStoreError::interactionNotAllowed);
    // Restoring needs only the machine, not the user's unlock; using the key does.
    auto restored =
        SecureEnclaveIdentity::restore(store, identity->signingBlob(), identity->agreementBlob());
    ASSERT_TRUE(restored);
    EXPECT_FALSE(restored->sign(toBytes("x")));

    store.setLocked(false);
    EXPECT_TRUE(identity->sign(toBytes("x")));
    EXPECT_TRUE(restored->sharedSecret(peer.agreementKey));
}

TEST(SecureEnclaveIdentity, AfterFirstUnlockKeysWorkLockedOnceUnlockedSinceStart) {
    SimKeyStore store;
    auto identity =
        SecureEnclaveIdentity::create(store, Accessibility::afterFirstUnlockThisDeviceOnly);
    ASSERT_TRUE(identity);
    PeerKeys peer = freshKeys();

    store.setLocked(true);
    EXPECT_TRUE(identity->sign(toBytes("x")));
    EXPECT_TRUE(identity->sharedSecret(peer.agreementKey));
    EXPECT_TRUE(
        SecureEnclaveIdentity::create(store, Accessibility::afterFirstUnlockThisDeviceOnly));

    store.restart();
    EXPECT_TRUE(store.isLocked());
    auto signature = identity->sign(toBytes("x"));
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error(), KeyStoreError::interactionNotAllowed);

    store.setLocked(false);
    store.setLocked(true);
    EXPECT_TRUE(identity->sign(toBytes("x")));
}

// --- The simulated key store's own contract ---

TEST(SimKeyStore, KeysAreUsedOnlyForTheirPurposeAndOutliveTheStore) {
    std::shared_ptr<const StoredKey> signing;
    std::shared_ptr<const StoredKey> agreement;
    {
        SimKeyStore store;
        auto access =
            store.makeAccessControl(KeyProtection::whenUnlockedThisDeviceOnly, privateKeyUsageFlag);
        ASSERT_TRUE(access);
        auto s = store.createKey(KeyPurpose::signing, *access);
        auto a = store.createKey(KeyPurpose::agreement, *access);
        ASSERT_TRUE(s && a);
        signing = *s;
        agreement = *a;
        EXPECT_EQ(signing->blob().size(), SimKeyStore::blobLength);
        EXPECT_TRUE(testing::hasSmallerY(agreement->publicKey()));
    }
    PeerKeys peer = freshKeys();
    auto wrongSign = agreement->sign(toBytes("x"));
    auto wrongAgree = signing->sharedSecret(peer.agreementData());
    ASSERT_FALSE(wrongSign);
    ASSERT_FALSE(wrongAgree);
    EXPECT_EQ(wrongSign.error(), KeyStoreError::wrongKeyPurpose);
    EXPECT_EQ(wrongAgree.error(), KeyStoreError::wrongKeyPurpose);

    auto badPeer = agreement->sharedSecret(offCurve(peer.agreementData()));
    ASSERT_FALSE(badPeer);
    EXPECT_EQ(badPeer.error(), KeyStoreError::invalidPeerKey);
    EXPECT_TRUE(agreement->sharedSecret(peer.agreementData()));
    EXPECT_TRUE(signing->sign(toBytes("x")));
}

TEST(SimKeyStore, AccessControlMustAllowPrivateKeyUse) {
    SimKeyStore store;
    // The simulated machine has no user to ask, so user-presence flags cannot be honoured.
    EXPECT_FALSE(store.makeAccessControl(KeyProtection::whenUnlockedThisDeviceOnly,
                                         privateKeyUsageFlag | 0x1));
    auto noUsage = store.makeAccessControl(KeyProtection::afterFirstUnlockThisDeviceOnly, 0);
    ASSERT_TRUE(noUsage);
    auto key = store.createKey(KeyPurpose::signing, *noUsage);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), KeyStoreError::invalidAccessControl);
}

}  // namespace
}  // namespace norvanta
