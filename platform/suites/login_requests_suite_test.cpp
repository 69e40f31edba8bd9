// The login requests facility's promises (platform/login_requests.h), over the Linux backend on
// a real socket and the simulated one, each with its own kind of module: the login module's own
// client (pam/login_client.h) in a thread for the socket, the simulated module for the simulated
// one. Both run on a real main queue. The socket's modules run as root, as sudo's do, so the
// Linux backend's cases need root.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"
#include "pam/login_client.h"
#include "sim/sim_login_requests.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;

// What the module saw in the end.
enum class Seen { password, declined, refused, gaveUp };

class Backend {
public:
    virtual ~Backend() = default;
    virtual std::shared_ptr<LoginRequests> facility() = 0;
    // A module of a process running as `uid` asks and waits at most `timeout` seconds; the
    // returned future says what it saw.
    virtual std::shared_future<std::pair<Seen, std::string>> ask(const LoginRequest& request,
                                                                 uid_t uid, double timeout) = 0;
};

template <class F>
auto onQueue(DispatchQueue& queue, F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue.async([&task] { task(); });
    return result.get();
}

class SocketBackend final : public Backend {
public:
    explicit SocketBackend(std::shared_ptr<DispatchQueue> queue) {
        char folder[] = "/tmp/norvanta-login-suite-XXXXXX";
        if (::mkdtemp(folder) != nullptr) runtime_ = folder;
        requests_ = std::make_shared<UnixLoginRequests>(
            std::move(queue), nullptr,
            UnixLoginRequestsOptions{.socketPath = loginSocketPath(runtime_)});
    }
    ~SocketBackend() override {
        for (auto& thread : threads_) thread.join();
        requests_.reset();
        if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
    }
    std::shared_ptr<LoginRequests> facility() override { return requests_; }

    std::shared_future<std::pair<Seen, std::string>> ask(const LoginRequest& request, uid_t uid,
                                                         double timeout) override {
        auto promise = std::make_shared<std::promise<std::pair<Seen, std::string>>>();
        std::shared_future<std::pair<Seen, std::string>> seen = promise->get_future().share();
        threads_.emplace_back([this, request, uid, timeout, promise] {
            // Only this thread: its effective user for SO_PEERCRED, its filesystem user root.
            if (uid != 0) {
                ::syscall(SYS_setresuid, -1, uid, -1);
                ::syscall(SYS_setfsuid, 0);
            }
            LoginAnswer answer;
            askNorvanta(runtime_, 0,
                        {request.service, request.user, request.requestingUser, request.tty,
                         request.remoteHost, request.command},
                        std::chrono::steady_clock::now() +
                            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(timeout)),
                        answer);
            if (uid != 0) ::syscall(SYS_setresuid, -1, 0, -1);
            switch (answer.outcome) {
                case LoginAsk::approved:
                    promise->set_value({Seen::password, std::string(answer.password.data(),
                                                                    answer.passwordLength)});
                    break;
                case LoginAsk::declined:
                    promise->set_value({Seen::declined, {}});
                    break;
                case LoginAsk::timedOut:
                    promise->set_value({Seen::gaveUp, {}});
                    break;
                default:
                    promise->set_value({Seen::refused, {}});
                    break;
            }
        });
        return seen;
    }

private:
    std::string runtime_;
    std::shared_ptr<UnixLoginRequests> requests_;
    std::vector<std::thread> threads_;
};

class SimBackend final : public Backend {
public:
    explicit SimBackend(std::shared_ptr<DispatchQueue> queue)
        : queue_(queue), requests_(std::make_shared<SimLoginRequests>(queue, nullptr)) {}
    std::shared_ptr<LoginRequests> facility() override { return requests_; }

    std::shared_future<std::pair<Seen, std::string>> ask(const LoginRequest& request, uid_t uid,
                                                         double timeout) override {
        const auto id = onQueue(*queue_, [&] { return requests_->ask(request, uid, timeout); });
        return std::async(std::launch::async,
                          [this, id]() -> std::pair<Seen, std::string> {
                              using Outcome = SimLoginRequests::ModuleOutcome;
                              for (;;) {
                                  const auto [outcome, password] = onQueue(*queue_, [&] {
                                      return std::pair(requests_->outcome(id),
                                                       requests_->receivedPassword(id));
                                  });
                                  switch (outcome) {
                                      case Outcome::waiting:
                                          break;
                                      case Outcome::password:
                                          return {Seen::password, password};
                                      case Outcome::declined:
                                          return {Seen::declined, {}};
                                      case Outcome::refused:
                                          return {Seen::refused, {}};
                                      case Outcome::gaveUp:
                                          return {Seen::gaveUp, {}};
                                  }
                                  std::this_thread::sleep_for(2ms);
                              }
                          })
            .share();
    }

private:
    std::shared_ptr<DispatchQueue> queue_;
    std::shared_ptr<SimLoginRequests> requests_;
};

enum class Kind { socket, simulated };

