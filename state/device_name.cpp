/*
 * Shortens a name by decoding it to code points, trimming both ends by index and encoding the rest
 * again until the character limit is passed. Trimming and cluster breaks depend on whole code
 * points and their neighbours, so decoding comes first.
 */
#include "state/device_name.h"

#include <utf8proc.h>

#include <vector>

namespace norvanta {

namespace {

constexpr utf8proc_int32_t replacementCharacter = 0xFFFD;

std::vector<utf8proc_int32_t> decode(std::string_view text) {
    std::vector<utf8proc_int32_t> codePoints;
    codePoints.reserve(text.size());
    auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t n = utf8proc_iterate(
            bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        // Only one byte is skipped, so decoding resumes at the very next one and the loop always
        // moves forward.
        if (n <= 0) {
            codePoints.push_back(replacementCharacter);
            at += 1;
        } else {
            codePoints.push_back(codePoint);
            at += static_cast<std::size_t>(n);
        }
    }
    return codePoints;
}

bool isWhiteSpaceOrNewline(utf8proc_int32_t c) {
    // These are control characters, which the separator categories below do not include.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string cutDeviceName(std::string_view name) {
    std::vector<utf8proc_int32_t> codePoints = decode(name);

    std::size_t begin = 0;
    std::size_t end = codePoints.size();
    while (begin < end && isWhiteSpaceOrNewline(codePoints[begin])) ++begin;
    while (end > begin && isWhiteSpaceOrNewline(codePoints[end - 1])) --end;

    std::string out;
    std::size_t clusters = 0;
    utf8proc_int32_t breakState = 0;
    for (std::size_t i = begin; i < end; ++i) {
        // The state carries what two neighbours alone cannot tell, such as whether a regional
        // indicator opens or completes a flag, so pairs must be passed in order.
        bool startsCluster = i == begin || utf8proc_grapheme_break_stateful(
                                               codePoints[i - 1], codePoints[i], &breakState);
        // Stops where character 41 starts, so character 40 keeps all its combining marks.
        if (startsCluster && ++clusters > maximumDeviceNameLength) break;
        utf8proc_uint8_t encoded[4];
        utf8proc_ssize_t n = utf8proc_encode_char(codePoints[i], encoded);
        out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace norvanta
