#include "protocol/json_coding.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace norvanta {

std::error_code DecodingError::code() const {
    return make_error_code(kind);
}

namespace {

// Room for the usual message (a password request is about 300 bytes), so that serialising one
// does not grow the text.
constexpr std::size_t initialTextCapacity = 1023;

// Takes the library's serialised output straight into the text, escaping "/" on the way: "/"
// can only occur inside strings in serialised JSON, so escaping every one is exact.
class SlashEscapingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit SlashEscapingOutput(SecretString& text) : text_(text) {}

    void write_character(char c) override {
        if (c == '/') text_.push_back('\\');
        text_.push_back(c);
    }

    void write_characters(const char* characters, std::size_t length) override {
        const char* end = characters + length;
        for (const char* run = characters; run != end;) {
            const char* slash = std::find(run, end, '/');
            text_.append(run, slash);
            if (slash == end) break;
            text_.append("\\/");
            run = slash + 1;
        }
    }

private:
    SecretString& text_;
};

}  // namespace

SecretString protocolJsonText(const Json& value) {
    // Growth past the reserve, if any, is through the wiping allocator too.
    SecretString text;
    text.reserve(initialTextCapacity);
    nlohmann::detail::serializer<Json> serializer(std::make_shared<SlashEscapingOutput>(text), ' ',
                                                  Json::error_handler_t::replace);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
    return text;
}

Bytes protocolJsonBytes(const Json& value) {
    const SecretString text = protocolJsonText(value);
    const ByteView view = asBytes(text);
    return Bytes(view.begin(), view.end());
}

SecretBytes protocolJsonSecretBytes(const Json& value) {
    return SecretBytes(asBytes(protocolJsonText(value)));
}

namespace {

// A recursive-descent reader of RFC 8259 JSON into Json values whose memory is wiped. The
// depth bound keeps its recursion (and any later walk of the result) shallow.
class JsonReader {
public:
    explicit JsonReader(ByteView bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    bool document(Json& out) {
        static constexpr std::uint8_t byteOrderMark[] = {0xEF, 0xBB, 0xBF};
        if (end_ - at_ >= 3 && std::equal(byteOrderMark, byteOrderMark + 3, at_)) at_ += 3;
        skipSpace();
        if (!value(out, 0)) return false;
        skipSpace();
        return at_ == end_;
    }

    bool tooDeep() const { return tooDeep_; }

private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    bool tooDeep_ = false;

    void skipSpace() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
    }

    bool take(char c) {
        if (at_ == end_ || *at_ != static_cast<std::uint8_t>(c)) return false;
        ++at_;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
        if (!std::equal(word.begin(), word.end(), at_)) return false;
        at_ += word.size();
        return true;
    }

    bool value(Json& out, std::size_t depth) {
        if (at_ == end_) return false;
        switch (*at_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"': {
                SecretString text;
                if (!string(text)) return false;
                out = Json(std::move(text));
                return true;
            }
            case 't':
                out = true;
                return literal("true");
            case 'f':
                out = false;
                return literal("false");
            case 'n':
                out = nullptr;
                return literal("null");
            default:
                return number(out);
        }
    }

    bool object(Json& out, std::size_t depth) {
        if (depth > maximumJsonDepth) return fail();
        ++at_;
        out = Json::object();
        skipSpace();
        if (take('}')) return true;
        for (;;) {
            SecretString key;
            if (!string(key)) return false;
            skipSpace();
            if (!take(':')) return false;
            skipSpace();
            Json member;
            if (!value(member, depth)) return false;
            out[std::move(key)] = std::move(member);
            skipSpace();
            if (take('}')) return true;
            if (!take(',')) return false;
            skipSpace();
        }
    }

