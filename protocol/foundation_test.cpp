/*
 * Tests the encodings that protocol messages are built from: Base64 in both forms, random UUIDs,
 * JSON writing and reading, and how secrets print. Most tests run a table of cases under
 * SCOPED_TRACE, so a failure names its case. The JSON tests go from text through parseJson to
 * ObjectReader or decodeMessage and check the kind of error as well as the refusal. The nesting
 * test does its parsing on a thread with a small stack.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/date.h"
#include "base/uuid.h"
#include "crypto/crypto.h"
#include "protocol/base64.h"
#include "protocol/json_coding.h"
#include "protocol/messages.h"

namespace norvanta {
namespace {

TEST(Base64, RoundTripsEveryLengthUpToSixtyFour) {
    // Grows by one byte per round, so round n tests exactly n bytes and covers each remainder
    // modulo 3 many times.
    Bytes bytes;
    for (int n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        auto text = base64Encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64Decode(text), bytes);
        auto url = base64urlEncode(bytes);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        // The URL form refuses empty text, so the empty round trip holds only for the standard
        // form.
        if (!bytes.empty()) {
            EXPECT_EQ(base64urlDecode(url), bytes);
        }
        // The first value is 251, or 0xFB, whose top six bits are 62. That is where the two
        // alphabets differ, so the check for "+" has something to catch from the first byte on.
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 251));
    }
}

TEST(Base64, RejectsTextThatIsNotStrictBase64) {
    // Among these, "Zg" lacks its padding, "Zg==Zg==" has padding in the middle, and "Zh==" has a
    // non-zero bit below its only byte.
    const char* cases[] = {
        "Zg", "Zg=", "Z===", "Zg==Zg==", "Zh==", "Zm9v\n", " Zm9v", "Zm9*", "=Zm9"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decode(text).has_value());
    }
    EXPECT_EQ(base64Decode("Zm8="), toBytes("fo"));
    // Empty text is valid here and decodes to no bytes, unlike in the URL form.
    EXPECT_EQ(base64Decode(""), Bytes{});
}

TEST(Base64Url, RejectsPaddingForeignCharactersAndImpossibleLengths) {
    // "Zg=" has a possible length of three, so it is refused because "=" has no value in the URL
    // alphabet.
    for (const char* text : {"", "Zg=", "Zm9v+", "Zm9v/", "Z", "Zm9vY"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64urlDecode(text).has_value());
    }
    // The values 62, 63 and 60 form 0xFBFF00: two bytes and a zero remainder, using both letters
    // special to this alphabet.
    EXPECT_EQ(base64urlDecode("-_8"), (Bytes{0xFB, 0xFF}));
}

TEST(Uuid, RandomIsVersionFourAndDiffers) {
    auto a = randomUuid();
    auto b = randomUuid();
    EXPECT_NE(a, b);
    // The version is the high half of byte 6, and the variant is the top two bits of byte 8, which
    // must be binary 10.
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

TEST(ProtocolJson, WritesSortedKeysAndEscapedSlashes) {
    // The keys are given in reverse order, so the expected text shows the sorting.
    Json value = {{"b", "a/b"}, {"a", 1}};
    EXPECT_EQ(protocolJsonText(value), R"({"a":1,"b":"a\/b"})");
}

// The writer escapes slashes as the text streams out, in runs of any length and past the room
// it reserves up front; the reader takes plain runs whole between escapes and multi-byte forms.
TEST(ProtocolJson, StringsRoundTripWhereverSlashesAndEscapesFall) {
    std::string long_;
    // 100 rounds add three characters that each need an escape and 600 add two plain ones: 1500
    // bytes, or 1800 once escaped.
    for (int i = 0; i < 700; ++i) long_ += i % 7 == 0 ? "/\"\\" : "ab";
    const struct {
        const char* name;
        std::string value;
        std::string text;  // the written form, when checked exactly
    } cases[] = {
        {"slashes only", "///", R"(["\/\/\/"])"},
        {"slash at both ends", "/a b/", R"(["\/a b\/"])"},
        {"escapes between runs", "a\"b\\c\nd\te", R"(["a\"b\\c\nd\te"])"},
        {"control character", std::string("x\x01y"), R"(["x\u0001y"])"},
        {"multi-byte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", ""},
        {"longer than the reserved room", long_, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json value = Json::array({c.value});
        const SecretString text = protocolJsonText(value);
        // An empty expected text means that only the round trip is checked.
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
        }
        auto parsed = parseJson(asBytes(text));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, value);
    }
}

TEST(JsonReading, StringEscapesDecodeAndBadStringsAreRefused) {
    // The first case includes a surrogate pair, which must join into one four-byte character. The
    // refused ones include a raw control character, which JSON allows only as an escape, and a
    // lone 0xC3, a lead byte with no continuation.
    const struct {
        const char* text;
        const char* value;  // null: refused
    } cases[] = {
        {R"(["\u00e9\u20AC\ud83d\ude00"])", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {R"(["a\/b\"c\\d\b\f\r"])", "a/b\"c\\d\b\f\r"},
        {R"(["plain then \n"])", "plain then \n"},
        {R"(["unterminated)", nullptr},
        {R"(["ends in a backslash\)", nullptr},
        {"[\"raw control \x01\"]", nullptr},
        {R"(["bad escape \x"])", nullptr},
        {"[\"bad UTF-8 \xC3\"]", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parseJson(asBytes(c.text));
        if (c.value == nullptr) {
            // ASSERT rather than EXPECT, because error() on the next line needs a failed result.
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().kind, DecodingErrorKind::dataCorrupted);
            continue;
        }
        ASSERT_TRUE(parsed);
        const auto& text = parsed->at(0).get_ref<const Json::string_t&>();
        EXPECT_EQ(std::string(text.begin(), text.end()), c.value);
    }
}

TEST(ProtocolJson, DatesMustBeSigned64BitIntegers) {
    // 1e3 and 1500.0 are whole in value but written as floating-point numbers, so they are
    // refused. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
    struct Case {
        const char* json;
        bool ok;
    } cases[] = {
        {R"({"d":1500})", true},
        {R"({"d":-1})", true},
        {R"({"d":1.5})", false},
        {R"({"d":1e3})", false},
        {R"({"d":1500.0})", false},
        {R"({"d":"1500"})", false},
        {R"({"d":9223372036854775808})", false},
        {R"({"d":null})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto json = parseJson(asBytes(c.json));
        // Each text is valid JSON, so a refusal must come from reading the date and not from
        // parsing.
        ASSERT_TRUE(json);
        auto reader = ObjectReader::of(*json);
        ASSERT_TRUE(reader);
        EXPECT_EQ(reader->date("d").has_value(), c.ok);
    }
}

TEST(ProtocolJson, ErrorsNameTheKindAndPath) {
    auto json = parseJson(asBytes(R"({"outer":{"n":null}})"));
    ASSERT_TRUE(json);
    auto outer = ObjectReader::of(*json)->object("outer");
    ASSERT_TRUE(outer);
    // A null that is present and a key that is absent are different kinds of error.
    EXPECT_EQ(outer->string("n").error().kind, DecodingErrorKind::valueNotFound);
    EXPECT_EQ(outer->string("m").error().kind, DecodingErrorKind::keyNotFound);
    // The path includes the enclosing key, so the nested reader must remember where it came from.
    EXPECT_EQ(outer->string("m").error().codingPath, "outer.m");
    EXPECT_EQ(parseJson(asBytes("{")).error().kind, DecodingErrorKind::dataCorrupted);
}

}  // namespace
}  // namespace norvanta

namespace norvanta {
namespace {

// Nesting far deeper than any real form is refused before anything walks it, even on a thread
// whose stack would not survive a recursive walk of 8000 levels.
TEST(JsonReading, DeepNestingIsRefusedOnASmallStack) {
    struct Case {
        std::string text;
        bool accepted;
    };
    std::vector<Case> cases;
    // The top object adds a level of its own: depth 3 with brackets gives {"hello":[[[]]]}, four
    // levels in all.
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text = "{\"hello\":";
        for (std::size_t i = 0; i < depth; ++i) text += open;
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text + "}";
    };
    cases.push_back({nested(8000, "[", "]"), false});
    cases.push_back({nested(8000, "{\"a\":", "}"), false});
    cases.push_back({nested(maximumJsonDepth, "[", "]"), false});     // one over, with the top
    cases.push_back({nested(maximumJsonDepth - 1, "[", "]"), true});  // exactly the limit

    for (const auto& c : cases) {
        // Only the first 40 characters are shown, since the bracket case of 8000 levels is 16010
        // bytes long.
        SCOPED_TRACE(c.text.substr(0, 40) + "… " + std::to_string(c.text.size()) + " bytes");
        std::optional<Decoded<Json>> parsed;
        std::optional<Decoded<Message>> decoded;
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        // 64 KiB over 8000 levels leaves about 8 bytes a level, far less than a recursive call
        // needs.
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
        // A lambda passed as a C function pointer cannot capture, so the case and the places for
        // both results travel through this struct.
        struct Work {
            const Case* c;
            std::optional<Decoded<Json>>* parsed;
            std::optional<Decoded<Message>>* decoded;
        } work{&c, &parsed, &decoded};
        pthread_t thread;
        ASSERT_EQ(pthread_create(
                      &thread, &attributes,
                      [](void* argument) -> void* {
                          auto* w = static_cast<Work*>(argument);
                          w->parsed->emplace(parseJson(asBytes(w->c->text)));
                          w->decoded->emplace(decodeMessage(asBytes(w->c->text)));
                          return nullptr;
                      },
                      &work),
                  0);
        // The thread writes into locals of this loop round, so it must have ended before they are
        // read or go out of scope.
        pthread_join(thread, nullptr);
        pthread_attr_destroy(&attributes);
        EXPECT_EQ(parsed->has_value(), c.accepted);
        ASSERT_FALSE(*decoded);  // "hello" needs an object, so even the accepted one fails
        if (!c.accepted) {
            EXPECT_EQ(parsed->error().kind, DecodingErrorKind::dataCorrupted);
            EXPECT_EQ(decoded->error().kind, DecodingErrorKind::dataCorrupted);
        } else {
            EXPECT_EQ(decoded->error().kind, DecodingErrorKind::typeMismatch);
        }
    }
}

TEST(SecretBytesPrinting, ShowsOnlyLengthAndAShortHash) {
    const SecretBytes secret(toBytes("correct horse battery staple"));
    const std::string printed = ::testing::PrintToString(secret);
    EXPECT_TRUE(printed.starts_with("SecretBytes(28 bytes, hash ")) << printed;
    EXPECT_EQ(printed.find("correct"), std::string::npos);
    EXPECT_EQ(printed.find("63 6F"), std::string::npos);  // nor the bytes in hex
    // Both secrets are 28 bytes long and differ only in the last one, so the hash alone must tell
    // the printed forms apart.
    EXPECT_NE(printed,
              ::testing::PrintToString(SecretBytes(toBytes("correct horse battery stapl!"))));
}

}  // namespace
}  // namespace norvanta
