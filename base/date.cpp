#include "base/date.h"

#include <cmath>
#include <limits>

namespace norvanta {

Date Date::now() {
    using namespace std::chrono;
    auto since = system_clock::now().time_since_epoch();
    return Date{duration_cast<duration<double>>(since).count()};
}

std::int64_t Date::millisecondsSince1970() const {
    if (std::isnan(secondsSince1970)) return 0;
    // 2^63 is exactly representable; anything at or above it does not fit.
    constexpr double limit = 9223372036854775808.0;
    const double scaled = std::floor(secondsSince1970 * 1000.0);
    if (scaled >= limit) return std::numeric_limits<std::int64_t>::max();
    if (scaled < -limit) return std::numeric_limits<std::int64_t>::min();
    auto ms = static_cast<std::int64_t>(scaled);
    // The product is rounded and can fall just short of the whole millisecond the seconds stand
    // for (1.001 * 1000 is 1000.9999999999999). Settle on the largest count whose own date is
    // not later than this one, so a date made from milliseconds cuts to itself. Beyond 2^53
    // doubles no longer hold every integer and there is nothing finer to settle.
    constexpr std::int64_t exact = std::int64_t{1} << 53;
    if (ms > -exact && ms < exact) {
        if (fromMilliseconds(ms + 1) <= *this) ++ms;
        if (fromMilliseconds(ms) > *this) --ms;
    }
    return ms;
}

}  // namespace norvanta
