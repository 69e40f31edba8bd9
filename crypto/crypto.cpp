/*
 * Implements hashing, HMAC, HKDF, AES-256-GCM, P-256 keys and signature checks on top of OpenSSL.
 * Functions that return a Result check lengths where the scheme fixes or limits them, then turn a
 * library failure into an error value through openSslFailure(), which also empties the thread's
 * error queue; the signature checks answer plain false instead, and the random functions abort.
 * Every P-256 private key is built by fromScalar(), which derives the public half. Decoded keys
 * are kept with the key objects, so signing, key agreement and verification need not parse them
 * again.
 */
#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace norvanta {
namespace {

// The free function is part of the type, so the pointers below need not store one. Big numbers and
// curve points use the clearing variants, since they can hold secret values.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, Deleter<EVP_MAC, EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_clear_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Lets packed OpenSSL error codes travel as std::error_code. A code without a reason text still
// yields its number.
class OpenSslCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "OpenSSL"; }
    std::string message(int value) const override {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(value));
        if (reason != nullptr) return reason;
        return "OpenSSL error " + std::to_string(value);
    }
};

// The earliest queued error (the root cause); the queue is left empty for the next caller.
std::error_code takeOpenSslError() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // Some calls fail without queueing anything; they still must not pass as success.
    if (code == 0) code = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_INTERNAL_ERROR);
    // A system error carries an errno value in its reason field, so it is reported under the
    // system category, where that number has its meaning.
    if (ERR_SYSTEM_ERROR(code)) {
        return {static_cast<int>(ERR_GET_REASON(code)), std::system_category()};
    }
    // With system errors handled above, the packed code fits a non-negative int, so message() can
    // cast it back unchanged.
    return {static_cast<int>(code), openSslCategory()};
}

Failure<std::error_code> openSslFailure() {
    return {takeOpenSslError()};
}

// For the random generator only: callers cannot go on without random bytes, and continuing
// with predictable ones would be worse than stopping.
[[noreturn]] void brokenGenerator() {
    std::abort();
}

// OpenSSL takes int lengths and may reject null pointers even for empty inputs.
constexpr std::size_t maxLength = INT_MAX;
const std::uint8_t emptyInput[1] = {0};
const std::uint8_t* pointerOf(ByteView bytes) {
    return bytes.empty() ? emptyInput : bytes.data();
}
// The OSSL_PARAM constructors take non-const pointers even for input. The parameters built from
// this are only read, so casting const away changes no caller's data.
void* mutablePointerOf(ByteView bytes) {
    return const_cast<std::uint8_t*>(pointerOf(bytes));
}

// Whether the calling thread works in the process's own library context. (Null makes no change;
// it only reports the thread's default.)
bool inGlobalLibraryContext() {
    return OSSL_LIB_CTX_set0_default(nullptr) == OSSL_LIB_CTX_get0_global_default();
}

// An algorithm fetched once from the process's library context and reused, since every fetch is
// a locked lookup by name. A thread that has made another context its default fetches afresh,
// as does every call when the first fetch failed, so a call gets what its own fetch would give.
template <class T, T* (*Fetch)(OSSL_LIB_CTX*, const char*, const char*), void (*Free)(T*)>
class Algorithm {
public:
    using Owned = std::unique_ptr<T, Deleter<T, Free>>;

    explicit Algorithm(const char* name)
        : name_(name), processWide_(Fetch(OSSL_LIB_CTX_get0_global_default(), name, nullptr)) {
        // A failed fetch queues errors, which are dropped here because get() fetches again and
        // leaves the error of that attempt.
        if (!processWide_) ERR_clear_error();
    }

    // The algorithm for this call; a fresh fetch is kept alive by `scratch`. Null, with the
    // library's error queued, when the algorithm is not available.
    T* get(Owned& scratch) const {
        if (processWide_ && inGlobalLibraryContext()) return processWide_.get();
        // Null stands for the calling thread's default context, which may differ from the
        // process-wide one used in the constructor.
        scratch.reset(Fetch(nullptr, name_, nullptr));
        return scratch.get();
    }

private:
    // A bare pointer, so the name must outlive this object; both instances below pass string
    // literals.
    const char* name_;
    Owned processWide_;
};

using CipherAlgorithm = Algorithm<EVP_CIPHER, EVP_CIPHER_fetch, EVP_CIPHER_free>;
using KdfAlgorithm = Algorithm<EVP_KDF, EVP_KDF_fetch, EVP_KDF_free>;

