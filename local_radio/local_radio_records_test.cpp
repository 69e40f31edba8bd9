/*
 * Checks the record format in both directions: encoded records parse back unchanged, streams
 * joined or cut at any byte split at the record borders, and both sides refuse what breaks the
 * rules. The round-trip and cut tests share everyKind, which holds each record type at several
 * sizes. Malformed input is put together by hand from header, uuidBytes and concat, since
 * encodeRecord gives out only what the parser takes. Everything runs in memory, without a socket.
 */
#include "local_radio/local_radio_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvanta {
namespace {

using namespace LocalRadioRecord;

// Two different values, so that a UUID decoded into the wrong field makes the records unequal.
const Uuid characteristic = *Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");
const Uuid service = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Writes length as given, whether or not that many bytes follow. It must count the type byte: a
// connect has 5 body bytes and so length 6.
Bytes header(std::uint32_t length, std::uint8_t type) {
    Bytes out;
    appendBigEndian(out, length, 4);
    out.push_back(type);
    return out;
}
Bytes uuidBytes(const Uuid& id) {
    return Bytes(id.bytes.begin(), id.bytes.end());
}

// Each entry must stay within the limits, as the tests that use the list expect it to encode.
// Among the edges are a value of exactly 4096 bytes, the highest 32-bit batch number, a missing
// value beside an empty one, and a negative result.
std::vector<LocalRadioRecordValue> everyKind() {
    // The batch of 64 requests carries one byte in each, so its type and body take 7 + 64 * 24 =
    // 1543 bytes and stay under the record cap of 4160.
    return {
        Connect{1, 185},
        Connect{1, LocalRadioLimits::maximumValueLength},
        Subscribe{characteristic},
        Unsubscribe{characteristic},
        WriteBatch{7, {{characteristic, 0, Bytes{1, 2, 3}}}},
        WriteBatch{0xFFFFFFFF,
                   {{characteristic, 0, Bytes(182, 0xAB)},
                    {characteristic, 182, std::nullopt},
                    {service, 364, Bytes{}}}},
        WriteBatch{1, std::vector<BatchRequest>(LocalRadioLimits::maximumBatchRequests,
                                                {characteristic, 3, Bytes{9}})},
        Accept{service, 185, "Norvanta", {service}, {{characteristic, 16}, {service, 8}}},
        Accept{service, 20, "", {}, {}},
        Notification{characteristic, Bytes{0, 1, 2}},
        Notification{characteristic, Bytes(LocalRadioLimits::maximumValueLength, 0x55)},
        Notification{characteristic, Bytes{}},
        WriteResponse{3, 0},
        WriteResponse{4, -1},
    };
}

TEST(LocalRadioRecords, EveryKindSurvivesEncodingAndParsingAlsoWhenJoined) {
    Bytes stream;
    const auto records = everyKind();
    // Each record is tried alone first, so that a failure names its index in the variant. The
    // joined stream then shows that consumed leads exactly to the next header: one byte off would
    // misread the rest.
    for (const auto& record : records) {
        auto encoded = encodeRecord(record);
        ASSERT_TRUE(encoded) << record.index();
        auto parsed = parseRecords(*encoded);
        ASSERT_TRUE(parsed) << record.index();
        EXPECT_EQ(parsed->consumed, encoded->size());
        ASSERT_EQ(parsed->records.size(), 1u);
        EXPECT_EQ(parsed->records[0], record);
        stream.insert(stream.end(), encoded->begin(), encoded->end());
    }
    auto parsed = parseRecords(stream);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->records, records);
    EXPECT_EQ(parsed->consumed, stream.size());
}

