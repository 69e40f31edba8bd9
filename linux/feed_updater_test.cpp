// The update check against an HTTP server on 127.0.0.1 inside the test, with Ed25519 keys made
// here: only a feed whose signature verifies under the configured key, and that is not older
// than one believed before, is believed.
#include "linux/feed_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "crypto/testing/ed25519_signer.h"
#include "linux/testing/qt_event_loop_test.h"

namespace norvanta {
namespace {

struct Ed25519Key {
    Ed25519Key() : signer(testing::Ed25519Signer::generate().value()) {}

    std::string publicKeyBase64() const {
        const Bytes& raw = signer.publicKey();
        return QByteArray(reinterpret_cast<const char*>(raw.data()), static_cast<int>(raw.size()))
            .toBase64()
            .toStdString();
    }
    QByteArray sign(const QByteArray& message) const {
        auto signature = signer.sign({reinterpret_cast<const std::uint8_t*>(message.constData()),
                                      static_cast<std::size_t>(message.size())});
        EXPECT_TRUE(signature);
        if (!signature) return {};
        return QByteArray(reinterpret_cast<const char*>(signature->data()),
                          static_cast<int>(signature->size()));
    }
    // The wrapper of platform/updater.h around `body`, signed with this key.
    QByteArray wrap(const QByteArray& body) const {
        return "{\"feed\": \"" + body.toBase64() + "\", \"signature\": \"" + sign(body).toBase64() +
               "\"}";
    }

    testing::Ed25519Signer signer;
};

// An endless gzip body of zeros: the gzip header, then forever a block of fixed-code deflate
// that repeats "copy 258 bytes from 1 back" followed by an empty stored block, which brings the
// stream back to a byte boundary so the same bytes can be sent again. Every 13 bits inflate to
// 258 bytes, so each piece of about 65 KB inflates to about 10 MB; there is no final block.
class GzipBomb {
public:
    static QByteArray header() { return QByteArray::fromHex("1f8b0800000000000003"); }
    static QByteArray piece() {
        GzipBomb bits;
        bits.put(0, 1);         // not the final block
        bits.put(1, 2);         // fixed codes
        bits.putCode(0x30, 8);  // literal 0
        for (int i = 0; i < 40000; ++i) {
            bits.putCode(0xC5, 8);  // length 258
            bits.putCode(0, 5);     // distance 1
        }
        bits.putCode(0, 7);  // end of block
        bits.put(0, 3);      // not final, stored
        bits.align();
        bits.bytes_.append(QByteArray::fromHex("0000ffff"));  // empty
        return bits.bytes_;
    }
    static constexpr std::int64_t inflationPerPiece = 40000LL * 258 + 1;

private:
    void put(unsigned value, int count) {  // least significant bit first
        for (int i = 0; i < count; ++i) putBit((value >> i) & 1U);
    }
    void putCode(unsigned code, int count) {  // Huffman codes go most significant bit first
        for (int i = count - 1; i >= 0; --i) putBit((code >> i) & 1U);
    }
    void putBit(unsigned bit) {
        if (used_ == 0) bytes_.append('\0');
        if (bit) bytes_.back() = static_cast<char>(bytes_.back() | (1 << used_));
        used_ = (used_ + 1) % 8;
    }
    void align() { used_ = 0; }

    QByteArray bytes_;
    int used_ = 0;
};

// Answers every request with `response` (raw HTTP), or never when it is empty; `trickle` sends
// a body of that many bytes after the headers without a length, in pieces. With `endless` set,
// the body is `endless` sent again and again for as long as the client takes it; `streamed`
// counts the bytes of it the client's side of the connection accepted. `request` is what the
// last client asked.
class FeedServer {
public:
    FeedServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++requests;
                request.clear();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request += socket->readAll();
                    if (!request.contains("\r\n\r\n") || response.isEmpty()) return;
                    socket->write(response);
                    for (int sent = 0; sent < trickle; sent += 4096)
                        socket->write(QByteArray(4096, 'x'));
                    if (endless.isEmpty()) {
                        socket->disconnectFromHost();
                        return;
                    }
                    // Keep no more than a few pieces queued in our own buffer.
                    auto more = [this, socket] {
                        while (socket->state() == QAbstractSocket::ConnectedState &&
                               socket->bytesToWrite() < 4 * endless.size())
                            socket->write(endless);
                    };
                    QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                                     [this, more](qint64 written) {
                                         streamed += written;
                                         more();
                                     });
                    more();
                });
            }
        });
    }
    std::string url(const char* path = "/feed.json") const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }

    QByteArray response;
    int trickle = 0;
    QByteArray endless;
    std::int64_t streamed = 0;
    int requests = 0;
    QByteArray request;

