/*
 * Checks each primitive in three ways: against published answers, by round trips such as seal then
 * open or sign then verify, and by changing one input at a time to see it refused. A test first
 * shows that the good input is accepted, so that a later refusal can be put down to the change
 * alone. Failures are told apart by error code or category, and several tests also look at
 * OpenSSL's error queue, which has to be empty after a refusal. Two tests swap the thread's
 * default library context through a scope guard, so whatever needs a working library has to be
 * computed before the guard is created.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <set>

#include "crypto/testing/crypto_test_support.h"
#include "crypto/testing/ed25519_signer.h"

namespace norvanta {
namespace {

using testing::hex;

// The P-256 base point G as 0x04 ‖ X ‖ Y. It is the public key of scalar 1, and its Y is odd (last
// byte 0xf5), which decides the prefixes of the hybrid and compressed forms made from it below.
const Bytes generatorX963 =
    hex("046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
        "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
// The group order n, big-endian. Scalars and signature halves have to stay below it, so n itself
// is the smallest value that is too large.
const Bytes groupOrder = hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// Big-endian, so the last byte is the least significant: scalarOf(1) is the number 1 and
// scalarOf(0) is zero at full length.
Bytes scalarOf(std::uint8_t last) {
    Bytes s(32, 0);
    s[31] = last;
    return s;
}

// The value of a primitive that must succeed here; a failure is reported and gives no bytes.
Bytes valueOf(const Result<Bytes>& result) {
    // An EXPECT rather than an ASSERT, because ASSERT macros return without a value and this
    // function returns Bytes. The message is evaluated only on failure, so error() is not asked of
    // a success.
    EXPECT_TRUE(result) << result.error().message();
    // A failed result is not dereferenced. The empty bytes let the calling test run on, and its
    // comparison with a non-empty expected value then fails too.
    return result ? *result : Bytes{};
}

TEST(Digests, KnownAnswers) {
    // The digest of no bytes at all: an empty view is a valid message.
    EXPECT_EQ(valueOf(sha256({})),
              hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(valueOf(sha256(asBytes("abc"))),
              hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    // RFC 4231, test case 2.
    EXPECT_EQ(valueOf(hmacSha256(asBytes("Jefe"), asBytes("what do ya want for nothing?"))),
              hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    // An empty key is legal in HMAC and must not be confused with a missing one.
    EXPECT_EQ(valueOf(hmacSha256({}, {})),
              hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

TEST(HmacVerify, AcceptsOnlyTheFullCorrectTag) {
    Bytes key = randomBytes(32);
    Bytes data = toBytes("pair request");
    Bytes tag = valueOf(hmacSha256(key, data));
    EXPECT_TRUE(hmacSha256Verify(key, data, tag));

    // The candidates have lengths 32, 16, 31, 33 and 0. Only the flipped one has the right length,
    // so it tests the comparison itself, while the 16- and 31-byte ones are correct prefixes that
    // must not pass as truncated tags.
    Bytes flipped = tag;
    flipped[31] ^= 0x01;
    Bytes longer = tag;
    longer.push_back(0);
    const Bytes rejected[] = {flipped, Bytes(tag.begin(), tag.begin() + 16),
                              Bytes(tag.begin(), tag.end() - 1), longer, Bytes{}};
    for (const Bytes& candidate : rejected) {
        // The five lengths differ, so the size is enough to name the failing candidate.
        SCOPED_TRACE(candidate.size());
        auto verified = hmacSha256Verify(key, data, candidate);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), CryptoError::authenticationFailure);
    }
    // The tag is right for the data but was made under another key.
    EXPECT_FALSE(hmacSha256Verify(randomBytes(32), data, tag));
}

// Makes the calling thread's default OpenSSL library context one whose only provider offers no
// algorithms, as a provider configuration without SHA-256 would: every fetch fails.
class LibraryWithoutAlgorithms {
public:
    // Each step runs only if the one before it worked, so the default is switched only to a
    // context that has its provider. Loading the "null" provider explicitly also keeps OpenSSL
    // from falling back to its built-in default provider, which would bring the algorithms back.
    LibraryWithoutAlgorithms()
        : context_(OSSL_LIB_CTX_new()),
          provider_(context_ ? OSSL_PROVIDER_load(context_, "null") : nullptr),
          previous_(provider_ ? OSSL_LIB_CTX_set0_default(context_) : nullptr) {}
    // Undoes the steps in reverse. The old default goes back first, so the thread is not left
    // pointing at a freed context, and the provider is unloaded before the context it belongs to.
    // After a partial setup the null checks skip what was not done, and freeing a null context
    // does nothing.
    ~LibraryWithoutAlgorithms() {
        if (previous_ != nullptr) OSSL_LIB_CTX_set0_default(previous_);
        if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
        OSSL_LIB_CTX_free(context_);
    }
    // A copy would restore the default and free the same context a second time.
    LibraryWithoutAlgorithms(const LibraryWithoutAlgorithms&) = delete;
    LibraryWithoutAlgorithms& operator=(const LibraryWithoutAlgorithms&) = delete;

    // The switch returns the context it replaced, so a non-null previous_ means all three steps
    // worked. Tests must assert this first, or their checks would run against the normal library.
    bool isActive() const { return previous_ != nullptr; }

private:
    // The order of these members matters: they are initialized as declared, and provider_ reads
    // context_ while previous_ reads provider_.
    OSSL_LIB_CTX* context_;
    OSSL_PROVIDER* provider_;
    OSSL_LIB_CTX* previous_;
};

// Digests and MACs run on what peers send (pair requests); a library that cannot compute them
// must give an error the caller can reject on, not end the process.
TEST(Digests, LibraryFailuresComeBackAsErrors) {
    const Bytes key = toBytes("key");
    const Bytes data = toBytes("data");
    // Made while the library still works; after the switch no correct tag could be computed.
    const Bytes tag = valueOf(hmacSha256(key, data));
    LibraryWithoutAlgorithms broken;
    ASSERT_TRUE(broken.isActive());

    auto digest = sha256(data);
    ASSERT_FALSE(digest);
    // The category is compared, not the exact code, which is OpenSSL's own. That is enough to tell
    // a library failure from a CryptoError.
    EXPECT_EQ(digest.error().category(), openSslCategory());
    auto mac = hmacSha256(key, data);
    ASSERT_FALSE(mac);
    EXPECT_EQ(mac.error().category(), openSslCategory());
    // Even the correct tag is not accepted when it cannot be checked.
    auto verified = hmacSha256Verify(key, data, tag);
    ASSERT_FALSE(verified);
    // Not authenticationFailure: the caller can tell a tag that could not be checked from one that
    // was wrong.
    EXPECT_EQ(verified.error().category(), openSslCategory());
    EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue must be left empty";
}

// The cipher and the KDF are fetched once and reused; a thread that switches to a library
// without them must still get errors, and the reused ones must serve again once it switches back.
TEST(Algorithms, ReusedOnesFollowTheThreadsLibraryContext) {
    const Bytes key(32, 1);
    const Bytes plaintext = toBytes("plaintext");
    // Sealing and deriving once before the switch makes sure the algorithms have already been
    // fetched. If the fetched ones were then used regardless of the thread's context, the calls
    // inside the block would succeed and the test would fail.
    const Bytes box = valueOf(aesGcmSeal(key, plaintext, {}));
    ASSERT_TRUE(hkdfSha256(key, {}, {}, 32));
    {
        // Lives until the closing brace, where its destructor puts the normal context back for the
        // checks that follow.
        LibraryWithoutAlgorithms broken;
        ASSERT_TRUE(broken.isActive());
        // (With a fixed nonce: that library has no random generator either.)
        auto sealed = aesGcmSealWithNonce(key, Bytes(12, 0), plaintext, {});
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().category(), openSslCategory());
        auto opened = aesGcmOpen(key, box, {});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().category(), openSslCategory());
        auto derived = hkdfSha256(key, {}, {}, 32);
        ASSERT_FALSE(derived);
        EXPECT_EQ(derived.error().category(), openSslCategory());
        EXPECT_EQ(ERR_peek_error(), 0u) << "the error queue must be left empty";
    }
    // The box sealed before the switch opens again, so the failures in between left nothing broken
    // behind.
    auto opened = aesGcmOpen(key, box, {});
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->exposeCopy(), plaintext);
    EXPECT_TRUE(hkdfSha256(key, {}, {}, 32));
}

TEST(Hkdf, KnownAnswerAndLengthLimits) {
    // RFC 5869, test case 1.
    auto okm = hkdfSha256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                          hex("f0f1f2f3f4f5f6f7f8f9"), 42);
    // 42 bytes take two HMAC blocks, 32 bytes from the first and 10 from the second, so this
    // covers both the chaining of blocks and the cut of the last one.
    ASSERT_TRUE(okm);
    EXPECT_EQ(okm->exposeCopy(),
              hex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                  "34007208d5b887185865"));

    // 255 · 32 = 8160 is the longest output, because HKDF numbers its blocks with a single byte.
    EXPECT_TRUE(hkdfSha256(Bytes(32, 1), {}, {}, 255 * 32));
    // The nearest lengths outside the range: 0 and 8161.
    for (std::size_t length : {std::size_t{0}, std::size_t{255 * 32 + 1}}) {
        SCOPED_TRACE(length);
        auto out = hkdfSha256(Bytes(32, 1), {}, {}, length);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), CryptoError::incorrectParameterSize);
    }
}

TEST(AesGcm, SealsFreshBoxesThatOpenOnlyWithTheSameKeyAndData) {
    Bytes key = randomBytes(32);
    Bytes plaintext = toBytes("correct horse battery staple");
    Bytes aad = toBytes("header");
    auto a = aesGcmSeal(key, plaintext, aad);
    auto b = aesGcmSeal(key, plaintext, aad);
    ASSERT_TRUE(a && b);
    // 12 bytes of nonce and 16 of tag. The plaintext is 28 bytes long, so the box has 56.
    EXPECT_EQ(a->size(), plaintext.size() + 28);
    // The first 12 bytes are the nonce. Two seals of the same input must differ there, since a
    // repeated nonce under one key breaks GCM.
    EXPECT_NE(Bytes(a->begin(), a->begin() + 12), Bytes(b->begin(), b->begin() + 12));

    auto opened = aesGcmOpen(key, *a, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->exposeCopy(), plaintext);

    // An ASSERT in here leaves only the lambda, so the test goes on to the next case after a
    // failure.
    auto expectAuthFailure = [](const Result<SecretBytes>& r) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), CryptoError::authenticationFailure);
    };
    expectAuthFailure(aesGcmOpen(randomBytes(32), *a, aad));
    expectAuthFailure(aesGcmOpen(key, *a, toBytes("headeR")));
    expectAuthFailure(aesGcmOpen(key, *a, {}));
    // Flips one bit in every byte in turn: nonce at 0 to 11, ciphertext at 12 to 39, tag at 40 to
    // 55. The length stays right, so authentication is the only check left to refuse the box.
    for (std::size_t i = 0; i < a->size(); ++i) {
        SCOPED_TRACE(i);
        Bytes damaged = *a;
        damaged[i] ^= 0x80;
        expectAuthFailure(aesGcmOpen(key, damaged, aad));
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(AesGcm, EmptyPlaintextAndSizeErrors) {
    Bytes key = randomBytes(32);
    auto empty = aesGcmSeal(key, {}, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 28u);
    auto opened = aesGcmOpen(key, *empty, {});
    ASSERT_TRUE(opened);
    // An empty plaintext is a success with no bytes, which is different from a failed open.
    EXPECT_TRUE(opened->empty());

    // The calls run while the array is built; the loop below only looks at their stored results.
    struct Case {
        const char* name;
        Result<SecretBytes> result;
        CryptoError error;
    } cases[] = {
        {"27-byte box", aesGcmOpen(key, Bytes(empty->begin(), empty->end() - 1), {}),
         CryptoError::incorrectParameterSize},
        {"31-byte key", aesGcmOpen(Bytes(31, 0), *empty, {}), CryptoError::incorrectKeySize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.result);
        EXPECT_EQ(c.result.error(), c.error);
    }
    // The key is good here, so only the 11-byte nonce can cause the error.
    auto badNonce = aesGcmSealWithNonce(key, Bytes(11, 0), {}, {});
    ASSERT_FALSE(badNonce);
    EXPECT_EQ(badNonce.error(), CryptoError::incorrectParameterSize);
    // 16 bytes would be a legal AES-128 key, but only 32-byte keys are taken; the shorter one must
    // not select a weaker cipher.
    auto badKey = aesGcmSeal(Bytes(16, 0), {}, {});
    ASSERT_FALSE(badKey);
    EXPECT_EQ(badKey.error(), CryptoError::incorrectKeySize);
}

TEST(P256PublicKey, AcceptsOnlyUncompressedPointsOnTheCurve) {
    ASSERT_TRUE(P256PublicKey::fromX963(generatorX963));

    Bytes offCurve = generatorX963;
    // For a given X only y and p − y lie on the curve. Changing the last byte from 0xf5 to 0xf4
    // gives neither.
    offCurve[64] ^= 0x01;
    Bytes hybrid = generatorX963;
    hybrid[0] = 0x07;  // hybrid form of G (odd Y): a valid point, but not the protocol's form
    Bytes compressed(generatorX963.begin(), generatorX963.begin() + 33);
    // 0x03 marks an odd Y, so these 33 bytes are a correct compressed form of G, refused for their
    // form and not their value.
    compressed[0] = 0x03;
    Bytes xTooLarge = generatorX963;
    // Sets X to 2^256 − 1, which is above the field prime p and so is no valid coordinate.
    std::fill(xTooLarge.begin() + 1, xTooLarge.begin() + 33, 0xFF);
    Bytes zeros(65, 0);
    // With the right prefix and length, X = Y = 0 has to be refused by the curve equation, which
    // (0, 0) does not satisfy.
    zeros[0] = 0x04;
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"off curve", offCurve},
        {"hybrid", hybrid},
        {"compressed", compressed},
        {"x not below p", xTooLarge},
        {"zero point", zeros},
        {"64 bytes", Bytes(generatorX963.begin(), generatorX963.end() - 1)},
        {"66 bytes",
         [] {
             Bytes b = generatorX963;
             b.push_back(0);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = P256PublicKey::fromX963(c.bytes);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), CryptoError::invalidPublicKey);
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST(P256PrivateKey, ScalarRangeAndRoundTrip) {
    auto one = P256PrivateKey::fromScalar(scalarOf(1));
    ASSERT_TRUE(one);
    // 1 · G = G, so the public key can be compared with a known constant.
    EXPECT_EQ(one->publicKey().x963(), generatorX963);

    Bytes orderMinusOne = groupOrder;
    // The last byte goes from 0x51 to 0x50 without a borrow, giving n − 1, the largest valid
    // scalar.
    orderMinusOne[31] -= 1;
    auto last = P256PrivateKey::fromScalar(orderMinusOne);
    ASSERT_TRUE(last);
    // (n − 1)·G = −G: same X, Y = p − y.
    EXPECT_TRUE(std::equal(generatorX963.begin(), generatorX963.begin() + 33,
                           last->publicKey().x963().begin()));
    // The 33 bytes compared above are the prefix and X, which agree; the keys must still differ
    // through Y.
    EXPECT_NE(last->publicKey(), one->publicKey());
    EXPECT_EQ(last->scalar().exposeCopy(), orderMinusOne);

    // Values out of range and wrong lengths have separate codes. Zero and n are the nearest values
    // outside 1 to n − 1.
    const struct {
        const char* name;
        Bytes scalar;
        CryptoError error;
    } cases[] = {
        {"zero", scalarOf(0), CryptoError::invalidPrivateKey},
        {"order", groupOrder, CryptoError::invalidPrivateKey},
        {"all ones", Bytes(32, 0xFF), CryptoError::invalidPrivateKey},
        {"31 bytes", Bytes(31, 1), CryptoError::incorrectKeySize},
        {"33 bytes", Bytes(33, 1), CryptoError::incorrectKeySize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = P256PrivateKey::fromScalar(c.scalar);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
    }
}

TEST(P256PrivateKey, CompactRepresentableKeysHaveTheSmallerY) {
    // Without compaction half of all keys have the larger Y; 32 in a row would be chance 2^-32.
    std::set<Bytes> seen;
    for (int i = 0; i < 32; ++i) {
        auto key = P256PrivateKey::generate(true);
        ASSERT_TRUE(key);
        EXPECT_TRUE(testing::hasSmallerY(key->publicKey().x963())) << i;
        // The temporary returned by scalar() lives until the end of this statement, so the view
        // into it stays valid during the call.
        auto rebuilt = P256PrivateKey::fromScalar(key->scalar().view());
        ASSERT_TRUE(rebuilt);
        // Shows that the scalar and the public point were adjusted together. If only Y had been
        // replaced, the scalar would lead back to the other point.
        EXPECT_EQ(rebuilt->publicKey(), key->publicKey());
        seen.insert(key->publicKey().x963());
    }
    // No key came up twice, so the loop did not test one key 32 times.
    EXPECT_EQ(seen.size(), 32u);
}

TEST(Ecdsa, SignaturesAreAlways64BytesAndVerify) {
    auto key = P256PrivateKey::generate(false);
    ASSERT_TRUE(key);
    // r or s below 2^248 comes about once in 64 signatures; the raw form must still be padded.
    for (int i = 0; i < 300; ++i) {
        // Lengths run from 0 to 69, which covers empty data and messages on both sides of
        // SHA-256's 64-byte block.
        Bytes data = randomBytes(static_cast<std::size_t>(i % 70));
        auto signature = key->sign(data);
        ASSERT_TRUE(signature);
        ASSERT_EQ(signature->size(), 64u) << i;
        ASSERT_TRUE(ecdsaVerify(key->publicKey(), data, *signature)) << i;
    }
}

TEST(Ecdsa, RejectsEverythingButTheRightSignature) {
    auto key = P256PrivateKey::generate(true);
    auto other = P256PrivateKey::generate(true);
    ASSERT_TRUE(key && other);
    Bytes data = toBytes("header and sealed box");
    auto good = key->sign(data);
    ASSERT_TRUE(good);

    // r is the first 32 bytes, so this swaps r and keeps the valid s; a refusal then comes from r
    // alone.
    auto withR = [&](const Bytes& r) {
        Bytes s = *good;
        std::copy(r.begin(), r.end(), s.begin());
        return s;
    };
    Bytes flippedR = *good;
    // Byte 5 lies in r (0 to 31) and byte 40, changed below, in s (32 to 63), so each half is
    // damaged on its own.
    flippedR[5] ^= 0x10;
    Bytes flippedS = *good;
    flippedS[40] ^= 0x01;
    // 72 bytes is the longest DER form of a P-256 signature and 0x30 is the tag DER begins with;
    // only the raw 64-byte form is accepted.
    const struct {
        const char* name;
        Bytes signature;
    } cases[] = {
        {"flipped r", flippedR},        {"flipped s", flippedS},
        {"r = 0", withR(Bytes(32, 0))}, {"r = n", withR(groupOrder)},
        {"all zero", Bytes(64, 0)},     {"63 bytes", Bytes(good->begin(), good->end() - 1)},
        {"DER-sized", Bytes(72, 0x30)}, {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(ecdsaVerify(key->publicKey(), data, c.signature));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
    // The signature is genuine in both of these checks; first the key is wrong, then one letter of
    // the message.
    EXPECT_FALSE(ecdsaVerify(other->publicKey(), data, *good));
    EXPECT_FALSE(ecdsaVerify(key->publicKey(), toBytes("header and sealed boy"), *good));
}

// Verifying in parts is verifying their concatenation: wherever the cut falls, and only in order.
TEST(Ecdsa, PartsVerifyAsTheirConcatenation) {
    auto key = P256PrivateKey::generate(true);
    ASSERT_TRUE(key);
    const Bytes data = toBytes("header and sealed box");
    const Bytes signature = valueOf(key->sign(data));
    // A view that borrows from data, as do the parts cut from it below, so data has to outlive
    // them.
    const ByteView all(data);
    // The end is included: cut 0 gives an empty first part and cut 21 an empty second one.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        SCOPED_TRACE(cut);
        EXPECT_TRUE(ecdsaVerify(key->publicKey(), {all.first(cut), all.subspan(cut)}, signature));
    }
    const ByteView head = all.first(6);
    const ByteView tail = all.subspan(6);
    const ByteView shorter = tail.first(tail.size() - 1);
    // An empty part in the middle adds nothing to the hash, so the signature still holds.
    EXPECT_TRUE(ecdsaVerify(key->publicKey(), {head, {}, tail}, signature));
    // The same bytes in another order are another message.
    EXPECT_FALSE(ecdsaVerify(key->publicKey(), {tail, head}, signature));
    EXPECT_FALSE(ecdsaVerify(key->publicKey(), {head, shorter}, signature));
    EXPECT_FALSE(ecdsaVerify(key->publicKey(), {head, tail}, Bytes(64, 0)));
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Ecdh, SharedSecretIsSymmetricAndDependsOnBothKeys) {
    // One key is made without the smaller-Y rule and one with it. Negating a scalar changes only
    // the Y of the shared point, and the secret is its X, so the two kinds work together.
    auto a = P256PrivateKey::generate(false);
    auto b = P256PrivateKey::generate(true);
    auto c = P256PrivateKey::generate(true);
    ASSERT_TRUE(a && b && c);
    auto ab = a->sharedSecret(b->publicKey());
    auto ba = b->sharedSecret(a->publicKey());
    auto ac = a->sharedSecret(c->publicKey());
    ASSERT_TRUE(ab && ba && ac);
    EXPECT_EQ(ab->size(), 32u);
    // a · (b · G) and b · (a · G) are the same point, so both sides get the same X.
    EXPECT_TRUE(*ab == *ba);
    EXPECT_FALSE(*ab == *ac);
}

TEST(Random, BytesDifferAndHaveTheAskedLength) {
    EXPECT_TRUE(randomBytes(0).empty());
    EXPECT_EQ(randomSecret(32).size(), 32u);
    // Two equal draws of 32 random bytes have a chance of 2^-256, so equality here would mean a
    // broken generator.
    EXPECT_NE(randomBytes(32), randomBytes(32));
    EXPECT_FALSE(randomSecret(32) == randomSecret(32));
}

// RFC 8032 section 7.1, tests 1 and 2: the published signatures verify, and any change of key,
// message or signature, or any other length, rejects.
TEST(Ed25519, VerifiesPublishedSignaturesAndRejectsAnyChange) {
    struct Vector {
        Bytes publicKey, message, signature;
    };
    // The first message is empty and the second is the single byte 0x72.
    const Vector vectors[] = {
        {hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"),
         {},
         hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
             "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")},
        {hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"), hex("72"),
         hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
             "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")},
    };
    for (std::size_t v = 0; v < std::size(vectors); ++v) {
        // Counts from 1, to match the test numbers in the RFC.
        SCOPED_TRACE(v + 1);
        const Vector& good = vectors[v];
        EXPECT_TRUE(ed25519Verify(good.publicKey, good.message, good.signature));
        EXPECT_EQ(ERR_peek_error(), 0u);

        // For the first vector this turns the empty message into one zero byte, so the length has
        // to count as well as the content.
        Bytes longer = good.message;
        longer.push_back(0);
        EXPECT_FALSE(ed25519Verify(good.publicKey, longer, good.signature));
        // The first and last byte of each half of the signature: R is bytes 0 to 31, S is 32 to
        // 63.
        for (std::size_t i : {std::size_t{0}, std::size_t{31}, std::size_t{32}, std::size_t{63}}) {
            Bytes signature = good.signature;
            signature[i] ^= 0x01;
            EXPECT_FALSE(ed25519Verify(good.publicKey, good.message, signature)) << i;
        }
        Bytes key = good.publicKey;
        // The changed bytes may be no valid key or may name a different one; both have to give
        // false.
        key[0] ^= 0x01;
        EXPECT_FALSE(ed25519Verify(key, good.message, good.signature));
        // With two vectors, 1 - v is the index of the other one. Its key is valid, so only the
        // mismatch can cause the refusal.
        const Vector& other = vectors[1 - v];
        EXPECT_FALSE(ed25519Verify(other.publicKey, good.message, good.signature));

        // Each wrong length is paired with inputs that are otherwise right: a 31-byte key, then
        // signatures of 63 and 65 bytes.
        Bytes shortKey(good.publicKey.begin(), good.publicKey.end() - 1);
        Bytes shortSignature(good.signature.begin(), good.signature.end() - 1);
        Bytes longSignature = good.signature;
        longSignature.push_back(0);
        EXPECT_FALSE(ed25519Verify(shortKey, good.message, good.signature));
        EXPECT_FALSE(ed25519Verify(good.publicKey, good.message, shortSignature));
        EXPECT_FALSE(ed25519Verify(good.publicKey, good.message, longSignature));
        EXPECT_FALSE(ed25519Verify({}, good.message, {}));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

// The tests' own signer makes signatures that the product's check accepts, and only for the
// signed message under the signer's key.
TEST(Ed25519, TestSignerAgreesWithTheCheck) {
    auto signer = testing::Ed25519Signer::generate();
    auto other = testing::Ed25519Signer::generate();
    ASSERT_TRUE(signer && other);
    ASSERT_EQ(signer->publicKey().size(), ed25519PublicKeyLength);
    EXPECT_NE(signer->publicKey(), other->publicKey());
    const Bytes message = toBytes("feed body");
    auto signature = signer->sign(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), ed25519SignatureLength);
    EXPECT_TRUE(ed25519Verify(signer->publicKey(), message, *signature));
    // A valid key that did not make this signature.
    EXPECT_FALSE(ed25519Verify(other->publicKey(), message, *signature));
    EXPECT_FALSE(ed25519Verify(signer->publicKey(), toBytes("feed bodY"), *signature));
    // Signing no bytes still gives a signature that verifies, so an empty message is not treated
    // as a missing one.
    auto ofEmpty = signer->sign({});
    ASSERT_TRUE(ofEmpty);
    EXPECT_TRUE(ed25519Verify(signer->publicKey(), {}, *ofEmpty));
}

}  // namespace
}  // namespace norvanta
