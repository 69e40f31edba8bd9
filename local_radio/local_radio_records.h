// The record format of the local radio: how the peripheral (the application) and its centrals
// (other processes of the same user) talk over one Unix-domain stream socket each.
//
// Every record is
//
//     length  u32, big-endian: the bytes that follow (type and body), 1 ..= maximumRecordLength
//     type    u8
//     body    length - 1 bytes, laid out by type as below
//
// Integers are big-endian; a UUID is its 16 bytes; a "text" is a u16 byte count and UTF-8.
// A body must be used up exactly: bytes left over make the record malformed.
//
// Central → peripheral:
//   0x01 connect      version u8 (= 1), maximumUpdateValueLength u32 (1 ..= maximumValueLength)
//                     The first record of every central, and only once.
//   0x02 subscribe    characteristic UUID
//   0x03 unsubscribe  characteristic UUID
//   0x04 writeBatch   batch u32 (the central's number, echoed in the answer), count u16
//                     (1 ..= maximumBatchRequests), then per request: characteristic UUID,
//                     offset u32, hasValue u8 (0 or 1), valueLength u16, value
//                     (valueLength must be 0 when hasValue is 0)
// Peripheral → central:
//   0x81 accept        identifier UUID (the peripheral's name for this central, fresh per
//                      connection), maximumUpdateValueLength u32 (the one the peripheral will
//                      keep to), localName text, serviceCount u8 then that many service UUIDs,
//                      characteristicCount u8 then per characteristic: UUID, properties u32
//                      Sent once the peripheral advertises: what a scan and a discovery would
//                      show, as it stood at that moment.
//   0x82 notification  characteristic UUID, value (the rest of the body, 0 ..= maximumValueLength)
//   0x83 writeResponse batch u32, result i64 (attErrorSuccess = 0)
//
// Flow control: a central keeps at most maximumOutstandingBatches write batches unanswered; one
// more is a flood and ends the connection. The peripheral cuts nothing: a notification carries
// at most the accepted maximumUpdateValueLength.
//
// parseRecords is a pure function over received bytes; it never reads past what it is given and
// turns every malformed input into an error. Any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"
#include "base/uuid.h"

namespace norvanta {

namespace LocalRadioLimits {
inline constexpr std::uint8_t version = 1;
inline constexpr std::size_t headerLength = 4;
inline constexpr std::size_t maximumValueLength = 4096;
inline constexpr std::size_t maximumRecordLength = maximumValueLength + 64;
inline constexpr std::size_t maximumBatchRequests = 64;
inline constexpr std::size_t maximumOutstandingBatches = 16;
}  // namespace LocalRadioLimits

enum class LocalRadioRecordError {
    // The length field is 0 or above maximumRecordLength.
    oversizedRecord = 1,
    unknownRecordType,
    // A body that is short, too long, or holds a value out of range.
    malformedRecord,
};

template <>
struct ErrorCaseNames<LocalRadioRecordError> {
    static constexpr const char* category = "LocalRadioRecordError";
    static constexpr std::array names{"oversizedRecord", "unknownRecordType", "malformedRecord"};
};

namespace LocalRadioRecord {

struct Connect {
    std::uint8_t version = LocalRadioLimits::version;
    std::uint32_t maximumUpdateValueLength = 0;
    friend bool operator==(const Connect&, const Connect&) = default;
};
struct Subscribe {
    Uuid characteristic;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Unsubscribe {
    Uuid characteristic;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct BatchRequest {
    Uuid characteristic;
    std::uint32_t offset = 0;
    std::optional<Bytes> value;
    friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};
struct WriteBatch {
    std::uint32_t batch = 0;
    std::vector<BatchRequest> requests;
    friend bool operator==(const WriteBatch&, const WriteBatch&) = default;
};
struct AcceptedCharacteristic {
    Uuid type;
    std::uint32_t properties = 0;
    friend bool operator==(const AcceptedCharacteristic&, const AcceptedCharacteristic&) = default;
};
struct Accept {
    Uuid identifier;
    std::uint32_t maximumUpdateValueLength = 0;
    std::string localName;
    std::vector<Uuid> serviceUUIDs;
    std::vector<AcceptedCharacteristic> characteristics;
    friend bool operator==(const Accept&, const Accept&) = default;
};
struct Notification {
    Uuid characteristic;
    Bytes value;
    friend bool operator==(const Notification&, const Notification&) = default;
};
struct WriteResponse {
    std::uint32_t batch = 0;
    std::int64_t result = 0;
    friend bool operator==(const WriteResponse&, const WriteResponse&) = default;
};

enum class Type : std::uint8_t {
    connect = 0x01,
    subscribe = 0x02,
    unsubscribe = 0x03,
    writeBatch = 0x04,
    accept = 0x81,
    notification = 0x82,
    writeResponse = 0x83,
};

}  // namespace LocalRadioRecord

using LocalRadioRecordValue =
    std::variant<LocalRadioRecord::Connect, LocalRadioRecord::Subscribe,
                 LocalRadioRecord::Unsubscribe, LocalRadioRecord::WriteBatch,
                 LocalRadioRecord::Accept, LocalRadioRecord::Notification,
                 LocalRadioRecord::WriteResponse>;

// True for the records a central sends (connect, subscribe, unsubscribe, writeBatch).
bool isCentralRecord(const LocalRadioRecordValue& record);

// The complete records at the front of `buffer`, at most `maximumRecords` of them, and how many
// bytes they took. An incomplete record at the end is left for the next call; a record whose
// length field is already out of range is an error even before its body has arrived.
struct ParsedRecords {
    std::vector<LocalRadioRecordValue> records;
    std::size_t consumed = 0;
};
Result<ParsedRecords> parseRecords(ByteView buffer, std::size_t maximumRecords = SIZE_MAX);

// One record with its header. Values past the format's limits (a value longer than
// maximumValueLength, more than 255 UUIDs, a name over 65535 bytes) make it fail with
// malformedRecord: we never send what the other side must refuse.
Result<Bytes> encodeRecord(const LocalRadioRecordValue& record);

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::LocalRadioRecordError)
