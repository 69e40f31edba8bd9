/*
 * Turns received bytes into typed records and typed records back into bytes. parseRecords walks
 * the buffer header by header and hands each whole body to parseBody, which draws the fields from
 * a Reader in wire order. encodeRecord goes the other way, then runs its own result through
 * parseBody, so both directions obey one set of range checks. The first error ends a call, and the
 * records parsed before it are lost with it. No state is kept between calls: the caller drops the
 * consumed bytes and passes the rest again.
 */
#include "local_radio/local_radio_records.h"

#include <algorithm>
#include <type_traits>

namespace norvanta {

namespace {

using namespace LocalRadioRecord;
namespace Limits = LocalRadioLimits;

// Reads a body front to back; every read fails once past the end, and stays failed.
class Reader {
public:
    explicit Reader(ByteView body) : body_(body) {}

    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && offset_ == body_.size(); }
    // Zero after a failure, so a size taken from it asks for nothing more.
    std::size_t remaining() const { return ok_ ? body_.size() - offset_ : 0; }

    // take has already moved offset_ past the field, so the loop indexes back from it: after a
    // read of width 4 that ends at offset 5, body_[1] to body_[4] are combined, and 00 00 00 B9
    // gives 185. A failed read gives 0, which is a legal value for some fields, so the caller must
    // still ask ok or atEnd.
    std::uint64_t integer(std::size_t width) {
        if (!take(width)) return 0;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = (value << 8) | body_[offset_ - width + i];
        return value;
    }
    Uuid uuid() {
        Uuid id;
        if (!take(id.bytes.size())) return id;
        std::copy_n(body_.begin() + static_cast<std::ptrdiff_t>(offset_ - id.bytes.size()),
                    id.bytes.size(), id.bytes.begin());
        return id;
    }
    // The count may come straight from the wire. take compares it with what is left before
    // anything is allocated, so a claimed 65535 in a short body costs no memory.
    Bytes bytes(std::size_t count) {
        if (!take(count)) return {};
        auto end = body_.begin() + static_cast<std::ptrdiff_t>(offset_);
        return Bytes(end - static_cast<std::ptrdiff_t>(count), end);
    }

private:
    bool take(std::size_t count) {
        // offset_ never passes body_.size(), so this difference cannot wrap, while offset_ + count
        // could for a huge count.
        if (!ok_ || body_.size() - offset_ < count) {
            ok_ = false;
            return false;
        }
        offset_ += count;
        return true;
    }