const CipherAlgorithm& aes256Gcm() {
    // Initialised on first use and only once, even when several threads arrive together.
    static const CipherAlgorithm cipher("AES-256-GCM");
    return cipher;
}

const KdfAlgorithm& hkdf() {
    static const KdfAlgorithm kdf("HKDF");
    return kdf;
}

// Writable arrays, because the OSSL_PARAM string constructor takes a char* and not a const char*.
char sha256Name[] = "SHA256";
char p256Name[] = SN_X9_62_prime256v1;

// The field prime p and the group order n are borrowed from group and stay valid only as long as
// it lives.
struct Curve {
    GroupPtr group;
    const BIGNUM* p = nullptr;
    const BIGNUM* n = nullptr;
};

// The curve's constants, or null when the library cannot provide them.
const Curve* p256() {
    static const Curve curve = [] {
        Curve c;
        c.group.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
        if (c.group) {
            c.p = EC_GROUP_get0_field(c.group.get());
            c.n = EC_GROUP_get0_order(c.group.get());
        }
        return c;
    }();
    if (curve.p == nullptr || curve.n == nullptr) return nullptr;
    return &curve;
}

// Builds a public EVP key from an X9.63 point; OpenSSL decodes and checks the point here.
Result<PkeyPtr> publicPkey(ByteView x963) {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, p256Name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, mutablePointerOf(x963),
                                          x963.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        // raw is still null when an earlier step failed; EVP_PKEY_free accepts that.
        EVP_PKEY_free(raw);
        return openSslFailure();
    }
    return PkeyPtr(raw);
}

// Returns nonce, ciphertext and tag in one buffer, with the cipher writing straight into its place
// there. With a 16-byte tag, 5 bytes of plaintext give 12 + 5 + 16 = 33 bytes.
Result<Bytes> sealWithNonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    if (key.size() != aesGcmKeyLength) return fail(CryptoError::incorrectKeySize);
    // The plaintext limit leaves room for nonce and tag, so the result never exceeds the maxLength
    // that aesGcmOpen() accepts, and the int casts below cannot overflow.
    if (nonce.size() != aesGcmNonceLength || aad.size() > maxLength ||
        plaintext.size() > maxLength - aesGcmNonceLength - aesGcmTagLength) {
        return fail(CryptoError::incorrectParameterSize);
    }
    Bytes out(aesGcmNonceLength + plaintext.size() + aesGcmTagLength);
    std::copy(nonce.begin(), nonce.end(), out.begin());
    std::uint8_t* ciphertext = out.data() + aesGcmNonceLength;
    std::uint8_t* tag = ciphertext + plaintext.size();

    CipherAlgorithm::Owned fetched;
    const EVP_CIPHER* cipher = aes256Gcm().get(fetched);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // 12 bytes is the cipher's default nonce length, so key and nonce go in with one call.
    if (cipher == nullptr || !ctx ||
        EVP_EncryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
        return openSslFailure();
    }
    // A null output pointer marks the input as additional data: authenticated but not encrypted.
    // It has to go in before any plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                          static_cast<int>(aad.size())) != 1) {
        return openSslFailure();
    }
    // GCM produces as many bytes as it takes in, so any other length counts as a failure.
    if (!plaintext.empty() && (EVP_EncryptUpdate(ctx.get(), ciphertext, &length, plaintext.data(),
                                                 static_cast<int>(plaintext.size())) != 1 ||
                               static_cast<std::size_t>(length) != plaintext.size())) {
        return openSslFailure();
    }
    // GCM writes nothing at the end; the buffer only has to be a valid address.
    std::uint8_t finalBlock[16];
    // The tag exists only once the final call has succeeded, so it is read after that and not
    // before.
    if (EVP_EncryptFinal_ex(ctx.get(), finalBlock, &length) != 1 || length != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, aesGcmTagLength, tag) != 1) {
        return openSslFailure();
    }
    return out;
}

}  // namespace

// A single instance, because std::error_code compares categories by address.
const std::error_category& openSslCategory() {
    static const OpenSslCategory category;
    return category;
}

