// Display names of paired devices as a rename stores them.
//
// Pure functions on UTF-8 text, used by the state store on the main thread. "Characters" here
// are user-perceived characters (extended grapheme clusters of Unicode UAX #29), so a cut
// never splits an accented letter, a flag or an emoji sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvanta {

// The longest name, in user-perceived characters, that a rename keeps.
inline constexpr std::size_t maximumDeviceNameLength = 40;

// White space and line breaks are removed from both ends (general category Z, tab, line feed,
// vertical tab, form feed, carriage return and next line, judged per code point), then the
// first `maximumDeviceNameLength` user-perceived characters are kept. Trimming comes first, so
// the result can end in a space when the last character kept is one. Byte sequences that are
// not UTF-8 become U+FFFD, so the result is always valid UTF-8.
std::string cutDeviceName(std::string_view name);

}  // namespace norvanta
