// The protocol JSON coder: the one set of rules every protocol JSON form is written and read
// with (messages, peer keys, pairing invite and pair request).
//
// Writing: keys in ascending order, no pretty printing, "/" escaped as "\/", dates as integer
// milliseconds since 1970 (rounded down, clamped), byte strings as padded standard Base64,
// UUIDs as upper-case text. Reading: dates must be JSON integers in the signed 64-bit range,
// byte strings valid Base64, UUIDs valid UUID text; anything else is a DecodingError.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/date.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/base64.h"

namespace norvanta {

using Json = nlohmann::json;  // objects are key-sorted maps, which gives the sorted output

// Kinds of decoding failure, as a JSON decoder reports them.
enum class DecodingErrorKind { typeMismatch = 1, valueNotFound, keyNotFound, dataCorrupted };

template <>
struct ErrorCaseNames<DecodingErrorKind> {
    static constexpr const char* category = "DecodingError";
    static constexpr std::array names{"typeMismatch", "valueNotFound", "keyNotFound",
                                      "dataCorrupted"};
};

// A failed decoding: what went wrong, where (coding path such as "request._0.nonce"), and a
// description. Descriptions never carry the offending value.
struct DecodingError {
    DecodingErrorKind kind = DecodingErrorKind::dataCorrupted;
    std::string codingPath;
    std::string description;

    std::error_code code() const;
    friend bool operator==(const DecodingError&, const DecodingError&) = default;
};

template <class T>
using Decoded = Result<T, DecodingError>;

inline Failure<DecodingError> decodingFailure(DecodingErrorKind kind, std::string path,
                                              std::string description) {
    return {DecodingError{kind, std::move(path), std::move(description)}};
}

// Serialises a JSON value in the protocol form. Never fails: text that is not valid UTF-8 is
// written with replacement characters.
std::string protocolJsonText(const Json& value);
Bytes protocolJsonBytes(const Json& value);

// Parses JSON text; syntax errors are dataCorrupted.
Decoded<Json> parseJson(ByteView bytes);

// Value forms.
Json jsonDate(Date date);
Json jsonBytes(ByteView bytes);
Json jsonUuid(const Uuid& id);

// Reads the members of one JSON object, building coding paths for errors.
class ObjectReader {
public:
    // Fails with typeMismatch when `value` is not an object.
    static Decoded<ObjectReader> of(const Json& value, std::string path = {});

    bool has(std::string_view key) const;          // present and not null
    const Json* find(std::string_view key) const;  // nullptr when missing

    Decoded<std::string> string(std::string_view key) const;
    Decoded<std::optional<std::string>> optionalString(std::string_view key) const;
    Decoded<std::int64_t> integer(std::string_view key) const;
    Decoded<Date> date(std::string_view key) const;
    Decoded<Bytes> bytes(std::string_view key) const;
    Decoded<Uuid> uuid(std::string_view key) const;
    Decoded<ObjectReader> object(std::string_view key) const;

    const Json& json() const { return *object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(std::string_view key) const;

    // The member value, or keyNotFound / valueNotFound (null).
    Decoded<const Json*> required(std::string_view key) const;

private:
    ObjectReader(const Json& object, std::string path) : object_(&object), path_(std::move(path)) {}
    const Json* object_;
    std::string path_;
};

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::DecodingErrorKind)
