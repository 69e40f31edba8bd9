/*
 * Takes a URL apart by cutting delimiters from the outside in: scheme, fragment, query, authority,
 * and what is left is the path. Each piece is checked against its own character set before it is
 * stored, and one bad character or escape makes the whole parse return nothing. Only the host is
 * percent-decoded here; `queryItems` decodes the query later, after splitting it, so that an
 * escaped "&" or "=" stays part of a name or value.
 */
#include "protocol/url.h"

namespace norvanta {

namespace {

// Plain ASCII ranges, independent of the locale; bytes above 127 match none of these classes and
// must arrive as escapes.
bool isAlpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}
bool isPchar(char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@';
}

// Every character is allowed by `allowed`, or is part of a well-formed %HH escape.
template <class Allowed>
bool validComponent(std::string_view text, Allowed allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // Both digits must exist: "%41" passes with i + 2 = 2 < 3, while "%4" fails.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            i += 2;
        } else if (!allowed(text[i])) {
            return false;
        }
    }
    return true;
}

// Expects a character that passed `isHex`; anything else gives a meaningless number.
int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// "+" is kept as it is, not turned into a space. "%2F" becomes 2 << 4 | 15 = 47, which is "/".
std::optional<SecretString> percentDecode(std::string_view text) {
    SecretString out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return std::nullopt;
        out.push_back(static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2])));
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<ParsedURL> parseURL(std::string_view text) {
    ParsedURL url;
    const auto colon = text.find(':');
    // The colon tests come first, so text[0] is not read when the text is empty.
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon)) {
        if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    url.scheme = SecretString(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    // The fragment goes first because it may itself hold "?" and "/"; in "a:b#c?d" there is no
    // query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        std::string_view fragment = rest.substr(hash + 1);
        if (!validComponent(fragment, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.fragment = SecretString(fragment);
        rest = rest.substr(0, hash);
    }
    // Likewise before the authority, as a query may hold "/" and "@".
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        std::string_view query = rest.substr(question + 1);
        if (!validComponent(query, [](char c) { return isPchar(c) || c == '/' || c == '?'; })) {
            return std::nullopt;
        }
        url.query = SecretString(query);
        rest = rest.substr(0, question);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
        // User info is checked, then dropped, as is the port below: ParsedURL has no field for
        // either. An earlier "@" would stay in the user info and be refused there.
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            if (!validComponent(userinfo, [](char c) {
                    return isUnreserved(c) || isSubDelim(c) || c == ':';
                })) {
                return std::nullopt;
            }
            authority = authority.substr(at + 1);
        }
        std::string_view host = authority;
        if (!host.starts_with('[')) {
            // An empty port, as in "h:", is accepted. With "a:b:80" the host keeps "a:b" and fails
            // the check below, since ":" is not allowed in it.
            if (const auto portColon = host.rfind(':'); portColon != std::string_view::npos) {
                for (char c : host.substr(portColon + 1)) {
                    if (!isDigit(c)) return std::nullopt;
                }
                host = host.substr(0, portColon);
            }
            if (!validComponent(host, [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
                return std::nullopt;
            }
        } else {
            // IP literals have no place in our URLs; reading them is not worth the code.
            return std::nullopt;
        }
        url.host = percentDecode(host);
        if (!url.host) return std::nullopt;
    }
    if (!validComponent(rest, [](char c) { return isPchar(c) || c == '/'; })) return std::nullopt;
    url.path = SecretString(rest);
    return url;
}

// An empty query gives one item with an empty name and no value, and "a&&b" gives three items.
// "a=" has an empty value, whereas "a" has none.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (true) {
        const auto end = query.find('&', start);
        std::string_view item =
            query.substr(start, end == std::string_view::npos ? end : end - start);
        QueryItem parsed;
        const auto equals = item.find('=');
        // Without "=", `equals` is npos and the whole item is the name. Only the first "=" splits,
        // so "a=b=c" has the value "b=c".
        auto name = percentDecode(item.substr(0, equals));
        if (!name) return std::nullopt;
        parsed.name = std::move(*name);
        if (equals != std::string_view::npos) {
            auto value = percentDecode(item.substr(equals + 1));
            if (!value) return std::nullopt;
            parsed.value = std::move(*value);
        }
        items.push_back(std::move(parsed));
        if (end == std::string_view::npos) break;
        // After a trailing "&" this equals the query's size, which `substr` allows, and yields a
        // last empty item.
        start = end + 1;
    }
    return items;
}

}  // namespace norvanta
