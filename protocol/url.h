// A small RFC 3986 URI reader: enough to take a pairing URL apart the way a standard URL
// component parser does (scheme, authority host, path, query, fragment; query items with
// percent-decoded names and values). Text with characters a URI may not hold is rejected.
// Every part is held in wiping text: the pairing URL carries a secret.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace norvanta {

struct ParsedURL {
    SecretString scheme;
    std::optional<SecretString> host;   // present when the URL has an authority; percent-decoded
    SecretString path;                  // as written
    std::optional<SecretString> query;  // text after "?", as written
    std::optional<SecretString> fragment;
};

struct QueryItem {
    SecretString name;
    std::optional<SecretString> value;  // absent when the item has no "="
};

std::optional<ParsedURL> parseURL(std::string_view text);
// Splits a query on "&" and percent-decodes names and values; nothing on a bad escape.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query);

}  // namespace norvanta
