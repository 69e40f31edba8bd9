// Pairing-URL reading on arbitrary text: never crashes, and whatever reads back as an invite
// is a valid one that survives writing and reading again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvanta;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto invite = PairingInvite::fromURL(text);
    if (!invite) return 0;
    if (invite->version != 1 || invite->secret.size() != PairingInvite::secretLength) {
        __builtin_trap();
    }
    auto again = PairingInvite::fromURL(invite->url());
    if (!again || !(*again == *invite)) __builtin_trap();
    return 0;
}
