/*
 * Tests the base library's small value types: error codes made from enums, UUID text, dates in
 * milliseconds, secret buffers, Result and enum names. The enums and name tables declared here
 * stand in for real ones, and their specialisations come before the tests that use them. Most
 * tests feed fixed inputs, with edge values beside ordinary ones, while the date and comparison
 * tests also sweep whole ranges. The tests share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/bytes.h"
#include "base/date.h"
#include "base/enum_names.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"

namespace norvanta {

// Two error enums, one numbered 1, 2, ... and one keeping a platform's numbers. Not in the
// anonymous namespace: make_error_code is found beside the enum.
enum class CountedError { first = 1, second };
enum class NumberedError : std::int32_t { refused = -25202, missing = 12 };

template <>
struct ErrorCaseNames<CountedError> {
    static constexpr const char* category = "Counted";
    // Without a list of values, names go by position counting from 1: number 2 is "second", and 3
    // falls past the end.
    static constexpr std::array names{"first", "second"};
};
template <>
struct ErrorCaseNames<NumberedError> {
    static constexpr const char* category = "Numbered";
    static constexpr std::array names{"refused", "missing"};
    // Runs parallel to the names: 12 is found at index 1, which gives "missing". The order of the
    // two arrays must match.
    static constexpr std::array values{NumberedError::refused, NumberedError::missing};
};

}  // namespace norvanta

// The tests pass bare enum cases where a std::error_code is expected; this registration enables
// that conversion and must come before its first use.
NORVANTA_ERROR_CODE_ENUM(norvanta::CountedError)
NORVANTA_ERROR_CODE_ENUM(norvanta::NumberedError)

namespace norvanta {
namespace {

TEST(ErrorCode, CasesKeepTheirNumbersAndAreNamedByThem) {
    const struct {
        std::error_code code;
        int value;
        const char* message;
    } cases[] = {
        {CountedError::first, 1, "first"},
        {CountedError::second, 2, "second"},
        {static_cast<CountedError>(3), 3, "unknown"},
        {NumberedError::refused, -25202, "refused"},
        {NumberedError::missing, 12, "missing"},
        // A number the platform has and the enum does not name passes through as it is.
        {static_cast<NumberedError>(-25299), -25299, "unknown error -25299"},
        {static_cast<NumberedError>(1), 1, "unknown error 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.code.value(), c.value);
        EXPECT_EQ(c.code.message(), c.message);
        EXPECT_EQ(errorDescription(c.code), c.message);
    }
    // The category name comes from the specialisation, not from the enum's own name.
    EXPECT_STREQ(std::error_code(NumberedError::missing).category().name(), "Numbered");
    // Same number, other enum: other errors.
    EXPECT_NE(std::error_code(static_cast<NumberedError>(1)), std::error_code(CountedError::first));
    EXPECT_EQ(std::error_code(static_cast<NumberedError>(-25299)),
              static_cast<NumberedError>(-25299));
}

// Parsing the upper-case output again must give an equal value. The malformed inputs include
// missing dashes, a last group of 11 digits, an underscore in place of a dash and a letter that is
// not hexadecimal.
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

// Rounding goes towards minus infinity, not towards zero: -0.0005 s is -0.5 ms and becomes -1,
// while 0.9 ms becomes 0. Values beyond the 64-bit range stop at its ends and NaN gives 0, since
// converting such doubles directly is undefined in C++.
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
        // For the largest count, about 4.47e12 seconds, neighbouring doubles lie 2^-10 s apart,
        // roughly 0.98 ms. That is barely fine enough to tell two milliseconds apart.
        SCOPED_TRACE(ms);
        EXPECT_EQ(Date::fromMilliseconds(ms).millisecondsSince1970(), ms);
    }
    for (std::int64_t ms = -100000; ms <= 100000; ++ms) {
        // ASSERT ends the test at the first mismatch, so a broken conversion does not print up to
        // 200001 failures.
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
    // The shared bytes are equal and the extra one is zero, so only the length check can tell
    // these two apart.
    EXPECT_FALSE(constantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 0}));
    EXPECT_TRUE(constantTimeEqual(Bytes{}, Bytes{}));

    SecretBytes secret(Bytes{9, 9});
    SecretBytes moved = std::move(secret);
    // Reading the moved-from object is deliberate: SecretBytes promises that it is empty after a
    // move.
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(moved.size(), 2u);
    moved.wipe();
    // Wiping clears the contents but keeps the length, so two zero bytes remain.
    EXPECT_EQ(moved.exposeCopy(), (Bytes{0, 0}));
}

// The compare is written out by hand: a single flipped bit anywhere, first byte to last, must
// tell the buffers apart, and a difference in one byte must not be cancelled by another.
TEST(Secrets, ConstantTimeEqualSeesEveryBitOfEveryByte) {
    // 33 is no multiple of 8, 16 or 32, so a comparison done in blocks would have a leftover byte
    // to handle as well.
    Bytes base(33);
    // The cast keeps the low 8 bits, giving 5, 42, 79 and so on; i = 7 gives 264, stored as 8. As
    // 37 is odd, all 33 bytes differ.
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 37 + 5);
    EXPECT_TRUE(constantTimeEqual(base, Bytes(base)));
    for (std::size_t i = 0; i < base.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes other = base;
            other[i] ^= static_cast<std::uint8_t>(1u << bit);
            ASSERT_FALSE(constantTimeEqual(base, other)) << "byte " << i << " bit " << bit;
        }
    }
    Bytes twoDifferences = base;
    // The same bit is flipped at both ends. Folding the differences with XOR would cancel them to
    // 0; folding with OR keeps the bit.
    twoDifferences.front() ^= 0x01;
    twoDifferences.back() ^= 0x01;
    EXPECT_FALSE(constantTimeEqual(base, twoDifferences));
}

TEST(Result, MonadicOperationsPassErrorsThroughAndCallOnlyOnTheMatchingSide) {
    using R = Result<int>;
    const auto half = [](int v) -> R {
        if (v % 2 != 0) return fail(std::make_error_code(std::errc::invalid_argument));
        return v / 2;
    };
    // 8 becomes 4, then 2. Below, 6 becomes 3, and the second call fails because 3 is odd.
    EXPECT_EQ(*R(8).and_then(half).and_then(half), 2);
    const auto odd = R(6).and_then(half).and_then(half);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error(), std::make_error_code(std::errc::invalid_argument));

    int calls = 0;
    const R failed = fail(std::make_error_code(std::errc::io_error));
    // The callback changes the value type from int to string, so the error has to carry over into
    // a different Result type without the callback running.
    const auto untouched = failed.transform([&](int v) {
        ++calls;
        return std::to_string(v);
    });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(untouched.error(), std::make_error_code(std::errc::io_error));
    EXPECT_EQ(*R(7).transform([](int v) { return std::to_string(v); }), "7");

    auto recovered =
        R(fail(std::make_error_code(std::errc::io_error))).or_else([](const std::error_code&) -> R {
            return 0;
        });
    EXPECT_EQ(*recovered, 0);
    // A value skips the handler: if it ran, the result would hold a failure and not 3.
    EXPECT_EQ(*R(3).or_else([](const std::error_code& e) -> R { return Failure{e}; }), 3);

    const Result<std::string> text = std::string("x");
    const Result<void> noError;
    // Results of different value types, void included, can be checked in one call; nothing comes
    // back when all succeeded.
    EXPECT_FALSE(firstFailure(R(1), text, noError));
    // Argument order decides: the second result's io_error is reported and the third's
    // invalid_argument is ignored.
    const auto first = firstFailure(R(1), R(fail(std::make_error_code(std::errc::io_error))),
                                    R(fail(std::make_error_code(std::errc::invalid_argument))));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->error, std::make_error_code(std::errc::io_error));

    const Result<void> done;
    // A void Result has no value to hand over, so its callbacks take no arguments.
    EXPECT_EQ(*done.transform([] { return 5; }), 5);
    const Result<void> broken = fail(std::make_error_code(std::errc::io_error));
    EXPECT_FALSE(broken.and_then([]() -> Result<void> { return {}; }));
}

enum class Shade { light, dark };

}  // namespace

// A template must be specialised in a namespace that encloses it, so the anonymous namespace is
// closed before this and reopened after it.
template <>
struct EnumNames<Shade> {
    // Indexed by the enumerator's number, counted from 0, so the order must follow the enum.
    static constexpr std::array<std::string_view, 2> names{"light", "dark"};
};

namespace {

TEST(EnumNames, BothDirectionsReadOneTableAndRefuseStrangers) {
    EXPECT_EQ(enumName(Shade::dark), "dark");
    EXPECT_EQ(enumFromName<Shade>("light"), Shade::light);
    EXPECT_EQ(enumFromName<Shade>("Dark"), std::nullopt);
    // 7 lies beyond the two names; the lookup must notice that and not read past the array.
    EXPECT_EQ(enumName(static_cast<Shade>(7)), "");
}

}  // namespace
}  // namespace norvanta
