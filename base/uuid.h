// Uuid: the 16-byte identifiers of the protocol (Mac, devices, requests, envelopes).
//
// Text form is the canonical upper-case 8-4-4-4-12 form; parsing accepts either letter case,
// like the platform reader it replaces.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvanta {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A version 4, variant 1 identifier from 16 random bytes (the random source lives in the
    // crypto module: `randomUuid`).
    static Uuid version4(const std::array<std::uint8_t, 16>& randomBytes);
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace norvanta

template <>
struct std::hash<norvanta::Uuid> {
    std::size_t operator()(const norvanta::Uuid& id) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
