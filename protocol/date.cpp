/*
 * Reads the system clock as fractional seconds and converts such seconds to whole milliseconds,
 * clamped to the 64-bit range.
 */
#include "protocol/date.h"

#include <cmath>
#include <limits>

namespace norvanta {

Date Date::now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    return Date{duration_cast<duration<double>>(since).count()};
}

std::int64_t Date::millisecondsSince1970() const {
    // Floor rounds towards the past: -1.5 ms becomes -2, where a plain cast would give -1.
    const double ms = std::floor(secondsSince1970 * 1000.0);
    if (std::isnan(ms)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (ms >= limit) return std::numeric_limits<std::int64_t>::max();
    if (ms < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

}  // namespace norvanta