    ByteView body_;
    std::size_t offset_ = 0;
    bool ok_ = true;
};

void appendUuid(Bytes& out, const Uuid& id) {
    out.insert(out.end(), id.bytes.begin(), id.bytes.end());
}

// Fields are read without a check after each one because the reader's failure sticks: what a short
// body lacks reads as zero, and atEnd at the bottom catches it at the latest. encodeRecord uses
// this function as its validator, so a rule tightened here also tightens what can be sent.
Result<LocalRadioRecordValue> parseBody(std::uint8_t type, ByteView body) {
    Reader in(body);
    LocalRadioRecordValue record;
    switch (static_cast<Type>(type)) {
        case Type::connect: {
            Connect connect;
            connect.version = static_cast<std::uint8_t>(in.integer(1));
            connect.maximumUpdateValueLength = static_cast<std::uint32_t>(in.integer(4));
            // A body cut short reads as version 0 or length 0 and fails here already.
            if (connect.version != Limits::version || connect.maximumUpdateValueLength == 0 ||
                connect.maximumUpdateValueLength > Limits::maximumValueLength) {
                return fail(LocalRadioRecordError::malformedRecord);
            }
            record = connect;
            break;
        }
        case Type::subscribe:
            record = Subscribe{in.uuid()};
            break;
        case Type::unsubscribe:
            record = Unsubscribe{in.uuid()};
            break;
        case Type::writeBatch: {
            WriteBatch batch;
            batch.batch = static_cast<std::uint32_t>(in.integer(4));
            const auto count = in.integer(2);
            // Checked before the loop, which bounds the work to 64 requests whatever the two count
            // bytes say.
            if (count == 0 || count > Limits::maximumBatchRequests) {
                return fail(LocalRadioRecordError::malformedRecord);
            }
            // Without in.ok() a body that claims 64 requests but holds one would append 63 blank
            // ones before it failed.
            for (std::uint64_t i = 0; i < count && in.ok(); ++i) {
                BatchRequest request;
                request.characteristic = in.uuid();
                request.offset = static_cast<std::uint32_t>(in.integer(4));
                const auto hasValue = in.integer(1);
                const auto length = in.integer(2);
                // Fields missing from a short body read as zero and do not trip this test; they
                // are left to atEnd.
                if (hasValue > 1 || (hasValue == 0 && length != 0)) {
                    return fail(LocalRadioRecordError::malformedRecord);
                }
                // An absent value and an empty one stay distinct: flag 0 leaves the optional
                // unset, flag 1 with length 0 stores zero bytes.
                if (hasValue == 1) request.value = in.bytes(length);
                batch.requests.push_back(std::move(request));
            }
            record = std::move(batch);
            break;
        }
        case Type::accept: {
            Accept accept;
            accept.identifier = in.uuid();
            accept.maximumUpdateValueLength = static_cast<std::uint32_t>(in.integer(4));
            const auto nameLength = in.integer(2);
            const Bytes name = in.bytes(nameLength);
            accept.localName.assign(name.begin(), name.end());
            const auto services = in.integer(1);
            // One byte counts at most 255 entries and zero is legal, so neither list needs a cap
            // of its own.
            for (std::uint64_t i = 0; i < services && in.ok(); ++i) {
                accept.serviceUUIDs.push_back(in.uuid());
            }
            const auto characteristics = in.integer(1);
            for (std::uint64_t i = 0; i < characteristics && in.ok(); ++i) {
                AcceptedCharacteristic c;
                c.type = in.uuid();
                c.properties = static_cast<std::uint32_t>(in.integer(4));
                accept.characteristics.push_back(c);
            }
            if (accept.maximumUpdateValueLength == 0 ||
                accept.maximumUpdateValueLength > Limits::maximumValueLength) {
                return fail(LocalRadioRecordError::malformedRecord);
            }
            record = std::move(accept);
            break;
        }
        case Type::notification: {
            Notification notification;
            notification.characteristic = in.uuid();
            // The value has no length field; it is what remains after the UUID. If the UUID itself
            // was cut short, remaining is 0, this test passes and atEnd refuses the record.
            if (in.remaining() > Limits::maximumValueLength) {
                return fail(LocalRadioRecordError::malformedRecord);
            }
            notification.value = in.bytes(in.remaining());
            record = std::move(notification);
            break;
        }
        case Type::writeResponse: {
            WriteResponse response;
            response.batch = static_cast<std::uint32_t>(in.integer(4));
            // Read as 64 unsigned bits and then converted, so eight bytes of FF come back as -1.
            response.result = static_cast<std::int64_t>(in.integer(8));
            record = response;
            break;
        }
        default:
            return fail(LocalRadioRecordError::unknownRecordType);
    }
    // Refuses both a short body and left-over bytes. A connect with 6 body bytes instead of 5 gets
    // as far as this line.
    if (!in.atEnd()) return fail(LocalRadioRecordError::malformedRecord);
    return record;
}

}  // namespace

// A kind added to the variant counts as the peripheral's until it is listed here.
bool isCentralRecord(const LocalRadioRecordValue& record) {
    return std::holds_alternative<Connect>(record) || std::holds_alternative<Subscribe>(record) ||
           std::holds_alternative<Unsubscribe>(record) ||
           std::holds_alternative<WriteBatch>(record);
}

// consumed grows by whole records, so it marks where the next unread one starts. Fewer records
// than maximumRecords means the rest is incomplete or empty; exactly that many may leave whole
// records behind, which another call can take without waiting for new bytes.
Result<ParsedRecords> parseRecords(ByteView buffer, std::size_t maximumRecords) {
    ParsedRecords parsed;
    while (parsed.records.size() < maximumRecords &&
           buffer.size() - parsed.consumed >= Limits::headerLength) {
        const auto* at = buffer.data() + parsed.consumed;
        // Widened before the shift: a byte promotes to int, and 0x80 or more shifted left by 24
        // does not fit a 32-bit int.
        const std::size_t length = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) |
                                   (std::size_t{at[2]} << 8) | std::size_t{at[3]};
        // Judged before the body is looked for, or a claimed four gigabytes would keep the caller
        // collecting bytes for a record that never completes. The test for 0 also keeps length - 1
        // below from wrapping.
        if (length == 0 || length > Limits::maximumRecordLength) {
            return fail(LocalRadioRecordError::oversizedRecord);
        }
        // Not an error: consumed still points at this header, so the next call reads it again with
        // more bytes behind it.
        if (buffer.size() - parsed.consumed - Limits::headerLength < length) break;
        // length counts the type byte, so the body is one shorter. A subscribe has length 17, with
        // its type at offset 4 and its UUID at offsets 5 to 20.
        auto record =
            parseBody(at[Limits::headerLength],
                      buffer.subspan(parsed.consumed + Limits::headerLength + 1, length - 1));
        if (!record) return fail(record.error());
        parsed.records.push_back(std::move(*record));
        parsed.consumed += Limits::headerLength + length;
    }
    return parsed;
}

