// Updater: the user-initiated check for a newer version of the application.
//
// The app model owns one; the menu's "Check for Updates…" is enabled while `canCheckForUpdates`
// holds and starts `checkForUpdates`. The flag is false when no feed is configured (no feed URL
// or no public key) and while a check runs; every change is told to `onCanCheckChanged`.
//
// The feed is outside input and only believed once its signature verifies under the configured
// Ed25519 public key. Its format (RFC 8032 signatures; RFC 4648 Base64 with padding):
//
//   {"feed": "<Base64 of the feed body>", "signature": "<Base64 of 64 signature bytes>"}
//
// The signature covers exactly the decoded feed body bytes, which are themselves a JSON object:
//
//   {"version": "1.4.2", "notes": "What changed.", "link": "https://example.org/download",
//    "issued": "2025-03-14T09:30:00Z"}
//
// `version` is numbers separated by dots (missing parts count as 0: "1.4" equals "1.4.0"), and
// is compared with the running version part by part; `link` is an https URL; `notes` is text
// (it may be empty); `issued` is when the publisher signed the feed, in UTC, in exactly that
// form (no fractions, no offset). Anything else (a wrapper that is not such an object, Base64
// that does not decode, a signature that does not verify, a body without these fields, also
// one without `issued`) is an error, never an answer.
//
// A signed feed stays valid for ever, so whoever serves the feed could replay an older one and
// hold back an update. The updater therefore keeps the issue date of the newest feed it has
// believed and refuses a feed issued before it (staleFeed); a feed of the same date is
// accepted. The date is kept only once a feed has verified.
//
// The completion runs on the main queue, exactly once, never inside `checkForUpdates`.
//
// Call from the main thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace norvanta {

enum class UpdateError {
    notConfigured = 1,     // no feed URL, public key or place to keep dates, or a bad feed URL
    checkInProgress,       // another check has not finished
    networkFailure,        // the connection failed
    httpStatus,            // the server answered with a status other than 200
    timedOut,              // no complete answer within the time-out
    feedTooLarge,          // the answer exceeds the size limit
    malformedFeed,         // not the format above
    badSignature,          // the signature does not verify under the public key
    staleFeed,             // signed, but issued before the newest feed believed here
    newestDateUnreadable,  // the kept issue date of the newest feed cannot be read
};

template <>
struct ErrorCaseNames<UpdateError> {
    static constexpr const char* category = "UpdateError";
    static constexpr std::array<const char*, 10> names{
        "notConfigured", "checkInProgress", "networkFailure", "httpStatus", "timedOut",
        "feedTooLarge",  "malformedFeed",   "badSignature",   "staleFeed",  "newestDateUnreadable"};
};

struct AvailableUpdate {
    std::string version;
    std::string notes;
    std::string link;

    friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

// A newer version, or none when the running version is up to date.
using UpdateCheckResult = Result<std::optional<AvailableUpdate>>;

class Updater {
public:
    virtual ~Updater() = default;

    virtual bool canCheckForUpdates() const = 0;
    virtual void setOnCanCheckChanged(std::function<void(bool)> onChange) = 0;
    virtual void checkForUpdates(std::function<void(UpdateCheckResult)> completion) = 0;
};

// Numeric dotted versions: negative when a < b, 0 when equal, positive when a > b; nullopt when
// either is not such a version (empty, a part that is not decimal digits, or above 2^31 - 1).
inline std::optional<int> compareVersions(const std::string& a, const std::string& b) {
    auto parse = [](const std::string& text) -> std::optional<std::vector<long>> {
        std::vector<long> parts{0};
        bool hasDigit = false;
        for (char c : text) {
            if (c == '.') {
                if (!hasDigit) return std::nullopt;
                parts.push_back(0);
                hasDigit = false;
            } else if (c >= '0' && c <= '9') {
                parts.back() = parts.back() * 10 + (c - '0');
                if (parts.back() > 2147483647L) return std::nullopt;
                hasDigit = true;
            } else {
                return std::nullopt;
            }
        }
        if (!hasDigit) return std::nullopt;
        return parts;
    };
    auto left = parse(a);
    auto right = parse(b);
    if (!left || !right) return std::nullopt;
    const std::size_t count = std::max(left->size(), right->size());
    left->resize(count, 0);
    right->resize(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if ((*left)[i] != (*right)[i]) return (*left)[i] < (*right)[i] ? -1 : 1;
    }
    return 0;
}

}  // namespace norvanta

NORVANTA_ERROR_CODE_ENUM(norvanta::UpdateError)
