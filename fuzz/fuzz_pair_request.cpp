// PairRequest decoding on arbitrary bytes: never crashes; a decoded request encodes to JSON
// that decodes to an equal request, and verifying it against an invite never crashes.
#include <cstddef>
#include <cstdint>

#include "protocol/json_coding.h"
#include "protocol/pairing.h"
#include "protocol/pairing_json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace norvanta;
    auto request = PairRequest::fromJSON(ByteView(data, size));
    if (!request) return 0;
    auto again = PairRequest::fromJSON(protocolJsonBytes(toJson(*request)));
    if (!again || !(*again == *request)) __builtin_trap();

    static const PairingInvite invite = PairingInvite::make(
        request->macID, "Fuzz Mac", request->phoneKeys, Date::fromMilliseconds(0));
    (void)request->verify(invite, Date::fromMilliseconds(1000));
    return 0;
}
