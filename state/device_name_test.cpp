/*
 * Checks cutDeviceName against a table of inputs and expected names: trimming, counting by
 * user-perceived character and replacing bad UTF-8. Repeating units of several code points makes a
 * count by bytes or code points give a different result.
 */
#include "state/device_name.h"

#include <gtest/gtest.h>

#include <string>

namespace norvanta {
namespace {

std::string repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

TEST(CutDeviceName, TrimsThenKeepsFortyUserPerceivedCharacters) {
    // Two code points in three bytes: 45 of them are 90 code points but 45 characters, of which 40
    // stay.
    const std::string e = "e\u0301";               // e + combining acute accent
    const std::string family = "👨\u200D👩\u200D👧";  // one emoji joined from three
    // In the flag case below, the letter in front takes one of the forty places, which leaves 39
    // flags.
    const std::string flag = "🇳🇱";                 // two regional indicators
    const std::string thumb = "👍🏽";          // emoji + skin tone modifier
    // In the CR LF case, 20 letters and 20 line breaks fill the forty places and the b is cut. The
    // last line break stays because trimming ran while the b still followed it.
    struct Case {
        const char* label;
        std::string input;
        std::string expected;
    } cases[] = {
        {"plain", "Anna's iPhone", "Anna's iPhone"},
        {"spaces around", "  iPhone \t", "iPhone"},
        {"every kind of white space and newline",
         "\t\n\v\f\r \u0085\u00A0\u2028\u2029\u3000iPad\u3000\u2029\r\n", "iPad"},
        {"inner white space kept", "My  \n iPhone", "My  \n iPhone"},
        {"only white space", " \t\u00A0\u2028 ", ""},
        {"empty", "", ""},
        {"zero-width space is not white space", "\u200B", "\u200B"},
        {"fifty ASCII characters", repeat("abcde", 10), repeat("abcde", 8)},
        {"exactly forty", repeat("x", 40), repeat("x", 40)},
        {"trimmed before the cut, so a space can end it", "  " + repeat("a", 39) + " bcd",
         repeat("a", 39) + " "},
        {"combining marks stay with their letter", repeat(e, 45), repeat(e, 40)},
        {"emoji sequences count once", repeat(family, 41), repeat(family, 40)},
        {"flags count once and are not split", "a" + repeat(flag, 41), "a" + repeat(flag, 39)},
        {"skin tone modifier counts with its emoji", repeat(thumb, 50), repeat(thumb, 40)},
        {"CR LF is one character", repeat("a\r\n", 20) + "b", repeat("a\r\n", 20)},
        {"bytes that are not UTF-8 become U+FFFD", "ab\xFF\xC3", "ab\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, since the rows share one assertion.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(cutDeviceName(c.input), c.expected);
    }
}

}  // namespace
}  // namespace norvanta
