// FeedUpdater: the update check against a signed feed over HTTPS, with Qt Network and the
// crypto module's Ed25519 check.
//
// The feed's format and the meaning of the answer are in platform/updater.h. Settings:
// - `feedURL`: https, or http only to the loopback addresses 127.0.0.1 and [::1] (a local test
//   server); any other URL counts as none. Redirects are followed only within the same origin.
// - `publicKeyBase64`: the 32-byte Ed25519 public key (RFC 8032), Base64. Anything else counts
//   as none.
// - `newestIssuedFile`: where the issue date of the newest believed feed is kept (the date's
//   text and a newline; missing folders are made with mode 0700, the file has mode 0600 and is
//   replaced through a flushed temporary file, so a crash leaves the old date or the new one).
//   No file yet means no feed was believed yet; a file that cannot be read or holds anything
//   else makes every check fail with newestDateUnreadable rather than forget the date. When a
//   newer feed verifies but its date cannot be kept, the answer still counts and the failure is
//   logged; the date is then remembered until the updater is destroyed.
// Without a usable URL, key and date file, `canCheckForUpdates` stays false and a check fails
// with notConfigured.
//
// Bounds, because the server and the network are outside input: the whole check ends with
// timedOut after `timeoutSeconds` (a server that never answers, or answers a byte at a time), and
// reading stops with feedTooLarge as soon as the answer exceeds `maxFeedBytes` (a length the
// server announces above it stops it before reading). The request asks for the body as it is
// (`Accept-Encoding: identity`, which also keeps Qt from inflating it) and an answer with any
// other Content-Encoding is dropped as malformedFeed before its body is read, as a compressed
// body would slip past the limit on the bytes that arrive. Qt holds at most `maxFeedBytes` + 1
// bytes of the answer unread. Errors are logged at error level (category "Updater").
//
// Create, use and destroy on the thread of the Qt event loop; the completion runs there too. A
// check still running when the updater is destroyed is aborted and its completion not called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log_sink.h"
#include "platform/updater.h"

namespace norvanta {

struct FeedUpdaterSettings {
    std::string feedURL;
    std::string publicKeyBase64;
    std::string runningVersion;
    std::filesystem::path newestIssuedFile;
    double timeoutSeconds = 15;
    std::size_t maxFeedBytes = 64 * 1024;
};

// A feed that was believed: when it was issued (seconds since 1970, UTC) and what it offers.
struct BelievedFeed {
    std::int64_t issued = 0;
    std::optional<AvailableUpdate> update;
};

// The feed answer `wrapper` checked under the raw 32-byte `publicKey`, against the issue date of
// the newest feed believed before (`newestIssued`, none when there was none) and compared with
// `runningVersion`; no network, no files. The heart of a check, kept separate so it can be
// fuzzed.
Result<BelievedFeed> evaluateFeed(const std::string& wrapper, const std::string& publicKey,
                                  const std::string& runningVersion,
                                  std::optional<std::int64_t> newestIssued);

class FeedUpdater final : public Updater {
public:
    FeedUpdater(FeedUpdaterSettings settings, std::shared_ptr<LogSink> log);
    ~FeedUpdater() override;
    FeedUpdater(const FeedUpdater&) = delete;
    FeedUpdater& operator=(const FeedUpdater&) = delete;

    bool canCheckForUpdates() const override;
    void setOnCanCheckChanged(std::function<void(bool)> onChange) override;
    void checkForUpdates(std::function<void(UpdateCheckResult)> completion) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta
