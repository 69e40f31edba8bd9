// norvanta-phone against the Mac's side in this process: the simulated world on real time, with a
// serial queue standing in for the main queue and the local radio in place of the simulated
// one, under the phone link, the pairing flow, the real state store and vault. The tool runs as
// a child process on the same socket: it pairs from the URL, answers one password request and
// unpairs. Every wait is bounded; the children are killed if they overrun.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "linux/serial_queue.h"
#include "local_radio/local_radio.h"
#include "platform/testing/capturing_log_sink.h"
#include "protocol/base64.h"
#include "setup/setup_flow.h"
#include "state/testing/temp_dir.h"
#include "world/world.h"

// Checks a built tool from both ends: the child's printed text and exit status, and the pairing
// flow, store, link and vault on the Mac's side. The test thread reaches those objects through
// onMain, which blocks until the work has run on the queue, or through waitFor, which repeats that
// until a condition holds. An observer on the link copies received messages into arrived, which
// later checks search. In the first test the order of the runs matters, because each tool process
// continues from the state directory the one before it left.
extern char** environ;

namespace norvanta {
namespace {

using Step = SetupFlow::Step;
using namespace std::chrono_literals;

// Serves as the world's password, as the one typed into the flow and as the value the vault must
// give back, so all three must stay the same constant.
const std::string macPassword = "correct paard batterij";

// A child process of the tool with its standard output in a file.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::filesystem::path& output,
          const std::string& input = "/dev/null")
        : output_(output) {
        // argv borrows the strings in arguments. That is enough, since the child has its own copy
        // by the time posix_spawn returns.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(NORVANTA_PHONE_PATH));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // These opens happen in the child. O_TRUNC makes output() start empty, and standard error
        // stays shared with the test, so the tool's complaints show up in the test log.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // With the default /dev/null a read ends at once instead of waiting on the terminal the
        // test was started from.
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // After a failed spawn pid_ holds no usable value. Zero marks "no child", and the pid_ > 0
        // guards matter because kill(0, ...) would signal the test's whole process group.
        if (spawned != 0) pid_ = 0;
    }
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it is no longer signalled. The waitpid after the kill keeps a zombie from staying behind.
    ~Child() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool isRunning() const { return pid_ > 0; }

