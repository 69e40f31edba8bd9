/*
 * Fetches a signed update feed over HTTP, checks its Ed25519 signature and reports whether it
 * offers a newer version. The constructor vets the URL and the key; checkForUpdates then starts
 * one request and one time-out, and the reply's signals gather a size-limited body that
 * evaluateFeed judges. Each check that has started ends in Impl::finish, which resets the shared
 * state before it calls back, unless the updater is destroyed first. There are no locks, so calls
 * must come from the thread that owns the Qt objects, and that thread needs a running event loop.
 */
#include "platform/linux/feed_updater.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <cmath>
#include <optional>
#include <utility>

namespace norvanta {

namespace {

constexpr std::size_t publicKeyBytes = 32;
constexpr std::size_t signatureBytes = 64;
constexpr int maxRedirects = 3;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 hashes the message itself, so the digest type stays null and the whole message goes
// through the one-shot EVP_DigestVerify. That call can also return negative values on errors,
// hence the comparison with 1.
bool verifyEd25519(const QByteArray& publicKey, const QByteArray& signature,
                   const QByteArray& message) {
    // OpenSSL is handed the constant lengths below, not the arrays' own, so a shorter array would
    // be read past its end without this test.
    if (static_cast<std::size_t>(publicKey.size()) != publicKeyBytes ||
        static_cast<std::size_t>(signature.size()) != signatureBytes) {
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.constData()),
        publicKeyBytes));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool verified =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.constData()),
                         signatureBytes,
                         reinterpret_cast<const unsigned char*>(message.constData()),
                         static_cast<std::size_t>(message.size())) == 1;
    // A failed call leaves entries in this thread's OpenSSL error queue, where later, unrelated
    // OpenSSL code could take them for its own.
    if (!verified) ERR_clear_error();
    return verified;
}

// Strict decoding: one character outside the Base64 alphabet refuses the whole value instead of
// being skipped. A missing key arrives as an undefined value and fails the string test.
std::optional<QByteArray> decodeBase64(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// Valid JSON whose top level is an array, such as [1], is refused as well.
std::optional<QJsonObject> parseObject(const QByteArray& bytes) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
    return document.object();
}

bool isAllowedFeedURL(const QUrl& url) {
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    if (url.scheme() != QLatin1String("http")) return false;
    const QHostAddress host(url.host());
    return host == QHostAddress(QHostAddress::LocalHost) ||
           host == QHostAddress(QHostAddress::LocalHostIPv6);
}

}  // namespace

// The signature covers the decoded bytes of "feed", not its Base64 text or the wrapper around it.
// Those bytes are verified before they are parsed, so no field of an unsigned feed is ever looked
// at.
UpdateCheckResult evaluateFeed(const std::string& wrapper, const std::string& publicKey,
                               const std::string& runningVersion) {
    auto outer = parseObject(QByteArray::fromStdString(wrapper));
    if (!outer) return fail(UpdateError::malformedFeed);
    auto body = decodeBase64(outer->value(QLatin1String("feed")));
    auto signature = decodeBase64(outer->value(QLatin1String("signature")));
    if (!body || !signature) return fail(UpdateError::malformedFeed);
    if (!verifyEd25519(QByteArray::fromStdString(publicKey), *signature, *body)) {
        return fail(UpdateError::badSignature);
    }
    // Signed by the publisher from here on; still checked, as a publisher can make mistakes.
    auto feed = parseObject(*body);
    if (!feed) return fail(UpdateError::malformedFeed);
    const QJsonValue version = feed->value(QLatin1String("version"));
    const QJsonValue notes = feed->value(QLatin1String("notes"));
    const QJsonValue link = feed->value(QLatin1String("link"));
    if (!version.isString() || !notes.isString() || !link.isString()) {
        return fail(UpdateError::malformedFeed);
    }
    const QUrl linkURL(link.toString(), QUrl::StrictMode);
    if (!linkURL.isValid() || linkURL.scheme() != QLatin1String("https") ||
        linkURL.host().isEmpty()) {
        return fail(UpdateError::malformedFeed);
    }
    // If the two versions cannot be compared, the check fails as malformed rather than passing for
    // "no update".
    auto order = compareVersions(version.toString().toStdString(), runningVersion);
    if (!order) return fail(UpdateError::malformedFeed);
    // An equal or older version is a success holding an empty optional, which callers must tell
    // apart from a failure.
    if (*order <= 0) return std::optional<AvailableUpdate>();
    return std::optional<AvailableUpdate>(AvailableUpdate{version.toString().toStdString(),
                                                          notes.toString().toStdString(),
                                                          linkURL.toString().toStdString()});
}

