// Helpers shared by the crypto tests and the identity and key store tests above them: hex text
// to bytes, and the check that a P-256 public point is compact-representable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace norvanta::testing {

// Lower- or upper-case hex, even length; nothing for anything else.
inline std::optional<Bytes> fromHex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Hex that the test itself wrote; a typo there is a fault of the test.
inline Bytes hex(std::string_view text) {
    return fromHex(text).value();
}

// The field prime p of P-256, big-endian.
inline constexpr std::array<std::uint8_t, 32> p256Prime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Whether the Y of a 65-byte X9.63 point is the smaller of y and p − y, computed here
// independently of the code under test.
inline bool hasSmallerY(ByteView x963) {
    ByteView y = x963.subspan(33, 32);
    std::array<std::uint8_t, 32> otherY{};
    int borrow = 0;
    for (int i = 31; i >= 0; --i) {
        int d = p256Prime[static_cast<std::size_t>(i)] - y[static_cast<std::size_t>(i)] - borrow;
        borrow = d < 0 ? 1 : 0;
        otherY[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(d + (borrow ? 256 : 0));
    }
    for (std::size_t i = 0; i < 32; ++i) {
        if (y[i] != otherY[i]) return y[i] < otherY[i];
    }
    return true;
}

}  // namespace norvanta::testing
