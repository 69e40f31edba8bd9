// The records a login module and the running Norvanta exchange over the login socket.
//
// The module (pam_norvanta.so, inside sudo, su, pkexec) connects, sends one request and reads
// one answer; either side then closes. Both records are small and bounded, so neither side ever
// buffers more than maximumRecordLength bytes of the other's input:
//
//   request: "NVQ1", u32 length of the body, then the body: six fields, each a u16 length and
//            that many bytes (service, user, requesting user, tty, remote host, command), each
//            at most maximumFieldLength bytes, and nothing after them.
//   answer:  "NVA1", u8 kind (1 password, 2 decline), u16 length, then that many bytes: the
//            password for kind 1 (1 to maximumPasswordLength bytes, no zero byte, since PAM
//            hands passwords on as C strings), nothing for kind 2.
//
// Numbers are big-endian. The readers take bytes as they come off the socket and say when a
// record is complete, still partial, or malformed; a malformed record is refused as a whole and
// the reader stays refused. The answer's reader keeps what it read inside itself, never on the
// heap (the module is loaded and unloaded with each PAM stack, and must leave nothing behind),
// and wipes it when cleared or destroyed; nothing here prints a password.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace norvanta {

struct LoginRequestRecord {
    std::string service;
    // The account whose password is asked for (PAM_USER).
    std::string user;
    // Who asks (PAM_RUSER: the user who ran sudo); may be empty.
    std::string requestingUser;
    std::string tty;
    std::string remoteHost;
    // What the requesting program runs, where it says; may be empty.
    std::string command;
    friend bool operator==(const LoginRequestRecord&, const LoginRequestRecord&) = default;
};

namespace loginWire {
inline constexpr std::size_t maximumFieldLength = 1024;
inline constexpr std::size_t maximumPasswordLength = 1024;
inline constexpr std::size_t headerLength = 8;
inline constexpr std::size_t maximumRequestLength = headerLength + 6 * (2 + maximumFieldLength);
inline constexpr std::size_t maximumAnswerLength = 4 + 1 + 2 + maximumPasswordLength;
inline constexpr std::size_t maximumRecordLength = maximumRequestLength;
}  // namespace loginWire

// The request's record; fields longer than maximumFieldLength are cut to it, at a UTF-8
// character boundary.
Bytes encodeLoginRequest(const LoginRequestRecord& request);

// A password of 1 to maximumPasswordLength bytes without a zero byte, or nothing for a decline.
// An empty result means the password cannot be sent (it is then declined instead).
SecretBytes encodeLoginAnswer(const SecretBytes* password);

enum class ReadState { partial, complete, malformed };

class LoginRequestReader {
public:
    // Takes the next bytes off the socket; bytes after a complete record make it malformed.
    ReadState feed(ByteView bytes);
    ReadState state() const { return state_; }
    // Set once complete.
    const std::optional<LoginRequestRecord>& request() const { return request_; }

private:
    ReadState parse();

    Bytes buffer_;
    ReadState state_ = ReadState::partial;
    std::optional<LoginRequestRecord> request_;
};

class LoginAnswerReader {
public:
    LoginAnswerReader() = default;
    ~LoginAnswerReader() { clear(); }
    LoginAnswerReader(const LoginAnswerReader&) = delete;
    LoginAnswerReader& operator=(const LoginAnswerReader&) = delete;

    ReadState feed(ByteView bytes);
    ReadState state() const { return state_; }
    // Once complete: true for a password, false for a decline.
    bool isPassword() const { return isPassword_; }
    // The password of a complete password answer, valid until `clear`; empty otherwise.
    ByteView password() const;
    // Wipes what was read.
    void clear();

private:
    ReadState parse();

    // One byte more than an answer may have, to see that it had more.
    std::array<std::uint8_t, loginWire::maximumAnswerLength + 1> buffer_{};
    std::size_t size_ = 0;
    ReadState state_ = ReadState::partial;
    bool isPassword_ = false;
};

}  // namespace norvanta
