// A test-only Ed25519 signer, so that tests of code that checks Ed25519 signatures (the signed
// update feed) can make keys and signatures of their own without reaching for OpenSSL. The
// product only ever verifies (crypto/crypto.h `ed25519Verify`); it never signs.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/result.h"

namespace norvanta::testing {

class Ed25519Signer {
public:
    // A fresh random key pair; a library failure comes back as its "OpenSSL" error.
    static Result<Ed25519Signer> generate();

    // The raw 32-byte public key (RFC 8032).
    const Bytes& publicKey() const { return publicKey_; }
    // The 64-byte signature of `message` (pure Ed25519, over the message itself).
    Result<Bytes> sign(ByteView message) const;

    struct Impl;

private:
    Ed25519Signer(std::shared_ptr<const Impl> impl, Bytes publicKey)
        : impl_(std::move(impl)), publicKey_(std::move(publicKey)) {}
    std::shared_ptr<const Impl> impl_;
    Bytes publicKey_;
};

}  // namespace norvanta::testing