Bytes randomBytes(std::size_t count) {
    Bytes out(count);
    // RAND_bytes takes an int length, so a large request is split: 3 GiB needs two rounds, the
    // first of INT_MAX bytes. A count of 0 makes no call.
    for (std::size_t done = 0; done < count;) {
        int chunk = static_cast<int>(std::min(count - done, maxLength));
        if (RAND_bytes(out.data() + done, chunk) != 1) brokenGenerator();
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

Uuid randomUuid() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) brokenGenerator();
    return Uuid::version4(bytes);
}

SecretBytes randomSecret(std::size_t count) {
    SecretBytes out(count);
    for (std::size_t done = 0; done < count;) {
        int chunk = static_cast<int>(std::min(count - done, maxLength));
        // RAND_priv_bytes draws from a generator kept apart from the one behind RAND_bytes, whose
        // output, such as nonces, is openly visible.
        if (RAND_priv_bytes(out.data() + done, chunk) != 1) brokenGenerator();
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

Result<Bytes> sha256(ByteView data) {
    Bytes digest(sha256Length);
    unsigned int length = 0;
    // The written size is checked as well. If only that differs, the error queue is empty and
    // takeOpenSslError() supplies its fallback code.
    if (EVP_Digest(pointerOf(data), data.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != sha256Length) {
        return openSslFailure();
    }
    return digest;
}

Result<Bytes> hmacSha256(ByteView key, ByteView data) {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    // A failed fetch leaves ctx null too, so the single test of ctx below covers both steps.
    MacCtxPtr ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha256Name, 0),
        OSSL_PARAM_construct_end(),
    };
    Bytes tag(hmacSha256Length);
    std::size_t length = 0;
    // An empty key still needs a valid address here: a null key pointer would tell EVP_MAC_init
    // that no key is being given.
    if (!ctx || EVP_MAC_init(ctx.get(), pointerOf(key), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), pointerOf(data), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), tag.data(), &length, tag.size()) != 1 ||
        length != hmacSha256Length) {
        return openSslFailure();
    }
    return tag;
}

// Recomputes the tag and compares with constantTimeEqual(), as a plain comparison could stop at
// the first differing byte and show by its timing how much matched. A library failure while
// recomputing comes back as its own error, not as authenticationFailure.
Result<void> hmacSha256Verify(ByteView key, ByteView data, ByteView tag) {
    if (tag.size() != hmacSha256Length) return fail(CryptoError::authenticationFailure);
    return hmacSha256(key, data).and_then([&](const Bytes& expected) -> Result<void> {
        if (!constantTimeEqual(expected, tag)) return fail(CryptoError::authenticationFailure);
        return {};
    });
}

Result<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info,
                               std::size_t length) {
    // HKDF can expand to at most 255 digest blocks, which for SHA-256 is 255 × 32 = 8160 bytes.
    if (length == 0 || length > 255 * sha256Length) {
        return fail(CryptoError::incorrectParameterSize);
    }
    KdfAlgorithm::Owned fetched;
    EVP_KDF* kdf = hkdf().get(fetched);
    KdfCtxPtr ctx(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, sha256Name, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutablePointerOf(inputKeyMaterial),
                                          inputKeyMaterial.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutablePointerOf(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutablePointerOf(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes out(length);
    if (!ctx || EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        return openSslFailure();
    }
    return out;
}

// Draws a fresh nonce for each call, which is what lets one key seal many messages. The nonce
// leads the result, so the caller need not keep it.
Result<Bytes> aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad) {
    Bytes nonce = randomBytes(aesGcmNonceLength);
    return sealWithNonce(key, nonce, plaintext, aad);
}

// Here the caller answers for the nonce: using one twice with the same key breaks both the secrecy
// and the authentication of GCM.
Result<Bytes> aesGcmSealWithNonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad) {
    return sealWithNonce(key, nonce, plaintext, aad);
}

Result<SecretBytes> aesGcmOpen(ByteView key, ByteView combined, ByteView aad) {
    if (key.size() != aesGcmKeyLength) return fail(CryptoError::incorrectKeySize);
    // The shortest input is a nonce and a tag around an empty ciphertext. Testing this first keeps
    // the subtraction below from wrapping around.
    if (combined.size() < aesGcmNonceLength + aesGcmTagLength || combined.size() > maxLength ||
        aad.size() > maxLength) {
        return fail(CryptoError::incorrectParameterSize);
    }
    ByteView nonce = combined.first(aesGcmNonceLength);
    ByteView ciphertext =
        combined.subspan(aesGcmNonceLength, combined.size() - aesGcmNonceLength - aesGcmTagLength);
    ByteView tag = combined.last(aesGcmTagLength);

    CipherAlgorithm::Owned fetched;
    const EVP_CIPHER* cipher = aes256Gcm().get(fetched);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (cipher == nullptr || !ctx ||
        EVP_DecryptInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), nullptr) != 1) {
        return openSslFailure();
    }
    // Must be the same bytes as were given when sealing, and must go in before the ciphertext;
    // otherwise the tag will not match.
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &length, aad.data(),
                                          static_cast<int>(aad.size())) != 1) {
        return openSslFailure();
    }
    // Until the tag checks out this buffer holds unauthenticated plaintext; on failure it is
    // wiped with the SecretBytes and never returned.
    SecretBytes plaintext(ciphertext.size());
    if (!ciphertext.empty() &&
        (EVP_DecryptUpdate(ctx.get(), plaintext.data(), &length, ciphertext.data(),
                           static_cast<int>(ciphertext.size())) != 1 ||
         static_cast<std::size_t>(length) != ciphertext.size())) {
        return openSslFailure();
    }
    // The expected tag has to be set before the final call, which does the comparison. The control
    // call wants a non-const pointer but only reads from it.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, aesGcmTagLength,
                            const_cast<std::uint8_t*>(tag.data())) != 1) {
        return openSslFailure();
    }
    std::uint8_t finalBlock[16];
    // A failure here means that the key, nonce, additional data, ciphertext or tag does not fit
    // the others. The queue is cleared so that a later failure is not blamed on this one.
    if (EVP_DecryptFinal_ex(ctx.get(), finalBlock, &length) != 1) {
        ERR_clear_error();
        return fail(CryptoError::authenticationFailure);
    }
    return plaintext;
}

