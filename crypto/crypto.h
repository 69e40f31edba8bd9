// The cryptographic primitives behind one narrow interface: random bytes, SHA-256, HMAC-SHA256,
// HKDF-SHA256, AES-256-GCM and P-256 signing and key agreement for the wire protocol, and the
// Ed25519 check of the signed update feed.
//
// The crypto module sits just above base/ so that the protocol and the platform backends both
// stand on it; every component that needs a primitive comes through here, and only this
// module's implementation files touch OpenSSL. All functions are free of shared mutable
// state and may be called from any thread; key objects are immutable after creation.
// Guarantees: fixed forms and sizes (64-byte raw r‖s signatures, 65-byte X9.63 public keys,
// 32-byte shared secrets, nonce ‖ ciphertext ‖ tag sealed boxes); a public key object always
// holds a point on the curve; failures come back as error codes (`CryptoError` for what the
// caller got wrong or what did not authenticate, the "OpenSSL" category for library failures)
// and leave OpenSSL's error queue empty; secrets come back in `SecretBytes`.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <system_error>
#include <utility>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"

namespace norvanta {

// Failures of the primitives that are not faults of the library itself.
enum class CryptoError {
    incorrectKeySize = 1,    // a symmetric key or private scalar of the wrong length
    incorrectParameterSize,  // nonce, sealed box or output length out of range
    authenticationFailure,   // a sealed box that does not open under this key and data
    invalidPublicKey,        // bytes that are not an uncompressed point on P-256
    invalidPrivateKey,       // a scalar of 0 or not below the group order
};

template <>
struct ErrorCaseNames<CryptoError> {
    static constexpr const char* category = "Crypto";
    static constexpr std::array names{"incorrectKeySize", "incorrectParameterSize",
                                      "authenticationFailure", "invalidPublicKey",
                                      "invalidPrivateKey"};
};

// Errors reported by OpenSSL: the value is OpenSSL's packed error code, the message its reason
// text. (Operating-system errors that OpenSSL passes up travel as std::system_category codes.)
const std::error_category& openSslCategory();

inline constexpr std::size_t sha256Length = 32;
inline constexpr std::size_t hmacSha256Length = 32;
inline constexpr std::size_t aesGcmKeyLength = 32;
inline constexpr std::size_t aesGcmNonceLength = 12;
inline constexpr std::size_t aesGcmTagLength = 16;
inline constexpr std::size_t p256ScalarLength = 32;
inline constexpr std::size_t p256X963Length = 65;
inline constexpr std::size_t p256SignatureLength = 64;
inline constexpr std::size_t p256SharedSecretLength = 32;
inline constexpr std::size_t ed25519PublicKeyLength = 32;
inline constexpr std::size_t ed25519SignatureLength = 64;

// Bytes from the cryptographic random generator. These are the only primitives that abort: only
// when the generator itself is broken (never on anything a peer or a file supplies), since nothing
// built on such bytes would be safe and no caller could go on without them.
Bytes randomBytes(std::size_t count);
// The same for key material, from the generator's private stream.
SecretBytes randomSecret(std::size_t count);
// A random (version 4, variant 1) identifier from the same generator.
Uuid randomUuid();

// A library failure (no SHA-256 in the loaded providers, say) comes back as an error.
Result<Bytes> sha256(ByteView data);

// RFC 2104 with SHA-256; any key length.
Result<Bytes> hmacSha256(ByteView key, ByteView data);
// Constant-time check of a full 32-byte tag. Success only when the tag matches; a tag of any
// other length or a mismatch fails with authenticationFailure, a library failure with its own
// error, so that every failure rejects.
Result<void> hmacSha256Verify(ByteView key, ByteView data, ByteView tag);

// RFC 5869 extract-then-expand. An empty salt means the RFC's string of zero bytes. `length`
// must be 1 to 8160 (255 blocks), else incorrectParameterSize.
Result<SecretBytes> hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info,
                               std::size_t length);

// AES-256-GCM in the combined form nonce(12) ‖ ciphertext ‖ tag(16), with a fresh random nonce.
Result<Bytes> aesGcmSeal(ByteView key, ByteView plaintext, ByteView aad);
// The same with a caller-chosen 12-byte nonce: for known-answer checks, and for callers that take
// the nonce from one draw of the random generator together with other random values. Reusing a
// nonce under one key breaks the cipher, so a nonce given here must come fresh from randomBytes.
Result<Bytes> aesGcmSealWithNonce(ByteView key, ByteView nonce, ByteView plaintext, ByteView aad);
// Opens a combined box. Shorter than 28 bytes → incorrectParameterSize; any mismatch of key,
// nonce, ciphertext, tag or aad → authenticationFailure, and no plaintext is released.
Result<SecretBytes> aesGcmOpen(ByteView key, ByteView combined, ByteView aad);

// A P-256 public key; always a valid point. Compared by its X9.63 form. The point is decoded
// once, when the key is made; copies share that decoded form, so agreeing and verifying with
// a key never decode it again.
class P256PublicKey {
public:
    // Accepts exactly 65 bytes 0x04 ‖ X ‖ Y naming a point on the curve; compressed, hybrid and
    // off-curve encodings fail with invalidPublicKey.
    static Result<P256PublicKey> fromX963(ByteView x963);

    const Bytes& x963() const { return x963_; }

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) {
        return a.x963_ == b.x963_;
    }

    struct Decoded;

private:
    P256PublicKey(Bytes x963, std::shared_ptr<const Decoded> decoded)
        : x963_(std::move(x963)), decoded_(std::move(decoded)) {}
    friend class P256PrivateKey;
    friend bool ecdsaVerify(const P256PublicKey& key, std::initializer_list<ByteView> parts,
                            ByteView signature);
    Bytes x963_;
    std::shared_ptr<const Decoded> decoded_;
};

// A P-256 private key held in memory. Copies share one immutable key object, so copying is
// cheap and never duplicates the scalar.
class P256PrivateKey {
public:
    // A fresh key. With `compactRepresentable` the public point's Y is the smaller of y and
    // p − y, so the point can be rebuilt from X alone (the scalar is negated when needed).
    static Result<P256PrivateKey> generate(bool compactRepresentable);
    // From a 32-byte big-endian scalar in [1, n − 1]; other lengths → incorrectKeySize,
    // 0 or ≥ n → invalidPrivateKey.
    static Result<P256PrivateKey> fromScalar(ByteView scalar);

    SecretBytes scalar() const;
    const P256PublicKey& publicKey() const;

    // ECDSA over SHA-256 of `data`, raw r ‖ s (64 bytes).
    Result<Bytes> sign(ByteView data) const;
    // ECDH: the 32-byte X coordinate of the shared point.
    Result<SecretBytes> sharedSecret(const P256PublicKey& peer) const;

    struct Impl;

private:
    explicit P256PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

// Verifies a raw 64-byte r ‖ s signature over SHA-256 of `data`. Any other length, r or s out
// of range, or a signature that does not match gives false.
bool ecdsaVerify(const P256PublicKey& key, ByteView data, ByteView signature);
// The same over the concatenation of `parts`, without joining them into one buffer first.
bool ecdsaVerify(const P256PublicKey& key, std::initializer_list<ByteView> parts,
                 ByteView signature);

// Verifies an Ed25519 signature (RFC 8032, pure form: over the message itself) under a raw
// 32-byte public key. A key or signature of any other length, bytes that are not a valid key,
// or a signature that does not match gives false; as with ecdsaVerify, every failure rejects.
bool ed25519Verify(ByteView publicKey, ByteView message, ByteView signature);

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::CryptoError)
