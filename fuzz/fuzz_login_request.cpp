// Feeds hostile bytes to Norvanta's reader of a login module's request (the socket takes them
// only from root's processes, but a broken module is still no reason to crash).
//
// Input: one byte that sets the size of the reads (0 means all at once), then the request's
// bytes. Reading in slices must give the same verdict as reading at once, and a request read
// must encode back to exactly the input. Seeds: fuzz/seeds/fuzz_login_request/.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "pam/login_wire.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvanta;
    if (size == 0) return 0;
    const std::size_t slice = data[0] == 0 ? size : data[0];
    const ByteView input(data + 1, size - 1);

    LoginRequestReader whole;
    const ReadState verdict = whole.feed(input);
    LoginRequestReader sliced;
    for (std::size_t at = 0; at < input.size(); at += slice) {
        sliced.feed(input.subspan(at, std::min(slice, input.size() - at)));
    }
    check(sliced.state() == verdict);
    if (verdict != ReadState::complete) return 0;
    check(*sliced.request() == *whole.request());
    const Bytes again = encodeLoginRequest(*whole.request());
    check(std::equal(again.begin(), again.end(), input.begin(), input.end()));
    return 0;
}
