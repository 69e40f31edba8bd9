// The message vocabulary that the Mac and a paired device exchange, and its bytes on the wire.
//
// Values compared by content, so any thread may use its own copies. `Message` is the tagged
// union of the ten cases; its JSON coding (protocol/messages_json.h) is the contract with the
// phone app and both sides write and read it alike: encoding never fails, decoding fails with a
// DecodingError and keeps nothing of a half-read message. The keys of `Approval` and
// `KeyProvision` are secrets: held in SecretBytes, wiped when the message goes, compared in
// constant time. So a message moves; a copy is asked for by name (`copy()`), which makes every
// duplicate of a key visible where it is made. No log name carries an identifier, key, nonce or
// name.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/date.h"
#include "base/enum_names.h"
#include "base/uuid.h"
#include "protocol/decoding_error.h"

namespace norvanta {

enum class DeviceRole { mac, phone };

enum class Direction { macToPhone, phoneToMac };

enum class PromptKind { admin, keychain, settings };

enum class RevokeReason { expired, closedOnMac, paused };

enum class FillOutcome { accepted, rejected, failed };

// Which device answered a request, told to the devices that did not.
struct AnsweredElsewhere {
    // The Mac sends only approved and declined; answered is what a reader falls back to.
    enum class Outcome { approved, declined, answered };

    std::string deviceName;
    Outcome outcome = Outcome::answered;

    friend bool operator==(const AnsweredElsewhere&, const AnsweredElsewhere&) = default;
};

// What kind of device a phone is and which biometry guards its key.
struct DeviceTraits {
    enum class Biometry { faceID, touchID };
    enum class Kind { iPhone, iPad };

    Biometry biometry = Biometry::faceID;
    Kind kind = Kind::iPhone;

    // Used wherever a device has not reported its traits yet, and by lenient reading.
    static const DeviceTraits fallback;

    std::string biometryName() const;          // "Face ID" / "Touch ID"
    std::string biometrySymbolName() const;    // "faceid" / "touchid"
    std::string passcodeSettingsName() const;  // "Face ID & Passcode" / "Touch ID & Passcode"
    std::string kindName() const;              // "iPhone" / "iPad"

    friend bool operator==(const DeviceTraits&, const DeviceTraits&) = default;
};

// The texts of the vocabulary's enumerations: their case names, which are also their JSON texts.
template <>
struct EnumNames<Direction> {
    static constexpr std::array<std::string_view, 2> names{"macToPhone", "phoneToMac"};
};
template <>
struct EnumNames<PromptKind> {
    static constexpr std::array<std::string_view, 3> names{"admin", "keychain", "settings"};
};
template <>
struct EnumNames<RevokeReason> {
    static constexpr std::array<std::string_view, 3> names{"expired", "closedOnMac", "paused"};
};
template <>
struct EnumNames<FillOutcome> {
    static constexpr std::array<std::string_view, 3> names{"accepted", "rejected", "failed"};
};
template <>
struct EnumNames<AnsweredElsewhere::Outcome> {
    static constexpr std::array<std::string_view, 3> names{"approved", "declined", "answered"};
};
template <>
struct EnumNames<DeviceTraits::Biometry> {
    static constexpr std::array<std::string_view, 2> names{"faceID", "touchID"};
};
template <>
struct EnumNames<DeviceTraits::Kind> {
    static constexpr std::array<std::string_view, 2> names{"iPhone", "iPad"};
};

template <NamedEnum Enum>
constexpr std::string_view jsonText(Enum value) {
    return enumName(value);
}

// The direction's text inside the envelope's key derivation label.
constexpr std::string_view directionName(Direction direction) {
    return enumName(direction);
}

// One request to approve a password prompt. Both dates always carry whole milliseconds, the
// precision of their JSON form, so a request survives a JSON round trip unchanged.
struct PasswordRequest {
    static constexpr std::chrono::seconds requestLifetime{30};

    Uuid id;
    Bytes nonce;
    PromptKind kind = PromptKind::admin;
    std::string summary;
    std::string macName;
    Date createdAt;
    Date expiresAt;

    // Keeps the values; the dates are cut to whole milliseconds.
    PasswordRequest(Uuid id, Bytes nonce, PromptKind kind, std::string summary, std::string macName,
                    Date createdAt, Date expiresAt);

