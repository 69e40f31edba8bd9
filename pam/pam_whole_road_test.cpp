// A terminal login through everything there is: a PAM stack (under pam_wrapper, the shape
// scripts/install-pam.sh gives sudo) with the real pam_norvanta.so, the login socket, the login
// prompt source, the app model with its request coordinator and phone link on the simulated
// computer in real time, and a simulated phone that approves or declines. The module runs as
// root, as in sudo, so this needs root.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_model.h"
#include "crypto/crypto.h"
#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"
#include "pam/login_client.h"
#include "phone/testing/sim_phone.h"
#include "platform/testing/capturing_log_sink.h"
#include "prompts/login_prompt_source.h"
#include "world/app/app_platform.h"
#include "world/world.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Must not contain a colon: the password file separates its fields with one, and pam_token_check
// takes the password up to the next colon.
constexpr const char* accountPassword = "juist-wachtwoord \xC3\xA9\xE2\x9C\x93";

// Runs `work` on the queue's thread and blocks until it has finished, handing back its result or
// rethrowing its exception. Calling it from the serial queue itself would deadlock, as the task
// could not start until the caller returned.
template <class F>
auto onMain(DispatchQueue& queue, F work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    queue.async([&task] { task(); });
    return result.get();
}

// Polls `done` on the queue, where the state it reads changes, and sleeps between polls on the
// calling thread so the queue stays free to make progress. The deadline is checked before each
// poll, so zero seconds gives false without asking once.
template <class F>
bool waitFor(DispatchQueue& queue, F done, double seconds = 10) {
    const auto deadline = Steady::now() + std::chrono::duration<double>(seconds);
    while (Steady::now() < deadline) {
        if (onMain(queue, done)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

struct Questions {
    int asked = 0;
    std::string typed;
};

// The PAM conversation callback. PAM releases the array and each string with free(), hence calloc
// and strdup. Zeroed entries leave `resp` null for messages that only inform, and those are not
// counted as questions.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* questions = static_cast<Questions*>(data);
    auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF ||
            messages[i]->msg_style == PAM_PROMPT_ECHO_ON) {
            ++questions->asked;
            answers[i].resp = ::strdup(questions->typed.c_str());
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

class PamWholeRoadTest : public ::testing::Test {
protected:
    enum class Answer { approve, decline };

    void SetUp() override {
        const char* wrapper = std::getenv("PAM_WRAPPER");
        // Looked up at run time because the symbol exists only when the wrapper library is loaded
        // into the process; linking to it directly would tie the test to that library.
        auto* enabled = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "pam_wrapper_enabled"));
        if (wrapper == nullptr || enabled == nullptr || !enabled()) {
            GTEST_SKIP() << "runs only under pam_wrapper (through ctest)";
        }
        if (::geteuid() != 0) GTEST_SKIP() << "plays sudo's side, which runs as root";
        runtime_ = NORVANTA_LOGIN_RUNTIME;
        passdb_ = NORVANTA_LOGIN_PASSDB;
        // Clears what an interrupted run left, so that the later wait for the socket file cannot
        // be satisfied by a stale one.
        std::filesystem::remove_all(runtime_);
        std::filesystem::create_directories(runtime_);
        // The mode create_directories gives depends on the umask, so it is set explicitly.
        ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
        // One "user:password:service" line; the service must be the name given to pam_start. The
        // temporary stream closes at the end of the statement, so the line is on disk before any
        // login.
        std::ofstream(passdb_) << "root:" << accountPassword << ":nvlogin-road\n";

        world_ = std::make_unique<World>(World::Options{
            .clock = std::make_shared<SystemClock>(),
            .mainQueue = main_,
            .makeSerialQueue =
                [](const std::string& label) { return std::make_shared<SerialQueue>(label); },
            .logSink = log_,
            .password = accountPassword,
            .directoryLatency = 0.0,
            .directoryRefusalDelay = 0.0,
            .macName = "Road",
            .updaterConfigured = false,
            .version = "0.1.0",
        });
        world_->radio->setDrainRate(10000);
        AppModel::Platform platform = appPlatform(*world_);
        // Added before the model is created from `platform`. The socket path derives from the
        // test's own runtime directory.
        platform.promptSources.push_back(std::make_shared<LoginPromptSource>(
            std::make_shared<UnixLoginRequests>(
                main_, log_,
                UnixLoginRequestsOptions{.socketPath = loginSocketPath(runtime_.string())}),
            main_, "root", [] { return randomUuid(); }));
        onMain(*main_, [&] {
            model_ = AppModel::create(platform);
            model_->applicationDidFinishLaunching();
            return true;
        });
        ASSERT_TRUE(waitFor(*main_, [&] { return world_->radio->advertisement().has_value(); }));
        const bool sent = onMain(*main_, [&] {
            phone_ = std::make_unique<testing::SimPhone>(world_->radio, world_->clock,
                                                         DeviceTraits::fallback);
            phone_->onReceived = [this](const Message& message, std::size_t) {
                if (message.as<Message::KeyProvision>()) phone_->confirmKey();
                if (const auto* request = message.as<Message::Request>()) {
                    const Uuid id = request->request.id;
                    {
                        // The main queue appends here while the test's thread reads the list at
                        // the end.
                        std::lock_guard lock(mutex_);
                        summaries_.push_back(request->request.summary);
                    }
                    // Queued rather than answered inside the callback, so the phone finishes
                    // handling this message first. The ID is copied because `message` is only
                    // borrowed for the call.
                    main_->async([this, id] {
                        if (answer_ == Answer::approve) {
                            phone_->approve(id);
                        } else {
                            phone_->decline(id);
                        }
                    });
                }
            };
            // Pairing starts before lastCode() is read, since the phone builds its request from
            // that code.
            model_->pair();
            phone_->connect();
            return phone_->sendPairRequest(world_->lastCode(), "Road phone").has_value();
        });
        ASSERT_TRUE(sent);
        using Case = SetupFlow::Step::Case;
        ASSERT_TRUE(waitFor(*main_, [&] {
            return model_->pairFlow()->step()->kind == Case::enterPassword &&
                   !model_->link()->connectedDevices().empty();
        }));
        onMain(*main_, [&] {
            model_->pairFlow()->submitPassword(SecretBytes(asBytes(accountPassword)));
            return true;
        });
        ASSERT_TRUE(
            waitFor(*main_, [&] { return model_->pairFlow()->step()->kind == Case::done; }));
        // Without this wait a login could start before there is a socket to connect to.
        ASSERT_TRUE(waitFor(
            *main_, [&] { return std::filesystem::exists(loginSocketPath(runtime_.string())); }));
    }

    // Also runs after a skip or a failed assertion in SetUp, so each part checks what was actually
    // set up. Phone and model are destroyed on the main queue, where they were made, and before
    // the world they use.
    void TearDown() override {
        if (world_) {
            onMain(*main_, [&] {
                phone_.reset();
                model_.reset();
                return true;
            });
            world_.reset();
        }
        if (!runtime_.empty()) {
            std::filesystem::remove_all(runtime_);
            std::filesystem::remove(passdb_);
        }
    }

    // sudo's password check: the stack for root, `typed` for any question.
    std::pair<int, Questions> authenticate(const std::string& typed) {
        // `conv` points at this local, so it has to outlive pam_end.
        Questions questions{0, typed};
        const pam_conv conv{converse, &questions};
        pam_handle_t* pamh = nullptr;
        // -1 is no PAM status, so a failed start cannot be mistaken for a login result.
        if (pam_start("nvlogin-road", "root", &conv, &pamh) != PAM_SUCCESS) return {-1, {}};
        pam_set_item(pamh, PAM_TTY, "/dev/pts/4");
        const int status = pam_authenticate(pamh, 0);
        pam_end(pamh, status);
        return {status, questions};
    }

    // Declared first and therefore destroyed last, after the members that use it.
    std::shared_ptr<SerialQueue> main_ = std::make_shared<SerialQueue>("main");
    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    std::filesystem::path runtime_, passdb_;
    std::unique_ptr<World> world_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<testing::SimPhone> phone_;
    // Set by the test's thread and read on the main queue when a request is answered.
    std::atomic<Answer> answer_{Answer::approve};
    std::mutex mutex_;
    std::vector<std::string> summaries_;
};

TEST_F(PamWholeRoadTest, TheStackFollowsThePhone) {
    // Approved: no password question, and the sealed password passed the check.
    auto [status, questions] = authenticate("never typed");
    // The typed text is not the account's password, so success can only come from the password
    // released by the phone's approval.
    EXPECT_EQ(status, PAM_SUCCESS) << pam_strerror(nullptr, status);
    EXPECT_EQ(questions.asked, 0);

    // Declined: the question follows at once.
    answer_ = Answer::decline;
    const auto start = Steady::now();
    std::tie(status, questions) = authenticate(accountPassword);
    EXPECT_EQ(status, PAM_SUCCESS) << pam_strerror(nullptr, status);
    // One question, answered with the right password: success now comes from typing, not from the
    // phone.
    EXPECT_EQ(questions.asked, 1);
    EXPECT_LT(Steady::now() - start, 2s);

    // Paused: nothing reaches the phone and the question follows at once.
    onMain(*main_, [&] {
        model_->togglePause();
        return true;
    });
    std::tie(status, questions) = authenticate("fout");
    // The wrong text typed reaches the password check and is refused there.
    EXPECT_EQ(status, PAM_AUTH_ERR);
    EXPECT_EQ(questions.asked, 1);

    std::lock_guard lock(mutex_);
    // One summary each from the approved and the declined login; a third would mean the paused one
    // reached the phone.
    ASSERT_EQ(summaries_.size(), 2u);
    // rfind from position 0 tests for a prefix: the service name, then the terminal, where
    // "/dev/pts/4" appears as "pts/4".
    EXPECT_EQ(summaries_[0].rfind("nvlogin-road on pts/4: ", 0), 0u) << summaries_[0];
}

}  // namespace
}  // namespace norvanta