    // The exit status, or nullopt when it has not ended within `limit` (it is killed then).
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Skipped when the spawn failed, which gives nullopt, and when the child was already
        // reaped: a second waitpid on it would fail, so the kept status is returned again.
        while (pid_ > 0 && !status_) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // A signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137, which
                // cannot be mistaken for the tool's own 0 or 1.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            // The check comes after the poll, so even wait(0ms) looks at the child once. The child
            // keeps running after a timeout and the destructor does the kill, which lets a test
            // use wait(0ms) as a probe.
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(20ms);
        }
        return status_;
    }
    // Reads the file from its start on every call, so it can be polled while the child runs and
    // then shows what the child has flushed so far.
    std::string output() const {
        std::ifstream in(output_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    pid_t pid_ = 0;
    std::optional<int> status_;
    std::filesystem::path output_;
};

class NorvantaPhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        onMain([&] {
            world = std::make_unique<World>(World::Options{
                .clock = std::make_shared<SystemClock>(),
                .mainQueue = queue,
                .makeSerialQueue =
                    [](const std::string& label) { return std::make_shared<SerialQueue>(label); },
                .logSink = sink,
                .password = macPassword,
                .directoryLatency = 0.01,
                .directoryRefusalDelay = 0.1,
                .folder = dir.path() / "mac",
            });
            // The radio is put in place before startMac, so the Mac's side starts on the socket
            // path that commonOptions hands to the tool.
            LocalRadioOptions options;
            options.socketPath = socketPath;
            world->bluetooth = std::make_shared<LocalRadio>(queue, sink, options);
            // A failed assertion returns from this lambda alone. The handles below then stay null,
            // which the resets in TearDown accept.
            ASSERT_TRUE(world->startMac());
            link = world->phoneLink();
            store = world->stateStore();
            vault = world->vault();
            pairing = SetupFlow::create(SetupFlow::Mode::pair, world->setupServices());
            // The event is only lent to the observer, so the message is copied to outlive the
            // call.
            link->addObserver([this](const TransportEvent& event) {
                if (const auto* received = event.received()) {
                    arrived.push_back(received->message.copy());
                }
            });
        });
    }
    void TearDown() override {
        // Without these resets the members would be destroyed on the test's thread. The fixture's
        // own references go first and the world last.
        onMain([&] {
            pairing.reset();
            vault.reset();
            store.reset();
            link.reset();
            world.reset();
        });
    }

    template <class F>
    void onMain(F work) {
        // The closure borrows work and done from this frame, and the wait below keeps them alive
        // while it runs. Calling onMain from the queue itself would block the very thread it waits
        // for.
        std::promise<void> done;
        queue->async([&] {
            work();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    }
    // Polls `condition` on the main queue until it holds or `limit` passed.
    template <class F>
    bool waitFor(F condition, std::chrono::milliseconds limit = 20s) {
        // The condition is tried at least once, whatever the limit, and the queue is free for the
        // world's work between polls. Conditions may fill the test's locals, since onMain returns
        // after they have run.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool holds = false;
            onMain([&] { holds = condition(); });
            if (holds) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    // Every run gets the same state directory, which is how a later process finds the pairing an
    // earlier one saved.
    std::vector<std::string> commonOptions() const {
        return {"--socket", socketPath, "--state", (dir / "phone").string()};
    }
    std::vector<std::string> command(std::vector<std::string> arguments) const {
        auto common = commonOptions();
        arguments.insert(arguments.end(), common.begin(), common.end());
        return arguments;
    }

    // Declared first because socketPath is built from it, and so destroyed last, after whatever
    // still uses files inside it.
    testing::TempDir dir;
    std::string socketPath = (dir / "radio.sock").string();
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("norvanta.test.main");
    std::shared_ptr<CapturingLogSink> sink = std::make_shared<CapturingLogSink>();
    // Built and destroyed on the main queue, where its pieces live.
    std::unique_ptr<World> world;
    std::shared_ptr<StateStore> store;
    std::shared_ptr<PhoneLink> link;
    std::shared_ptr<Vault> vault;
    std::shared_ptr<SetupFlow> pairing;
    // Filled over the whole test and not cleared in between, so a check for a later message has to
    // tell it from earlier ones.
    std::vector<Message> arrived;
};

TEST_F(NorvantaPhoneTest, PairsAnswersARequestAndUnpairs) {
    std::string url;
    onMain([&] { pairing->start(); });
    ASSERT_TRUE(waitFor([&] {
        url = world->lastCode();
        return pairing->step().get() == Step::showingCode() && !url.empty();
    }));

    // The name, kind and biometry given here must come back in the stored device and the flow's
    // traits below.
    Child pair(command({"pair", "--url", url, "--name", "Testtelefoon", "--kind", "ipad",
                        "--biometry", "touchid", "--timeout", "20"}),
               dir / "pair.out");
    ASSERT_TRUE(pair.isRunning());
    ASSERT_TRUE(waitFor([&] { return pairing->step().get() == Step::enterPassword(); }))
        << pair.output();
    onMain([&] { pairing->submitPassword(SecretBytes(asBytes(macPassword))); });
    EXPECT_EQ(pair.wait(20s), 0) << pair.output();
    // The child's exit and the flow's last step are separate events, so the step is polled rather
    // than read once.
    ASSERT_TRUE(waitFor([&] { return pairing->step().get().kind == Step::Case::done; }));

    Uuid phoneID;
    onMain([&] {
        EXPECT_EQ(pairing->step().get(), Step::done("Paired with Testtelefoon"));
        ASSERT_EQ(store->state().devices.size(), 1u);
        const auto& device = store->state().devices[0];
        phoneID = device.phoneID;
        EXPECT_EQ(device.name, "Testtelefoon");
        EXPECT_EQ(pairing->traits().get(),
                  (DeviceTraits{DeviceTraits::Biometry::touchID, DeviceTraits::Kind::iPad}));
    });
    const std::string paired = pair.output();
    EXPECT_NE(paired.find("sent pairRequest\n"), std::string::npos) << paired;
    // One search string for both lines, so it also proves that nothing was printed between them.
    EXPECT_NE(paired.find("received keyProvision\nsent keyConfirmed\n"), std::string::npos)
        << paired;
    struct stat info {};
    ASSERT_EQ(stat((dir / "phone" / "state.json").c_str(), &info), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, access for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "phone").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A new run of the tool, from its saved state: the key it kept opens the sealed password.
    Child run(command({"run", "--approve", "auto", "--once"}), dir / "run.out");
    ASSERT_TRUE(waitFor([&] { return link->connectedDevices().contains(phoneID); }))
        << run.output();
    const PasswordRequest request = PasswordRequest::make(
        PromptKind::admin, "Installer wants to make changes.", "Werkplek van Eva", Date::now());
    onMain([&] {
        EXPECT_EQ(link->send(Message::Request{request}, {phoneID}), std::set<Uuid>{phoneID});
    });
    EXPECT_EQ(run.wait(20s), 0) << run.output();
    std::optional<Message::Approval> approval;
    // The loop keeps the last approval it finds. That is unambiguous here, because one request has
    // been sent so far.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& m : arrived) {
            if (const auto* a = m.as<Message::Approval>())
                approval = Message::Approval{a->requestID, a->requestNonce, a->key.copy()};
        }
        return approval.has_value();
    }));
    EXPECT_EQ(approval->requestID, request.id);
    EXPECT_EQ(approval->requestNonce, request.nonce);
    onMain([&] {
        auto opened = vault->openPassword(approval->key.view(), phoneID);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, SecretBytes(asBytes(macPassword)));
    });
    const std::string answered = run.output();
    EXPECT_NE(answered.find("received request admin \"Installer wants to make changes.\"\n"
                            "sent approval\n"),
              std::string::npos)
        << answered;
    // The key itself must not show up in what the tool prints.
    EXPECT_EQ(answered.find(base64Encode(approval->key.view())), std::string::npos);

    // Asked on the terminal; the answer was typed ahead.
    std::ofstream(dir / "answers") << "y\n";
    Child ask(command({"run", "--approve", "ask", "--once"}), dir / "ask.out",
              (dir / "answers").string());
    ASSERT_TRUE(waitFor([&] {
        return link->connectedDevices().contains(phoneID) && ask.wait(0ms) == std::nullopt;
    }));
    // The run before may still count as connected: wait for the new one's hello.
    ASSERT_TRUE(waitFor([&] { return ask.output().find("sent hello") != std::string::npos; }))
        << ask.output();
    const PasswordRequest second =
        PasswordRequest::make(PromptKind::keychain, "Mail wants to use the login keychain.",
                              "Werkplek van Eva", Date::now());
    onMain([&] { link->send(Message::Request{second}, {phoneID}); });
    EXPECT_EQ(ask.wait(20s), 0) << ask.output();
    EXPECT_TRUE(waitFor([&] {
        for (const auto& m : arrived) {
            // The first approval is still in arrived, so the match is on the second request's id.
            if (const auto* a = m.as<Message::Approval>(); a && a->requestID == second.id) {
                return true;
            }
        }
        return false;
    }));
    // The prompt ends without a newline and an answer read from a file is not echoed, so "sent
    // approval" follows on the same line.
    EXPECT_NE(
        ask.output().find("Werkplek van Eva asks for your password (keychain: \"Mail "
                          "wants to use the login keychain.\"). Approve? [y/n] sent approval"),
        std::string::npos)
        << ask.output();

    Child unpair(command({"unpair"}), dir / "unpair.out");
    EXPECT_EQ(unpair.wait(20s), 0) << unpair.output();
    EXPECT_TRUE(waitFor([&] {
        for (const auto& m : arrived) {
            if (m.as<Message::Unpair>()) return true;
        }
        return false;
    }));
    EXPECT_FALSE(std::filesystem::exists(dir / "phone" / "state.json"));
}

TEST_F(NorvantaPhoneTest, ACodeReplacedByANewerOneTimesOut) {
    std::string url;
    onMain([&] { pairing->start(); });
    ASSERT_TRUE(waitFor([&] {
        url = world->lastCode();
        return !url.empty();
    }));
    onMain([&] { pairing->refreshCode(); });
    // Until lastCode differs, the first URL could still be the current one and the tool might pair
    // with it.
    ASSERT_TRUE(waitFor([&] { return world->lastCode() != url; }));
    Child pair(command({"pair", "--url", url, "--timeout", "1"}), dir / "pair.out");
    // The tool's own timeout is far below this wait, so the 1 is its own verdict and not the
    // result of a kill.
    EXPECT_EQ(pair.wait(20s), 1);
    onMain([&] { EXPECT_TRUE(store->state().devices.empty()); });
}

}  // namespace
}  // namespace norvanta
