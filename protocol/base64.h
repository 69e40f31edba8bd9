// Base64 as the protocol writes it: the standard alphabet with padding (RFC 4648 section 4),
// and the URL-safe form without padding that the pairing URL carries (section 5).
//
// Decoding is strict: no white space, length a multiple of four, padding only at the end, and
// the unused bits of the last group zero. (OpenSSL's decoders accept white space and cannot
// report padding, so the few lines here are our own.) The secret forms write into wiping
// storage of the exact final length, so no partial copy is ever released.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace norvanta {

std::string base64Encode(ByteView bytes);
SecretString base64EncodeSecret(ByteView bytes);
std::optional<Bytes> base64Decode(std::string_view text);
std::optional<SecretBytes> base64DecodeSecret(std::string_view text);

std::string base64urlEncode(ByteView bytes);
SecretString base64urlEncodeSecret(ByteView bytes);
// Accepts only A–Z, a–z, 0–9, "-" and "_", not empty; decodes as if padding were restored.
std::optional<Bytes> base64urlDecode(std::string_view text);
std::optional<SecretBytes> base64urlDecodeSecret(std::string_view text);

}  // namespace norvanta
