// The protocol JSON coder: the one set of rules every protocol JSON form is written and read
// with (messages, peer keys, pairing invite and pair request).
//
// Writing: keys in ascending order, no pretty printing, "/" escaped as "\/", dates as integer
// milliseconds since 1970 (rounded down, clamped), byte strings as padded standard Base64,
// UUIDs as upper-case text. Reading: dates must be JSON integers in the signed 64-bit range,
// byte strings valid Base64, UUIDs valid UUID text; anything else is a DecodingError.
//
// The JSON of a message may hold a key in Base64, so every string and container of a `Json`
// value lives in memory that is zeroed when released, and the reader below (ours, not the
// library's, whose lexer keeps copies of each token in ordinary memory) reads into such values
// only. Only the .cpp files that write or read JSON include this header.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/result.h"
#include "base/uuid.h"
#include "protocol/base64.h"
#include "protocol/decoding_error.h"

namespace norvanta {

// Objects are key-sorted maps, which gives the sorted output.
using Json = nlohmann::basic_json<std::map, std::vector, SecretString, bool, std::int64_t,
                                  std::uint64_t, double, WipingAllocator, nlohmann::adl_serializer,
                                  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>>;

// Deepest nesting of objects and arrays that parseJson accepts. The deepest real form is the
// state file (state, devices, device, phone keys: 4 levels; a message has at most 3); four times
// that leaves room to grow while a hostile text cannot make any walk over the tree deep.
inline constexpr std::size_t maximumJsonDepth = 16;

// Serialises a JSON value in the protocol form. Never fails: text that is not valid UTF-8 is
// written with replacement characters.
SecretString protocolJsonText(const Json& value);
// The same text as bytes: plain for forms without secrets, wiping for the others.
Bytes protocolJsonBytes(const Json& value);
SecretBytes protocolJsonSecretBytes(const Json& value);

// Parses JSON text (RFC 8259, UTF-8, an optional byte order mark). Syntax errors and nesting
// deeper than maximumJsonDepth are dataCorrupted; duplicate keys keep the last value.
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
    // A Base64 member read straight into a secret buffer.
    Decoded<SecretBytes> secret(std::string_view key) const;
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
