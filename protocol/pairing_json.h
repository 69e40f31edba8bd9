// JSON forms of the pairing invite and the pair request, for the .cpp files that write or read
// them (it brings in the JSON library).
#pragma once

#include <string>

#include "protocol/json_coding.h"
#include "protocol/pairing.h"

namespace norvanta {

Json toJson(const PairingInvite& invite);
Decoded<PairingInvite> decodePairingInvite(const Json& json, const std::string& path = "");
Json toJson(const PairRequest& request);
Decoded<PairRequest> decodePairRequest(const Json& json, const std::string& path = "");

}  // namespace norvanta