struct FeedUpdater::Impl {
    FeedUpdaterSettings settings;
    std::shared_ptr<LogSink> log;
    // Set only when the constructor accepted the feed URL; likewise publicKey is either empty or
    // exactly 32 bytes. isConfigured relies on both.
    std::optional<QUrl> url;
    std::string publicKey;  // raw bytes
    std::function<void(bool)> onChange;

    // Receiver of every connection: destroying it cuts them all.
    std::unique_ptr<QObject> guard = std::make_unique<QObject>();
    std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
    QTimer timer;
    bool isChecking = false;
    // Owned by the network manager until dropReply schedules its deletion; null when no request is
    // under way.
    QNetworkReply* reply = nullptr;
    QByteArray received;
    std::function<void(UpdateCheckResult)> completion;

    bool isConfigured() const { return url.has_value() && !publicKey.empty(); }

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        // The same text is passed as full and as redacted message, so whatever a caller puts in it
        // also reaches sinks that keep only the redacted one.
        log->write(LogRecord{level, "com.corvellian.norvanta", "Updater", message, message});
    }

    // Clears the member first, so a second call does nothing.
    void dropReply() {
        QNetworkReply* finished = std::exchange(reply, nullptr);
        if (!finished) return;
        // Must come before the abort below, which emits finished and would otherwise lead back
        // into onFinished.
        QObject::disconnect(finished, nullptr, guard.get(), nullptr);
        // Not inside the reply's own signal, which may be what brought us here.
        QTimer::singleShot(0, finished, [finished] {
            finished->abort();
            finished->deleteLater();
        });
    }

    // The first outcome wins: time-out, oversized body and finished reply all end here, and later
    // ones find isChecking false.
    void finish(UpdateCheckResult result) {
        if (!isChecking) return;
        isChecking = false;
        timer.stop();
        dropReply();
        received.clear();
        if (!result) {
            logLine(LogLevel::error, "Update check failed: " + errorDescription(result.error()));
        }
        // Moved to a local before any callback runs, because onChange or the completion may start
        // a new check, which stores its own completion in the member.
        auto done = std::move(completion);
        completion = nullptr;
        if (onChange) onChange(true);
        done(std::move(result));
    }

    // Reads what arrived, stopping past the limit.
    bool readMore() {
        // Never negative, as received is within the limit whenever a check goes on. With a limit
        // of 10 and 8 bytes held, room is 2 and up to 3 are read; an 11th byte proves the body too
        // large without taking in the rest.
        const qint64 room = static_cast<qint64>(settings.maxFeedBytes) - received.size();
        received += reply->read(room + 1);
        if (static_cast<std::size_t>(received.size()) > settings.maxFeedBytes) {
            finish(fail(UpdateError::feedTooLarge));
            return false;
        }
        return true;
    }

    void onFinished() {
        if (!reply) return;
        // Codes below ContentAccessDenied are connection, proxy and redirect failures. HTTP error
        // answers such as 404 have higher codes and go on to the status test, to be reported as
        // httpStatus.
        if (reply->error() != QNetworkReply::NoError &&
            reply->error() < QNetworkReply::ContentAccessDenied) {
            logLine(LogLevel::error,
                    "Update feed unreachable: " + reply->errorString().left(200).toStdString());
            return finish(fail(UpdateError::networkFailure));
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status != 200) {
            logLine(LogLevel::error, "Update feed answered HTTP " + std::to_string(status));
            return finish(fail(UpdateError::httpStatus));
        }
        // Takes what is still buffered; on false, readMore has already finished the check.
        if (!readMore()) return;
        finish(evaluateFeed(received.toStdString(), publicKey, settings.runningVersion));
    }

    void onMetaData() {
        if (!reply) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        bool ok = false;
        const qlonglong announced = length.toLongLong(&ok);
        // Refuses early on the announced length. A missing or untrue header does no harm, as
        // readMore counts the bytes that really arrive.
        if (ok && announced > static_cast<qlonglong>(settings.maxFeedBytes)) {
            return finish(fail(UpdateError::feedTooLarge));
        }
        // We asked for the body as it is; a compressed one is not read at all.
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") {
            std::string shown = encoding.left(40).toStdString();
            for (char& c : shown) {
                // Bytes from 0x80 up are negative where char is signed and caught by the first
                // test; where it is unsigned, the second catches them.
                if (c < 0x20 || c > 0x7e) c = '?';  // the server's text, kept to one plain line
            }
            logLine(LogLevel::error, "Update feed answered with Content-Encoding " + shown);
            return finish(fail(UpdateError::malformedFeed));
        }
    }
};

