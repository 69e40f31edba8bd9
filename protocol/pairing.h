// Pairing: the invite the Mac shows as a QR code, and the pair request a phone answers with.
//
// The invite carries the Mac's identity and a fresh 32-byte secret; the request binds the
// phone's identifier, name and public keys to that secret with HMAC-SHA256, so only someone who
// saw the code can pair. Both are immutable values; the Mac makes and verifies, the phone reads
// the URL and builds the request. The secret is held in SecretBytes and compared in constant
// time, and the URL (which carries it) is wiping text: an invite moves, `copy()` duplicates.
// Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/date.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/identity.h"

namespace norvanta {

enum class PairingError {
    invalidURL = 1,
    malformed,
    unsupportedVersion,
    wrongMac,
    expired,
    invalidMAC
};

template <>
struct ErrorCaseNames<PairingError> {
    static constexpr const char* category = "PairingError";
    static constexpr std::array names{"invalidURL", "malformed", "unsupportedVersion",
                                      "wrongMac",   "expired",   "invalidMAC"};
};

struct PairingInvite {
    static constexpr double lifetime = 120;  // seconds
    static constexpr std::string_view urlPrefix = "norvanta://pair?d=";
    static constexpr std::size_t maximumURLLength = 4096;
    static constexpr std::size_t secretLength = 32;

    std::int64_t version = 1;
    Uuid macID;
    std::string macName;
    PeerKeys macKeys;
    SecretBytes secret;
    Date expiresAt;

    // A fresh invite: version 1, a new random secret, expiring `lifetime` after `now`.
    static PairingInvite make(const Uuid& macID, std::string macName, PeerKeys macKeys, Date now);
    // The phone's reading of a scanned code.
    static Result<PairingInvite> fromURL(std::string_view url);

    // Built in wiping memory from start to end; the caller's copy wipes itself too.
    SecretString url() const;
    bool isExpired(Date now) const { return now > expiresAt; }
    PairingInvite copy() const;

    friend bool operator==(const PairingInvite&, const PairingInvite&) = default;
};

struct PairRequest {
    // First 24 bytes of every tag input; both parties must use the same.
    static constexpr std::string_view macInputLabel = "Norvanta v1 pair request";

    std::int64_t version = 1;
    Uuid macID;
    Uuid phoneID;
    std::string phoneName;
    PeerKeys phoneKeys;
    Bytes mac;

    // The phone's side: a request answering `invite`, tagged with its secret. Fails only when
    // the library cannot compute the tag.
    static Result<PairRequest> make(const PairingInvite& invite, const Uuid& phoneID,
                                    std::string phoneName, PeerKeys phoneKeys);
    // The Mac's reading of a pairRequest frame message; any decoding failure is `malformed`.
    static Result<PairRequest> fromJSON(ByteView json);

    Bytes macInput() const;
    Result<void> verify(const PairingInvite& invite, Date now) const;

    friend bool operator==(const PairRequest&, const PairRequest&) = default;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::PairingError)
