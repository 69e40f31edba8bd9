/*
 * Makes P-256 signing and key-agreement keys inside a TPM 2.0 through the ESYS library and hands
 * them out with a blob from which the same TPM can load them again. One connection owns the TSS
 * contexts and a storage parent; the store and its keys share it, and its mutex covers each load,
 * use and flush. Creating a key wraps it under the parent and puts a header in front, whose bytes
 * are also in the key's policy digest. Restoring checks the blob's bytes first and then has the
 * TPM load it. A transport error marks the connection lost for good, and later operations report
 * unavailable.
 */
#include "linux/tpm_key_store.h"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto/crypto.h"

namespace norvanta {

namespace {

// Part of the header, and through headerPolicy part of each key: with another number here, restore
// refuses the blobs written before.
constexpr std::uint8_t blobFormat = 1;
constexpr std::size_t coordinateLength = 32;
// Goes into each key's authPolicy, so blobs made under a different label no longer pass
// matchesTemplate. Label and header together must fit the 32 policy bytes: 17 characters here plus
// 7 header bytes make 24, and 8 zero bytes follow.
constexpr std::string_view policyLabel = "Norvanta TPM key ";

// (p − 1) / 2 for the P-256 prime p: y is the smaller of y and p − y exactly when y ≤ this.
constexpr std::uint8_t halfPrime[coordinateLength] = {
    0x7f, 0xff, 0xff, 0xff, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// Structures that ESYS returns come from its own allocator and go back through Esys_Free.
// unique_ptr skips the deleter for null, so a failed command that left its output null needs no
// special case.
template <class T>
struct EsysFree {
    void operator()(T* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// Format, purpose and protection take one byte each, then come the flags as four big-endian bytes:
// flags of 5 end the header with 00 00 00 05. restore cuts the header off at blobHeaderLength, so
// that constant has to agree with what is appended here.
Bytes blobHeader(KeyPurpose purpose, const AccessControl& access) {
    Bytes header{blobFormat, static_cast<std::uint8_t>(purpose),
                 static_cast<std::uint8_t>(access.protection)};
    appendBigEndian(header, access.flags, 4);
    return header;
}

// The authPolicy digest that binds the header into the key: label ‖ header, zero-padded to the
// SHA-256 size the TPM requires of a policy. The key is used by password (userWithAuth), so the
// policy itself never authorises anything.
TPM2B_DIGEST headerPolicy(ByteView header) {
    TPM2B_DIGEST policy{};
    policy.size = 32;
    std::memcpy(policy.buffer, policyLabel.data(), policyLabel.size());
    std::memcpy(policy.buffer + policyLabel.size(), header.data(), header.size());
    return policy;
}

// Used in both directions: createKey sends it to the TPM, and matchesTemplate compares a blob's
// public area with it. A change to a field compared there therefore also shuts out the blobs of
// existing keys.
TPM2B_PUBLIC keyTemplate(KeyPurpose purpose, ByteView header) {
    TPM2B_PUBLIC key{};
    TPMT_PUBLIC& area = key.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    // FIXEDTPM and FIXEDPARENT keep the key from being duplicated to another TPM or parent,
    // SENSITIVEDATAORIGIN says the TPM generated the private part itself, and NODA exempts the key
    // from the dictionary-attack lockout.
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                            TPMA_OBJECT_NODA;
    area.authPolicy = headerPolicy(header);
    TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    if (purpose == KeyPurpose::signing) {
        area.objectAttributes |= TPMA_OBJECT_SIGN_ENCRYPT;
        ecc.scheme.scheme = TPM2_ALG_ECDSA;
        ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    } else {
        area.objectAttributes |= TPMA_OBJECT_DECRYPT;
        ecc.scheme.scheme = TPM2_ALG_ECDH;
        ecc.scheme.details.ecdh.hashAlg = TPM2_ALG_SHA256;
    }
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return key;
}

// The storage parent: the usual restricted decryption key template, so the TPM derives the same
// key from the owner seed every time.
TPM2B_PUBLIC parentTemplate() {
    // Must stay as it is, field for field: the TPM derives the primary key from the owner seed and
    // this template, so any change yields another parent, under which the blobs already stored
    // fail to load.
    TPM2B_PUBLIC key{};
    TPMT_PUBLIC& area = key.publicArea;
    area.type = TPM2_ALG_ECC;
    area.nameAlg = TPM2_ALG_SHA256;
    area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                            TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                            TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    // The unique field is an input to the derivation too, so its two 32-byte sizes belong to the
    // template even though the TPM replaces the contents with the real point.
    area.unique.ecc.x.size = coordinateLength;
    area.unique.ecc.y.size = coordinateLength;
    return key;
}

// The same key fields as the template for this purpose and header; the point is the key's own.
bool matchesTemplate(const TPMT_PUBLIC& area, KeyPurpose purpose, ByteView header) {
    const TPMT_PUBLIC expected = keyTemplate(purpose, header).publicArea;
    const TPMS_ECC_PARMS& ecc = area.parameters.eccDetail;
    const TPMS_ECC_PARMS& wanted = expected.parameters.eccDetail;
    // Compares field by field, since a memcmp of the whole structure would also see the point,
    // padding and unused union bytes. ECDSA and ECDH schemes both hold just a hash algorithm at
    // the same place in the union, so reading ecdsa.hashAlg serves both purposes. The bounds on x
    // and y are what lets callers pass them to appendCoordinate.
    return area.type == expected.type && area.nameAlg == expected.nameAlg &&
           area.objectAttributes == expected.objectAttributes &&
           area.authPolicy.size == expected.authPolicy.size &&
           std::memcmp(area.authPolicy.buffer, expected.authPolicy.buffer,
                       expected.authPolicy.size) == 0 &&
           ecc.symmetric.algorithm == wanted.symmetric.algorithm &&
           ecc.scheme.scheme == wanted.scheme.scheme &&
           ecc.scheme.details.ecdsa.hashAlg == wanted.scheme.details.ecdsa.hashAlg &&
           ecc.curveID == wanted.curveID && ecc.kdf.scheme == wanted.kdf.scheme &&
           area.unique.ecc.x.size <= coordinateLength && area.unique.ecc.y.size <= coordinateLength;
}

// A coordinate as the TPM gave it, left-padded to 32 bytes.
void appendCoordinate(Bytes& out, const TPM2B_ECC_PARAMETER& value) {
    // Callers must have checked that value.size is at most 32: the subtraction is unsigned and
    // would wrap to a huge count. A 31-byte value gives one zero byte and then its 31 bytes.
    out.insert(out.end(), coordinateLength - value.size, 0);
    out.insert(out.end(), value.buffer, value.buffer + value.size);
}

// The uncompressed X9.63 form: 0x04, then x and y at 32 bytes each, 65 bytes in all.
Bytes x963(const TPMS_ECC_POINT& point) {
    Bytes out{0x04};
    appendCoordinate(out, point.x);
    appendCoordinate(out, point.y);
    return out;
}

bool isTcti(TSS2_RC rc) {
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TCTI_RC_LAYER;
}
// The TPM's own layer number is zero, so a code that passes here can be compared directly with the
// TPM2_RC constants.
bool isTpm(TSS2_RC rc) {
    return (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER;
}
// A warning is about the TPM's state (out of object memory, lockout, retry), never the input.
bool isTpmWarning(TSS2_RC rc) {
    return isTpm(rc) && (rc & TPM2_RC_FMT1) == 0 && (rc & TPM2_RC_WARN) == TPM2_RC_WARN;
}
// A format-1 response code names the parameter, handle or session that the TPM refused.
bool isTpmParameterError(TSS2_RC rc, TPM2_RC code) {
    // The mask 0xbf keeps the error number and the format bit and drops the bits that say which
    // parameter, handle or session was refused. ECC_POINT for parameter 1 arrives as 0x1e7, and
    // 0x1e7 & 0xbf is 0xa7, the plain TPM2_RC_ECC_POINT.
    return isTpm(rc) && (rc & TPM2_RC_FMT1) != 0 && (rc & 0xbf) == code;
}

KeyStoreError errorFor(TSS2_RC rc) {
    if (isTcti(rc)) return KeyStoreError::unavailable;
    const TSS2_RC base = rc & ~TSS2_RC_LAYER_MASK;
    // The upper TSS layers report a broken transport under their own layer number, so the layer is
    // stripped before comparing. The TPM's own codes are kept out because their low bits follow a
    // different numbering.
    if (!isTpm(rc) && (base == TSS2_BASE_RC_IO_ERROR || base == TSS2_BASE_RC_NO_CONNECTION)) {
        return KeyStoreError::unavailable;
    }
    if (rc == TPM2_RC_LOCKOUT) {
        return KeyStoreError::interactionNotAllowed;
    }
    return KeyStoreError::operationFailed;
}

std::string hex32(std::uint32_t value) {
    // Two characters for 0x, eight digits and the terminating zero.
    char text[11];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

}  // namespace

bool isCompactY(ByteView y) {
    // Both sides are 32 big-endian bytes, so lexicographic order is numeric order, and "not
    // halfPrime < y" means y ≤ halfPrime. Equality passes. Any other length is refused before the
    // comparison.
    return y.size() == coordinateLength &&
           !std::lexicographical_compare(std::begin(halfPrime), std::end(halfPrime), y.begin(),
                                         y.end());
}

// Held by shared_ptr from the store and from each key, so a key goes on working after its store is
// destroyed, and the TPM contexts close with the last holder. The mutex is held around the ESYS
// calls made after construction, because one ESYS context cannot serve two threads at once.
struct TpmKeyStore::Connection {
    std::shared_ptr<LogSink> log;
    mutable std::mutex mutex;
    TSS2_TCTI_CONTEXT* tcti = nullptr;
    ESYS_CONTEXT* esys = nullptr;
    ESYS_TR parent = ESYS_TR_NONE;
    // Atomic because isAvailable reads it without the mutex. Once true it stays true; a new
    // connection needs a new store.
    std::atomic<bool> lost = false;
    CreateCounts counts;

    // A failure at any stage does not throw: parent stays ESYS_TR_NONE, isAvailable answers false,
    // and the destructor releases just what was set up.
    Connection(const std::string& conf, std::shared_ptr<LogSink> sink) : log(std::move(sink)) {
        std::string chosen = conf;
        // The caller's string wins, then TSS2_TCTI, then TPM2TOOLS_TCTI. A variable that is set
        // but empty leaves the choice open for the next one, and if nothing is chosen the null
        // pointer lets the loader try its defaults.
        for (const char* name : {"TSS2_TCTI", "TPM2TOOLS_TCTI"}) {
            if (!chosen.empty()) break;
            if (const char* value = std::getenv(name)) chosen = value;
        }
        TSS2_RC rc = Tss2_TctiLdr_Initialize(chosen.empty() ? nullptr : chosen.c_str(), &tcti);
        if (rc != TSS2_RC_SUCCESS) {
            logLine(LogLevel::info, "No TPM answers through TCTI \"" +
                                        (chosen.empty() ? std::string("default") : chosen) +
                                        "\": response code " + hex32(rc));
            return;
        }
        rc = Esys_Initialize(&esys, tcti, nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            logFailure("Initialize", rc);
            return;
        }
        TPM2B_SENSITIVE_CREATE sensitive{};
        TPM2B_PUBLIC inPublic = parentTemplate();
        TPM2B_DATA outsideInfo{};
        TPML_PCR_SELECTION pcrs{};
        rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                ESYS_TR_NONE, &sensitive, &inPublic, &outsideInfo, &pcrs, &parent,
                                nullptr, nullptr, nullptr, nullptr);
        if (rc != TSS2_RC_SUCCESS) {
            parent = ESYS_TR_NONE;
            logFailure("CreatePrimary", rc);
        }
    }

    ~Connection() {
        // The order matters: the flush needs the ESYS context, and that context sends through the
        // TCTI, which therefore closes last. On a lost connection there is nothing left to send
        // the flush to.
        if (parent != ESYS_TR_NONE && !lost) Esys_FlushContext(esys, parent);
        if (esys) Esys_Finalize(&esys);
        if (tcti) Tss2_TctiLdr_Finalize(&tcti);
    }

    bool isAvailable() const { return parent != ESYS_TR_NONE && !lost; }

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        log->write(LogRecord{level, "com.corvellian.norvanta", "KeyStore", message, message});
    }

    // Logs a failed command. When the TPM stopped answering, the connection is given up: the
    // TSS context cannot go on after a transport error, and without a resource manager a later
    // connection could be handed the handles this one knew.
    KeyStoreError logFailure(std::string_view command, TSS2_RC rc) {
        // Called with the mutex held, except from the constructor, where no other thread can see
        // the connection yet.
        logLine(LogLevel::error, "TPM2_" + std::string(command) + " failed: response code " +
                                     hex32(rc) + " (" + Tss2_RC_Decode(rc) + ")");
        KeyStoreError error = errorFor(rc);
        if (error == KeyStoreError::unavailable) lost = true;
        return error;
    }

    void flush(ESYS_TR handle) {
        if (!lost) Esys_FlushContext(esys, handle);
    }

    // Loads a key under the parent for one operation; the caller holds the mutex and flushes.
    Result<ESYS_TR> load(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv, bool fromBlob) {
        // Callers test isAvailable before they take the mutex, so another thread may have lost the
        // connection while this one waited for it.
        if (lost) return fail(KeyStoreError::unavailable);
        ESYS_TR handle = ESYS_TR_NONE;
        TSS2_RC rc = Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv,
                               &pub, &handle);
        if (rc == TSS2_RC_SUCCESS) return handle;
        // Runs first so that a transport error marks the connection lost whatever is returned
        // below. For a blob, an integrity failure such as 0x1df becomes invalidBlob, while
        // lockout, 0x921, is a warning and stays interactionNotAllowed. For a key already
        // accepted, the same 0x1df is operationFailed.
        KeyStoreError error = logFailure("Load", rc);
        // Whatever the TPM refused in a blob's areas (integrity under another TPM's parent,
        // sizes, attributes) is the blob's fault; its warnings and transport errors are not.
        if (fromBlob && isTpm(rc) && !isTpmWarning(rc)) return fail(KeyStoreError::invalidBlob);
        return fail(error);
    }
};

namespace {

// Keeps the public and wrapped private areas rather than a TPM handle: each operation loads the
// key, uses it once and flushes it, so idle keys take up no TPM object memory. The constructor
// expects coordinates of at most 32 bytes, which createKey and restore check beforehand.
class TpmStoredKey final : public StoredKey {
public:
    TpmStoredKey(std::shared_ptr<TpmKeyStore::Connection> connection, KeyPurpose purpose,
                 const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv, Bytes blob)
        : connection_(std::move(connection)),
          purpose_(purpose),
          public_(pub),
          private_(priv),
          publicKey_(x963(pub.publicArea.unique.ecc)),
          blob_(std::move(blob)) {}

    KeyPurpose purpose() const override { return purpose_; }
    const Bytes& publicKey() const override { return publicKey_; }
    const Bytes& blob() const override { return blob_; }

    Result<Bytes> sign(ByteView data) const override {
        if (!connection_->isAvailable()) return fail(KeyStoreError::unavailable);
        if (purpose_ != KeyPurpose::signing) return fail(KeyStoreError::wrongKeyPurpose);
        // Hashed in software before the lock is taken, so long data neither goes through the TPM
        // nor holds up other keys.
        auto hashed = sha256(data);
        if (!hashed) return fail(KeyStoreError::operationFailed);
        TPM2B_DIGEST digest{};
        std::copy(hashed->begin(), hashed->end(), digest.buffer);
        digest.size = static_cast<UINT16>(hashed->size());
        TPMT_SIG_SCHEME scheme{};
        scheme.scheme = TPM2_ALG_ECDSA;
        scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
        // An unrestricted key signs any digest; the ticket only matters to restricted keys.
        TPMT_TK_HASHCHECK validation{};
        validation.tag = TPM2_ST_HASHCHECK;
        validation.hierarchy = TPM2_RH_NULL;

        std::lock_guard lock(connection_->mutex);
        auto handle = connection_->load(public_, private_, /*fromBlob=*/false);
        if (!handle) return fail(handle.error());
        TPMT_SIGNATURE* raw = nullptr;
        TSS2_RC rc = Esys_Sign(connection_->esys, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                               ESYS_TR_NONE, &digest, &scheme, &validation, &raw);
        EsysPtr<TPMT_SIGNATURE> signature(raw);
        // Flushed before the result is looked at, so a refused signature does not leave the key
        // loaded.
        connection_->flush(*handle);
        if (rc != TSS2_RC_SUCCESS) return fail(connection_->logFailure("Sign", rc));
        const TPMS_SIGNATURE_ECC& ecdsa = signature->signature.ecdsa;
        // Checked before appendCoordinate, which relies on these bounds. The result is r then s,
        // 64 bytes without any DER wrapping.
        if (signature->sigAlg != TPM2_ALG_ECDSA || ecdsa.signatureR.size > coordinateLength ||
            ecdsa.signatureS.size > coordinateLength) {
            return fail(KeyStoreError::operationFailed);
        }
        Bytes out;
        appendCoordinate(out, ecdsa.signatureR);
        appendCoordinate(out, ecdsa.signatureS);
        return out;
    }

    Result<SecretBytes> sharedSecret(ByteView peerX963) const override {
        if (!connection_->isAvailable()) return fail(KeyStoreError::unavailable);
        if (purpose_ != KeyPurpose::agreement) return fail(KeyStoreError::wrongKeyPurpose);
        // Only the form is checked here: 65 bytes starting with 0x04. Whether the point lies on
        // the curve is left to the TPM.
        if (peerX963.size() != 1 + 2 * coordinateLength || peerX963[0] != 0x04) {
            return fail(KeyStoreError::invalidPeerKey);
        }
        TPM2B_ECC_POINT peer{};
        peer.point.x.size = coordinateLength;
        peer.point.y.size = coordinateLength;
        std::memcpy(peer.point.x.buffer, peerX963.data() + 1, coordinateLength);
        std::memcpy(peer.point.y.buffer, peerX963.data() + 1 + coordinateLength, coordinateLength);

        std::lock_guard lock(connection_->mutex);
        auto handle = connection_->load(public_, private_, /*fromBlob=*/false);
        if (!handle) return fail(handle.error());
        TPM2B_ECC_POINT* raw = nullptr;
        TSS2_RC rc = Esys_ECDH_ZGen(connection_->esys, *handle, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, &peer, &raw);
        connection_->flush(*handle);
        if (rc != TSS2_RC_SUCCESS) {
            // Logged and classified before the peer-key test, so a bad point also leaves a line in
            // the log.
            KeyStoreError error = connection_->logFailure("ECDH_ZGen", rc);
            // The TPM checks the point is on the curve (and not the identity).
            if (isTpmParameterError(rc, TPM2_RC_ECC_POINT) || rc == TPM2_RC_NO_RESULT) {
                return fail(KeyStoreError::invalidPeerKey);
            }
            return fail(error);
        }
        SecretBytes secret(coordinateLength);
        const bool fits = raw->point.x.size <= coordinateLength;
        if (fits) {
            // The secret is the x coordinate alone, right-aligned: a 31-byte x is copied to offset
            // 1.
            std::memcpy(secret.data() + coordinateLength - raw->point.x.size, raw->point.x.buffer,
                        raw->point.x.size);
        }
        // Wiped by hand before release, since Esys_Free does not promise to clear memory; an
        // EsysPtr would free the secret as it is. This also comes before the size failure returns.
        secureZero(raw, sizeof *raw);
        Esys_Free(raw);
        if (!fits) return fail(KeyStoreError::operationFailed);
        return secret;
    }

private:
    std::shared_ptr<TpmKeyStore::Connection> connection_;
    KeyPurpose purpose_;
    TPM2B_PUBLIC public_;
    TPM2B_PRIVATE private_;
    Bytes publicKey_;
    Bytes blob_;
};

}  // namespace

TpmKeyStore::TpmKeyStore(const std::string& tcti, std::shared_ptr<LogSink> log)
    : connection_(std::make_shared<Connection>(tcti, std::move(log))) {}

TpmKeyStore::~TpmKeyStore() = default;

bool TpmKeyStore::isAvailable() const {
    return connection_->isAvailable();
}

std::optional<AccessControl> TpmKeyStore::makeAccessControl(KeyProtection protection,
                                                            std::uint32_t flags) const {
    // Needs no TPM. Flags of zero are accepted here, but createKey insists on privateKeyUsageFlag,
    // so such an access control cannot make a key.
    if (!keyProtectionFromByte(static_cast<std::uint8_t>(protection))) return std::nullopt;
    if ((flags & ~privateKeyUsageFlag) != 0) return std::nullopt;
    return AccessControl{protection, flags};
}

Result<std::shared_ptr<const StoredKey>> TpmKeyStore::createKey(KeyPurpose purpose,
                                                                const AccessControl& access) {
    if (!connection_->isAvailable()) return fail(KeyStoreError::unavailable);
    if ((access.flags & privateKeyUsageFlag) == 0 || (access.flags & ~privateKeyUsageFlag) != 0 ||
        !keyProtectionFromByte(static_cast<std::uint8_t>(access.protection))) {
        return fail(KeyStoreError::invalidAccessControl);
    }
    const Bytes header = blobHeader(purpose, access);
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC inPublic = keyTemplate(purpose, header);
    TPM2B_DATA outsideInfo{};
    TPML_PCR_SELECTION pcrs{};

    std::lock_guard lock(connection_->mutex);
    // Asked again now that the mutex is held: an operation that ran while this one waited may have
    // lost the connection.
    if (connection_->lost) return fail(KeyStoreError::unavailable);
    // A random point has its smaller y about half the time, so two rounds are the average and
    // three succeed with a chance of about 7 in 8. Each round's areas are freed when it ends.
    for (int attempt = 1; attempt <= maximumCreateAttempts; ++attempt) {
        TPM2B_PRIVATE* rawPrivate = nullptr;
        TPM2B_PUBLIC* rawPublic = nullptr;
        TSS2_RC rc = Esys_Create(connection_->esys, connection_->parent, ESYS_TR_PASSWORD,
                                 ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &inPublic, &outsideInfo,
                                 &pcrs, &rawPrivate, &rawPublic, nullptr, nullptr, nullptr);
        EsysPtr<TPM2B_PRIVATE> outPrivate(rawPrivate);
        EsysPtr<TPM2B_PUBLIC> outPublic(rawPublic);
        if (rc != TSS2_RC_SUCCESS) return fail(connection_->logFailure("Create", rc));
        // Counts each key the TPM made, including those dropped below; counts.keys goes up only
        // when a blob is complete.
        ++connection_->counts.attempts;
        const TPMS_ECC_POINT& point = outPublic->publicArea.unique.ecc;
        if (point.x.size > coordinateLength || point.y.size > coordinateLength) {
            return fail(KeyStoreError::operationFailed);
        }
        Bytes y;
        appendCoordinate(y, point.y);
        // Keys the header cannot carry are dropped: they were never loaded, so nothing to flush.
        if (!isCompactY(y)) continue;

        Bytes blob = header;
        // Large enough for both areas, as the marshalled form leaves out unused array space. The
        // offset runs on from the first call to the second, so the private area directly follows
        // the public one, as restore expects.
        std::uint8_t buffer[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
        std::size_t offset = 0;
        if (Tss2_MU_TPM2B_PUBLIC_Marshal(outPublic.get(), buffer, sizeof buffer, &offset) !=
                TSS2_RC_SUCCESS ||
            Tss2_MU_TPM2B_PRIVATE_Marshal(outPrivate.get(), buffer, sizeof buffer, &offset) !=
                TSS2_RC_SUCCESS) {
            return fail(KeyStoreError::operationFailed);
        }
        blob.insert(blob.end(), buffer, buffer + offset);
        ++connection_->counts.keys;
        return std::shared_ptr<const StoredKey>(std::make_shared<TpmStoredKey>(
            connection_, purpose, *outPublic, *outPrivate, std::move(blob)));
    }
    connection_->logLine(LogLevel::error, "TPM made no compact-representable key in " +
                                              std::to_string(maximumCreateAttempts) + " attempts");
    return fail(KeyStoreError::operationFailed);
}

Result<std::shared_ptr<const StoredKey>> TpmKeyStore::restore(KeyPurpose purpose, ByteView blob) {
    if (!connection_->isAvailable()) return fail(KeyStoreError::unavailable);
    // The length test comes first because it makes the byte reads after it valid. The flags are
    // not looked at here; matchesTemplate covers them, as they are part of the header in the
    // policy digest.
    if (blob.size() <= blobHeaderLength || blob[0] != blobFormat ||
        blob[1] != static_cast<std::uint8_t>(purpose) || !keyProtectionFromByte(blob[2])) {
        return fail(KeyStoreError::invalidBlob);
    }
    const ByteView header = blob.first(blobHeaderLength);
    TPM2B_PUBLIC pub{};
    TPM2B_PRIVATE priv{};
    std::size_t offset = blobHeaderLength;
    // The unmarshaller reads the public area by its fields and does not hold them to the size
    // in front of them, so that size is checked here.
    const std::size_t publicEnd =
        blob.size() < blobHeaderLength + 2
            ? 0
            : blobHeaderLength + 2 +
                  (std::size_t(blob[blobHeaderLength]) << 8 | blob[blobHeaderLength + 1]);
    // The order is essential: each unmarshal moves offset, so it is compared with publicEnd
    // between the two calls and with the blob's end after them, which rejects trailing bytes. Size
    // bytes 00 78 mean 120, so the public area must end 122 bytes after the header. For a blob too
    // short to hold the size, publicEnd is 0, which offset cannot equal.
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(blob.data(), blob.size(), &offset, &pub) !=
            TSS2_RC_SUCCESS ||
        offset != publicEnd ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(blob.data(), blob.size(), &offset, &priv) !=
            TSS2_RC_SUCCESS ||
        offset != blob.size() || !matchesTemplate(pub.publicArea, purpose, header)) {
        return fail(KeyStoreError::invalidBlob);
    }
    Bytes y;
    appendCoordinate(y, pub.publicArea.unique.ecc.y);
    if (!isCompactY(y)) return fail(KeyStoreError::invalidBlob);

    {
        // Loading proves the private part is this TPM's and belongs to exactly this public area.
        std::lock_guard lock(connection_->mutex);
        // A header altered together with its policy digest passes the checks above but fails here,
        // because the wrapped private area's integrity value covers the name of the public area.
        // The handle is flushed at once; later operations load the key again.
        auto handle = connection_->load(pub, priv, /*fromBlob=*/true);
        if (!handle) return fail(handle.error());
        connection_->flush(*handle);
    }
    return std::shared_ptr<const StoredKey>(std::make_shared<TpmStoredKey>(
        connection_, purpose, pub, priv, Bytes(blob.begin(), blob.end())));
}

TpmKeyStore::CreateCounts TpmKeyStore::createCounts() const {
    // Takes the mutex so that both counters come from the same moment; a call therefore waits
    // while a key is being created.
    std::lock_guard lock(connection_->mutex);
    return connection_->counts;
}

}  // namespace norvanta