// Refused settings do not throw: they are logged and leave the updater unconfigured, so that each
// check answers notConfigured. Empty settings do the same without a log line.
FeedUpdater::FeedUpdater(FeedUpdaterSettings settings, std::shared_ptr<LogSink> log)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->log = std::move(log);
    const QUrl url(QString::fromStdString(impl_->settings.feedURL), QUrl::StrictMode);
    if (!impl_->settings.feedURL.empty()) {
        if (isAllowedFeedURL(url)) {
            impl_->url = url;
        } else {
            impl_->logLine(LogLevel::error,
                           "Update feed URL refused: only https, or http to "
                           "127.0.0.1 or [::1]");
        }
    }
    if (!impl_->settings.publicKeyBase64.empty()) {
        auto key = QByteArray::fromBase64Encoding(
            QByteArray::fromStdString(impl_->settings.publicKeyBase64),
            QByteArray::AbortOnBase64DecodingErrors);
        if (key && static_cast<std::size_t>(key.decoded.size()) == publicKeyBytes) {
            impl_->publicKey = key.decoded.toStdString();
        } else {
            impl_->logLine(LogLevel::error, "Update public key refused: not 32 bytes of Base64");
        }
    }
    impl_->timer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early; the time-out is a promise to the server.
    impl_->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&impl_->timer, &QTimer::timeout, impl_->guard.get(),
                     [impl = impl_.get()] { impl->finish(fail(UpdateError::timedOut)); });
}

// A check still running ends without its completion being called.
FeedUpdater::~FeedUpdater() {
    impl_->isChecking = false;
    impl_->dropReply();
    // Members are destroyed in reverse order, so the guard would outlive the timer and the network
    // manager. Resetting it here cuts their connections first, and drops refusals that
    // checkForUpdates has queued.
    impl_->guard.reset();
}

bool FeedUpdater::canCheckForUpdates() const {
    return impl_->isConfigured() && !impl_->isChecking;
}

void FeedUpdater::setOnCanCheckChanged(std::function<void(bool)> onChange) {
    impl_->onChange = std::move(onChange);
}

// A refusal is delivered from the event loop, never inside this call, whereas onChange(false) does
// run inside it. The completion is called without a test for empty, so it must be callable.
void FeedUpdater::checkForUpdates(std::function<void(UpdateCheckResult)> completion) {
    Impl* impl = impl_.get();
    if (!impl->isConfigured() || impl->isChecking) {
        const UpdateError error =
            impl->isChecking ? UpdateError::checkInProgress : UpdateError::notConfigured;
        QTimer::singleShot(0, impl->guard.get(), [completion = std::move(completion), error] {
            completion(fail(error));
        });
        return;
    }
    // Set before onChange runs, so canCheckForUpdates already answers false inside that callback.
    impl->isChecking = true;
    impl->completion = std::move(completion);
    impl->received.clear();
    if (impl->onChange) impl->onChange(false);

    QNetworkRequest request(*impl->url);
    // A redirect must keep scheme, host and port, so what isAllowedFeedURL accepted holds for
    // every hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // Qt asks for compressed bodies and inflates them unless the request names an encoding
    // itself; inflated bytes would pile up in Qt's buffer, past our limit on what arrives.
    request.setRawHeader("Accept-Encoding", "identity");
    // HTTP/1.1 only: the road on which that header and the read buffer below are known to hold.
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    impl->reply = impl->network->get(request);
    // Qt stops reading from the connection while this much is unread, so the limit bounds what
    // is held even when our reads fall behind.
    impl->reply->setReadBufferSize(static_cast<qint64>(impl->settings.maxFeedBytes) + 1);
    QObject::connect(impl->reply, &QNetworkReply::readyRead, impl->guard.get(),
                     [impl] { impl->readMore(); });
    QObject::connect(impl->reply, &QNetworkReply::metaDataChanged, impl->guard.get(),
                     [impl] { impl->onMetaData(); });
    QObject::connect(impl->reply, &QNetworkReply::finished, impl->guard.get(),
                     [impl] { impl->onFinished(); });
    // Zero, negative and non-finite settings become 0, which times out at the next turn of the
    // event loop rather than waiting for ever.
    const double seconds =
        std::isfinite(impl->settings.timeoutSeconds) && impl->settings.timeoutSeconds > 0
            ? impl->settings.timeoutSeconds
            : 0;
    // The cap, about 23 days in milliseconds, keeps the value within int, since converting a
    // larger double is undefined. 2.5 seconds gives 2500.
    impl->timer.start(static_cast<int>(std::min(seconds * 1000.0, 2'000'000'000.0)));
}

}  // namespace norvanta
