// TpmKeyStore: the key store on a Linux machine's TPM 2.0, reached through the TPM Software
// Stack's enhanced system API.
//
// Keys are ordinary P-256 keys created under a storage primary key that the store derives at
// start from a fixed template in the owner hierarchy, so the same TPM derives the same parent
// again after a reboot and nothing needs to stay in the TPM's persistent memory. Keys are
// fixedTPM and fixedParent: their private part leaves the TPM only encrypted and
// integrity-protected under the parent, and no other TPM can load it. A blob is our envelope
// around the key's public and private areas as the TPM returned them; the envelope's header
// (format, purpose, protection, flags) is also written into the key's authPolicy field, which the
// TPM binds to the private part, so changing any byte of a blob fails with invalidBlob.
//
// What the protection classes can mean on a TPM: the TPM knows nothing of the user's session
// being locked, so "when unlocked" and "after first unlock" are both recorded and kept, and both
// mean "this machine only, whenever this process can reach the TPM". Neither is enforced by the
// hardware. The store offers no user-presence flags (the TPM has no button to press), so an
// access control with any flag besides privateKeyUsageFlag cannot be made.
//
// A TPM holds only a few loaded keys at once, and without a resource manager (a directly opened
// /dev/tpm0, a software TPM) objects stay loaded after the process exits, so a key is loaded for
// each operation and flushed right after it; only the parent stays loaded while the store lives.
// Every TPM response code that is not success is logged with its value. Safe to call from any
// thread (one mutex serialises the TPM connection); keys keep the connection alive after the
// store object is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "platform/key_store.h"
#include "platform/log_sink.h"

namespace norvanta {

class TpmKeyStore final : public KeyStore {
public:
    // Connects through the TCTI configuration `tcti` ("device:/dev/tpmrm0", "swtpm:path=/run/x");
    // an empty one means the default: what TSS2_TCTI names, else TPM2TOOLS_TCTI, else the TSS
    // loader's default (the resource manager /dev/tpmrm0 first). Without a TPM, or when the
    // parent cannot be derived, the store is unavailable and says why in the log.
    explicit TpmKeyStore(const std::string& tcti = {}, std::shared_ptr<LogSink> log = nullptr);
    ~TpmKeyStore() override;

    TpmKeyStore(const TpmKeyStore&) = delete;
    TpmKeyStore& operator=(const TpmKeyStore&) = delete;

    bool isAvailable() const override;
    std::optional<AccessControl> makeAccessControl(KeyProtection protection,
                                                   std::uint32_t flags) const override;
    // Creates keys until one's public point is compact-representable (half of them are, so two
    // attempts on average), at most maximumCreateAttempts.
    Result<std::shared_ptr<const StoredKey>> createKey(KeyPurpose purpose,
                                                       const AccessControl& access) override;
    Result<std::shared_ptr<const StoredKey>> restore(KeyPurpose purpose, ByteView blob) override;

    static constexpr int maximumCreateAttempts = 32;

    // Keys made and TPM creations spent on them since the store was made.
    struct CreateCounts {
        std::uint64_t keys = 0;
        std::uint64_t attempts = 0;
    };
    CreateCounts createCounts() const;

    // Blob layout: format, purpose, protection, 4 flag bytes (big-endian), then the TPM2B_PUBLIC
    // and the TPM2B_PRIVATE as the TPM marshals them.
    static constexpr std::size_t blobHeaderLength = 7;

    struct Connection;

private:
    std::shared_ptr<Connection> connection_;
};

// Whether P-256 coordinate `y` (32 bytes, big-endian) is the smaller of y and p − y.
bool isCompactY(ByteView y);

}  // namespace norvanta