// The body is built in full, type byte first, before it is judged. A count or size that does not
// fit clears fits, and the whole body is then thrown away, so whatever was written for that field
// never leaves.
Result<Bytes> encodeRecord(const LocalRadioRecordValue& record) {
    Bytes body;
    bool fits = true;
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, Connect>) {
                body.push_back(static_cast<std::uint8_t>(Type::connect));
                body.push_back(r.version);
                appendBigEndian(body, r.maximumUpdateValueLength, 4);
            } else if constexpr (std::is_same_v<R, Subscribe>) {
                body.push_back(static_cast<std::uint8_t>(Type::subscribe));
                appendUuid(body, r.characteristic);
            } else if constexpr (std::is_same_v<R, Unsubscribe>) {
                body.push_back(static_cast<std::uint8_t>(Type::unsubscribe));
                appendUuid(body, r.characteristic);
            } else if constexpr (std::is_same_v<R, WriteBatch>) {
                body.push_back(static_cast<std::uint8_t>(Type::writeBatch));
                appendBigEndian(body, r.batch, 4);
                fits = !r.requests.empty() && r.requests.size() <= Limits::maximumBatchRequests;
                appendBigEndian(body, r.requests.size(), 2);
                for (const auto& request : r.requests) {
                    appendUuid(body, request.characteristic);
                    appendBigEndian(body, request.offset, 4);
                    body.push_back(request.value ? 1 : 0);
                    const std::size_t length = request.value ? request.value->size() : 0;
                    // Cleared but never set here: assigning the comparison would let a short value
                    // hide an earlier one that was too long.
                    if (length > Limits::maximumValueLength) fits = false;
                    appendBigEndian(body, length, 2);
                    if (request.value)
                        body.insert(body.end(), request.value->begin(), request.value->end());
                }
            } else if constexpr (std::is_same_v<R, Accept>) {
                body.push_back(static_cast<std::uint8_t>(Type::accept));
                appendUuid(body, r.identifier);
                appendBigEndian(body, r.maximumUpdateValueLength, 4);
                fits = r.localName.size() <= 0xFFFF && r.serviceUUIDs.size() <= 0xFF &&
                       r.characteristics.size() <= 0xFF;
                appendBigEndian(body, r.localName.size(), 2);
                body.insert(body.end(), r.localName.begin(), r.localName.end());
                appendBigEndian(body, r.serviceUUIDs.size(), 1);
                for (const auto& id : r.serviceUUIDs) appendUuid(body, id);
                appendBigEndian(body, r.characteristics.size(), 1);
                for (const auto& c : r.characteristics) {
                    appendUuid(body, c.type);
                    appendBigEndian(body, c.properties, 4);
                }
            } else if constexpr (std::is_same_v<R, Notification>) {
                body.push_back(static_cast<std::uint8_t>(Type::notification));
                appendUuid(body, r.characteristic);
                fits = r.value.size() <= Limits::maximumValueLength;
                body.insert(body.end(), r.value.begin(), r.value.end());
            } else {
                // A kind added to the variant without a branch of its own ends up here and stops
                // the build.
                static_assert(std::is_same_v<R, WriteResponse>);
                body.push_back(static_cast<std::uint8_t>(Type::writeResponse));
                appendBigEndian(body, r.batch, 4);
                appendBigEndian(body, static_cast<std::uint64_t>(r.result), 8);
            }
        },
        record);
    // Parts that are legal alone can be too big together: two requests of 2100 bytes make 7 + 2 *
    // 2123 = 4253 bytes, above the cap of 4160.
    if (!fits || body.size() > Limits::maximumRecordLength) {
        return fail(LocalRadioRecordError::malformedRecord);
    }
    // Only what the parser takes back leaves here (a zero maximum length, a wrong version).
    auto check = parseBody(body[0], ByteView(body).subspan(1));
    if (!check) return fail(check.error());
    Bytes out;
    out.reserve(Limits::headerLength + body.size());
    appendBigEndian(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace norvanta
