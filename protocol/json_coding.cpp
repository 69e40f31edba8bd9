#include "protocol/json_coding.h"

namespace norvanta {

std::error_code DecodingError::code() const {
    return make_error_code(kind);
}

std::string protocolJsonText(const Json& value) {
    std::string text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    // "/" can only occur inside strings in serialised JSON, so escaping every one is exact.
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(c);
    }
    // The text may hold a key in Base64 (approval, keyProvision); leave no copy behind.
    secureZero(text.data(), text.size());
    return out;
}

Bytes protocolJsonBytes(const Json& value) {
    return toBytes(protocolJsonText(value));
}

Decoded<Json> parseJson(ByteView bytes) {
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, "",
                               "The given data was not valid JSON.");
    }
    return value;
}

Json jsonDate(Date date) {
    return date.millisecondsSince1970();
}
Json jsonBytes(ByteView bytes) {
    return base64Encode(bytes);
}
Json jsonUuid(const Uuid& id) {
    return id.text();
}

namespace {
const char* typeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "another type";
    }
}

Failure<DecodingError> mismatch(std::string path, std::string_view expected, const Json& found) {
    return decodingFailure(DecodingErrorKind::typeMismatch, std::move(path),
                           "Expected to decode " + std::string(expected) + " but found " +
                               typeName(found) + " instead.");
}
}  // namespace

Decoded<ObjectReader> ObjectReader::of(const Json& value, std::string path) {
    if (!value.is_object()) return mismatch(std::move(path), "a dictionary", value);
    return ObjectReader(value, std::move(path));
}

std::string ObjectReader::pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    return it == object_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const {
    const Json* v = find(key);
    return v != nullptr && !v->is_null();
}

Decoded<const Json*> ObjectReader::required(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) {
        return decodingFailure(DecodingErrorKind::keyNotFound, pathOf(key),
                               "No value associated with key \"" + std::string(key) + "\".");
    }
    if (v->is_null()) {
        return decodingFailure(DecodingErrorKind::valueNotFound, pathOf(key),
                               "Expected a value but found null instead.");
    }
    return v;
}

Decoded<std::string> ObjectReader::string(std::string_view key) const {
    auto v = required(key);
    if (!v) return Failure{v.error()};
    if (!(*v)->is_string()) return mismatch(pathOf(key), "a string", **v);
    return (*v)->get<std::string>();
}

Decoded<std::optional<std::string>> ObjectReader::optionalString(std::string_view key) const {
    if (!has(key)) return std::optional<std::string>{};
    auto s = string(key);
    if (!s) return Failure{s.error()};
    return std::optional<std::string>{std::move(*s)};
}

Decoded<std::int64_t> ObjectReader::integer(std::string_view key) const {
    auto v = required(key);
    if (!v) return Failure{v.error()};
    const Json& j = **v;
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
    if (j.is_number_unsigned()) {
        auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
        return decodingFailure(DecodingErrorKind::dataCorrupted, pathOf(key),
                               "Number does not fit in a signed 64-bit integer.");
    }
    if (j.is_number_float()) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, pathOf(key),
                               "Number is not an integer.");
    }
    return mismatch(pathOf(key), "an integer", j);
}

Decoded<Date> ObjectReader::date(std::string_view key) const {
    auto ms = integer(key);
    if (!ms) return Failure{ms.error()};
    return Date::fromMilliseconds(*ms);
}

Decoded<Bytes> ObjectReader::bytes(std::string_view key) const {
    auto s = string(key);
    if (!s) return Failure{s.error()};
    auto decoded = base64Decode(*s);
    secureZero(s->data(), s->size());  // the text of a key is as secret as the key
    if (!decoded) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, pathOf(key),
                               "Encountered Data is not valid Base64.");
    }
    return std::move(*decoded);
}

Decoded<Uuid> ObjectReader::uuid(std::string_view key) const {
    auto s = string(key);
    if (!s) return Failure{s.error()};
    auto id = Uuid::parse(*s);
    if (!id) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, pathOf(key),
                               "Attempted to decode UUID from invalid UUID string.");
    }
    return *id;
}

Decoded<ObjectReader> ObjectReader::object(std::string_view key) const {
    auto v = required(key);
    if (!v) return Failure{v.error()};
    return of(**v, pathOf(key));
}

}  // namespace norvanta
