// JSON form of a party's public keys, for the .cpp files that write or read it (it brings in
// the JSON library).
#pragma once

#include <string>

#include "protocol/identity.h"
#include "protocol/json_coding.h"

namespace norvanta {

// {"agreement": Base64, "signing": Base64} of the two X9.63 forms.
Json toJson(const PeerKeys& keys);
// Missing keys and bad Base64 are ordinary decoding errors; keys that are not valid points are a
// dataCorrupted error at "signing" described as "Invalid P-256 public key".
Decoded<PeerKeys> decodePeerKeys(const Json& json, const std::string& path = "");

}  // namespace norvanta
