/*
 * Generates Ed25519 keys and signs with them through OpenSSL's EVP calls, keeping the private key
 * in an Impl that copies of a signer share and turning any failed step into an error code from
 * OpenSSL's queue.
 */
#include "crypto/testing/ed25519_signer.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <system_error>
#include <utility>

#include "crypto/crypto.h"

namespace norvanta::testing {

struct Ed25519Signer::Impl {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

namespace {

Failure<std::error_code> openSslFailure() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    // A length mismatch can get here with nothing queued, and an error code of 0 would read as
    // success, so a generic internal error stands in.
    if (code == 0) code = ERR_PACK(ERR_LIB_EVP, 0, ERR_R_INTERNAL_ERROR);
    return fail(std::error_code(static_cast<int>(code), openSslCategory()));
}

}  // namespace

Result<Ed25519Signer> Ed25519Signer::generate() {
    auto impl = std::make_shared<Impl>();
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!impl->key) return openSslFailure();
    Bytes publicKey(ed25519PublicKeyLength);
    std::size_t length = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(impl->key.get(), publicKey.data(), &length) != 1 ||
        length != ed25519PublicKeyLength) {
        return openSslFailure();
    }
    return Ed25519Signer(std::move(impl), std::move(publicKey));
}

Result<Bytes> Ed25519Signer::sign(ByteView message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Bytes signature(ed25519SignatureLength);
    std::size_t length = signature.size();
    // An empty view may hold a null pointer; this gives the call a real address to go with length
    // 0.
    static const std::uint8_t empty[1] = {0};
    // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
    // digest named here.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length,
                       message.empty() ? empty : message.data(), message.size()) != 1 ||
        length != ed25519SignatureLength) {
        return openSslFailure();
    }
    return signature;
}

}  // namespace norvanta::testing