    bool array(Json& out, std::size_t depth) {
        if (depth > maximumJsonDepth) return fail();
        ++at_;
        out = Json::array();
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            Json element;
            if (!value(element, depth)) return false;
            out.push_back(std::move(element));
            skipSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
            skipSpace();
        }
    }

    bool fail() {
        tooDeep_ = true;
        return false;
    }

    static void appendUtf8(SecretString& out, std::uint32_t code) {
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out.push_back(static_cast<char>(0xC0 | code >> 6));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | code >> 12));
            out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | code >> 18));
            out.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    bool hex4(std::uint32_t& out) {
        if (end_ - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t c = *at_++;
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                out |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                out |= c - 'A' + 10;
            } else {
                return false;
            }
        }
        return true;
    }

    bool escape(SecretString& out) {
        if (at_ == end_) return false;
        const std::uint8_t c = *at_++;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(static_cast<char>(c));
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u': {
                std::uint32_t code = 0;
                if (!hex4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (!take('\\') || !take('u') || !hex4(low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                appendUtf8(out, code);
                return true;
            }
            default:
                return false;
        }
    }

    // One UTF-8 sequence (RFC 3629: no overlong forms, no surrogates, at most U+10FFFF).
    bool utf8(SecretString& out) {
        const std::uint8_t lead = *at_;
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end_ - at_) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const std::uint8_t c = at_[i];
            if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return false;
        }
        out.append(reinterpret_cast<const char*>(at_), length);
        at_ += length;
        return true;
    }

    // Bytes from here to the closing quote (or the end): a bound on the decoded length, as an
    // escape never decodes to more bytes than it takes.
    std::size_t quotedLength() const {
        const std::uint8_t* p = at_;
        while (p != end_ && *p != '"') p += (*p == '\\' && end_ - p > 1) ? 2 : 1;
        return static_cast<std::size_t>(p - at_);
    }

    static bool isPlain(std::uint8_t c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    bool string(SecretString& out) {
        if (!take('"')) return false;
        // Reserved once, so the wiping buffer does not grow (and get copied) character by
        // character.
        out.reserve(quotedLength());
        for (;;) {
            if (at_ == end_) return false;
            const std::uint8_t c = *at_;
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (!escape(out)) return false;
            } else if (c < 0x80) {
                const std::uint8_t* run = at_;
                while (at_ != end_ && isPlain(*at_)) ++at_;
                out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at_ - run));
            } else if (!utf8(out)) {
                return false;
            }
        }
    }

    static bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

    // Integers without fraction or exponent become signed (negative) or unsigned values when
    // they fit in 64 bits, and floating-point values otherwise, as the library's own reader does.
    bool number(Json& out) {
        const char* start = reinterpret_cast<const char*>(at_);
        bool negative = take('-');
        if (at_ == end_ || !isDigit(*at_)) return false;
        if (*at_ == '0') {
            ++at_;
        } else {
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        bool integral = true;
        if (take('.')) {
            integral = false;
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (!take('+')) take('-');
            if (at_ == end_ || !isDigit(*at_)) return false;
            while (at_ != end_ && isDigit(*at_)) ++at_;
        }
        const char* stop = reinterpret_cast<const char*>(at_);
        if (integral) {
            if (negative) {
                std::int64_t v = 0;
                if (std::from_chars(start, stop, v).ec == std::errc{}) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                if (std::from_chars(start, stop, v).ec == std::errc{}) {
                    out = v;
                    return true;
                }
            }
        }
        double v = 0;
        const auto result = std::from_chars(start, stop, v);
        if (result.ec == std::errc::result_out_of_range) {
            // Too large is infinity, too small is zero, each with its sign, as strtod gives them.
            const char* e = std::find_if(start, stop, [](char c) { return c == 'e' || c == 'E'; });
            const bool tiny = e != stop && e + 1 != stop && e[1] == '-';
            v = tiny ? 0.0 : HUGE_VAL;
            if (negative) v = -v;
        }
        out = v;
        return true;
    }
};

}  // namespace

Decoded<Json> parseJson(ByteView bytes) {
    JsonReader reader(bytes);
    Json value;
    if (!reader.document(value)) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, "",
                               reader.tooDeep() ? "The given data was nested too deeply."
                                                : "The given data was not valid JSON.");
    }
    return value;
}

Json jsonDate(Date date) {
    return date.millisecondsSince1970();
}
Json jsonBytes(ByteView bytes) {
    return base64EncodeSecret(bytes);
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
    const auto& text = (*v)->get_ref<const Json::string_t&>();
    return std::string(text.begin(), text.end());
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

namespace {
// Decodes the Base64 text of a member in place, without copying the text.
template <class Buffer, class Decode>
Decoded<Buffer> base64Member(const ObjectReader& reader, std::string_view key, Decode decode) {
    auto v = reader.required(key);
    if (!v) return Failure{v.error()};
    if (!(*v)->is_string()) return mismatch(reader.pathOf(key), "a string", **v);
    auto decoded = decode((*v)->template get_ref<const Json::string_t&>());
    if (!decoded) {
        return decodingFailure(DecodingErrorKind::dataCorrupted, reader.pathOf(key),
                               "Encountered Data is not valid Base64.");
    }
    return std::move(*decoded);
}
}  // namespace

Decoded<Bytes> ObjectReader::bytes(std::string_view key) const {
    return base64Member<Bytes>(*this, key,
                               [](std::string_view text) { return base64Decode(text); });
}

Decoded<SecretBytes> ObjectReader::secret(std::string_view key) const {
    return base64Member<SecretBytes>(
        *this, key, [](std::string_view text) { return base64DecodeSecret(text); });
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