// The parsed form of the key, held through a shared pointer to const so that several key objects
// can use one OpenSSL object.
struct P256PublicKey::Decoded {
    PkeyPtr pkey;
};

Result<P256PublicKey> P256PublicKey::fromX963(ByteView x963) {
    // OpenSSL would also take compressed and hybrid forms; the protocol admits only 04 ‖ X ‖ Y.
    if (x963.size() != p256X963Length || x963[0] != 0x04) {
        return fail(CryptoError::invalidPublicKey);
    }
    auto pkey = publicPkey(x963);
    // Whatever OpenSSL's own reason, a point it cannot decode is reported as a bad key;
    // publicPkey() has already emptied the error queue.
    if (!pkey) return fail(CryptoError::invalidPublicKey);
    // On-curve and not the point at infinity; with cofactor 1 that makes it a valid P-256 key.
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey->get(), nullptr));
    if (!ctx) return openSslFailure();
    if (EVP_PKEY_public_check_quick(ctx.get()) != 1) {
        ERR_clear_error();
        return fail(CryptoError::invalidPublicKey);
    }
    return P256PublicKey(Bytes(x963.begin(), x963.end()),
                         std::make_shared<const Decoded>(Decoded{std::move(*pkey)}));
}

// Holds the pair for signing and key agreement, the raw scalar for export and the public half. It
// is const once built.
struct P256PrivateKey::Impl {
    PkeyPtr pkey;
    SecretBytes scalar;
    P256PublicKey publicKey;
};

// Uses OpenSSL to draw a key pair, then keeps only the scalar and rebuilds the key through
// fromScalar(), so generated and imported keys are put together the same way.
Result<P256PrivateKey> P256PrivateKey::generate(bool compactRepresentable) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", p256Name));
    if (!key) return openSslFailure();
    BIGNUM* rawScalar = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawScalar) != 1) {
        return openSslFailure();
    }
    // The library allocated this number into the null pointer above; from here the wrapper owns it
    // and clears it when freeing.
    BnPtr scalar(rawScalar);
    // Brings Y to the smaller of y and p − y. With 23 as a toy p, y = 15 gives otherY = 8, so the
    // scalar is negated; y = 8 gives 15 and it stays. p is odd, so the two are never equal.
    if (compactRepresentable) {
        BIGNUM* rawY = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &rawY) != 1) {
            return openSslFailure();
        }
        BnPtr y(rawY);
        BnPtr otherY(BN_new());
        const Curve* curve = p256();
        if (curve == nullptr || !otherY || BN_sub(otherY.get(), curve->p, y.get()) != 1) {
            return openSslFailure();
        }
        // n − d gives the point (x, p − y): the same X with the other, smaller Y.
        if (BN_cmp(y.get(), otherY.get()) > 0 &&
            BN_sub(scalar.get(), curve->n, scalar.get()) != 1) {
            return openSslFailure();
        }
    }
    SecretBytes bytes(p256ScalarLength);
    // Pads with leading zeros to the fixed length, as a small scalar has fewer significant bytes
    // and fromScalar() takes only the full size.
    if (BN_bn2binpad(scalar.get(), bytes.data(), static_cast<int>(bytes.size())) !=
        static_cast<int>(p256ScalarLength)) {
        return openSslFailure();
    }
    return fromScalar(bytes.view());
}

