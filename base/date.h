// Date: a point in time as seconds since 1970-01-01 00:00:00 UTC, with sub-millisecond
// resolution, and the cut to whole milliseconds that the wire forms use.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>

namespace norvanta {

struct Date {
    double secondsSince1970 = 0;

    static Date now();
    static Date fromMilliseconds(std::int64_t milliseconds) {
        return Date{static_cast<double>(milliseconds) / 1000.0};
    }

    // Milliseconds since 1970, rounded towards negative infinity and clamped to the signed
    // 64-bit range (a NaN counts as 0).
    std::int64_t millisecondsSince1970() const;

    // The same instant cut to whole milliseconds.
    Date cutToMilliseconds() const { return fromMilliseconds(millisecondsSince1970()); }

    Date addingSeconds(double seconds) const { return Date{secondsSince1970 + seconds}; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

}  // namespace norvanta
