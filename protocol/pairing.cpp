/*
 * Builds and reads the two messages of pairing. An invite travels as JSON, in base64url, in the
 * `d` item of a URL, and `fromURL` undoes those layers in reverse; the answering request travels
 * as plain JSON with an HMAC tag keyed by the invite's secret. `make` and `verify` both compute
 * that tag over `macInput`, so its layout is a contract between the two devices. Decoding settles
 * only the form of the data; expiry is judged in `verify`, or by a caller of `isExpired`.
 */
#include "protocol/pairing.h"

#include <limits>

#include "crypto/crypto.h"
#include "protocol/base64.h"
#include "protocol/identity_json.h"
#include "protocol/pairing_json.h"
#include "protocol/url.h"

namespace norvanta {

namespace {
// The length goes first as 4 big-endian bytes, so "ab" becomes 00 00 00 02 61 62. This fixes where
// a piece ends; without it, bytes could move from the name into the key after it and leave the tag
// input unchanged.
void appendLengthPrefixed(Bytes& out, ByteView piece) {
    appendBigEndian(out, piece.size(), 4);
    out.insert(out.end(), piece.begin(), piece.end());
}

// Folds only A to Z, whatever the locale, so "PAIR" equals "pair"; other bytes must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}
}  // namespace

PairingInvite PairingInvite::make(const Uuid& macID, std::string macName, PeerKeys macKeys,
                                  Date now) {
    // The JSON carries the expiry as whole milliseconds, so cutting it here keeps an invite equal
    // to the one read back from its URL.
    PairingInvite invite{.version = 1,
                         .macID = macID,
                         .macName = std::move(macName),
                         .macKeys = std::move(macKeys),
                         .secret = SecretBytes(randomBytes(secretLength)),
                         .expiresAt = now.addingSeconds(lifetime).cutToMilliseconds()};
    return invite;
}

SecretString PairingInvite::url() const {
    const SecretString payload =
        base64urlEncodeSecret(protocolJsonSecretBytes(toJson(*this)).view());
    SecretString url;
    // Sized for both parts, so the appends don't have to move the text to a larger buffer.
    url.reserve(urlPrefix.size() + payload.size());
    url.append(urlPrefix);
    url.append(payload);
    return url;
}

// The secret needs an explicit `copy()`. A member added to the struct must be listed here too, or
// the duplicate silently gets its default value.
PairingInvite PairingInvite::copy() const {
    return {.version = version,
            .macID = macID,
            .macName = macName,
            .macKeys = macKeys,
            .secret = secret.copy(),
            .expiresAt = expiresAt};
}

Result<PairingInvite> PairingInvite::fromURL(std::string_view text) {
    if (text.size() > maximumURLLength) return fail(PairingError::invalidURL);
    auto url = parseURL(text);
    if (!url) return fail(PairingError::invalidURL);
    if (!equalsIgnoringCase(url->scheme, "norvanta")) return fail(PairingError::invalidURL);
    if (!url->host || !equalsIgnoringCase(*url->host, "pair"))
        return fail(PairingError::invalidURL);
    if (!url->path.empty() && url->path != "/") return fail(PairingError::invalidURL);
    if (!url->query) return fail(PairingError::invalidURL);
    auto items = queryItems(*url->query);
    if (!items || items->size() != 1) return fail(PairingError::invalidURL);
    const auto& item = items->front();
    if (item.name != "d" || !item.value) return fail(PairingError::invalidURL);
    auto bytes = base64urlDecodeSecret(*item.value);
    if (!bytes) return fail(PairingError::invalidURL);

    // From here the URL counts as well formed and bad contents are `malformed`. The version is
    // known only once the invite has decoded, so a version 2 invite gets `unsupportedVersion` only
    // if it still has the fields of version 1 in their expected form.
    auto json = parseJson(bytes->view());
    if (!json) return fail(PairingError::malformed);
    auto invite = decodePairingInvite(*json);
    if (!invite) return fail(PairingError::malformed);
    if (invite->version != 1) return fail(PairingError::unsupportedVersion);
    if (invite->secret.size() != secretLength) return fail(PairingError::malformed);
    return std::move(*invite);
}

Result<PairRequest> PairRequest::make(const PairingInvite& invite, const Uuid& phoneID,
                                      std::string phoneName, PeerKeys phoneKeys) {
    PairRequest request{.version = 1,
                        .macID = invite.macID,
                        .phoneID = phoneID,
                        .phoneName = std::move(phoneName),
                        .phoneKeys = std::move(phoneKeys),
                        .mac = {}};
    // `macInput` leaves out `mac`, so it doesn't matter that the field is still empty. On failure
    // the lambda is skipped and the library's error goes to the caller.
    return hmacSha256(invite.secret.view(), request.macInput()).transform([&](Bytes&& tag) {
        request.mac = std::move(tag);
        return std::move(request);
    });
}

Result<PairRequest> PairRequest::fromJSON(ByteView bytes) {
    auto json = parseJson(bytes);
    if (!json) return fail(PairingError::malformed);
    auto request = decodePairRequest(*json);
    if (!request) return fail(PairingError::malformed);
    return std::move(*request);
}

// The tag covers this fixed layout, not the JSON, so key order and spacing in the message don't
// affect it. Label, version and the two ids take 24 + 8 + 32 = 64 bytes; name, signing key and
// agreement key follow, each behind its length. Reordering or adding a field breaks pairing with a
// peer that uses the old layout.
Bytes PairRequest::macInput() const {
    Bytes input;
    const Bytes signing = phoneKeys.signingData();
    const Bytes agreement = phoneKeys.agreementData();
    input.reserve(macInputLabel.size() + 8 + 32 + 4 + phoneName.size() + 2 * (4 + 65));
    const ByteView label = asBytes(macInputLabel);
    input.insert(input.end(), label.begin(), label.end());
    appendBigEndian(input, static_cast<std::uint64_t>(version), 8);
    input.insert(input.end(), macID.bytes.begin(), macID.bytes.end());
    input.insert(input.end(), phoneID.bytes.begin(), phoneID.bytes.end());
    appendLengthPrefixed(input, asBytes(phoneName));
    appendLengthPrefixed(input, signing);
    appendLengthPrefixed(input, agreement);
    return input;
}

Result<void> PairRequest::verify(const PairingInvite& invite, Date now) const {
    // The order decides which error is reported: a request for another Mac gives `wrongMac` even
    // if the invite has expired too. The tag comes last, recomputed from this request's own
    // fields.
    if (version != 1 || invite.version != 1) return fail(PairingError::unsupportedVersion);
    if (macID != invite.macID) return fail(PairingError::wrongMac);
    if (invite.isExpired(now)) return fail(PairingError::expired);
    // A library failure rejects the request too, with its own error.
    return hmacSha256Verify(invite.secret.view(), macInput(), mac)
        .or_else([](const std::error_code& e) {
            return Result<void>(
                e == CryptoError::authenticationFailure ? fail(PairingError::invalidMAC) : fail(e));
        });
}

Json toJson(const PairingInvite& invite) {
    return Json{{"expiresAt", jsonDate(invite.expiresAt)},   {"macID", jsonUuid(invite.macID)},
                {"macKeys", toJson(invite.macKeys)},         {"macName", invite.macName},
                {"secret", jsonBytes(invite.secret.view())}, {"version", invite.version}};
}

Decoded<PairingInvite> decodePairingInvite(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto expiresAt = reader->date("expiresAt");
    auto macID = reader->uuid("macID");
    auto keysJson = reader->required("macKeys");
    // `keysJson` is dereferenced below, so this group must be checked first. If fields of both
    // groups are bad, the error comes from this one.
    if (auto failed = firstFailure(expiresAt, macID, keysJson)) return *failed;
    auto macKeys = decodePeerKeys(**keysJson, reader->pathOf("macKeys"));
    auto macName = reader->string("macName");
    auto secret = reader->secret("secret");
    auto version = reader->integer("version");
    if (auto failed = firstFailure(macKeys, macName, secret, version)) return *failed;
    return PairingInvite{.version = *version,
                         .macID = *macID,
                         .macName = std::move(*macName),
                         .macKeys = std::move(*macKeys),
                         .secret = std::move(*secret),
                         .expiresAt = *expiresAt};
}

Json toJson(const PairRequest& request) {
    return Json{{"mac", jsonBytes(request.mac)},        {"macID", jsonUuid(request.macID)},
                {"phoneID", jsonUuid(request.phoneID)}, {"phoneKeys", toJson(request.phoneKeys)},
                {"phoneName", request.phoneName},       {"version", request.version}};
}

Decoded<PairRequest> decodePairRequest(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto mac = reader->bytes("mac");
    auto macID = reader->uuid("macID");
    auto phoneID = reader->uuid("phoneID");
    auto keysJson = reader->required("phoneKeys");
    // As for the invite, `phoneKeys` must be known to exist before it is decoded. The tag's length
    // and value aren't judged here but in `verify`.
    if (auto failed = firstFailure(mac, macID, phoneID, keysJson)) return *failed;
    auto phoneKeys = decodePeerKeys(**keysJson, reader->pathOf("phoneKeys"));
    auto phoneName = reader->string("phoneName");
    auto version = reader->integer("version");
    if (auto failed = firstFailure(phoneKeys, phoneName, version)) return *failed;
    return PairRequest{.version = *version,
                       .macID = *macID,
                       .phoneID = *phoneID,
                       .phoneName = std::move(*phoneName),
                       .phoneKeys = std::move(*phoneKeys),
                       .mac = std::move(*mac)};
}

}  // namespace norvanta
