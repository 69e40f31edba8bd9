/*
 * Fetches a signed update feed over HTTP, checks it and reports a newer version, or none, through
 * a completion. checkForUpdates starts the request and a timer; Qt's signals then lead through
 * onMetaData, readMore and onFinished to evaluateFeed. A running check ends in Impl::finish,
 * whatever the outcome, unless the updater is destroyed first. The newest issue date believed is
 * kept in memory and in a file, so that an older feed, though validly signed, is refused later.
 * The code relies on the Qt event loop and takes no locks.
 */
#include "linux/feed_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/file_descriptor.h"
#include "crypto/crypto.h"

namespace norvanta {

namespace {

constexpr int maxRedirects = 3;
// "2025-03-14T09:30:00Z" and a newline.
constexpr std::size_t maxIssuedFileBytes = 21;

ByteView bytesOf(const QByteArray& array) {
    return {reinterpret_cast<const std::uint8_t*>(array.constData()),
            static_cast<std::size_t>(array.size())};
}

// A missing key gives an undefined value, which is not a string, so absent and mistyped fields end
// here as well. The abort option matters: by default Qt skips characters that are not Base64 and
// decodes the rest.
std::optional<QByteArray> decodeBase64(const QJsonValue& value) {
    if (!value.isString()) return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(value.toString().toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    return *decoded;
}

// JSON that is valid but has an array at the top is refused like broken JSON.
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

// Exactly "YYYY-MM-DDTHH:MM:SSZ", a real day and time of day in UTC: one text for one instant,
// so the publisher's tools and ours cannot read a date differently.
std::optional<std::int64_t> parseIssueDate(const QString& text) {
    // Each `d` stands for one digit and the other characters for themselves. sizeof counts the
    // closing zero byte, hence the minus one: the text must have 20 characters.
    static constexpr char shape[] = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != static_cast<qsizetype>(sizeof shape - 1)) return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // Compares with '0' to '9' because QChar::isDigit would also accept the digits of other
        // scripts.
        const bool fits = shape[i] == 'd' ? (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                                          : c == QLatin1Char(shape[i]);
        if (!fits) return std::nullopt;
    }
    // The shape check has left only digits at these places, so toInt cannot fail here.
    auto number = [&text](qsizetype from, qsizetype count) {
        return text.mid(from, count).toInt();
    };
    const QDate day(number(0, 4), number(5, 2), number(8, 2));
    const QTime time(number(11, 2), number(14, 2), number(17, 2));
    // Catches texts that have the right shape but name no real moment, such as 2025-02-29 or the
    // hour 24.
    if (!day.isValid() || !time.isValid()) return std::nullopt;
    // For example, "2025-03-14T09:30:00Z" becomes 1741944600.
    return QDateTime(day, time, Qt::UTC).toSecsSinceEpoch();
}

// Writes the very form that parseIssueDate reads. The two must change together, or a date kept by
// one run could not be read by the next.
std::string formatIssueDate(std::int64_t seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC)
        .toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"))
        .toStdString();
}

std::error_code systemError(int value) {
    // A zero would make an error_code that tests as success, so it becomes EIO.
    return {value != 0 ? value : EIO, std::generic_category()};
}

// The kept date, or none when no feed was believed yet. Nothing at the path can block us or make
// us read without end: a link is not followed, a FIFO not waited on, a large file not read.
Result<std::optional<std::int64_t>> readNewestIssued(const std::filesystem::path& file) {
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        // A missing file or folder is the normal state before the first believed feed. Other
        // errors are reported, because taking them for "no date yet" would let an old feed
        // through.
        if (errno == ENOENT) return std::optional<std::int64_t>();
        return fail(systemError(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(systemError(errno));
    // Checked on the open descriptor, not on the path, so the file examined is the file read.
    if (!S_ISREG(info.st_mode)) return fail(systemError(EINVAL));
    // One byte more than a valid file holds: a read that fills all 22 bytes shows that the file is
    // too long, without reading the rest.
    char text[maxIssuedFileBytes + 1];
    std::size_t have = 0;
    // read may return fewer bytes than asked for or be interrupted by a signal, so the loop runs
    // until the end of the file or a full buffer.
    while (have < sizeof text) {
        const ssize_t got = ::read(fd.get(), text + have, sizeof text - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(systemError(errno));
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // An empty file, a long one or one without the final newline is an error, not a missing date.
    // After this check have - 1 is the length of the date itself.
    if (have == 0 || have > maxIssuedFileBytes || text[have - 1] != '\n') {
        return fail(systemError(EINVAL));
    }
    auto issued = parseIssueDate(QString::fromLatin1(text, static_cast<qsizetype>(have - 1)));
    if (!issued) return fail(systemError(EINVAL));
    return std::optional<std::int64_t>(*issued);
}

// Makes the missing folders down to `dir`, each with mode 0700.
std::error_code makeFolders(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? std::error_code{} : systemError(ENOTDIR);
    }
    if (errno != ENOENT) return systemError(errno);
    // Works from the top down through recursion: for /a/b/c with only /a present, the call for
    // /a/b makes b, then this one makes c. The comparison with the parent ends the recursion at
    // the root, which is its own parent.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto error = makeFolders(dir.parent_path())) return error;
    }
    // EEXIST is accepted because another process may have made the folder since the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return systemError(errno);
    return {};
}

// Replaces the file through a flushed temporary file beside it and a rename, then flushes the
// folder: after a crash or a power cut the file holds the old date or the new one.
Result<void> keepNewestIssued(const std::filesystem::path& file, std::int64_t issued) {
    const std::filesystem::path dir =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (auto error = makeFolders(dir)) return fail(error);
    const std::string text = formatIssueDate(issued) + "\n";
    // The temporary file lies in the same folder because rename replaces a file in one step only
    // within one file system.
    std::string temporary = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
    // mkostemp writes the chosen name over the X's, so `temporary` holds the real path from here
    // on.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(systemError(errno));
    // The code is passed in as a value, so that unlink cannot overwrite errno before it is
    // reported.
    auto failAndRemove = [&temporary](int code) -> Result<void> {
        ::unlink(temporary.c_str());
        return fail(systemError(code));
    };
    // Sets the mode to exactly 0600, whatever the process's umask took away.
    if (::fchmod(fd.get(), 0600) != 0) return failAndRemove(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd.get(), text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return failAndRemove(errno);
        written += static_cast<std::size_t>(put);
    }
    // Must come before the rename; otherwise the new name could reach the disk before the data,
    // leaving an empty or partial file after a power cut.
    if (::fsync(fd.get()) != 0) return failAndRemove(errno);
    // close reports late write errors on some file systems.
    if (::close(fd.release()) != 0) return failAndRemove(errno);
    // Until this call the old file is untouched, so each failure above leaves the previous date in
    // place.
    if (::rename(temporary.c_str(), file.c_str()) != 0) return failAndRemove(errno);
    FileDescriptor folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported, since the new file is already in place under its final name.
    if (folder.get() >= 0) ::fsync(folder.get());
    return {};
}

}  // namespace

// Decides from its arguments alone, without network or files, and leaves keeping the date to the
// caller. The order matters: the signature is checked before anything inside the feed is parsed,
// and the date before the link and version are looked at.
Result<BelievedFeed> evaluateFeed(const std::string& wrapper, const std::string& publicKey,
                                  const std::string& runningVersion,
                                  std::optional<std::int64_t> newestIssued) {
    auto outer = parseObject(QByteArray::fromStdString(wrapper));
    if (!outer) return fail(UpdateError::malformedFeed);
    auto body = decodeBase64(outer->value(QLatin1String("feed")));
    auto signature = decodeBase64(outer->value(QLatin1String("signature")));
    if (!body || !signature) return fail(UpdateError::malformedFeed);
    // The signature covers the decoded bytes of "feed", and those same bytes are parsed below, so
    // the spacing and key order of the JSON inside cannot cause a mismatch.
    if (!ed25519Verify(asBytes(publicKey), bytesOf(*body), bytesOf(*signature))) {
        return fail(UpdateError::badSignature);
    }
    // Signed by the publisher from here on; still checked, as a publisher can make mistakes.
    auto feed = parseObject(*body);
    if (!feed) return fail(UpdateError::malformedFeed);
    const QJsonValue version = feed->value(QLatin1String("version"));
    const QJsonValue notes = feed->value(QLatin1String("notes"));
    const QJsonValue link = feed->value(QLatin1String("link"));
    const QJsonValue issuedText = feed->value(QLatin1String("issued"));
    if (!version.isString() || !notes.isString() || !link.isString() || !issuedText.isString()) {
        return fail(UpdateError::malformedFeed);
    }
    // An undated feed is refused like any other incomplete one: accepting it would let the
    // feeds signed before dates existed be replayed for ever.
    const std::optional<std::int64_t> issued = parseIssueDate(issuedText.toString());
    if (!issued) return fail(UpdateError::malformedFeed);
    // An equal date passes, so the current feed can be fetched again and again. With 1741944600 as
    // the newest, a feed of 1741944599 is stale and one of 1741944600 is not.
    if (newestIssued && *issued < *newestIssued) return fail(UpdateError::staleFeed);
    // The link has no loopback exception, unlike the feed's own URL: it must be https.
    const QUrl linkURL(link.toString(), QUrl::StrictMode);
    if (!linkURL.isValid() || linkURL.scheme() != QLatin1String("https") ||
        linkURL.host().isEmpty()) {
        return fail(UpdateError::malformedFeed);
    }
    auto order = compareVersions(version.toString().toStdString(), runningVersion);
    if (!order) return fail(UpdateError::malformedFeed);
    // The date is returned even when there is no update, so the caller can move its newest date
    // forward. `update` stays empty when the feed's version equals the running one or is older.
    BelievedFeed believed{*issued, std::nullopt};
    if (*order > 0) {
        believed.update =
            AvailableUpdate{version.toString().toStdString(), notes.toString().toStdString(),
                            linkURL.toString().toStdString()};
    }
    return believed;
}

struct FeedUpdater::Impl {
    FeedUpdaterSettings settings;
    std::shared_ptr<LogSink> log;
    // Set only when the configured URL passed isAllowedFeedURL.
    std::optional<QUrl> url;
    // Empty when no key was configured or the configured one was refused.
    std::string publicKey;  // raw bytes
    // The newest date believed in this run: holds even when keeping it in the file failed.
    std::optional<std::int64_t> newestBelieved;
    std::function<void(bool)> onChange;

    // Receiver of every connection: destroying it cuts them all.
    std::unique_ptr<QObject> guard = std::make_unique<QObject>();
    std::unique_ptr<QNetworkAccessManager> network = std::make_unique<QNetworkAccessManager>();
    QTimer timer;
    bool isChecking = false;
    // Null except during a check. The reply is a child of `network`, which deletes it if
    // dropReply's delayed deletion has not yet run.
    QNetworkReply* reply = nullptr;
    QByteArray received;
    std::function<void(UpdateCheckResult)> completion;

    // All three are needed. Without a place for the date, a replay of an old feed could not be
    // noticed after a restart, so no check is made at all.
    bool isConfigured() const {
        return url.has_value() && !publicKey.empty() && !settings.newestIssuedFile.empty();
    }

    void logLine(LogLevel level, const std::string& message) const {
        if (!log) return;
        log->write(LogRecord{level, "com.corvellian.norvanta", "Updater", message, message});
    }

    void dropReply() {
        // The member is cleared first, so a handler that still runs finds null and returns.
        QNetworkReply* finished = std::exchange(reply, nullptr);
        if (!finished) return;
        // abort emits finished, which without this would lead back into onFinished.
        QObject::disconnect(finished, nullptr, guard.get(), nullptr);
        // Not inside the reply's own signal, which may be what brought us here.
        QTimer::singleShot(0, finished, [finished] {
            finished->abort();
            finished->deleteLater();
        });
    }

    // The one way out of a running check. The flag makes a second call do nothing, so a time-out
    // and a late reply cannot both report.
    void finish(UpdateCheckResult result) {
        if (!isChecking) return;
        isChecking = false;
        timer.stop();
        dropReply();
        received.clear();
        if (!result) {
            logLine(LogLevel::error, "Update check failed: " + errorDescription(result.error()));
        }
        // Moved out before the callbacks run: isChecking is already false, so either callback may
        // start a new check, and that check's completion must not be overwritten or called here.
        auto done = std::move(completion);
        completion = nullptr;
        if (onChange) onChange(true);
        done(std::move(result));
    }

    // Reads what arrived, stopping past the limit.
    bool readMore() {
        // Asks for one byte more than still fits, so a body that is too long shows itself. With a
        // limit of 10 and 4 bytes received, room is 6 and up to 7 are read; a total of 11 ends the
        // check, while exactly 10 is accepted.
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
        // Qt reports HTTP errors as reply errors too, with codes from ContentAccessDenied upwards.
        // Those go on to the status check, so a 404 ends as httpStatus, while an unknown host ends
        // here as networkFailure.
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
        // Collects bytes that arrived after the last readyRead. On false the check has already
        // been finished, so nothing more may be done.
        if (!readMore()) return;

        auto kept = readNewestIssued(settings.newestIssuedFile);
        // A file that exists but cannot be read stops the check; going on without its date would
        // switch off the protection against old feeds.
        if (!kept) {
            logLine(LogLevel::error, "Update feed date file " + settings.newestIssuedFile.string() +
                                         " cannot be read: " + kept.error().message());
            return finish(fail(UpdateError::newestDateUnreadable));
        }
        std::optional<std::int64_t> newest = *kept;
        // Takes the later of the two dates. If the file says 1 March but a feed of 5 March was
        // believed and could not be written, 5 March counts.
        if (newestBelieved && (!newest || *newestBelieved > *newest)) newest = newestBelieved;

        auto believed =
            evaluateFeed(received.toStdString(), publicKey, settings.runningVersion, newest);
        if (!believed) {
            if (believed.error() == make_error_code(UpdateError::staleFeed)) {
                // `newest` has a value here, because evaluateFeed returns staleFeed only when it
                // was given a date.
                logLine(LogLevel::error, "Update feed is older than the newest one believed, of " +
                                             formatIssueDate(*newest));
            }
            return finish(fail(believed.error()));
        }
        // A feed with the same date leaves both memory and file alone, so repeated checks do not
        // rewrite the file.
        if (!newest || believed->issued > *newest) {
            // Set before the write, so a failed write is only logged and the date still holds
            // until the program ends.
            newestBelieved = believed->issued;
            if (auto stored = keepNewestIssued(settings.newestIssuedFile, believed->issued);
                !stored) {
                logLine(LogLevel::error, "Update feed date not kept in " +
                                             settings.newestIssuedFile.string() + ": " +
                                             stored.error().message());
            }
        }
        // An empty update is a success too: the feed was believed and offers nothing newer.
        finish(std::move(believed->update));
    }

    void onMetaData() {
        if (!reply) return;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        bool ok = false;
        const qlonglong announced = length.toLongLong(&ok);
        // Refuses early on the announced length. Without a usable header `ok` is false and the
        // check goes on; readMore still applies the limit to the bytes that really arrive.
        if (ok && announced > static_cast<qlonglong>(settings.maxFeedBytes)) {
            return finish(fail(UpdateError::feedTooLarge));
        }
        // We asked for the body as it is; a compressed one is not read at all.
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        if (!encoding.isEmpty() && encoding != "identity") {
            std::string shown = encoding.left(40).toStdString();
            for (char& c : shown) {
                // Works whether char is signed or not: bytes from 0x80 up are either negative, and
                // so below 0x20, or above 0x7e.
                if (c < 0x20 || c > 0x7e) c = '?';  // the server's text, kept to one plain line
            }
            logLine(LogLevel::error, "Update feed answered with Content-Encoding " + shown);
            return finish(fail(UpdateError::malformedFeed));
        }
    }
};

// Bad settings do not throw. Each is logged once here and leaves its field empty, so isConfigured
// stays false and later checks answer notConfigured.
FeedUpdater::FeedUpdater(FeedUpdaterSettings settings, std::shared_ptr<LogSink> log)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->log = std::move(log);
    const QUrl url(QString::fromStdString(impl_->settings.feedURL), QUrl::StrictMode);
    // An empty URL means that updates are not set up, which is no error and is not logged.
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
        if (key && static_cast<std::size_t>(key.decoded.size()) == ed25519PublicKeyLength) {
            impl_->publicKey = key.decoded.toStdString();
        } else {
            impl_->logLine(LogLevel::error, "Update public key refused: not 32 bytes of Base64");
        }
    }
    // Logged only when URL and key are both good, since otherwise the missing path is not what
    // prevents checks.
    if (impl_->url && !impl_->publicKey.empty() && impl_->settings.newestIssuedFile.empty()) {
        impl_->logLine(LogLevel::error, "Update feed refused: no place to keep its newest date");
    }
    impl_->timer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early; the time-out is a promise to the server.
    impl_->timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&impl_->timer, &QTimer::timeout, impl_->guard.get(),
                     [impl = impl_.get()] { impl->finish(fail(UpdateError::timedOut)); });
}