private:
    QTcpServer server_;
};

QByteArray ok(const QByteArray& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

QByteArray feedBody(const char* version, const char* issued) {
    return QByteArray(R"({"version": ")") + version +
           R"(", "notes": "Faster pairing.", "link": "https://example.org/get", "issued": ")" +
           issued + "\"}";
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FeedUpdaterTest : public testing::QtEventLoopTest {
protected:
    std::unique_ptr<FeedUpdater> makeUpdater(double timeoutSeconds = 5) {
        FeedUpdaterSettings settings;
        settings.feedURL = server.url();
        settings.publicKeyBase64 = key.publicKeyBase64();
        settings.runningVersion = "1.4";
        settings.newestIssuedFile = dateFile;
        settings.timeoutSeconds = timeoutSeconds;
        return std::make_unique<FeedUpdater>(settings, nullptr);
    }
    UpdateCheckResult check(FeedUpdater& updater) {
        std::optional<UpdateCheckResult> answer;
        updater.checkForUpdates([&](UpdateCheckResult result) { answer = std::move(result); });
        EXPECT_FALSE(answer.has_value());  // never inside the call
        EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }, std::chrono::seconds(10)));
        return answer ? std::move(*answer) : UpdateCheckResult(fail(UpdateError::timedOut));
    }
    // The error of a check of `response`, or 0 when it answered.
    std::error_code errorOf(FeedUpdater& updater, const QByteArray& response) {
        server.response = response;
        auto result = check(updater);
        return result ? std::error_code() : result.error();
    }

    FeedServer server;
    Ed25519Key key;
    QTemporaryDir home;
    // In a folder that does not exist yet.
    const std::filesystem::path dateFile =
        std::filesystem::path(home.path().toStdString()) / "data" / "Norvanta" / "issued";
    const QByteArray newer = feedBody("1.10.0", "2025-02-01T12:00:00Z");
};

TEST_F(FeedUpdaterTest, SignedFeedAnswersNewerVersionOrUpToDate) {
    auto updater = makeUpdater();
    std::vector<bool> changes;
    updater->setOnCanCheckChanged([&](bool can) { changes.push_back(can); });
    EXPECT_TRUE(updater->canCheckForUpdates());

    server.response = ok(key.wrap(newer));
    auto result = check(*updater);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(**result, AvailableUpdate({"1.10.0", "Faster pairing.", "https://example.org/get"}));
    EXPECT_EQ(changes, (std::vector<bool>{false, true}));

    server.response = ok(key.wrap(
        R"({"version": "1.4.0", "notes": "", "link": "https://e.org/", "issued": "2025-02-02T00:00:00Z"})"));
    result = check(*updater);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result->has_value());
}

TEST_F(FeedUpdaterTest, FeedsThatAreNotBelievedEndInErrors) {
    Ed25519Key otherKey;
    QByteArray flipped = newer;
    flipped.replace("1.10.0", "9.10.0");
    const QByteArray flippedWrapper = "{\"feed\": \"" + flipped.toBase64() +
                                      "\", \"signature\": \"" + key.sign(newer).toBase64() + "\"}";
    struct Case {
        const char* name;
        QByteArray response;
        UpdateError error;
    };
    const Case cases[] = {
        {"signed by another key", ok(otherKey.wrap(newer)), UpdateError::badSignature},
        {"body changed after signing", ok(flippedWrapper), UpdateError::badSignature},
        {"malformed JSON", ok("{\"feed\": "), UpdateError::malformedFeed},
        {"not Base64", ok(R"({"feed": "%%%", "signature": "AAAA"})"), UpdateError::malformedFeed},
        {"signed body that is not a feed", ok(key.wrap(R"({"version": 2})")),
         UpdateError::malformedFeed},
        {"signed link that is not https",
         ok(key.wrap(
             R"({"version": "2", "notes": "", "link": "file:///etc/passwd", "issued": "2025-02-01T12:00:00Z"})")),
         UpdateError::malformedFeed},
        {"HTTP 404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         UpdateError::httpStatus},
        {"announced too large",
         "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n",
         UpdateError::feedTooLarge},
    };
    auto updater = makeUpdater();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.response = c.response;
        auto result = check(*updater);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), make_error_code(c.error));
        EXPECT_TRUE(updater->canCheckForUpdates());
    }
    // None of them was believed, so none left a date behind.
    EXPECT_FALSE(std::filesystem::exists(dateFile));
}

TEST_F(FeedUpdaterTest, HugeSilentAndUnreachableServersAreBounded) {
    // A body without a length that goes on far past the limit.
    server.response = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    server.trickle = 4 * 1024 * 1024;
    auto updater = makeUpdater();
    auto result = check(*updater);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_error_code(UpdateError::feedTooLarge));

    // A server that accepts and never answers.
    server.response.clear();
    server.trickle = 0;
    auto impatient = makeUpdater(0.3);
    const auto started = std::chrono::steady_clock::now();
    result = check(*impatient);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), make_error_code(UpdateError::timedOut));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));

    // A second check while one runs is refused.
    std::optional<UpdateCheckResult> first, second;
    impatient->checkForUpdates([&](UpdateCheckResult r) { first = std::move(r); });
    EXPECT_FALSE(impatient->canCheckForUpdates());
    impatient->checkForUpdates([&](UpdateCheckResult r) { second = std::move(r); });
    ASSERT_TRUE(spinUntil([&] { return first && second; }));
    EXPECT_EQ(second->error(), make_error_code(UpdateError::checkInProgress));
}

