/*
 * Converts bytes to Base64 text and back, in the padded standard form and the unpadded URL form.
 * The public functions only choose a form and a buffer type; the templates encode and decode do
 * the work, so plain and secret data follow the same path. Both compute the exact result length
 * first and then fill a buffer that never grows. Decoding relies on decodedLength to refuse
 * impossible lengths before decodeInto writes through a raw pointer.
 */
#include "protocol/base64.h"

#include <algorithm>
#include <array>

namespace norvanta {

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int, 256> makeReverse(const char* letters) {
    std::array<int, 256> table{};
    // Foreign characters, "=" included, stay at -1, which decodeInto takes as a refusal.
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(letters[i])] = i;
    return table;
}
constexpr auto reverse = makeReverse(alphabet);
constexpr auto urlReverse = makeReverse(urlAlphabet);

enum class Form { standard, url };

std::size_t encodedLength(std::size_t size, Form form) {
    if (form == Form::standard) return (size + 2) / 3 * 4;
    // One leftover byte needs two letters and two need three: 4 bytes give 4 + 2 = 6.
    return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// Writes into text that already has its final length.
template <class Text>
Text encode(ByteView bytes, Form form) {
    const char* letters = form == Form::standard ? alphabet : urlAlphabet;
    // Prefilling with "=" supplies the padding: the byte 0x66 writes only "Zg" and leaves "Zg==".
    // The URL length has no room for any.
    Text out(encodedLength(bytes.size(), form), '=');
    std::size_t o = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned v = unsigned(bytes[i]) << 16;
        if (n > 1) v |= unsigned(bytes[i + 1]) << 8;
        if (n > 2) v |= bytes[i + 2];
        out[o++] = letters[v >> 18];
        out[o++] = letters[(v >> 12) & 63];
        if (n > 1) out[o++] = letters[(v >> 6) & 63];
        if (n > 2) out[o++] = letters[v & 63];
        if (form == Form::standard) o = (i / 3 + 1) * 4;  // the padding is already there
    }
    return out;
}

// The decoded length, or nothing when the length of the text is impossible.
std::optional<std::size_t> decodedLength(std::string_view text, Form form) {
    if (form == Form::url) {
        // A single leftover letter carries six bits, too few for a byte.
        if (text.empty() || text.size() % 4 == 1) return std::nullopt;
        return text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
    }
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Reading the second last character is in bounds, as a non-empty text has at least four here.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    return text.size() / 4 * 3 - padding;
}

bool decodeInto(std::string_view text, Form form, std::uint8_t* out) {
    const auto& table = form == Form::standard ? reverse : urlReverse;
    std::size_t significant = text.size();
    // Strips at most two "=", matching the padding decodedLength subtracted; a third, as in
    // "Z===", stays and fails the table lookup.
    while (form == Form::standard && significant > 0 && text.size() - significant < 2 &&
           text[significant - 1] == '=') {
        --significant;
    }
    std::size_t o = 0;
    for (std::size_t i = 0; i < significant; i += 4) {
        const std::size_t n = std::min<std::size_t>(4, significant - i);
        unsigned group = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const int v = table[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return false;
            // The first letter lands in the top six of 24 bits. "Zm8=" has the values 25, 38 and
            // 60, giving 0x666F00, so the bytes 0x66 and 0x6F with a zero low byte; "Zh==" gives
            // 0x661000 and is refused.
            group |= unsigned(v) << (18 - 6 * k);
        }
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        if (n > 2) out[o++] = static_cast<std::uint8_t>(group >> 8);
        if (n > 3) out[o++] = static_cast<std::uint8_t>(group);
        // Bits below the last full byte must be zero, or two texts would give the same bytes.
        if ((n == 3 && (group & 0xFF) != 0) || (n == 2 && (group & 0xFFFF) != 0)) return false;
    }
    return true;
}

template <class Buffer>
std::optional<Buffer> decode(std::string_view text, Form form) {
    const auto length = decodedLength(text, form);
    if (!length) return std::nullopt;
    Buffer out(*length);
    // A refusal can come after some bytes were written; the partial buffer is dropped here.
    if (!decodeInto(text, form, out.data())) return std::nullopt;
    return out;
}
}  // namespace

std::string base64Encode(ByteView bytes) {
    return encode<std::string>(bytes, Form::standard);
}
SecretString base64EncodeSecret(ByteView bytes) {
    return encode<SecretString>(bytes, Form::standard);
}
std::optional<Bytes> base64Decode(std::string_view text) {
    return decode<Bytes>(text, Form::standard);
}
std::optional<SecretBytes> base64DecodeSecret(std::string_view text) {
    return decode<SecretBytes>(text, Form::standard);
}

std::string base64urlEncode(ByteView bytes) {
    return encode<std::string>(bytes, Form::url);
}
SecretString base64urlEncodeSecret(ByteView bytes) {
    return encode<SecretString>(bytes, Form::url);
}
std::optional<Bytes> base64urlDecode(std::string_view text) {
    return decode<Bytes>(text, Form::url);
}
std::optional<SecretBytes> base64urlDecodeSecret(std::string_view text) {
    return decode<SecretBytes>(text, Form::url);
}

}  // namespace norvanta
