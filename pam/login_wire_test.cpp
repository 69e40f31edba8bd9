/*
 * Checks the records that the PAM module and Norvanta exchange over the login socket, by encoding
 * them and feeding the bytes to the two readers. A request or answer is built once, then split,
 * cut short or altered, and the reader's state shows whether it is still partial, complete or
 * malformed. The tests share only the sample request. Each attempt gets a fresh reader, because a
 * reader keeps its state from one feed to the next.
 */
#include "pam/login_wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace norvanta {
namespace {

LoginRequestRecord sampleRequest() {
    // The six fields take 4, 4, 4, 10, 0 and 22 bytes, each behind a two-byte length: a body of 56
    // bytes and, with the header, a record of 64. The empty field and the two-byte characters are
    // part of what must survive the round trip.
    return {"sudo", "anna", "anna", "/dev/pts/3", "", "sudo apt install \xC3\xA9t\xC3\xA9"};
}

// The view points into `bytes`, so one taken of a temporary may be used only within the same full
// expression, as the feeds below do.
ByteView view(const SecretBytes& bytes) {
    return bytes.view();
}

TEST(LoginWireTest, RequestsRoundTripWhateverWayTheBytesArrive) {
    const Bytes record = encodeLoginRequest(sampleRequest());
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, record.size()}) {
        SCOPED_TRACE(step);
        LoginRequestReader reader;
        ReadState state = ReadState::partial;
        for (std::size_t at = 0; at < record.size(); at += step) {
            // Completion is allowed only after the last chunk. With steps of 3, the 64 bytes take
            // 22 feeds, the last of a single byte.
            ASSERT_EQ(state, ReadState::partial) << "complete early, at " << at;
            state = reader.feed(ByteView(record).subspan(at, std::min(step, record.size() - at)));
        }
        ASSERT_EQ(state, ReadState::complete);
        EXPECT_EQ(*reader.request(), sampleRequest());
        // Anything after the record breaks the one-record rule.
        EXPECT_EQ(reader.feed(asBytes("x")), ReadState::malformed);
    }
}

TEST(LoginWireTest, LongFieldsAreCutAtACharacterBoundary) {
    LoginRequestRecord request = sampleRequest();
    // 1023 plain bytes and a two-byte character that would end past the limit.
    request.command = std::string(loginWire::maximumFieldLength - 1, 'a') + "\xC3\xA9" + "tail";
    LoginRequestReader reader;
    ASSERT_EQ(reader.feed(encodeLoginRequest(request)), ReadState::complete);
    // The character would fill bytes 1024 and 1025, so it is dropped whole and 1023 bytes remain,
    // not 1024 with half a character.
    EXPECT_EQ(reader.request()->command, std::string(loginWire::maximumFieldLength - 1, 'a'));
}