// Cut anywhere, a stream gives the whole records before the cut and waits for the rest.
TEST(LocalRadioRecords, EveryCutLeavesTheIncompleteRecordForLater) {
    Bytes stream;
    // The stream offset just after each record, in rising order.
    std::vector<std::size_t> ends;
    for (const auto& record : everyKind()) {
        auto encoded = encodeRecord(record).value();
        stream.insert(stream.end(), encoded.begin(), encoded.end());
        ends.push_back(stream.size());
    }
    // Position 0 and the full length are included, so cuts fall inside length fields, before type
    // bytes and inside bodies.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        auto parsed = parseRecords(ByteView(stream).first(cut));
        ASSERT_TRUE(parsed) << cut;
        // The number of ends at or below the cut is the number of whole records. The two connects
        // end at 10 and 20, so a cut at 19 must give one record and consumed 10.
        std::size_t whole = 0;
        while (whole < ends.size() && ends[whole] <= cut) ++whole;
        ASSERT_EQ(parsed->records.size(), whole) << cut;
        EXPECT_EQ(parsed->consumed, whole == 0 ? 0 : ends[whole - 1]) << cut;
    }
}

TEST(LocalRadioRecords, StopsAfterTheGivenNumberOfRecords) {
    Bytes stream;
    for (int i = 0; i < 5; ++i) {
        auto encoded = encodeRecord(Subscribe{characteristic}).value();
        stream.insert(stream.end(), encoded.begin(), encoded.end());
    }
    auto parsed = parseRecords(stream, 2);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->records.size(), 2u);
    // Five subscribes of 21 bytes make 105, and the two that were taken account for 42.
    EXPECT_EQ(parsed->consumed, stream.size() * 2 / 5);
}

