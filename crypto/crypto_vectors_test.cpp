// Runs the published Wycheproof vectors for every primitive the protocol uses through our own
// crypto layer. The files are read at test time from NORVANTA_VECTORS_DIR/wycheproof (the
// environment variable wins over the compiled-in path). They live outside the repository: where
// that directory is absent each test is skipped, naming the path it looked in; where it is
// present, a missing or malformed file is a failure.
//
// Verdicts: "valid" must be accepted with exactly the expected output, "invalid" rejected. The
// only "acceptable" case among the selected files is the ECDH peer key given as a compressed
// point; the protocol admits nothing but 65-byte uncompressed keys, so we assert that it is
// rejected. Each test also counts the cases it ran, so a file that loses cases is noticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "crypto/testing/crypto_test_support.h"

namespace norvanta {
namespace {

// Published test data, no secrets of ours: the plain JSON type serves.
using Json = nlohmann::json;

std::filesystem::path wycheproofDirectory() {
    const char* fromEnvironment = std::getenv("NORVANTA_VECTORS_DIR");
    std::string dir = (fromEnvironment != nullptr && *fromEnvironment != '\0')
                          ? fromEnvironment
                          : NORVANTA_VECTORS_DIR;
    return std::filesystem::path(dir) / "wycheproof";
}

// The parsed file, or nothing when it cannot be opened.
std::optional<Json> loadVectors(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Json::parse(in, nullptr, /*allow_exceptions=*/false);
}

#define LOAD_VECTORS_OR_SKIP(var, name)                                                          \
    const auto var##Directory = wycheproofDirectory();                                           \
    if (!std::filesystem::is_directory(var##Directory))                                          \
        GTEST_SKIP() << "Wycheproof vectors not found: no directory " << var##Directory.string() \
                     << "; set NORVANTA_VECTORS_DIR to the directory that holds wycheproof/";    \
    const auto var##Path = var##Directory / (name);                                              \
    const auto var = loadVectors(var##Path);                                                     \
    ASSERT_TRUE(var) << var##Path.string() << " is missing or unreadable";                       \
    ASSERT_FALSE(var->is_discarded()) << var##Path.string() << " is not valid JSON"

enum class Verdict { valid, invalid, acceptable };

Verdict verdictOf(const Json& test) {
    const std::string result = test.at("result").get<std::string>();
    if (result == "valid") return Verdict::valid;
    if (result == "invalid") return Verdict::invalid;
    EXPECT_EQ(result, "acceptable") << "unknown result in tcId " << test.at("tcId");
    return Verdict::acceptable;
}

Bytes field(const Json& object, const char* key) {
    auto bytes = testing::fromHex(object.at(key).get<std::string>());
    EXPECT_TRUE(bytes) << key << " is not hex";
    return bytes.value_or(Bytes{});
}

// Wycheproof writes scalars as signed big integers: possibly a leading 00, possibly short.
std::optional<Bytes> scalar32(Bytes bigInteger) {
    auto firstNonZero =
        std::find_if(bigInteger.begin(), bigInteger.end(), [](std::uint8_t b) { return b != 0; });
    Bytes digits(firstNonZero, bigInteger.end());
    if (digits.size() > 32) return std::nullopt;
    Bytes out(32 - digits.size(), 0);
    out.insert(out.end(), digits.begin(), digits.end());
    return out;
}

std::string traceOf(const Json& test) {
    return "tcId " + std::to_string(test.at("tcId").get<int>()) + ": " +
           test.at("comment").get<std::string>();
}

TEST(WycheproofVectors, EcdsaP256Sha256RawSignatures) {
    LOAD_VECTORS_OR_SKIP(vectors, "ecdsa_secp256r1_sha256_p1363_test.json");
    int count = 0;
    for (const Json& group : vectors->at("testGroups")) {
        auto key = P256PublicKey::fromX963(field(group.at("publicKey"), "uncompressed"));
        ASSERT_TRUE(key) << group.at("publicKey").dump();
        for (const Json& test : group.at("tests")) {
            SCOPED_TRACE(traceOf(test));
            ++count;
            Verdict verdict = verdictOf(test);
            ASSERT_NE(verdict, Verdict::acceptable) << "this file has no acceptable cases";
            bool accepted = ecdsaVerify(*key, field(test, "msg"), field(test, "sig"));
            EXPECT_EQ(accepted, verdict == Verdict::valid);
        }
    }
    EXPECT_EQ(count, 262);
}

TEST(WycheproofVectors, EcdhP256UncompressedPoints) {
    LOAD_VECTORS_OR_SKIP(vectors, "ecdh_secp256r1_ecpoint_test.json");
    int count = 0;
    for (const Json& group : vectors->at("testGroups")) {
        for (const Json& test : group.at("tests")) {
            SCOPED_TRACE(traceOf(test));
            ++count;
            auto scalar = scalar32(field(test, "private"));
            ASSERT_TRUE(scalar);
            auto privateKey = P256PrivateKey::fromScalar(*scalar);
            ASSERT_TRUE(privateKey);
            auto peer = P256PublicKey::fromX963(field(test, "public"));
            if (verdictOf(test) != Verdict::valid) {
                // Invalid points (off the curve, empty, bad compressed forms) and the acceptable
                // compressed point are all refused before any key agreement.
                EXPECT_FALSE(peer);
                continue;
            }
            ASSERT_TRUE(peer);
            auto secret = privateKey->sharedSecret(*peer);
            ASSERT_TRUE(secret) << secret.error().message();
            EXPECT_EQ(secret->exposeCopy(), field(test, "shared"));
        }
    }
    EXPECT_EQ(count, 355);
}

TEST(WycheproofVectors, Aes256GcmWith96BitNonceAnd128BitTag) {
    LOAD_VECTORS_OR_SKIP(vectors, "aes_gcm_test.json");
    int count = 0;
    for (const Json& group : vectors->at("testGroups")) {
        // The protocol only ever uses 256-bit keys, 12-byte nonces and 16-byte tags.
        if (group.at("keySize") != 256 || group.at("ivSize") != 96 || group.at("tagSize") != 128) {
            continue;
        }
        for (const Json& test : group.at("tests")) {
            SCOPED_TRACE(traceOf(test));
            ++count;
            Verdict verdict = verdictOf(test);
            ASSERT_NE(verdict, Verdict::acceptable) << "this file has no acceptable cases";
            Bytes key = field(test, "key");
            Bytes aad = field(test, "aad");
            Bytes combined = field(test, "iv");
            for (const char* part : {"ct", "tag"}) {
                Bytes bytes = field(test, part);
                combined.insert(combined.end(), bytes.begin(), bytes.end());
            }
            auto opened = aesGcmOpen(key, combined, aad);
            if (verdict == Verdict::invalid) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error(), CryptoError::authenticationFailure);
                continue;
            }
            ASSERT_TRUE(opened);
            EXPECT_EQ(opened->exposeCopy(), field(test, "msg"));
            auto sealed = aesGcmSealWithNonce(key, field(test, "iv"), field(test, "msg"), aad);
            ASSERT_TRUE(sealed);
            EXPECT_EQ(*sealed, combined);
        }
    }
    EXPECT_EQ(count, 66);
}

TEST(WycheproofVectors, HkdfSha256) {
    LOAD_VECTORS_OR_SKIP(vectors, "hkdf_sha256_test.json");
    int count = 0;
    for (const Json& group : vectors->at("testGroups")) {
        for (const Json& test : group.at("tests")) {
            SCOPED_TRACE(traceOf(test));
            ++count;
            Verdict verdict = verdictOf(test);
            ASSERT_NE(verdict, Verdict::acceptable) << "this file has no acceptable cases";
            auto okm = hkdfSha256(field(test, "ikm"), field(test, "salt"), field(test, "info"),
                                  test.at("size").get<std::size_t>());
            if (verdict == Verdict::invalid) {
                EXPECT_FALSE(okm);
                continue;
            }
            ASSERT_TRUE(okm) << okm.error().message();
            EXPECT_EQ(okm->exposeCopy(), field(test, "okm"));
        }
    }
    EXPECT_EQ(count, 86);
}

TEST(WycheproofVectors, HmacSha256FullAndTruncatedTags) {
    LOAD_VECTORS_OR_SKIP(vectors, "hmac_sha256_test.json");
    int count = 0;
    for (const Json& group : vectors->at("testGroups")) {
        const auto tagBytes = group.at("tagSize").get<std::size_t>() / 8;
        for (const Json& test : group.at("tests")) {
            SCOPED_TRACE(traceOf(test));
            ++count;
            Verdict verdict = verdictOf(test);
            ASSERT_NE(verdict, Verdict::acceptable) << "this file has no acceptable cases";
            Bytes key = field(test, "key");
            Bytes msg = field(test, "msg");
            Bytes tag = field(test, "tag");
            ASSERT_EQ(tag.size(), tagBytes);
            if (tagBytes == hmacSha256Length) {
                EXPECT_EQ(hmacSha256Verify(key, msg, tag).has_value(), verdict == Verdict::valid);
                continue;
            }
            // The protocol checks full tags only, and our verifier refuses any shorter one. The
            // truncated cases are checked against the matching prefix of our full tag, compared
            // the same constant-time way.
            EXPECT_FALSE(hmacSha256Verify(key, msg, tag));
            auto full = hmacSha256(key, msg);
            ASSERT_TRUE(full);
            EXPECT_EQ(constantTimeEqual(ByteView(*full).first(tagBytes), tag),
                      verdict == Verdict::valid);
        }
    }
    EXPECT_EQ(count, 174);
}

}  // namespace
}  // namespace norvanta
