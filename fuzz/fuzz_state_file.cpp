// Feeds arbitrary bytes to the state-file decoder, as a damaged or planted state.json would
// arrive. Whatever decodes must encode, in the current layout, to bytes that decode to the very
// same state.
#include <cstddef>
#include <cstdint>

#include "state/state_file_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto first = norvanta::decodeStateFile(norvanta::ByteView(data, size));
    if (!first) return 0;
    auto second = norvanta::decodeStateFile(norvanta::encodeStateFile(first->state));
    if (!second || second->isLegacy || !(second->state == first->state)) __builtin_trap();
    return 0;
}