// Builds a complete key from a big-endian scalar: range check first, then the public point, then
// separate OpenSSL objects for the pair and for the public half.
Result<P256PrivateKey> P256PrivateKey::fromScalar(ByteView scalar) {
    if (scalar.size() != p256ScalarLength) return fail(CryptoError::incorrectKeySize);
    const Curve* curvePointer = p256();
    if (curvePointer == nullptr) return openSslFailure();
    const Curve& curve = *curvePointer;
    // The secure variants take their memory from OpenSSL's secure heap when the process has set
    // one up.
    BnPtr d(BN_secure_new());
    if (!d || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
        return openSslFailure();
    }
    // Valid scalars run from 1 to n − 1. Both 0 and n would give the point at infinity, and a
    // larger value would repeat the key of a smaller one.
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), curve.n) >= 0) {
        return fail(CryptoError::invalidPrivateKey);
    }

    // EVP has no call that derives the public point from a bare scalar.
    BnCtxPtr bnCtx(BN_CTX_secure_new());
    PointPtr point(EC_POINT_new(curve.group.get()));
    Bytes x963(p256X963Length);
    // With no second point given, the multiplication is d times the curve's generator. The result
    // is written uncompressed, the form that publicPkey() and fromX963() take.
    if (!bnCtx || !point ||
        EC_POINT_mul(curve.group.get(), point.get(), d.get(), nullptr, nullptr, bnCtx.get()) != 1 ||
        EC_POINT_point2oct(curve.group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED,
                           x963.data(), x963.size(), bnCtx.get()) != p256X963Length) {
        return openSslFailure();
    }

    ParamBldPtr builder(OSSL_PARAM_BLD_new());
    if (!builder ||
        OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, p256Name, 0) !=
            1 ||
        OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, x963.data(),
                                         x963.size()) != 1) {
        return openSslFailure();
    }
    // The public half gets a key object of its own, so that no copy of it holds the scalar.
    auto publicKey = publicPkey(x963);
    // The library error was already taken from the queue by publicPkey(), so its value is passed
    // on; asking the queue again would yield only the fallback code.
    if (!publicKey) return Failure{publicKey.error()};
    // The builder holds pointers to what was pushed, so d and x963 must stay unchanged until this
    // call copies them. That is why x963 is moved from only at the end.
    ParamsPtr params(OSSL_PARAM_BLD_to_param(builder.get()));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        EVP_PKEY_free(raw);
        return openSslFailure();
    }
    // The public key is assembled directly instead of through fromX963(): its point was just
    // computed from a scalar in range, so the checks for foreign input would add nothing.
    auto impl = std::make_shared<const Impl>(
        Impl{PkeyPtr(raw), SecretBytes(scalar),
             P256PublicKey(std::move(x963), std::make_shared<const P256PublicKey::Decoded>(
                                                P256PublicKey::Decoded{std::move(*publicKey)}))});
    return P256PrivateKey(std::move(impl));
}

// Hands out a copy, so the caller can wipe or drop it without harming the key.
SecretBytes P256PrivateKey::scalar() const {
    return impl_->scalar.copy();
}

// The reference is valid only while some P256PrivateKey still shares this impl_.
const P256PublicKey& P256PrivateKey::publicKey() const {
    return impl_->publicKey;
}

