/*
 * Encodes and parses the two login records. Each reader collects bytes across feed calls and
 * parses its buffer again from the start each time, until the state leaves partial; after that,
 * further bytes make it malformed. Both buffers are bounded at one byte more than the longest
 * valid record, so excess input shows up without being stored. The encoders and parsers share the
 * magics, kinds and field order, so a change to one side needs the same change to the other.
 */
#include "pam/login_wire.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace norvanta {
namespace {

// The magics differ in their third byte, so a record sent the wrong way is refused by then.
constexpr char requestMagic[4] = {'N', 'V', 'Q', '1'};
constexpr char answerMagic[4] = {'N', 'V', 'A', '1'};
constexpr std::uint8_t kindPassword = 1;
constexpr std::uint8_t kindDecline = 2;

// The longest prefix of at most `limit` bytes that does not end inside a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    // text[end] is the first byte left out. If it is a continuation byte, the cut would split a
    // character, so it moves back to that character's first byte. With a limit of 1024 and a
    // three-byte character starting at 1023, the result is 1023 bytes long.
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

void appendField(Bytes& out, std::string_view text) {
    // Cut before the length is written, so the prefix matches the bytes that follow.
    const auto field = cut(text, loginWire::maximumFieldLength);
    appendBigEndian(out, field.size(), 2);
    out.insert(out.end(), field.begin(), field.end());
}

// The caller must have checked that width bytes are there; width is at most 4. Bytes 01 2C give 1
// * 256 + 44 = 300.
std::uint32_t readBigEndian(const std::uint8_t* at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | at[i];
    return value;
}

}  // namespace

