// Text rules of the prompt watcher: canonical equivalence, white space, user-perceived
// characters. Texts come from other processes and may be any bytes; invalid UTF-8 is never
// equal to anything and is not text (see isValidUtf8).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvanta {

bool isValidUtf8(std::string_view text);
// Equal under Unicode canonical equivalence; false when either is not valid UTF-8.
bool canonicallyEqual(std::string_view a, std::string_view b);
// Without white space and line breaks at both ends.
std::string trimmedWhitespace(std::string_view text);
// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view text);
// The first `count` user-perceived characters.
std::string firstCharacters(std::string_view text, std::size_t count);

}  // namespace norvanta