// A compressed answer would be inflated behind the limit on the bytes that arrive: the request
// asks for none, and one that comes anyway is dropped unread. An endless body, compressed or
// not, is cut off after a bounded number of bytes (what the connection took includes what the
// kernel buffers on both ends, a few MB at most on loopback; unbounded it runs to gigabytes
// within the time-out).
TEST_F(FeedUpdaterTest, CompressedAndEndlessAnswersAreCutOffUnread) {
    server.response = ok(key.wrap(newer));
    auto updater = makeUpdater();
    ASSERT_TRUE(check(*updater));
    const QByteArray asked = server.request.toLower();
    EXPECT_TRUE(asked.contains("\r\naccept-encoding: identity\r\n")) << asked.toStdString();
    EXPECT_FALSE(asked.contains("gzip")) << asked.toStdString();

    struct Case {
        const char* name;
        QByteArray head;
        QByteArray endless;
        UpdateError error;
    };
    const Case cases[] = {
        {"gzip bomb",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" +
             GzipBomb::header(),
         GzipBomb::piece(), UpdateError::malformedFeed},
        {"endless plain body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
         QByteArray(64 * 1024, 'x'), UpdateError::feedTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.response = c.head;
        server.endless = c.endless;
        server.streamed = 0;
        auto result = check(*updater);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), make_error_code(c.error));
        // Let the server push whatever the dropped connection still takes.
        spinFor(std::chrono::milliseconds(200));
        EXPECT_LT(server.streamed, 16 * 1024 * 1024);
    }
}

// Dates here differ by as little as a second: the rule holds at the resolution it is written in.
TEST_F(FeedUpdaterTest, AFeedOlderThanTheNewestBelievedIsRefused) {
    const QByteArray january = feedBody("1.9", "2025-01-10T08:00:00Z");
    const QByteArray february = feedBody("1.10", "2025-02-01T12:00:00Z");
    const QByteArray later = feedBody("1.11", "2025-02-01T12:00:01Z");
    auto updater = makeUpdater();

    EXPECT_EQ(errorOf(*updater, ok(key.wrap(february))), std::error_code());
    EXPECT_EQ(fileText(dateFile), "2025-02-01T12:00:00Z\n");
    struct stat info {};
    ASSERT_EQ(::stat(dateFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(dateFile.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_EQ(errorOf(*updater, ok(key.wrap(january))), make_error_code(UpdateError::staleFeed));
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(february))), std::error_code());  // same date
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(later))), std::error_code());
    EXPECT_EQ(fileText(dateFile), "2025-02-01T12:00:01Z\n");

    // The date outlives the process: a fresh updater on the same file refuses the replay.
    updater.reset();
    auto restarted = makeUpdater();
    EXPECT_EQ(errorOf(*restarted, ok(key.wrap(february))), make_error_code(UpdateError::staleFeed));

    // A date moved forward after signing does not verify, and moves nothing.
    QByteArray moved = later;
    moved.replace("2025-02-01T12:00:01Z", "2025-02-01T12:00:02Z");
    const QByteArray movedWrapper = "{\"feed\": \"" + moved.toBase64() + "\", \"signature\": \"" +
                                    key.sign(later).toBase64() + "\"}";
    EXPECT_EQ(errorOf(*restarted, ok(movedWrapper)), make_error_code(UpdateError::badSignature));
    EXPECT_EQ(fileText(dateFile), "2025-02-01T12:00:01Z\n");
}

