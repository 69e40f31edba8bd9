#include <gtest/gtest.h>

#include <limits>

#include "protocol/base64.h"
#include "protocol/bytes.h"
#include "protocol/date.h"
#include "protocol/json_coding.h"
#include "protocol/uuid.h"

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

TEST(Uuid, TextIsUpperCaseAndParsesEitherCase) {
    auto id = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    EXPECT_EQ(Uuid::parse(id->text()), id);
    for (const char* bad :
         {"", "E621E1F8C36C495A93FC0C247A3E6E5F", "E621E1F8-C36C-495A-93FC-0C247A3E6E5",
          "E621E1F8-C36C-495A-93FC_0C247A3E6E5F", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Uuid::parse(bad));
    }
}

TEST(Uuid, RandomIsVersionFourAndDiffers) {
    auto a = Uuid::random();
    auto b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.bytes[6] >> 4, 4);
    EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
}

TEST(Date, MillisecondsRoundDownAndClamp) {
    struct Case {
        double seconds;
        std::int64_t ms;
    } cases[] = {
        {1.5, 1500},
        {-0.0005, -1},
        {0.0009, 0},
        {1e300, std::numeric_limits<std::int64_t>::max()},
        {-1e300, std::numeric_limits<std::int64_t>::min()},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(Date{c.seconds}.millisecondsSince1970(), c.ms);
    }
    EXPECT_EQ(Date::fromMilliseconds(1500).secondsSince1970, 1.5);
}

TEST(Date, MillisecondCountsSurviveTheTripThroughSeconds) {
    // 1.001 * 1000 is 1000.9999999999999 in doubles; the cut must still give 1001 back.
    for (std::int64_t ms : {std::int64_t{1001}, std::int64_t{-1001}, std::int64_t{4470896309951310},
                            std::int64_t{1'765'000'000'123}}) {
        SCOPED_TRACE(ms);
        EXPECT_EQ(Date::fromMilliseconds(ms).millisecondsSince1970(), ms);
    }
    for (std::int64_t ms = -100000; ms <= 100000; ++ms) {
        ASSERT_EQ(Date::fromMilliseconds(ms).millisecondsSince1970(), ms);
    }
}

TEST(Secrets, WipeZeroesInPlaceAndCompareIsByContent) {
    Bytes key{1, 2, 3};
    wipe(key);
    EXPECT_EQ(key, (Bytes{0, 0, 0}));
    Bytes empty;
    wipe(empty);
    EXPECT_TRUE(empty.empty());
    EXPECT_TRUE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 3}));
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));

    SecretBytes secret(Bytes{9, 9});
    SecretBytes moved = std::move(secret);
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.size(), 2u);
    moved.wipe();
    EXPECT_EQ(moved.exposeCopy(), (Bytes{0, 0}));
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