Bytes encodeLoginRequest(const LoginRequestRecord& request) {
    Bytes body;
    // LoginRequestReader::parse reads the fields in this same order; nothing in the record names
    // them. An empty field still takes its two length bytes, so an empty request has a 12-byte
    // body and is 20 bytes long.
    for (const std::string* field : {&request.service, &request.user, &request.requestingUser,
                                     &request.tty, &request.remoteHost, &request.command}) {
        appendField(body, *field);
    }
    Bytes out(requestMagic, requestMagic + 4);
    appendBigEndian(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

SecretBytes encodeLoginAnswer(const SecretBytes* password) {
    // A null, empty, overlong or zero-containing password turns into a decline, so the result is a
    // whole record of at least 7 bytes.
    const bool send =
        password != nullptr && !password->empty() &&
        password->size() <= loginWire::maximumPasswordLength &&
        std::find(password->view().begin(), password->view().end(), 0) == password->view().end();
    const std::size_t length = send ? password->size() : 0;
    SecretBytes out(4 + 1 + 2 + length);
    std::memcpy(out.data(), answerMagic, 4);
    out.data()[4] = send ? kindPassword : kindDecline;
    out.data()[5] = static_cast<std::uint8_t>(length >> 8);
    out.data()[6] = static_cast<std::uint8_t>(length);
    if (send) std::memcpy(out.data() + 7, password->data(), length);
    return out;
}

ReadState LoginRequestReader::feed(ByteView bytes) {
    if (state_ != ReadState::partial) {
        if (!bytes.empty()) state_ = ReadState::malformed;
        return state_;
    }
    // Never more than one record's worth: the rest would be refused anyway.
    const std::size_t room = loginWire::maximumRequestLength + 1 - buffer_.size();
    // A partial buffer is shorter than the longest request, so room is at least 1 here and the
    // subtraction cannot wrap.
    buffer_.insert(buffer_.end(), bytes.begin(),
                   bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
    state_ = parse();
    return state_;
}

ReadState LoginRequestReader::parse() {
    const std::size_t have = buffer_.size();
    if (have == 0) return ReadState::partial;
    // Compares as much of the magic as has arrived, so a wrong first byte is refused without
    // waiting for more.
    const std::size_t magicSeen = std::min<std::size_t>(have, 4);
    if (std::memcmp(buffer_.data(), requestMagic, magicSeen) != 0) return ReadState::malformed;
    if (have < loginWire::headerLength) return ReadState::partial;
    const std::uint32_t bodyLength = readBigEndian(buffer_.data() + 4, 4);
    // Refused on the announced length alone, before the body arrives. The bound also keeps total
    // small.
    if (bodyLength > loginWire::maximumRequestLength - loginWire::headerLength) {
        return ReadState::malformed;
    }
    const std::size_t total = loginWire::headerLength + bodyLength;
    if (have < total) return ReadState::partial;
    if (have > total) return ReadState::malformed;

    // Filled locally and moved to request_ only when every field has parsed, so a bad record never
    // shows up in part.
    LoginRequestRecord record;
    std::size_t at = loginWire::headerLength;
    for (std::string* field : {&record.service, &record.user, &record.requestingUser, &record.tty,
                               &record.remoteHost, &record.command}) {
        if (total - at < 2) return ReadState::malformed;
        const std::size_t length = readBigEndian(buffer_.data() + at, 2);
        at += 2;
        // at never passes total, so comparing with what is left cannot wrap, as adding an
        // untrusted length to at might.
        if (length > loginWire::maximumFieldLength || total - at < length) {
            return ReadState::malformed;
        }
        field->assign(reinterpret_cast<const char*>(buffer_.data() + at), length);
        at += length;
    }
    // The body length and the field lengths must agree: a body one byte longer than its six fields
    // is malformed.
    if (at != total) return ReadState::malformed;
    request_ = std::move(record);
    return ReadState::complete;
}

ReadState LoginAnswerReader::feed(ByteView bytes) {
    if (state_ != ReadState::partial) {
        if (!bytes.empty()) {
            // clear leaves state_ alone, so it is set separately; the password already read is
            // wiped, not kept beside a malformed state.
            clear();
            state_ = ReadState::malformed;
        }
        return state_;
    }
    // Takes at most what the fixed buffer has left; the one spare byte is enough for parse to see
    // an overlong answer.
    const std::size_t take = std::min(buffer_.size() - size_, bytes.size());
    if (take > 0) std::memcpy(buffer_.data() + size_, bytes.data(), take);
    size_ += take;
    state_ = parse();
    if (state_ == ReadState::malformed) clear();
    return state_;
}

ReadState LoginAnswerReader::parse() {
    const std::size_t have = size_;
    if (have == 0) return ReadState::partial;
    const std::size_t magicSeen = std::min<std::size_t>(have, 4);
    if (std::memcmp(buffer_.data(), answerMagic, magicSeen) != 0) return ReadState::malformed;
    // The kind is judged as soon as it arrives, before the length.
    if (have < 5) return ReadState::partial;
    const std::uint8_t kind = buffer_[4];
    if (kind != kindPassword && kind != kindDecline) return ReadState::malformed;
    if (have < 7) return ReadState::partial;
    const std::size_t length = readBigEndian(buffer_.data() + 5, 2);
    if (kind == kindDecline && length != 0) return ReadState::malformed;
    if (kind == kindPassword && (length == 0 || length > loginWire::maximumPasswordLength)) {
        return ReadState::malformed;
    }
    if (have < 7 + length) return ReadState::partial;
    if (have > 7 + length) return ReadState::malformed;
    const auto* password = buffer_.data() + 7;
    // A zero byte would end the password early for a reader of C strings. A decline has length 0,
    // so the search finds nothing and passes.
    if (std::find(password, password + length, 0) != password + length) {
        return ReadState::malformed;
    }
    isPassword_ = kind == kindPassword;
    return ReadState::complete;
}

ByteView LoginAnswerReader::password() const {
    // parse completes only at exactly 7 + length bytes, so everything after the header is the
    // password.
    if (state_ != ReadState::complete || !isPassword_ || size_ <= 7) return {};
    return ByteView(buffer_.data() + 7, size_ - 7);
}

void LoginAnswerReader::clear() {
    // Wipes the whole array, not just size_ bytes. state_ stays, so a finished reader does not
    // start over.
    secureZero(buffer_.data(), buffer_.size());
    size_ = 0;
    isPassword_ = false;
}

}  // namespace norvanta
