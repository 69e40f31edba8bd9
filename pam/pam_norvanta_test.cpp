// pam_norvanta.so in a real PAM stack, under pam_wrapper with a private service:
//
//   auth optional  pam_norvanta.so runtime_dir=… timeout=2
//   auth [success=done default=ignore] pam_token_check.so   (as pam_unix.so use_first_pass)
//   auth required  pam_matrix.so                            (the password question)
//
// which is the shape scripts/install-pam.sh gives /etc/pam.d/sudo. On the other end of the
// socket sits either a scripted stand-in for Norvanta or the real login requests backend with
// the login prompt source. The module runs as root, as inside sudo, so these tests need root;
// the account is root too (its socket and folder are root's), and pam_matrix's password file
// is the test's own, so no account or system file is touched.
#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <security/pam_appl.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/uuid.h"
#include "linux/serial_queue.h"
#include "linux/unix_login_requests.h"
#include "pam/login_client.h"
#include "pam/login_wire.h"
#include "platform/testing/capturing_log_sink.h"
#include "prompts/login_prompt_source.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* rightPassword = "juist-wachtwoord \xC3\xA9\xE2\x9C\x93";
constexpr uid_t nobody = 65534;

// The stack's outcome as the program that runs it sees it.
struct StackRun {
    int status = PAM_SYSTEM_ERR;
    int passwordQuestions = 0;
    std::vector<std::string> infos;
    double seconds = 0;
};

struct Conversation {
    std::string typed;
    StackRun* run = nullptr;
};

int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
    auto* conversation = static_cast<Conversation*>(data);
    auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
            case PAM_PROMPT_ECHO_ON:
                ++conversation->run->passwordQuestions;
                answers[i].resp = ::strdup(conversation->typed.c_str());
                break;
            case PAM_TEXT_INFO:
                conversation->run->infos.emplace_back(messages[i]->msg);
                break;
            default:
                break;
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Raw credential changes of the calling thread alone (glibc's wrappers would change every
// thread of the process): the effective user for SO_PEERCRED, the filesystem user for paths.
void setThreadEffectiveUid(uid_t uid) {
    ASSERT_EQ(::syscall(SYS_setresuid, -1, uid, -1), 0) << std::strerror(errno);
}
void setThreadFilesystemUid(uid_t uid) {
    ::syscall(SYS_setfsuid, uid);
}

class PamModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* wrapper = std::getenv("PAM_WRAPPER");
        if (wrapper == nullptr || std::string_view(wrapper) != "1") {
            GTEST_SKIP() << "runs only under pam_wrapper; run it through ctest, which preloads "
                            "libpam_wrapper.so";
        }
        auto* enabled = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "pam_wrapper_enabled"));
        ASSERT_TRUE(enabled != nullptr && enabled()) << "libpam_wrapper.so is not loaded";
        if (::geteuid() != 0) GTEST_SKIP() << "plays sudo's side, which runs as root";

        // The services (pam/CMakeLists.txt) name this runtime folder and password file.
        runtime_ = NORVANTA_LOGIN_RUNTIME;
        passdb_ = NORVANTA_LOGIN_PASSDB;
        std::filesystem::remove_all(runtime_);
        std::filesystem::create_directories(runtime_ / "norvanta");
        ASSERT_EQ(::chmod(runtime_.c_str(), 0700), 0);
        ASSERT_EQ(::chmod((runtime_ / "norvanta").c_str(), 0700), 0);
        std::ofstream(passdb_) << "root:" << rightPassword << ":" << service_ << "\n";
        isSetUp_ = true;
    }

    void TearDown() override {
        if (!isSetUp_) return;
        std::filesystem::remove_all(runtime_);
        std::filesystem::remove(passdb_);
    }

    std::string socketPath() const { return loginSocketPath(runtime_.string()); }

    // What sudo does for the password check: the stack for root, asked for by `requestingUser`,
    // the typed answer for any password question.
    StackRun authenticate(const std::string& typed = rightPassword,
                          const char* requestingUser = "anna") {
        StackRun run;
        Conversation conversation{typed, &run};
        const pam_conv conv{converse, &conversation};
        pam_handle_t* pamh = nullptr;
        const auto start = Clock::now();
        if (pam_start(service_.c_str(), "root", &conv, &pamh) != PAM_SUCCESS) return run;
        pam_set_item(pamh, PAM_TTY, "/dev/pts/9");
        pam_set_item(pamh, PAM_RUSER, requestingUser);
        run.status = pam_authenticate(pamh, 0);
        run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        pam_end(pamh, run.status);
        return run;
    }

    // "nvlogin" waits 2 s for Norvanta, "nvlogin-road" 5 s.
    std::string service_ = "nvlogin";
    std::filesystem::path runtime_, passdb_;
    bool isSetUp_ = false;
};