// Where a case is about the body, its header length matches the bytes supplied. A header that
// promised more would be taken for an incomplete record, and parseRecords would wait instead of
// failing.
TEST(LocalRadioRecords, RefusesMalformedInput) {
    const Bytes id = uuidBytes(characteristic);
    // A well-formed request of 24 bytes: UUID, offset 0, flag 1, length 1 and one value byte.
    const Bytes oneRequest = concat({id, {0, 0, 0, 0}, {1}, {0, 1}, {0xEE}});
    // Several inputs sit one step past a limit: 0x1041 is 4161 against a record cap of 4160, and
    // 0x1001 is 4097 against a value cap of 4096. The notification of 4097 bytes has length 4114,
    // under the record cap, so the value check has to be the one that refuses it.
    struct Case {
        const char* name;
        Bytes input;
        LocalRadioRecordError error;
    } cases[] = {
        {"length zero", {0, 0, 0, 0}, LocalRadioRecordError::oversizedRecord},
        {"length over the cap, before its body arrived",
         {0, 0, 0x10, 0x41},
         LocalRadioRecordError::oversizedRecord},
        {"length of four gigabytes",
         {0xFF, 0xFF, 0xFF, 0xFF},
         LocalRadioRecordError::oversizedRecord},
        {"unknown type", header(1, 0x05), LocalRadioRecordError::unknownRecordType},
        {"type zero", header(1, 0x00), LocalRadioRecordError::unknownRecordType},
        {"connect without body", header(1, 0x01), LocalRadioRecordError::malformedRecord},
        {"connect of another version", concat({header(6, 0x01), {2, 0, 0, 0, 185}}),
         LocalRadioRecordError::malformedRecord},
        {"connect with length zero", concat({header(6, 0x01), {1, 0, 0, 0, 0}}),
         LocalRadioRecordError::malformedRecord},
        {"connect with length over the value cap", concat({header(6, 0x01), {1, 0, 0, 0x10, 1}}),
         LocalRadioRecordError::malformedRecord},
        {"connect with a byte too many", concat({header(7, 0x01), {1, 0, 0, 0, 185, 0}}),
         LocalRadioRecordError::malformedRecord},
        {"subscribe with a short UUID", concat({header(16, 0x02), Bytes(15, 1)}),
         LocalRadioRecordError::malformedRecord},
        {"batch without requests", concat({header(7, 0x04), {0, 0, 0, 1, 0, 0}}),
         LocalRadioRecordError::malformedRecord},
        {"batch of 65 requests", concat({header(7, 0x04), {0, 0, 0, 1, 0, 65}}),
         LocalRadioRecordError::malformedRecord},
        {"batch counting two, holding one",
         concat({header(static_cast<std::uint32_t>(7 + oneRequest.size()), 0x04),
                 {0, 0, 0, 1, 0, 2},
                 oneRequest}),
         LocalRadioRecordError::malformedRecord},
        {"request whose value runs past the body",
         concat({header(7 + 16 + 4 + 1 + 2 + 1, 0x04),
                 {0, 0, 0, 1, 0, 1},
                 id,
                 {0, 0, 0, 0},
                 {1},
                 {0, 2},
                 {0xEE}}),
         LocalRadioRecordError::malformedRecord},
        {"request with hasValue 2",
         concat(
             {header(7 + 16 + 4 + 1 + 2, 0x04), {0, 0, 0, 1, 0, 1}, id, {0, 0, 0, 0}, {2}, {0, 0}}),
         LocalRadioRecordError::malformedRecord},
        {"request without value but with a length",
         concat({header(7 + 16 + 4 + 1 + 2 + 1, 0x04),
                 {0, 0, 0, 1, 0, 1},
                 id,
                 {0, 0, 0, 0},
                 {0},
                 {0, 1},
                 {0xEE}}),
         LocalRadioRecordError::malformedRecord},
        {"notification over the value cap",
         concat({header(1 + 16 + 4097, 0x82), id, Bytes(4097, 0)}),
         LocalRadioRecordError::malformedRecord},
        {"accept whose name runs past the body",
         concat({header(1 + 16 + 4 + 2 + 1, 0x81), id, {0, 0, 0, 20}, {0, 9}, {'N'}}),
         LocalRadioRecordError::malformedRecord},
        {"write response cut short", concat({header(5, 0x83), {0, 0, 0, 1}}),
         LocalRadioRecordError::malformedRecord},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good record first: the error must still win, whatever came before.
        auto stream = encodeRecord(Subscribe{characteristic}).value();
        stream.insert(stream.end(), c.input.begin(), c.input.end());
        auto parsed = parseRecords(stream);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), c.error);
        // The enumerators start at 1 and the names at 0, hence the shift. This also ties the order
        // of the names to the order of the enumerators.
        EXPECT_EQ(parsed.error().message(), ErrorCaseNames<LocalRadioRecordError>::names.at(
                                                static_cast<std::size_t>(c.error) - 1));
    }
}

TEST(LocalRadioRecords, EncodingRefusesWhatTheOtherSideWouldRefuse) {
    // The connects with length 0 and version 2 and the accept with length 0 pass the encoder's own
    // size checks and are stopped by its trial parse. The other cases fail earlier, on a count or
    // a size.
    const LocalRadioRecordValue cases[] = {
        Connect{1, 0},
        Connect{2, 185},
        WriteBatch{1, {}},
        WriteBatch{1, std::vector<BatchRequest>(LocalRadioLimits::maximumBatchRequests + 1,
                                                {characteristic, 0, Bytes{1}})},
        WriteBatch{1, {{characteristic, 0, Bytes(LocalRadioLimits::maximumValueLength + 1, 0)}}},
        // Each value fits, together they pass the record cap.
        WriteBatch{1, std::vector<BatchRequest>(2, {characteristic, 0, Bytes(2100, 0)})},
        Notification{characteristic, Bytes(LocalRadioLimits::maximumValueLength + 1, 0)},
        Accept{service, 20, std::string(70000, 'n'), {}, {}},
        Accept{service, 0, "", {}, {}},
    };
    for (const auto& record : cases) {
        SCOPED_TRACE(record.index());
        auto encoded = encodeRecord(record);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error(), LocalRadioRecordError::malformedRecord);
    }
}

}  // namespace
}  // namespace norvanta