    // A fresh request: random version 4 id, 32 random nonce bytes, created at `now` cut to
    // whole milliseconds and expiring `requestLifetime` later.
    static PasswordRequest make(PromptKind kind, std::string summary, std::string macName,
                                Date now);

    // Still valid at the very instant of `expiresAt`.
    bool isExpired(Date now) const { return now > expiresAt; }

    friend bool operator==(const PasswordRequest&, const PasswordRequest&) = default;
};

struct Message {
    struct Hello {
        Uuid deviceID;
        std::optional<DeviceTraits> traits;
        friend bool operator==(const Hello&, const Hello&) = default;
    };
    struct Request {
        PasswordRequest request;
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Approval {
        Uuid requestID;
        Bytes requestNonce;
        SecretBytes key;
        Approval copy() const { return {requestID, requestNonce, key.copy()}; }
        friend bool operator==(const Approval&, const Approval&) = default;
    };
    struct Decline {
        Uuid requestID;
        friend bool operator==(const Decline&, const Decline&) = default;
    };
    struct Revoke {
        Uuid requestID;
        RevokeReason reason = RevokeReason::expired;
        std::optional<AnsweredElsewhere> answered;
        friend bool operator==(const Revoke&, const Revoke&) = default;
    };
    // The "result" case; named apart from the Result<T> template.
    struct FillResult {
        Uuid requestID;
        FillOutcome outcome = FillOutcome::accepted;
        friend bool operator==(const FillResult&, const FillResult&) = default;
    };
    struct KeyProvision {
        SecretBytes key;
        KeyProvision copy() const { return {key.copy()}; }
        friend bool operator==(const KeyProvision&, const KeyProvision&) = default;
    };
    struct KeyConfirmed {
        Bytes keyHash;
        friend bool operator==(const KeyConfirmed&, const KeyConfirmed&) = default;
    };
    struct KeyInvalidated {
        friend bool operator==(const KeyInvalidated&, const KeyInvalidated&) = default;
    };
    struct Unpair {
        friend bool operator==(const Unpair&, const Unpair&) = default;
    };

    using Payload = std::variant<Hello, Request, Approval, Decline, Revoke, FillResult,
                                 KeyProvision, KeyConfirmed, KeyInvalidated, Unpair>;

    Payload payload;

    Message(Hello c) : payload(std::move(c)) {}
    Message(Request c) : payload(std::move(c)) {}
    Message(Approval c) : payload(std::move(c)) {}
    Message(Decline c) : payload(std::move(c)) {}
    Message(Revoke c) : payload(std::move(c)) {}
    Message(FillResult c) : payload(std::move(c)) {}
    Message(KeyProvision c) : payload(std::move(c)) {}
    Message(KeyConfirmed c) : payload(std::move(c)) {}
    Message(KeyInvalidated c) : payload(std::move(c)) {}
    Message(Unpair c) : payload(std::move(c)) {}

    Message(Message&&) noexcept = default;
    Message& operator=(Message&&) noexcept = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    // A duplicate, keys included; the copy wipes its own key when it goes.
    Message copy() const;

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(payload);
    }
    // The payload when the message is of that case, otherwise nullptr.
    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&payload);
    }

    // Whether a party of `role` may send a message of this case.
    bool canBeSentBy(DeviceRole role) const;
    // Short text for logs: the case name, with the reason or outcome for revoke and result.
    std::string logName() const;
    // The key under which the case is written in JSON ("hello", "request", ...).
    std::string caseName() const;

    friend bool operator==(const Message&, const Message&) = default;
};

// The JSON bytes that travel inside an envelope, in a wiping buffer: they may hold a key. No
// copy of the text is left in released memory.
SecretBytes encodeMessage(const Message& message);
Decoded<Message> decodeMessage(ByteView jsonBytes);
// Bytes convert to both Json and ByteView; this picks the byte reading.
inline Decoded<Message> decodeMessage(const Bytes& jsonBytes) {
    return decodeMessage(ByteView(jsonBytes));
}
inline Decoded<Message> decodeMessage(const SecretBytes& jsonBytes) {
    return decodeMessage(jsonBytes.view());
}

}  // namespace norvanta
