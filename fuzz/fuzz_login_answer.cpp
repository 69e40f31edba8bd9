// Feeds hostile bytes to the login module's reader of Norvanta's answer, as a program posing as
// Norvanta could send them, and checks what comes out.
//
// Input: one byte that sets the size of the reads (0 means all at once), then the answer's
// bytes. Reading in slices must give the same verdict as reading at once; a password read must
// be one PAM can take (1 to 1024 bytes, no zero byte) and encode back to exactly the input; a
// decline must be exactly the decline record. Seeds: fuzz/seeds/fuzz_login_answer/.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pam/login_wire.h"

namespace {

using norvanta::ByteView;
using norvanta::LoginAnswerReader;
using norvanta::ReadState;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t slice = data[0] == 0 ? size : data[0];
    const ByteView input(data + 1, size - 1);

    LoginAnswerReader whole;
    const ReadState verdict = whole.feed(input);

    LoginAnswerReader sliced;
    ReadState state = ReadState::partial;
    for (std::size_t at = 0; at < input.size(); at += slice) {
        state = sliced.feed(input.subspan(at, std::min(slice, input.size() - at)));
    }
    if (input.empty()) state = sliced.state();
    check(state == verdict);

    if (verdict != ReadState::complete) {
        check(whole.password().empty());
        return 0;
    }
    check(sliced.isPassword() == whole.isPassword());
    const ByteView password = whole.password();
    check(std::equal(password.begin(), password.end(), sliced.password().begin(),
                     sliced.password().end()));
    if (whole.isPassword()) {
        check(!password.empty() && password.size() <= norvanta::loginWire::maximumPasswordLength);
        check(std::find(password.begin(), password.end(), 0) == password.end());
    } else {
        check(password.empty());
    }
    const norvanta::SecretBytes copy(password);
    const norvanta::SecretBytes again =
        norvanta::encodeLoginAnswer(whole.isPassword() ? &copy : nullptr);
    check(std::equal(again.view().begin(), again.view().end(), input.begin(), input.end()));
    return 0;
}