// Signed feeds from before dates existed, and dates in any other form, are not believed, even
// when no date was kept yet: falling back to the undated form would reopen the replay.
TEST_F(FeedUpdaterTest, UndatedAndOddlyDatedFeedsAreRefused) {
    const char* const undated =
        R"({"version": "1.10.0", "notes": "", "link": "https://example.org/get"})";
    const char* const oddDates[] = {
        "2025-02-01T12:00:00+00:00", "2025-02-01T12:00:00.000Z", "2025-02-01 12:00:00Z",
        "2025-02-30T12:00:00Z",      "2025-02-01T24:00:00Z",     "1738411200",
    };
    auto updater = makeUpdater();
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(undated))),
              make_error_code(UpdateError::malformedFeed));
    for (const char* date : oddDates) {
        SCOPED_TRACE(date);
        EXPECT_EQ(errorOf(*updater, ok(key.wrap(feedBody("1.10.0", date)))),
                  make_error_code(UpdateError::malformedFeed));
    }
    EXPECT_FALSE(std::filesystem::exists(dateFile));
}

TEST_F(FeedUpdaterTest, TheKeptDateIsNeverQuietlyLost) {
    // A kept date that cannot be read stops every check rather than count as none; the file is
    // left for a person to look at.
    std::filesystem::create_directories(dateFile.parent_path());
    std::ofstream(dateFile) << "yesterday\n";
    auto updater = makeUpdater();
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(newer))),
              make_error_code(UpdateError::newestDateUnreadable));
    EXPECT_EQ(fileText(dateFile), "yesterday\n");

    // A date that cannot be written still holds for the rest of the run, and the newer answer
    // still counts.
    // (The folder is a link to nowhere: reading finds no date, writing finds no folder.)
    std::filesystem::remove(dateFile);
    std::filesystem::remove(dateFile.parent_path());
    std::filesystem::create_symlink(dateFile.parent_path().parent_path() / "gone" / "Norvanta",
                                    dateFile.parent_path());
    updater = makeUpdater();
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(newer))), std::error_code());
    EXPECT_EQ(errorOf(*updater, ok(key.wrap(feedBody("1.10.0", "2025-01-31T12:00:00Z")))),
              make_error_code(UpdateError::staleFeed));
}

TEST_F(FeedUpdaterTest, UnusableSettingsMeanNoCheck) {
    struct Case {
        const char* name;
        std::string url;
        std::string key;
        std::filesystem::path dateFile;
    };
    const std::string goodKey = key.publicKeyBase64();
    const Case cases[] = {
        {"no URL", "", goodKey, dateFile},
        {"no key", server.url(), "", dateFile},
        {"key of the wrong size", server.url(), "AAAA", dateFile},
        {"plain http elsewhere", "http://example.org/feed.json", goodKey, dateFile},
        {"another scheme", "ftp://127.0.0.1/feed.json", goodKey, dateFile},
        {"credentials in the URL", "https://user:pw@example.org/feed.json", goodKey, dateFile},
        {"no place for the date", server.url(), goodKey, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeedUpdaterSettings settings;
        settings.feedURL = c.url;
        settings.publicKeyBase64 = c.key;
        settings.runningVersion = "1.0";
        settings.newestIssuedFile = c.dateFile;
        FeedUpdater updater(settings, nullptr);
        EXPECT_FALSE(updater.canCheckForUpdates());
        auto result = check(updater);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), make_error_code(UpdateError::notConfigured));
    }
    EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace norvanta