// A check still running ends silently: its completion is not called. dropReply must come before
// the guard is reset, because it names the guard as the receiver to disconnect. Resetting the
// guard also cancels refusals that checkForUpdates has queued.
FeedUpdater::~FeedUpdater() {
    impl_->isChecking = false;
    impl_->dropReply();
    impl_->guard.reset();
}

bool FeedUpdater::canCheckForUpdates() const {
    return impl_->isConfigured() && !impl_->isChecking;
}

// The callback hears false when a check starts and true when it ends. It is not called on
// registration, so read canCheckForUpdates for the first state.
void FeedUpdater::setOnCanCheckChanged(std::function<void(bool)> onChange) {
    impl_->onChange = std::move(onChange);
}

// `completion` must hold a callable, as it is called without a test.
void FeedUpdater::checkForUpdates(std::function<void(UpdateCheckResult)> completion) {
    Impl* impl = impl_.get();
    if (!impl->isConfigured() || impl->isChecking) {
        const UpdateError error =
            impl->isChecking ? UpdateError::checkInProgress : UpdateError::notConfigured;
        // The refusal goes through the event loop, so the caller does not get its completion while
        // still inside this call. It leaves the running check and that check's completion
        // untouched.
        QTimer::singleShot(0, impl->guard.get(), [completion = std::move(completion), error] {
            completion(fail(error));
        });
        return;
    }
    impl->isChecking = true;
    impl->completion = std::move(completion);
    impl->received.clear();
    if (impl->onChange) impl->onChange(false);

    QNetworkRequest request(*impl->url);
    // A redirect must keep scheme, host and port, so the check of the URL made in the constructor
    // also holds for its target.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::SameOriginRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    // Bypasses any cache, so an old stored copy cannot hide a new feed.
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
    // NaN, infinity, zero and negative values all become 0, which times out on the next pass of
    // the event loop.
    const double seconds =
        std::isfinite(impl->settings.timeoutSeconds) && impl->settings.timeoutSeconds > 0
            ? impl->settings.timeoutSeconds
            : 0;
    // Started once for the whole check, so redirects and slow bodies share one time-out. For
    // example, 1.5 seconds gives 1500 ms; the cap of 2,000,000,000 ms, about 23 days, keeps the
    // cast within the range of int.
    impl->timer.start(static_cast<int>(std::min(seconds * 1000.0, 2'000'000'000.0)));
}

}  // namespace norvanta