TEST(LoginWireTest, MalformedRequestsAreRefused) {
    const Bytes good = encodeLoginRequest(sampleRequest());
    struct Case {
        const char* label;
        std::function<void(Bytes&)> change;
    };
    // The changes rely on the layout: magic in bytes 0 to 3, big-endian body length in 4 to 7,
    // first field's length in 8 and 9. Setting byte 9 to 0xFF makes "sudo" claim 255 bytes of a
    // 56-byte body.
    const std::vector<Case> cases = {
        {"wrong magic", [](Bytes& b) { b[3] = '2'; }},
        {"body longer than any request", [](Bytes& b) { b[4] = 0x01; }},
        {"body one byte longer than its fields",
         [](Bytes& b) {
             // Length and bytes grow together, to 57, so the body arrives whole and only the
             // leftover byte after the last field is wrong.
             b[7] += 1;
             b.push_back(0);
         }},
        {"field longer than allowed",
         [](Bytes& b) {
             // The first field's length, 0x0401, with the body grown to match.
             Bytes body(b.begin() + 8, b.end());
             body[0] = 0x04;
             body[1] = 0x01;
             // "sudo" already supplies 4 of the 1025 bytes, so 1021 are added.
             body.insert(body.begin() + 2, 0x401 - 4, 'x');
             b.resize(4);
             appendBigEndian(b, body.size(), 4);
             b.insert(b.end(), body.begin(), body.end());
         }},
        {"field running past the body", [](Bytes& b) { b[8 + 1] = 0xFF; }},
        {"a field missing",
         [](Bytes& b) {
             // Removes the last field with its length prefix, 24 bytes, and lowers the stated body
             // length from 56 to 32 to match.
             b.resize(b.size() - 2 - sampleRequest().command.size());
             b[7] -= static_cast<std::uint8_t>(2 + sampleRequest().command.size());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes bytes = good;
        c.change(bytes);
        LoginRequestReader reader;
        EXPECT_EQ(reader.feed(bytes), ReadState::malformed);
    }
}

TEST(LoginWireTest, EveryTruncationOfARequestIsPartialAndEveryFlippedHeaderByteIsNeverComplete) {
    const Bytes good = encodeLoginRequest(sampleRequest());
    for (std::size_t length = 0; length < good.size(); ++length) {
        LoginRequestReader reader;
        EXPECT_EQ(reader.feed(ByteView(good).first(length)), ReadState::partial) << length;
    }
    for (std::size_t at = 0; at < loginWire::headerLength; ++at) {
        Bytes bytes = good;
        bytes[at] ^= 0x01;
        LoginRequestReader reader;
        // Not necessarily malformed: flipping the last length byte turns 56 into 57, and the
        // reader waits for one more byte.
        EXPECT_NE(reader.feed(bytes), ReadState::complete) << at;
    }
}

TEST(LoginWireTest, AnswersRoundTripAndPasswordsThatCannotBeSentBecomeDeclines) {
    const SecretBytes password(asBytes("juist wachtwoord \xE2\x9C\x93"));
    LoginAnswerReader reader;
    ASSERT_EQ(reader.feed(view(encodeLoginAnswer(&password))), ReadState::complete);
    EXPECT_TRUE(reader.isPassword());
    EXPECT_EQ(SecretBytes(reader.password()), password);

    const SecretBytes empty;
    // The explicit length keeps the bytes after the zero, where a plain C string would end.
    const SecretBytes withZero(asBytes(std::string_view("ab\0cd", 5)));
    const SecretBytes tooLong(Bytes(loginWire::maximumPasswordLength + 1, 'a'));
    for (const SecretBytes* unsendable :
         {static_cast<const SecretBytes*>(nullptr), &empty, &withZero, &tooLong}) {
        LoginAnswerReader decline;
        ASSERT_EQ(decline.feed(view(encodeLoginAnswer(unsendable))), ReadState::complete);
        EXPECT_FALSE(decline.isPassword());
        EXPECT_TRUE(decline.password().empty());
    }
    const SecretBytes longest(Bytes(loginWire::maximumPasswordLength, 'a'));
    LoginAnswerReader longestReader;
    ASSERT_EQ(longestReader.feed(view(encodeLoginAnswer(&longest))), ReadState::complete);
    EXPECT_EQ(SecretBytes(longestReader.password()), longest);
    longestReader.clear();
    EXPECT_TRUE(longestReader.password().empty());
}

TEST(LoginWireTest, MalformedAnswersAreRefusedAndLeaveNoPassword) {
    const auto answer = [](std::uint8_t kind, const Bytes& payload,
                           std::optional<std::size_t> length = std::nullopt) {
        // Magic, kind (1 password, 2 decline), two-byte length, payload. Passing `length` makes
        // the record state a size other than the payload's.
        Bytes b = {'N', 'V', 'A', '1', kind};
        appendBigEndian(b, length.value_or(payload.size()), 2);
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    };
    struct Case {
        const char* label;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"wrong magic", {'N', 'V', 'Q', '1', 1, 0, 1, 'a'}},
        {"unknown kind", answer(3, toBytes("pw"))},
        {"kind zero", answer(0, {})},
        {"empty password", answer(1, {})},
        {"password with a zero byte", answer(1, {'a', 0, 'b'})},
        {"password longer than allowed",
         answer(1, Bytes(loginWire::maximumPasswordLength + 1, 'a'))},
        {"decline with a payload", answer(2, toBytes("x"))},
        {"bytes after the answer",
         [&] {
             Bytes b = answer(1, toBytes("pw"));
             b.push_back('!');
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        LoginAnswerReader reader;
        EXPECT_EQ(reader.feed(c.bytes), ReadState::malformed);
        EXPECT_TRUE(reader.password().empty());
        // These bytes would start a valid answer, so this shows that a refused reader does not
        // begin afresh.
        EXPECT_EQ(reader.feed(toBytes("NVA1")), ReadState::malformed) << "stays refused";
    }
    // A length that promises more than arrives is only ever partial.
    LoginAnswerReader reader;
    // Two of the ten promised bytes are there.
    EXPECT_EQ(reader.feed(answer(1, toBytes("pw"), 10)), ReadState::partial);
}

}  // namespace
}  // namespace norvanta