// A stand-in for Norvanta on the login socket, playing one script with the first module that
// connects.
class ScriptedNorvanta {
public:
    enum class Script { password, decline, garbage, silence, trickle, hangUp };

    ScriptedNorvanta(const std::string& path, Script script, std::string password = {},
                     bool listensAsNobody = false)
        : script_(script), password_(std::move(password)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::chmod(path.c_str(), 0600);
        EXPECT_EQ(::pipe(stop_), 0);
        std::promise<void> listening;
        auto ready = listening.get_future();
        thread_ = std::thread([this, listensAsNobody, listening = std::move(listening)]() mutable {
            // The peer's credentials are taken when it listens.
            if (listensAsNobody) setThreadEffectiveUid(nobody);
            ::listen(fd_, 4);
            if (listensAsNobody) setThreadEffectiveUid(0);
            listening.set_value();
            serve();
        });
        ready.wait();
    }

    ~ScriptedNorvanta() {
        (void)!::write(stop_[1], "x", 1);
        thread_.join();
        ::close(fd_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    bool wasConnected() const { return isConnected_; }
    std::optional<LoginRequestRecord> request() {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    // Waits for `fd` or the stop pipe; true when `fd` is ready.
    bool wait(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(fds, 2, 10'000) > 0 && (fds[0].revents != 0) && fds[1].revents == 0;
    }

    void serve() {
        if (!wait(fd_)) return;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        isConnected_ = true;
        LoginRequestReader reader;
        std::uint8_t chunk[512];
        while (reader.state() == ReadState::partial && wait(client)) {
            const ssize_t n = ::recv(client, chunk, sizeof(chunk), 0);
            if (n <= 0) break;
            reader.feed(ByteView(chunk, static_cast<std::size_t>(n)));
        }
        if (reader.state() == ReadState::complete) {
            std::lock_guard lock(mutex_);
            request_ = reader.request();
        }
        switch (script_) {
            case Script::password: {
                const SecretBytes password(asBytes(password_));
                const SecretBytes record = encodeLoginAnswer(&password);
                (void)!::send(client, record.data(), record.size(), MSG_NOSIGNAL);
                break;
            }
            case Script::decline: {
                const SecretBytes record = encodeLoginAnswer(nullptr);
                (void)!::send(client, record.data(), record.size(), MSG_NOSIGNAL);
                break;
            }
            case Script::garbage: {
                const std::string junk = "NVA1\x01\xFF\xFFnot a password at all";
                (void)!::send(client, junk.data(), junk.size(), MSG_NOSIGNAL);
                break;
            }
            case Script::silence:
                // Until the module gives up and closes.
                while (wait(client) && ::recv(client, chunk, sizeof(chunk), 0) > 0) {
                }
                break;
            case Script::trickle: {
                // A well-formed answer, a byte every 300 ms: each read gets something, the whole
                // never comes in time.
                const SecretBytes password(asBytes(std::string(200, 'p')));
                const SecretBytes record = encodeLoginAnswer(&password);
                for (std::size_t at = 0; at < record.size(); ++at) {
                    if (::send(client, record.data() + at, 1, MSG_NOSIGNAL) != 1) break;
                    pollfd fds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
                    if (::poll(fds, 2, 300) != 0) break;  // the module gave up, or the test ends
                }
                break;
            }
            case Script::hangUp:
                break;
        }
        ::close(client);
    }

    const Script script_;
    const std::string password_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> isConnected_{false};
    std::mutex mutex_;
    std::optional<LoginRequestRecord> request_;
};

using Script = ScriptedNorvanta::Script;

TEST_F(PamModuleTest, AnApprovedPasswordPassesTheSystemCheckWithoutAQuestion) {
    ScriptedNorvanta norvanta(socketPath(), Script::password, rightPassword);
    const StackRun run = authenticate("never typed");
    EXPECT_EQ(run.status, PAM_SUCCESS) << pam_strerror(nullptr, run.status);
    EXPECT_EQ(run.passwordQuestions, 0);
    ASSERT_EQ(run.infos.size(), 1u);
    EXPECT_NE(run.infos[0].find("phone"), std::string::npos);
    // What the module told Norvanta.
    const auto request = norvanta.request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->service, "nvlogin");
    EXPECT_EQ(request->user, "root");
    EXPECT_EQ(request->requestingUser, "anna");
    EXPECT_EQ(request->tty, "/dev/pts/9");
    EXPECT_FALSE(request->command.empty()) << "this test program's own command line";
}

TEST_F(PamModuleTest, WithoutAUsablePasswordThePasswordQuestionFollows) {
    struct Case {
        const char* label;
        std::function<std::unique_ptr<ScriptedNorvanta>()> norvanta;
        // Whether the module should have talked to it at all.
        bool isAsked;
    };
    const std::string path = socketPath();
    auto scripted = [&](Script script, std::string password = {}, bool asNobody = false) {
        return [=] { return std::make_unique<ScriptedNorvanta>(path, script, password, asNobody); };
    };
    const std::string folder = loginSocketFolder(runtime_.string());
    const std::vector<Case> cases = {
        // The system's check refuses it; the person is asked and answers.
        {"approved, but the sealed password is wrong", scripted(Script::password, "oud"), true},
        {"declined", scripted(Script::decline), true},
        {"Norvanta absent", [] { return nullptr; }, false},
        {"an answer that is garbage", scripted(Script::garbage), true},
        {"Norvanta closes without an answer", scripted(Script::hangUp), true},
        {"a listener that runs as another user", scripted(Script::password, rightPassword, true),
         false},
        {"the socket owned by another user",
         [&] {
             auto n = std::make_unique<ScriptedNorvanta>(path, Script::password, rightPassword);
             EXPECT_EQ(::chown(path.c_str(), nobody, nobody), 0);
             return n;
         },
         false},
        {"the socket open to others",
         [&] {
             auto n = std::make_unique<ScriptedNorvanta>(path, Script::password, rightPassword);
             EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
             return n;
         },
         false},
        {"the folder open to others",
         [&] {
             auto n = std::make_unique<ScriptedNorvanta>(path, Script::password, rightPassword);
             EXPECT_EQ(::chmod(folder.c_str(), 0755), 0);
             return n;
         },
         false},
        {"the folder owned by another user",
         [&] {
             auto n = std::make_unique<ScriptedNorvanta>(path, Script::password, rightPassword);
             EXPECT_EQ(::chown(folder.c_str(), nobody, nobody), 0);
             return n;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(path);
        ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        auto norvanta = c.norvanta();
        const StackRun right = authenticate(rightPassword);
        EXPECT_EQ(right.status, PAM_SUCCESS) << pam_strerror(nullptr, right.status);
        EXPECT_EQ(right.passwordQuestions, 1);
        EXPECT_LT(right.seconds, 1.5) << "no waiting where no answer can come";
        // Nothing is sent to a socket that is not the account's alone.
        if (norvanta) {
            EXPECT_EQ(norvanta->request().has_value(), c.isAsked);
        }
        // And a wrong answer to the question still fails: the module changed nothing else.
        norvanta.reset();
        std::filesystem::remove(path);
        norvanta = c.norvanta();
        const StackRun wrong = authenticate("fout");
        EXPECT_EQ(wrong.status, PAM_AUTH_ERR) << pam_strerror(nullptr, wrong.status);
        EXPECT_EQ(wrong.passwordQuestions, 1);
    }
}

TEST_F(PamModuleTest, ANorvantaThatNeverAnswersCostsTheTimeOutAndNoMore) {
    for (Script script : {Script::silence, Script::trickle}) {
        SCOPED_TRACE(script == Script::silence ? "silent" : "a byte at a time");
        std::filesystem::remove(socketPath());
        ScriptedNorvanta norvanta(socketPath(), script);
        const StackRun run = authenticate(rightPassword);
        EXPECT_EQ(run.status, PAM_SUCCESS);
        EXPECT_EQ(run.passwordQuestions, 1);
        EXPECT_GE(run.seconds, 2.0);
        EXPECT_LT(run.seconds, 3.0);
    }
}

// The real Norvanta side: the login requests backend and the login prompt source, with a stand-in
// for the request coordinator that answers each announced prompt as the test says.
class LoginRoadTest : public PamModuleTest {
protected:
    enum class Answer { right, wrong, unanswered };

    void SetUp() override {
        service_ = "nvlogin-road";
        PamModuleTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        queue_ = std::make_shared<SerialQueue>("com.corvellian.norvanta.test-main");
        requests_ = std::make_shared<UnixLoginRequests>(
            queue_, log_, UnixLoginRequestsOptions{.socketPath = socketPath()});
        source_ = std::make_shared<LoginPromptSource>(requests_, queue_, "root", [this] {
            Uuid id;
            id.bytes[15] = static_cast<std::uint8_t>(++ids_);
            return id;
        });
        source_->onAppeared = [this](const DetectedPrompt& prompt) { appeared(prompt); };
        source_->onClosed = [this](const Uuid& id) {
            std::lock_guard lock(mutex_);
            closed_.push_back(id);
        };
        onQueue([&] { source_->start(); });
        for (int i = 0; i < 200 && requests_->socketPath().empty(); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(requests_->socketPath(), socketPath());
    }

    void TearDown() override {
        if (queue_)
            onQueue([&] {
                source_.reset();
                requests_.reset();
            });
        queue_.reset();
        PamModuleTest::TearDown();
    }

    void onQueue(std::function<void()> work) {
        std::promise<void> done;
        queue_->async([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    void appeared(const DetectedPrompt& prompt) {
        {
            std::lock_guard lock(mutex_);
            prompts_.push_back(prompt);
        }
        if (answer_ == Answer::unanswered) {
            source_->unanswered(prompt.id);
            return;
        }
        const std::string password = answer_ == Answer::right ? rightPassword : "oud";
        source_->filler()->fill(prompt, asBytes(password), [this](PromptFillOutcome outcome) {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(outcome);
        });
    }

    std::shared_ptr<CapturingLogSink> log_ = std::make_shared<CapturingLogSink>();
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<UnixLoginRequests> requests_;
    std::shared_ptr<LoginPromptSource> source_;
    std::atomic<Answer> answer_{Answer::right};
    int ids_ = 0;
    std::mutex mutex_;
    std::vector<DetectedPrompt> prompts_;
    std::vector<PromptFillOutcome> outcomes_;
    std::vector<Uuid> closed_;
};

TEST_F(LoginRoadTest, ThePhonesAnswerReachesTheStack) {
    struct Case {
        const char* label;
        Answer answer;
        int passwordQuestions;
    };
    const Case cases[] = {
        {"approved", Answer::right, 0},
        {"approved with a password the system refuses", Answer::wrong, 1},
        {"left unanswered (declined, expired, no phone)", Answer::unanswered, 1},
    };
    // Root's own sudo, as the account that runs this Norvanta.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        answer_ = c.answer;
        const StackRun run = authenticate(rightPassword, "root");
        EXPECT_EQ(run.status, PAM_SUCCESS) << pam_strerror(nullptr, run.status);
        EXPECT_EQ(run.passwordQuestions, c.passwordQuestions);
        EXPECT_LT(run.seconds, 1.0) << "answered at once, not at the module's time-out";
    }
    onQueue([] {});
    std::lock_guard lock(mutex_);
    ASSERT_EQ(prompts_.size(), 3u);
    for (const auto& prompt : prompts_) {
        EXPECT_EQ(prompt.kind, DetectedPromptKind::admin);
        EXPECT_EQ(prompt.summary.rfind("nvlogin-road on pts/9: ", 0), 0u) << prompt.summary;
    }
    EXPECT_EQ(outcomes_,
              (std::vector{PromptFillOutcome::accepted(), PromptFillOutcome::accepted()}));
    // Every prompt announced was withdrawn again.
    EXPECT_EQ(closed_.size(), 3u);
}

// Someone else asking for this account (su to it from their terminal) never reaches the phone:
// the terminal asks for the password as ever.
TEST_F(LoginRoadTest, AnotherUsersRequestForThisAccountIsTurnedAway) {
    const StackRun run = authenticate(rightPassword, "anna");
    EXPECT_EQ(run.status, PAM_SUCCESS) << pam_strerror(nullptr, run.status);
    EXPECT_EQ(run.passwordQuestions, 1);
    EXPECT_LT(run.seconds, 1.0) << "turned away at once, not at the module's time-out";
    onQueue([] {});
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(prompts_.empty());
}

// Connects to the socket as `uid` (the filesystem user stays root, so the folder lets it in)
// and sends `record`; returns what came back before the other side closed.
std::string askAs(const std::string& path, uid_t uid, const Bytes& record,
                  bool closeAfterSending = false) {
    std::string received;
    std::thread([&] {
        if (uid != 0) {
            setThreadEffectiveUid(uid);
            setThreadFilesystemUid(0);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        const bool connected =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (uid != 0) setThreadEffectiveUid(0);
        if (connected) {
            (void)!::send(fd, record.data(), record.size(), MSG_NOSIGNAL);
            if (!closeAfterSending) {
                pollfd entry{fd, POLLIN, 0};
                char chunk[256];
                while (::poll(&entry, 1, 3000) > 0) {
                    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
                    if (n <= 0) break;
                    received.append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        ::close(fd);
    }).join();
    return received;
}

TEST_F(LoginRoadTest, OnlyRootsModulesAskAndOnlyForThisAccount) {
    LoginRequestRecord request{"sudo", "root", "anna", "pts/9", "", "sudo true"};
    const SecretBytes declined = encodeLoginAnswer(nullptr);
    const std::string declineText(declined.view().begin(), declined.view().end());

    // A program of the user posing as the module: cut off before it can ask.
    EXPECT_EQ(askAs(socketPath(), nobody, encodeLoginRequest(request)), "");
    // Another account's password is not ours to give: declined at once, never announced.
    request.user = "nobody";
    EXPECT_EQ(askAs(socketPath(), 0, encodeLoginRequest(request)), declineText);
    // A record that is not one.
    EXPECT_EQ(askAs(socketPath(), 0, toBytes("NVQ1\xFF\xFF\xFF\xFFjunk")), "");
    onQueue([] {});
    {
        std::lock_guard lock(mutex_);
        EXPECT_TRUE(prompts_.empty());
    }
    bool refusedNobody = false;
    for (const auto& line : log_->lines()) {
        if (line.message.find("runs as user 65534, not as root") != std::string::npos) {
            refusedNobody = true;
        }
    }
    EXPECT_TRUE(refusedNobody);
}

TEST_F(LoginRoadTest, AModuleThatStopsWaitingWithdrawsItsPrompt) {
    // Announced, then left waiting: the stand-in coordinator neither fills nor declines.
    source_->onAppeared = [this](const DetectedPrompt& prompt) {
        std::lock_guard lock(mutex_);
        prompts_.push_back(prompt);
    };
    LoginRequestRecord request{"sudo", "root", "", "pts/9", "", ""};
    (void)askAs(socketPath(), 0, encodeLoginRequest(request), /*closeAfterSending=*/true);
    for (int i = 0; i < 400; ++i) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_.empty()) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    onQueue([] {});
    std::lock_guard lock(mutex_);
    ASSERT_EQ(prompts_.size(), 1u);
    EXPECT_EQ(prompts_[0].summary, "sudo on pts/9");
    EXPECT_EQ(closed_, std::vector{prompts_[0].id});
}

}  // namespace
}  // namespace norvanta
