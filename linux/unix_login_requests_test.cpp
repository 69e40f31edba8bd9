#include "linux/unix_login_requests.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux/serial_queue.h"
#include "pam/login_wire.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;

// A connection to the socket, as the module (which runs as root here too) makes it.
class Client {
public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        isConnected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { ::close(fd_); }
    bool isConnected() const { return isConnected_; }
    void send(const Bytes& bytes) { (void)!::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Everything until the other side closes, or nothing when it stays open past `wait`.
    std::optional<std::string> receiveUntilClosed(std::chrono::milliseconds wait) {
        std::string received;
        pollfd entry{fd_, POLLIN, 0};
        while (::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
            char chunk[256];
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return received;
            received.append(chunk, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int fd_ = -1;
    bool isConnected_ = false;
};

class UnixLoginRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root's processes may ask; needs root";
        char folder[] = "/tmp/norvanta-login-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        root_ = folder;
        path_ = (root_ / "norvanta" / "login.sock").string();
    }
    void TearDown() override {
        requests_.reset();
        queue_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // Starts a backend and returns what it said about listening.
    Result<void> start(UnixLoginRequestsOptions options = {}) {
        if (options.socketPath.empty()) options.socketPath = path_;
        requests_ = std::make_shared<UnixLoginRequests>(queue_, log_, options);
        std::promise<Result<void>> listening;
        auto answer = listening.get_future();
        queue_->async([&] {
            requests_->start(LoginRequests::Delegate{
                .onListening = [&](const Result<void>& r) { listening.set_value(r); },
                .onRequest =
                    [this](LoginRequests::RequestID id, const LoginRequest& request) {
                        std::lock_guard lock(mutex_);
                        requested_.emplace_back(id, request);
                    },
                .onGone =
                    [this](LoginRequests::RequestID id) {
                        std::lock_guard lock(mutex_);
                        gone_.push_back(id);
                    },
            });
        });
        return answer.get();
    }

    // Waits until the backend's queue ran everything posted so far.
    void settle() {
        std::promise<void> done;
        queue_->async([&] { done.set_value(); });
        done.get_future().wait();
    }

    template <class F>
    bool eventually(F condition) {
        for (int i = 0; i < 400; ++i) {
            settle();
            {
                std::lock_guard lock(mutex_);
                if (condition()) return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    Bytes request(const std::string& user = "anna") {
        return encodeLoginRequest({"sudo", user, "anna", "pts/1", "", "sudo ls"});
    }

    std::filesystem::path root_;
    std::string path_;
    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("test-main");
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    std::shared_ptr<UnixLoginRequests> requests_;
    std::mutex mutex_;
    std::vector<std::pair<LoginRequests::RequestID, LoginRequest>> requested_;
    std::vector<LoginRequests::RequestID> gone_;
};

TEST_F(UnixLoginRequestsTest, ListensInAPrivateFolderAndAnswersEachRequestOnce) {
    ASSERT_TRUE(start());
    struct stat folder {
    }, socket{};
    ASSERT_EQ(::lstat((root_ / "norvanta").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(path_.c_str(), &socket), 0);
    EXPECT_EQ(socket.st_mode & 07777, 0600u);

    Client first(path_), second(path_);
    first.send(request());
    second.send(request("bert"));
    ASSERT_TRUE(eventually([&] { return requested_.size() == 2; }));
    LoginRequests::RequestID firstID = requested_[0].first, secondID = requested_[1].first;
    if (requested_[0].second.user != "anna") std::swap(firstID, secondID);
    queue_->async([&, firstID, secondID] {
        requests_->answer(firstID, SecretBytes(asBytes("geheim")));
        requests_->decline(secondID);
        // Once is all: these change nothing.
        requests_->answer(secondID, SecretBytes(asBytes("geheim")));
        requests_->decline(firstID);
    });
    const SecretBytes password(asBytes("geheim"));
    const SecretBytes answered = encodeLoginAnswer(&password);
    const SecretBytes declined = encodeLoginAnswer(nullptr);
    EXPECT_EQ(first.receiveUntilClosed(2s),
              std::string(answered.view().begin(), answered.view().end()));
    EXPECT_EQ(second.receiveUntilClosed(2s),
              std::string(declined.view().begin(), declined.view().end()));
    settle();
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(gone_.empty());
}

TEST_F(UnixLoginRequestsTest, ModulesThatSendNothingUsableAreDroppedAndHangUpsReported) {
    ASSERT_TRUE(start({.socketPath = {}, .requestTimeout = 0.2}));
    Client silent(path_);
    Client broken(path_);
    broken.send(toBytes("NVQ2 not a request"));
    EXPECT_EQ(broken.receiveUntilClosed(2s), "") << "closed without a word";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(silent.receiveUntilClosed(2s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    {
        Client leaving(path_);
        leaving.send(request());
        ASSERT_TRUE(eventually([&] { return requested_.size() == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return gone_.size() == 1; }));
    std::lock_guard lock(mutex_);
    EXPECT_EQ(gone_[0], requested_[0].first);
}

TEST_F(UnixLoginRequestsTest, TakesNoMoreModulesThanItsLimit) {
    ASSERT_TRUE(start({.socketPath = {}, .maximumClients = 2}));
    Client a(path_), b(path_);
    a.send(request());
    b.send(request());
    ASSERT_TRUE(eventually([&] { return requested_.size() == 2; }));
    Client c(path_);
    EXPECT_EQ(c.receiveUntilClosed(2s), "");
    bool logged = false;
    for (const auto& line : log_->lines()) {
        logged = logged || line.message.find("2 requests are open already") != std::string::npos;
    }
    EXPECT_TRUE(logged);
}

TEST_F(UnixLoginRequestsTest, RefusesAFolderThatIsNotPrivateAndASocketSomeoneServes) {
    std::filesystem::create_directories(root_ / "norvanta");
    ASSERT_EQ(::chmod((root_ / "norvanta").c_str(), 0755), 0);
    EXPECT_FALSE(start());
    EXPECT_FALSE(std::filesystem::exists(path_));
    ASSERT_EQ(::chmod((root_ / "norvanta").c_str(), 0700), 0);

    // A socket file left behind by a process that died is replaced.
    {
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    ASSERT_TRUE(start());
    // One that is served is not.
    auto first = requests_;
    auto second = std::make_shared<UnixLoginRequests>(
        queue_, log_, UnixLoginRequestsOptions{.socketPath = path_});
    std::promise<Result<void>> listening;
    queue_->async([&] {
        second->start({.onListening = [&](const Result<void>& r) { listening.set_value(r); },
                       .onRequest = nullptr,
                       .onGone = nullptr});
    });
    EXPECT_FALSE(listening.get_future().get());
    second.reset();
    EXPECT_TRUE(std::filesystem::exists(path_)) << "the one in use stays";

    // Going away closes the waiting modules (they fall back to the password question) and
    // takes the socket file with it.
    Client waiting(path_);
    waiting.send(request());
    ASSERT_TRUE(eventually([&] { return requested_.size() == 1; }));
    queue_->async([&] { requests_.reset(); });
    first.reset();
    EXPECT_EQ(waiting.receiveUntilClosed(2s), "");
    settle();
    EXPECT_FALSE(std::filesystem::exists(path_));
}

}  // namespace
}  // namespace norvanta
