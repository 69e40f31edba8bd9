/*
 * Measures, trims and compares UTF-8 text with utf8proc. Each walk over a text goes through
 * forEachCodePoint, which hands out byte offsets into the caller's text and stops at the first
 * malformed sequence; forEachCharacterEnd groups those code points into user-perceived characters
 * for counting and cutting. Comparison checks validity first, while trimming, counting and cutting
 * work on the valid prefix and drop what follows a bad byte.
 */
#include "prompts/unicode_text.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace norvanta {

namespace {

struct FreeDeleter {
    // utf8proc_map allocates its result with malloc, so it must go back through free, not delete.
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// Walks the text's code points; calls `visit(start, codepoint)` for each; stops at the end or
// on a visit that answers false. Assumes valid UTF-8.
template <class Visit>
void forEachCodePoint(std::string_view text, Visit visit) {
    auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t offset = 0;
    const auto size = static_cast<utf8proc_ssize_t>(text.size());
    while (offset < size) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &cp);
        // Malformed bytes give a negative length; adding it would move the offset backwards.
        if (length <= 0) return;
        if (!visit(static_cast<std::size_t>(offset), static_cast<std::size_t>(length), cp)) return;
        offset += length;
    }
}

bool isWhitespace(utf8proc_int32_t cp) {
    // Tab, line feed, carriage return and U+0085 are control characters to Unicode, so the
    // separator categories below would miss them.
    if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x85) return true;
    auto category = utf8proc_category(cp);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
           category == UTF8PROC_CATEGORY_ZP;
}

// Canonical decomposition without compatibility mappings: "é" as U+00E9 and as "e" plus U+0301
// both become the latter, while the ligature "ﬁ" stays distinct from "fi".
std::unique_ptr<utf8proc_uint8_t, FreeDeleter> decomposed(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    auto length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
    if (length < 0) return nullptr;
    return std::unique_ptr<utf8proc_uint8_t, FreeDeleter>(out);
}

// Calls `visit(end)` at the end of each user-perceived character, with its end offset.
template <class Visit>
void forEachCharacterEnd(std::string_view text, Visit visit) {
    utf8proc_int32_t previous = -1;
    // Carried from pair to pair, because some breaks depend on more than two code points, such as
    // flags made of two regional indicators.
    utf8proc_int32_t state = 0;
    std::size_t lastEnd = 0;
    bool any = false;
    bool stop = false;
    forEachCodePoint(text, [&](std::size_t start, std::size_t length, utf8proc_int32_t cp) {
        if (any && utf8proc_grapheme_break_stateful(previous, cp, &state)) {
            if (!visit(start)) {
                stop = true;
                return false;
            }
        }
        any = true;
        previous = cp;
        lastEnd = start + length;
        return true;
    });
    // A break shows only when the next code point arrives, so the last character is reported here,
    // unless the visitor has already stopped.
    if (any && !stop) visit(lastEnd);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    // Valid when the walk reaches the end: it stops at the first byte that begins no code point.
    std::size_t end = 0;
    forEachCodePoint(text, [&](std::size_t start, std::size_t length, utf8proc_int32_t cp) {
        if (cp < 0) return false;
        end = start + length;
        return true;
    });
    return end == text.size();
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (!isValidUtf8(a) || !isValidUtf8(b)) return false;
    if (a == b) return true;
    auto da = decomposed(a);
    auto db = decomposed(b);
    if (!da || !db) return false;
    return std::string_view(reinterpret_cast<const char*>(da.get())) ==
           std::string_view(reinterpret_cast<const char*>(db.get()));
}

std::string trimmedWhitespace(std::string_view text) {
    // The text's size means "nothing found yet", since a real start is smaller. For " a b " first
    // becomes 1 and end 4, giving "a b"; blank text leaves end at 0 and returns empty.
    std::size_t first = text.size();
    std::size_t end = 0;
    forEachCodePoint(text, [&](std::size_t start, std::size_t length, utf8proc_int32_t cp) {
        if (!isWhitespace(cp)) {
            if (first == text.size()) first = start;
            end = start + length;
        }
        return true;
    });
    if (first >= end) return {};
    return std::string(text.substr(first, end - first));
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    std::size_t taken = 0;
    std::size_t end = 0;
    forEachCharacterEnd(text, [&](std::size_t characterEnd) {
        // Checked before taking, so a count of 0 yields an empty string.
        if (taken == count) return false;
        ++taken;
        end = characterEnd;
        return true;
    });
    return std::string(text.substr(0, end));
}

}  // namespace norvanta
