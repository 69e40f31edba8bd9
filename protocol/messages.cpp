/*
 * Turns messages and their nested values into JSON trees and back, and answers which side may send
 * a message and what it is called. Encoding wraps the members of the case in an outer object with
 * a single key, the case's name. Decoding goes the other way: bytes become a tree, the outer
 * object's key selects a decoder, and that decoder reads the members through an ObjectReader and
 * returns either a complete message or the failure. The variant index ties the parts together: the
 * name table, the sending rules and the decoder switch all rely on the order of Message::Payload's
 * alternatives.
 */
#include "protocol/messages.h"

#include <array>
#include <limits>

#include "crypto/crypto.h"
#include "protocol/messages_json.h"

namespace norvanta {

namespace {

// Case keys in the order of Message::Payload's alternatives.
constexpr std::array<std::string_view, 10> caseKeys{
    "hello",  "request",      "approval",     "decline",        "revoke",
    "result", "keyProvision", "keyConfirmed", "keyInvalidated", "unpair",
};
// Compares the counts only, not the order. Swapping two names, or two alternatives of the variant,
// still compiles but writes messages under the wrong key.
static_assert(std::variant_size_v<Message::Payload> == caseKeys.size());

// Which of the two roles may send one message case. Both flags are set for a case that travels in
// either direction.
struct SendingRule {
    bool mac;
    bool phone;
};
// Indexed by the payload's variant index, so rows must stay in the order of Message::Payload. The
// assertion above covers the name table, not this one: a new case needs its row here and the array
// size raised by hand.
constexpr std::array<SendingRule, 10> sendingRules{{
    {true, true},   // hello
    {true, false},  // request
    {false, true},  // approval
    {false, true},  // decline
    {true, false},  // revoke
    {true, false},  // result
    {true, false},  // keyProvision
    {false, true},  // keyConfirmed
    {false, true},  // keyInvalidated
    {true, true},   // unpair
}};

// Enumerations of the message vocabulary accept exactly their JSON texts.
template <NamedEnum Enum>
Decoded<Enum> strictEnum(const ObjectReader& reader, std::string_view key,
                         std::string_view typeName) {
    auto text = reader.string(key);
    if (!text) return Failure{text.error()};
    if (auto value = enumFromName<Enum>(*text)) return *value;
    // A text outside the enumeration fails the whole read instead of falling back to a default.
    // The error gives the member's path and the type's name but not the text received.
    return decodingFailure(
        DecodingErrorKind::dataCorrupted, reader.pathOf(key),
        "Cannot initialize " + std::string(typeName) + " from invalid String value.");
}

Decoded<Message> decodeHello(const ObjectReader& reader) {
    auto deviceID = reader.uuid("deviceID");
    if (!deviceID) return Failure{deviceID.error()};
    Message::Hello hello{*deviceID, std::nullopt};
    // Traits that are missing or null leave the field empty, which differs from reported default
    // traits. Traits that are present but not an object fail the whole message.
    if (reader.has("traits")) {
        auto traits = decodeDeviceTraits(*reader.find("traits"), reader.pathOf("traits"));
        if (!traits) return Failure{traits.error()};
        hello.traits = *traits;
    }
    return Message(std::move(hello));
}

Decoded<Message> decodeRequest(const ObjectReader& reader) {
    // The request is not spread over the case object but nested under the single key "_0", as
    // toJson writes it. Passing the extended path on lets errors inside the request name their
    // full position.
    auto payload = reader.required("_0");
    if (!payload) return Failure{payload.error()};
    auto request = decodePasswordRequest(**payload, reader.pathOf("_0"));
    if (!request) return Failure{request.error()};
    return Message(Message::Request{std::move(*request)});
}

Decoded<Message> decodeApproval(const ObjectReader& reader) {
    auto requestID = reader.uuid("requestID");
    auto requestNonce = reader.bytes("requestNonce");
    // Read with secret() rather than bytes(), so the decoded key goes straight into a wiping
    // buffer. The nonce is no secret and uses plain Bytes.
    auto key = reader.secret("key");
    // All three results must be known good before the next line dereferences them, so this check
    // cannot move below the construction.
    if (auto failed = firstFailure(requestID, requestNonce, key)) return *failed;
    return Message(Message::Approval{*requestID, std::move(*requestNonce), std::move(*key)});
}

Decoded<Message> decodeDecline(const ObjectReader& reader) {
    auto requestID = reader.uuid("requestID");
    if (!requestID) return Failure{requestID.error()};
    return Message(Message::Decline{*requestID});
}

Decoded<Message> decodeRevoke(const ObjectReader& reader) {
    auto requestID = reader.uuid("requestID");
    // The reason is strict while the outcome inside `answered` is lenient: an unknown reason
    // rejects the message, an unknown outcome there only becomes the neutral value.
    auto reason = strictEnum<RevokeReason>(reader, "reason", "RevokeReason");
    if (auto failed = firstFailure(requestID, reason)) return *failed;
    Message::Revoke revoke{*requestID, *reason, std::nullopt};
    if (reader.has("answered")) {
        auto answered =
            decodeAnsweredElsewhere(*reader.find("answered"), reader.pathOf("answered"));
        if (!answered) return Failure{answered.error()};
        revoke.answered = std::move(*answered);
    }
    return Message(std::move(revoke));
}

Decoded<Message> decodeFillResult(const ObjectReader& reader) {
    auto requestID = reader.uuid("requestID");
    // Takes the FillOutcome texts only. "approved", which belongs to AnsweredElsewhere, fails
    // here.
    auto outcome = strictEnum<FillOutcome>(reader, "outcome", "FillOutcome");
    if (auto failed = firstFailure(requestID, outcome)) return *failed;
    return Message(Message::FillResult{*requestID, *outcome});
}

Decoded<Message> decodeKeyProvision(const ObjectReader& reader) {
    auto key = reader.secret("key");
    if (!key) return Failure{key.error()};
    return Message(Message::KeyProvision{std::move(*key)});
}

Decoded<Message> decodeKeyConfirmed(const ObjectReader& reader) {
    auto keyHash = reader.bytes("keyHash");
    if (!keyHash) return Failure{keyHash.error()};
    return Message(Message::KeyConfirmed{std::move(*keyHash)});
}

}  // namespace

// --- Names ---------------------------------------------------------------------------------

// --- DeviceTraits --------------------------------------------------------------------------

const DeviceTraits DeviceTraits::fallback{DeviceTraits::Biometry::faceID,
                                          DeviceTraits::Kind::iPhone};

std::string DeviceTraits::biometryName() const {
    return biometry == Biometry::touchID ? "Touch ID" : "Face ID";
}

std::string DeviceTraits::biometrySymbolName() const {
    return biometry == Biometry::touchID ? "touchid" : "faceid";
}

std::string DeviceTraits::passcodeSettingsName() const {
    return biometryName() + " & Passcode";
}

// The name is the JSON text itself, so changing that text changes both the wire form and what this
// returns.
std::string DeviceTraits::kindName() const {
    return std::string(jsonText(kind));
}

Json toJson(const DeviceTraits& traits) {
    Json json = Json::object();
    json["biometry"] = jsonText(traits.biometry);
    json["kind"] = jsonText(traits.kind);
    return json;
}

// Lenient: only exact texts pick the non-default case, only a wrong JSON type fails.
Decoded<DeviceTraits> decodeDeviceTraits(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto biometry = reader->optionalString("biometry");
    auto kind = reader->optionalString("kind");
    if (auto failed = firstFailure(biometry, kind)) return *failed;
    // Starts from the defaults and changes a field only on an exact match. For example, biometry
    // "touchID" with kind "watch" gives Touch ID on an iPhone.
    DeviceTraits traits = DeviceTraits::fallback;
    // `*biometry` is still an optional here, and an empty one compares unequal to any text, so a
    // missing member needs no test of its own.
    if (*biometry == "touchID") traits.biometry = DeviceTraits::Biometry::touchID;
    if (*kind == "iPad") traits.kind = DeviceTraits::Kind::iPad;
    return traits;
}

// --- AnsweredElsewhere ---------------------------------------------------------------------

Json toJson(const AnsweredElsewhere& answered) {
    Json json = Json::object();
    json["deviceName"] = answered.deviceName;
    json["outcome"] = jsonText(answered.outcome);
    return json;
}

// Lenient: a missing name is empty, a missing or unknown outcome is the neutral `answered`.
Decoded<AnsweredElsewhere> decodeAnsweredElsewhere(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto deviceName = reader->optionalString("deviceName");
    auto outcome = reader->optionalString("outcome");
    if (auto failed = firstFailure(deviceName, outcome)) return *failed;
    AnsweredElsewhere answered;
    answered.deviceName = deviceName->value_or("");
    // The first `*` opens the decoding result, the second the optional. A missing outcome keeps
    // the struct's default; an unknown text such as "expired" reaches the same value through
    // value_or.
    if (*outcome) {
        answered.outcome = enumFromName<AnsweredElsewhere::Outcome>(**outcome).value_or(
            AnsweredElsewhere::Outcome::answered);
    }
    return answered;
}

// --- PasswordRequest -----------------------------------------------------------------------

PasswordRequest::PasswordRequest(Uuid id, Bytes nonce, PromptKind kind, std::string summary,
                                 std::string macName, Date createdAt, Date expiresAt)
    : id(id),
      nonce(std::move(nonce)),
      kind(kind),
      summary(std::move(summary)),
      macName(std::move(macName)),
      createdAt(createdAt.cutToMilliseconds()),
      expiresAt(expiresAt.cutToMilliseconds()) {}

PasswordRequest PasswordRequest::make(PromptKind kind, std::string summary, std::string macName,
                                      Date now) {
    // Whole milliseconds in integer arithmetic, so expiresAt is exactly the lifetime later.
    const std::int64_t created = now.millisecondsSince1970();
    // Thirty seconds become 30000, the unit of the sums below.
    constexpr std::int64_t lifetime =
        std::chrono::duration_cast<std::chrono::milliseconds>(requestLifetime).count();
    constexpr std::int64_t latest = std::numeric_limits<std::int64_t>::max();
    // Compares against `latest - lifetime` because adding first could overflow a signed integer,
    // which is undefined behaviour. A creation time of 1000 gives 31000; one that lies 10000 below
    // the maximum gives the maximum itself, so that request lives shorter than the lifetime.
    const std::int64_t expires = created > latest - lifetime ? latest : created + lifetime;

    return PasswordRequest(randomUuid(), randomBytes(32), kind, std::move(summary),
                           std::move(macName), Date::fromMilliseconds(created),
                           Date::fromMilliseconds(expires));
}

Json toJson(const PasswordRequest& request) {
    Json json = Json::object();
    json["createdAt"] = jsonDate(request.createdAt);
    json["expiresAt"] = jsonDate(request.expiresAt);
    json["id"] = jsonUuid(request.id);
    json["kind"] = jsonText(request.kind);
    json["macName"] = request.macName;
    json["nonce"] = jsonBytes(request.nonce);
    json["summary"] = request.summary;
    return json;
}

// All seven members that toJson writes are required, and the kind must be a known text. Building
// the result through the constructor applies the same cut to whole milliseconds as for a new
// request.
Decoded<PasswordRequest> decodePasswordRequest(const Json& json, const std::string& path) {
    auto reader = ObjectReader::of(json, path);
    if (!reader) return Failure{reader.error()};
    auto id = reader->uuid("id");
    auto nonce = reader->bytes("nonce");
    auto kind = strictEnum<PromptKind>(*reader, "kind", "PromptKind");
    auto summary = reader->string("summary");
    auto macName = reader->string("macName");
    auto createdAt = reader->date("createdAt");
    auto expiresAt = reader->date("expiresAt");
    if (auto failed = firstFailure(id, nonce, kind, summary, macName, createdAt, expiresAt))
        return *failed;
    return PasswordRequest(*id, std::move(*nonce), *kind, std::move(*summary), std::move(*macName),
                           *createdAt, *expiresAt);
}

// --- Message -------------------------------------------------------------------------------

bool Message::canBeSentBy(DeviceRole role) const {
    // Decoding does not consult this rule: decodeMessage accepts a case from either side, so
    // whoever receives a message has to ask here with the sender's role.
    const SendingRule& rule = sendingRules[payload.index()];
    return role == DeviceRole::mac ? rule.mac : rule.phone;
}

std::string Message::caseName() const {
    return std::string(caseKeys[payload.index()]);
}

// Gives, for example, "revoke(expired)" or "result(failed)". The device name that a revoke may
// carry in `answered` is left out on purpose of the log rule in the header.
std::string Message::logName() const {
    if (const auto* revoke = as<Revoke>()) {
        return "revoke(" + std::string(jsonText(revoke->reason)) + ")";
    }
    if (const auto* result = as<FillResult>()) {
        return "result(" + std::string(jsonText(result->outcome)) + ")";
    }
    return caseName();
}

Json toJson(const Message& message) {
    Json inner = Json::object();
    if (const auto* hello = message.as<Message::Hello>()) {
        inner["deviceID"] = jsonUuid(hello->deviceID);
        // An absent optional is left out rather than written as null; the same holds for
        // `answered` in a revoke.
        if (hello->traits) inner["traits"] = toJson(*hello->traits);
    } else if (const auto* request = message.as<Message::Request>()) {
        inner["_0"] = toJson(request->request);
    } else if (const auto* approval = message.as<Message::Approval>()) {
        // Handed over as a view, so no plain copy of the key arises on the way; the Base64 text
        // then lives in the tree's wiping strings.
        inner["key"] = jsonBytes(approval->key.view());
        inner["requestID"] = jsonUuid(approval->requestID);
        inner["requestNonce"] = jsonBytes(approval->requestNonce);
    } else if (const auto* decline = message.as<Message::Decline>()) {
        inner["requestID"] = jsonUuid(decline->requestID);
    } else if (const auto* revoke = message.as<Message::Revoke>()) {
        if (revoke->answered) inner["answered"] = toJson(*revoke->answered);
        inner["reason"] = jsonText(revoke->reason);
        inner["requestID"] = jsonUuid(revoke->requestID);
    } else if (const auto* result = message.as<Message::FillResult>()) {
        inner["outcome"] = jsonText(result->outcome);
        inner["requestID"] = jsonUuid(result->requestID);
    } else if (const auto* provision = message.as<Message::KeyProvision>()) {
        inner["key"] = jsonBytes(provision->key.view());
    } else if (const auto* confirmed = message.as<Message::KeyConfirmed>()) {
        inner["keyHash"] = jsonBytes(confirmed->keyHash);
    }
    // keyInvalidated and unpair carry an empty object.
    Json json = Json::object();
    // The tree's string type is the wiping one, not std::string, so the case name is converted
    // explicitly before it can serve as a key.
    json[Json::string_t(message.caseName())] = std::move(inner);
    return json;
}

Decoded<Message> decodeMessage(const Json& json) {
    // The readers only point into `json`, so the tree must outlive them; the returned message owns
    // its values.
    auto top = ObjectReader::of(json);
    if (!top) return Failure{top.error()};

    // Only case names count; a message names exactly one.
    std::size_t found = 0;
    int count = 0;
    for (std::size_t i = 0; i < caseKeys.size(); ++i) {
        // Uses find(), not has(), so a null member also counts as naming its case. An object with
        // "hello" and a null "unpair" names two cases and is rejected, while "unpair" beside an
        // unknown key names one and passes.
        if (top->find(caseKeys[i]) != nullptr) {
            found = i;
            ++count;
        }
    }
    if (count != 1) {
        return decodingFailure(DecodingErrorKind::typeMismatch, "",
                               "Invalid number of keys found, expected one.");
    }

    // The value must be an object even for cases without members, so a number under "unpair"
    // fails.
    auto inner = top->object(caseKeys[found]);
    if (!inner) return Failure{inner.error()};
    // The labels are positions in caseKeys and must move with it. `found` is at most 9, so the
    // default branch means "unpair" alone.
    switch (found) {
        case 0:
            return decodeHello(*inner);
        case 1:
            return decodeRequest(*inner);
        case 2:
            return decodeApproval(*inner);
        case 3:
            return decodeDecline(*inner);
        case 4:
            return decodeRevoke(*inner);
        case 5:
            return decodeFillResult(*inner);
        case 6:
            return decodeKeyProvision(*inner);
        case 7:
            return decodeKeyConfirmed(*inner);
        // The last two cases carry nothing, so members inside their object are ignored.
        case 8:
            return Message(Message::KeyInvalidated{});
        default:
            return Message(Message::Unpair{});
    }
}

Message Message::copy() const {
    return std::visit(
        [](const auto& c) -> Message {
            // Picks the branch per alternative at compile time: Approval and KeyProvision offer
            // copy() and duplicate their key by name, the others use their copy constructor. A new
            // case that holds a key needs a copy() of its own to take this branch.
            if constexpr (requires { c.copy(); }) {
                return Message(c.copy());
            } else {
                return Message(c);
            }
        },
        payload);
}

// The Json values and texts on the way live in wiping memory, so nothing of a key outlives
// these calls except in the result.
SecretBytes encodeMessage(const Message& message) {
    return protocolJsonSecretBytes(toJson(message));
}

Decoded<Message> decodeMessage(ByteView jsonBytes) {
    auto json = parseJson(jsonBytes);
    if (!json) return Failure{json.error()};
    // `*json` is a Json, so this calls the tree overload above and not this function again.
    return decodeMessage(*json);
}

}  // namespace norvanta