class LoginRequestsSuite : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        if (GetParam() == Kind::socket) {
            if (::geteuid() != 0) GTEST_SKIP() << "the socket hears only root's modules";
            backend_ = std::make_unique<SocketBackend>(queue_);
        } else {
            backend_ = std::make_unique<SimBackend>(queue_);
        }
        std::promise<Result<void>> listening;
        onQueue(*queue_, [&] {
            backend_->facility()->start(LoginRequests::Delegate{
                .onListening = [&](const Result<void>& r) { listening.set_value(r); },
                .onRequest =
                    [this](LoginRequests::RequestID id, const LoginRequest& request) {
                        std::lock_guard lock(mutex_);
                        requests_.emplace_back(id, request);
                        if (onRequest) onRequest(id, request);
                    },
                .onGone =
                    [this](LoginRequests::RequestID id) {
                        std::lock_guard lock(mutex_);
                        gone_.push_back(id);
                    },
            });
            return true;
        });
        ASSERT_TRUE(listening.get_future().get());
    }
    void TearDown() override {
        if (backend_)
            onQueue(*queue_, [&] {
                backend_.reset();
                return true;
            });
    }

    LoginRequests& facility() { return *backend_->facility(); }

    std::shared_ptr<SerialQueue> queue_ = std::make_shared<SerialQueue>("suite-main");
    std::unique_ptr<Backend> backend_;
    // Runs on the main queue for each request, after it is recorded.
    std::function<void(LoginRequests::RequestID, const LoginRequest&)> onRequest;
    std::mutex mutex_;
    std::vector<std::pair<LoginRequests::RequestID, LoginRequest>> requests_;
    std::vector<LoginRequests::RequestID> gone_;
};

const LoginRequest sudo{"sudo", "anna", "anna", "/dev/pts/3", "", "sudo apt update"};

TEST_P(LoginRequestsSuite, EachRequestIsAnsweredOnceWithAPasswordOrADecline) {
    onRequest = [this](LoginRequests::RequestID id, const LoginRequest& request) {
        if (request.user == "anna") {
            facility().answer(id, SecretBytes(asBytes("geheim")));
            facility().decline(id);  // too late: answered already
        } else if (request.user == "bert") {
            facility().decline(id);
            facility().answer(id, SecretBytes(asBytes("geheim")));
        } else {
            // A password the module could not take becomes a decline.
            facility().answer(id, SecretBytes());
        }
    };
    LoginRequest bert = sudo, carl = sudo;
    bert.user = "bert";
    carl.user = "carl";
    auto anna = backend_->ask(sudo, 0, 5);
    auto second = backend_->ask(bert, 0, 5);
    auto third = backend_->ask(carl, 0, 5);
    EXPECT_EQ(anna.get(), std::pair(Seen::password, std::string("geheim")));
    EXPECT_EQ(second.get(), std::pair(Seen::declined, std::string()));
    EXPECT_EQ(third.get(), std::pair(Seen::declined, std::string()));
    onQueue(*queue_, [] { return true; });
    std::lock_guard lock(mutex_);
    ASSERT_EQ(requests_.size(), 3u);
    for (const auto& [id, request] : requests_) {
        if (request.user == "anna") {
            EXPECT_EQ(request, sudo);
        }
    }
    EXPECT_TRUE(gone_.empty());
}

TEST_P(LoginRequestsSuite, ModulesOfOtherUsersAreRefusedUnheard) {
    EXPECT_EQ(backend_->ask(sudo, 65534, 2).get().first, Seen::refused);
    onQueue(*queue_, [] { return true; });
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(requests_.empty());
}

TEST_P(LoginRequestsSuite, AModuleThatGivesUpIsGoneAndMayStillBeAnsweredHarmlessly) {
    EXPECT_EQ(backend_->ask(sudo, 0, 0.2).get().first, Seen::gaveUp);
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (!gone_.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    LoginRequests::RequestID id = 0;
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(requests_.size(), 1u);
        EXPECT_EQ(gone_, std::vector{requests_[0].first});
        id = requests_[0].first;
    }
    queue_->async([this, id] { facility().answer(id, SecretBytes(asBytes("geheim"))); });
    onQueue(*queue_, [] { return true; });
}

TEST_P(LoginRequestsSuite, LongFieldsArriveCutToTheWiresLimit) {
    LoginRequest longOne = sudo;
    longOne.command = std::string(3000, 'x');
    onRequest = [this](LoginRequests::RequestID id, const LoginRequest&) {
        facility().decline(id);
    };
    EXPECT_EQ(backend_->ask(longOne, 0, 5).get().first, Seen::declined);
    std::lock_guard lock(mutex_);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].second.command, std::string(1024, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Backends, LoginRequestsSuite,
                         ::testing::Values(Kind::socket, Kind::simulated), [](const auto& info) {
                             return info.param == Kind::socket ? "Socket" : "Simulated";
                         });

}  // namespace
}  // namespace norvanta
