#include <gtest/gtest.h>

#include <limits>

#include "base/bytes.h"
#include "base/date.h"
#include "base/uuid.h"
#include "protocol/base64.h"
#include "protocol/crypto.h"
#include "protocol/json_coding.h"

namespace norvanta {
namespace {

TEST(Base64, RoundTripsEveryLengthUpToSixtyFour) {
    Bytes bytes;
    for (int n = 0; n <= 64; ++n) {
        SCOPED_TRACE(n);
        auto text = base64Encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64Decode(text), bytes);
        auto url = base64urlEncode(bytes);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
        if (!bytes.empty()) {
            EXPECT_EQ(base64urlDecode(url), bytes);
        }
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 251));
    }
}

TEST(Base64, RejectsTextThatIsNotStrictBase64) {
    const char* cases[] = {
        "Zg", "Zg=", "Z===", "Zg==Zg==", "Zh==", "Zm9v\n", " Zm9v", "Zm9*", "=Zm9"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decode(text).has_value());
    }
    EXPECT_EQ(base64Decode("Zm8="), toBytes("fo"));
    EXPECT_EQ(base64Decode(""), Bytes{});
}

TEST(Base64Url, RejectsPaddingForeignCharactersAndImpossibleLengths) {
    for (const char* text : {"", "Zg=", "Zm9v+", "Zm9v/", "Z", "Zm9vY"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64urlDecode(text).has_value());
    }
    EXPECT_EQ(base64urlDecode("-_8"), (Bytes{0xFB, 0xFF}));
}

TEST(Uuid, RandomIsVersionFourAndDiffers) {
    auto a = randomUuid();
    auto b = randomUuid();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

TEST(ProtocolJson, WritesSortedKeysAndEscapedSlashes) {
    Json value = {{"b", "a/b"}, {"a", 1}};
    EXPECT_EQ(protocolJsonText(value), R"({"a":1,"b":"a\/b"})");
}

TEST(ProtocolJson, DatesMustBeSigned64BitIntegers) {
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
    EXPECT_EQ(outer->string("n").error().kind, DecodingErrorKind::valueNotFound);
    EXPECT_EQ(outer->string("m").error().kind, DecodingErrorKind::keyNotFound);
    EXPECT_EQ(outer->string("m").error().codingPath, "outer.m");
    EXPECT_EQ(parseJson(asBytes("{")).error().kind, DecodingErrorKind::dataCorrupted);
}

}  // namespace
}  // namespace norvanta
