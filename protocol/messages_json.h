// JSON forms of the message vocabulary, written and read with the protocol JSON coder. Only the
// .cpp files that build or read these forms include this header (it brings in the JSON
// library); everyone else uses encodeMessage / decodeMessage on bytes.
#pragma once

#include <string>

#include "protocol/json_coding.h"
#include "protocol/messages.h"

namespace norvanta {

// `path` is the coding path of the value for error reports ("" at the top level).
Json toJson(const DeviceTraits& traits);
Decoded<DeviceTraits> decodeDeviceTraits(const Json& json, const std::string& path = "");

Json toJson(const PasswordRequest& request);
Decoded<PasswordRequest> decodePasswordRequest(const Json& json, const std::string& path = "");

Json toJson(const AnsweredElsewhere& answered);
Decoded<AnsweredElsewhere> decodeAnsweredElsewhere(const Json& json, const std::string& path = "");

Json toJson(const Message& message);
Decoded<Message> decodeMessage(const Json& json);

}  // namespace norvanta