// Signs the SHA-256 digest of data with ECDSA and returns r followed by s. The first
// EVP_DigestSign call has no buffer and only asks for the largest DER size.
Result<Bytes> P256PrivateKey::sign(ByteView data) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    std::size_t derLength = 0;
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, impl_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &derLength, pointerOf(data), data.size()) != 1) {
        return openSslFailure();
    }
    Bytes der(derLength);
    // derLength goes in as the buffer size and comes back as the true size, which can be smaller
    // because DER integers vary in length. The parse below must use the new value.
    if (EVP_DigestSign(ctx.get(), der.data(), &derLength, pointerOf(data), data.size()) != 1) {
        return openSslFailure();
    }
    // OpenSSL speaks DER; the protocol carries r and s as two fixed 32-byte fields.
    const unsigned char* cursor = der.data();
    SigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derLength)));
    if (!signature) return openSslFailure();
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    // r and s stay owned by signature and must not be freed here.
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(p256SignatureLength);
    // Each number is padded with leading zeros to 32 bytes, so s starts at offset 32 even when r
    // has only 31 significant bytes.
    if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32) {
        return openSslFailure();
    }
    return raw;
}

// Runs ECDH and returns the raw shared X coordinate. That value is not uniformly random, so it
// suits the input of a key derivation such as hkdfSha256() and not direct use as a key.
Result<SecretBytes> P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    // Only a moved-from key has no decoded form.
    if (!peer.decoded_) return fail(CryptoError::invalidPublicKey);
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
    std::size_t length = 0;
    // The peer point was checked when the P256PublicKey was made; no need to check it again.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.decoded_->pkey.get(), 0) != 1 ||
        EVP_PKEY_derive(ctx.get(), nullptr, &length) != 1 || length != p256SharedSecretLength) {
        return openSslFailure();
    }
    SecretBytes secret(length);
    // The call before this one only reported the size; this one writes the secret and updates
    // length, which is therefore checked again.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 ||
        length != p256SharedSecretLength) {
        return openSslFailure();
    }
    return secret;
}

bool ecdsaVerify(const P256PublicKey& key, ByteView data, ByteView signature) {
    return ecdsaVerify(key, std::initializer_list<ByteView>{data}, signature);
}

// Verifies over the parts as if joined, without copying them together. The parts "ab" and "c"
// verify like "abc", so the boundaries between them are not covered by the signature.
bool ecdsaVerify(const P256PublicKey& key, std::initializer_list<ByteView> parts,
                 ByteView signature) {
    if (signature.size() != p256SignatureLength || !key.decoded_) return false;

    BnPtr r(BN_bin2bn(signature.data(), 32, nullptr));
    BnPtr s(BN_bin2bn(signature.data() + 32, 32, nullptr));
    SigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. Until then their wrappers
    // must keep them, and afterwards must let go, or they would be freed twice.
    if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        ERR_clear_error();
        return false;
    }
    r.release();  // now owned by sig
    s.release();
    // Without an output pointer this only measures. The size varies, as DER drops leading zeros
    // and adds one zero byte when the top bit is set.
    int derLength = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (derLength <= 0) {
        ERR_clear_error();
        return false;
    }
    Bytes der(static_cast<std::size_t>(derLength));
    // i2d_ECDSA_SIG advances the pointer it is given, so it gets a separate one.
    unsigned char* cursor = der.data();
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // OpenSSL itself rejects r or s of 0 or not below the group order.
    bool valid = i2d_ECDSA_SIG(sig.get(), &cursor) == derLength && ctx &&
                 EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr,
                                      key.decoded_->pkey.get()) == 1;
    // Once valid is false, the short circuit skips the remaining library calls, so a null ctx is
    // never used.
    for (ByteView part : parts) {
        valid = valid && EVP_DigestVerifyUpdate(ctx.get(), pointerOf(part), part.size()) == 1;
    }
    valid = valid && EVP_DigestVerifyFinal(ctx.get(), der.data(), der.size()) == 1;
    // A rejected signature can leave errors queued. The verdict is already in valid, so they are
    // dropped before the next caller looks.
    ERR_clear_error();
    return valid;
}

// Takes the message whole, because OpenSSL's Ed25519 works in one shot and has no update step as
// ecdsaVerify() uses for its parts. A wrong length, an unusable key and a library failure all read
// as false.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature) {
    if (publicKey.size() != ed25519PublicKeyLength || signature.size() != ed25519SignatureLength) {
        return false;
    }
    PkeyPtr key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    MdCtxPtr ctx(EVP_MD_CTX_new());
    // Ed25519 hashes inside the signature scheme, so no digest is named.
    const bool valid = key && ctx &&
                       EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                       EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                                        pointerOf(message), message.size()) == 1;
    ERR_clear_error();
    return valid;
}

}  // namespace norvanta
