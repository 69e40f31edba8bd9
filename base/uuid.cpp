/*
 * Converts identifiers between 16 raw bytes and 36-character hyphenated text, and marks random
 * bytes as version 4; what text() writes, parse() reads back to equal bytes.
 */
#include "base/uuid.h"

namespace norvanta {

Uuid Uuid::version4(const std::array<std::uint8_t, 16>& randomBytes) {
    Uuid id{randomBytes};
    // Replaces just the high four bits, so 0xFF becomes 0x4F; the next line replaces the top two,
    // giving 0xBF.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
bool isHyphenPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    // Four hyphens leave 32 digits, exactly 16 bytes, so neither text[i + 1] nor out passes its
    // end.
    if (text.size() != 36) return std::nullopt;
    Uuid id;
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id.bytes[out++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return id;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Counts bytes, not characters: 4 bytes make 8 digits, putting the first hyphen at
        // character 8, as parse() requires.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace norvanta
