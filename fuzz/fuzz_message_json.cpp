// Feeds arbitrary bytes to the message decoder, as a peer's envelope plaintext would arrive.
// Whatever decodes must encode and decode again to the very same message.
#include <cstddef>
#include <cstdint>

#include "protocol/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = norvanta::decodeMessage(norvanta::ByteView(data, size));
    if (!first) return 0;
    auto second = norvanta::decodeMessage(norvanta::encodeMessage(*first));
    if (!second || !(*second == *first)) __builtin_trap();
    return 0;
}
