// The watcher and the filler on a real desktop: Xvfb, a private session bus and the
// accessibility bus, real GTK dialogs read and driven over AT-SPI.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/testing/result_error.h"
#include "linux/atspi_accessibility.h"
#include "linux/proc_process_search.h"
#include "linux/serial_queue.h"
#include "linux/testing/desktop_session.h"
#include "prompts/prompt_filler.h"
#include "prompts/prompt_watcher.h"

namespace norvanta {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;

const std::string zenity = "/usr/bin/zenity";
// The real executable: /usr/bin/python3 is a link, and the trust rule compares /proc/PID/exe.
const std::string python = std::filesystem::canonical("/usr/bin/python3").string();

// Each test gets a fresh fixture, with its own watcher, filler, queues and result lists, on the
// one desktop session that the suite shares. A test shows a dialog, starts the watcher and blocks
// in waitFor. The callbacks store what they are told under the mutex and signal the condition
// variable, which lets the test go on. SetUp builds the watcher but does not start it, so a test
// can still replace it through watchWith.
class AtspiPromptTest : public ::testing::Test {
protected:
    // One session per process: libatspi connects to one accessibility bus for good.
    static void SetUpTestSuite() {
        session = new DesktopSession;
        missing = DesktopSession::missingPrograms();
        // A failed start is only kept here and asserted in SetUp, so each test reports it. With
        // programs missing nothing is started, startError stays empty and SetUp skips.
        if (missing.empty()) startError = session->start();
    }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    void SetUp() override {
        if (!missing.empty()) {
            GTEST_SKIP() << "real-desktop test skipped: missing " << missing
                         << " (scripts/bootstrap.sh installs them)";
        }
        ASSERT_TRUE(startError.empty()) << startError;
        ax = std::make_shared<AtspiAccessibility>();
        ASSERT_TRUE(ax->connectionError().empty()) << ax->connectionError();
        ASSERT_TRUE(DesktopSession::pollUntil(30s, [&] { return ax->isProcessTrusted(); }));
        // Zenity and python are trusted on top of the defaults.
        // ZenityIsNotTrustedWithoutTheSetting shows that the defaults alone leave zenity out.
        watchWith(std::make_shared<ProcProcessSearch>(defaultTrustedPrograms(),
                                                      std::vector<std::string>{zenity, python}));
    }

    // A watcher and a filler that trust what `trusted` trusts.
    void watchWith(std::shared_ptr<ProcProcessSearch> trusted) {
        search = std::move(trusted);
        // Assigning here destroys an earlier watcher, so a test that wants other trust rules calls
        // this before it starts the watcher. The new watcher and filler share ax and search,
        // because the filler works on the elements that the watcher found and put in the prompt.
        watcher = std::make_unique<PromptWatcher>(PromptWatcher::Environment{
            ax,
            search,
            watcherQueue,
            mainQueue,
            [this] {
                std::array<std::uint8_t, 16> bytes{};
                // Counts 1, 2, 3 and so on in the last byte with the rest zero, so ids are
                // predictable and differ from prompt to prompt until the byte wraps after 256 of
                // them.
                bytes[15] = static_cast<std::uint8_t>(++nextId);
                return Uuid::version4(bytes);
            },
            defaultLogSink(),
            {"zenity", std::filesystem::path(python).filename().string()}});
        watcher->onAppeared = [this](const DetectedPrompt& prompt) {
            std::lock_guard lock(mutex);
            appeared.push_back(prompt);
            changed.notify_all();
        };
        watcher->onClosed = [this](const Uuid& id) {
            std::lock_guard lock(mutex);
            closed.push_back(id);
            changed.notify_all();
        };
        filler = std::make_unique<AXPromptFiller>(
            AXPromptFiller::Environment{ax, search, fillerQueue, mainQueue, defaultLogSink(), {}});
    }

    // The test's dialogs end with it, also when it fails.
    void TearDown() override {
        // Members are destroyed in reverse order of declaration, so without these resets the mutex
        // and the result lists would go before the watcher whose callbacks use them.
        watcher.reset();
        filler.reset();
        for (pid_t pid : dialogs) session->terminate(pid);
    }

    pid_t showDialog(const std::vector<std::string>& args, const std::string& name,
                     int* output = nullptr) {
        pid_t pid = session->spawn(args, name, output);
        // A spawn that failed is not recorded, so TearDown terminates just the processes that were
        // really started.
        if (pid > 0) dialogs.push_back(pid);
        return pid;
    }

    // Waits on the main queue's results; generous, since start-up is slow on a loaded machine.
    template <class Predicate>
    bool waitFor(Predicate done, std::chrono::seconds limit = 90s) {
        // The predicate runs with the mutex held, so it may read the result lists but must not
        // lock the mutex itself. It is tested before the first wait, so a result that came earlier
        // is not missed. At the time limit its last value is returned.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, done);
    }

    std::optional<DetectedPrompt> waitForPrompt(std::int32_t pid) {
        std::optional<DetectedPrompt> found;
        waitFor([&] {
            for (const auto& prompt : appeared) {
                // Matching on the pid ignores prompts of other processes. If one process had
                // several, the latest would win.
                if (prompt.pid == pid) found = prompt;
            }
            return found.has_value();
        });
        return found;
    }

    // Fills the prompt with the filler and waits for its outcome; none when it never came.
    std::optional<PromptFillOutcome> fill(const DetectedPrompt& prompt,
                                          const std::string& password) {
        std::optional<PromptFillOutcome> outcome;
        filler->fill(prompt, asBytes(password), [&](PromptFillOutcome result) {
            std::lock_guard lock(mutex);
            outcome = std::move(result);
            changed.notify_all();
        });
        waitFor([&] { return outcome.has_value(); });
        // waitFor has released the mutex by now, and the completion writes the outcome under it,
        // so the read takes it again.
        std::lock_guard lock(mutex);
        return outcome;
    }

    bool waitForClosed(const Uuid& id) {
        // Closed ids are kept for the whole test, so a closing reported before this call counts
        // too.
        return waitFor([&] { return std::find(closed.begin(), closed.end(), id) != closed.end(); });
    }

    static inline DesktopSession* session = nullptr;
    static inline std::string missing;
    static inline std::string startError;
    std::vector<pid_t> dialogs;
    std::shared_ptr<AtspiAccessibility> ax;
    std::shared_ptr<ProcProcessSearch> search;
    // The queues are declared before the watcher and the filler, so the fixture's references to
    // them outlive both.
    std::shared_ptr<SerialQueue> watcherQueue =
        std::make_shared<SerialQueue>("com.corvellian.norvanta.promptwatcher");
    std::shared_ptr<SerialQueue> fillerQueue =
        std::make_shared<SerialQueue>("com.corvellian.norvanta.promptfiller");
    // A separate queue plays the main queue, so callbacks can arrive while the test's own thread
    // is blocked in waitFor.
    std::shared_ptr<SerialQueue> mainQueue = std::make_shared<SerialQueue>("test.main");
    std::unique_ptr<PromptWatcher> watcher;
    std::unique_ptr<AXPromptFiller> filler;
    int nextId = 0;

    // Guards appeared and closed, and also the local outcome inside fill.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DetectedPrompt> appeared;
    std::vector<Uuid> closed;
};

TEST_F(AtspiPromptTest, ZenityPasswordIsAKeychainPromptThatTheFillerAnswers) {
    int output = -1;
    pid_t dialog = showDialog({zenity, "--password", "--title=Unlock"}, "zenity", &output);
    ASSERT_GT(dialog, 0);
    watcher->start();
    auto prompt = waitForPrompt(dialog);
    ASSERT_TRUE(prompt) << "the watcher never reported zenity";
    EXPECT_EQ(prompt->kind, DetectedPromptKind::keychain);
    EXPECT_FALSE(prompt->summary.empty());

    // Mixes a space with characters of two UTF-8 bytes (ë, ß) and three (€, ✓, 名, 前), so text that
    // is cut or converted on its way into the field shows up in the output.
    const std::string password = "Wachtwoord ë€ß✓ 名前";
    auto outcome = fill(*prompt, password);
    ASSERT_TRUE(outcome) << "the filler never finished";
    EXPECT_EQ(outcome->kind(), PromptFillOutcome::Case::accepted) << outcomeText(*outcome);

    // Zenity prints the password and exits with 0 when its OK button is used, so the output and
    // the exit status together show that the dialog was confirmed, not just filled in.
    EXPECT_EQ(DesktopSession::readAll(output, 30s), password + "\n");
    ::close(output);
    EXPECT_EQ(session->waitForExit(dialog, 30s), 0);
    EXPECT_TRUE(waitForClosed(prompt->id)) << "no onClosed for the answered prompt";
    // The field's object went with its window.
    EXPECT_EQ(testing::errorOf(ax->copyAttribute(prompt->target->field, ax::role)),
              AXError::invalidElement);
}

TEST_F(AtspiPromptTest, AdministratorDialogIsReportedAsAdminAndItsClosingWithTheSameId) {
    // An account may have no full name, so the login name stands in. Python is trusted here as an
    // extra program, just like zenity, whose dialog counts as a keychain prompt, so the admin kind
    // must come from what this dialog shows.
    std::string name = search->fullUserName();
    if (name.empty()) name = search->shortUserName();
    ASSERT_FALSE(name.empty());
    pid_t dialog = showDialog({python, NORVANTA_ADMIN_DIALOG, name}, "admin-dialog");
    ASSERT_GT(dialog, 0);
    watcher->start();
    auto prompt = waitForPrompt(dialog);
    ASSERT_TRUE(prompt) << "the watcher never reported the administrator dialog";
    EXPECT_EQ(prompt->kind, DetectedPromptKind::admin);
    EXPECT_EQ(prompt->summary, "Authentication is required to change the system settings.");

    // A process that stops answering: reads give up after the messaging time-out.
    ::kill(dialog, SIGSTOP);
    auto started = std::chrono::steady_clock::now();
    // The stopped process still exists and keeps its connections but answers nothing, so this read
    // can end only through its own time limit.
    Result<AccessibilityValue> read = ax->copyAttribute(prompt->target->container, ax::children);
    auto took = std::chrono::steady_clock::now() - started;
    ::kill(dialog, SIGCONT);
    // The dialog was continued before anything is checked, since a stopped process does not act on
    // SIGTERM until it runs again and the terminate below would have to wait.
    EXPECT_EQ(testing::errorOf(read), AXError::cannotComplete);
    EXPECT_LT(took, 10s);

    // 128 + SIGTERM is 143, the shell's notation for a process ended by that signal. The dialog
    // was never answered, and its closing must still be reported.
    EXPECT_EQ(session->terminate(dialog), 128 + SIGTERM);
    EXPECT_TRUE(waitForClosed(prompt->id)) << "no onClosed for the closed dialog";
    std::lock_guard lock(mutex);
    // Neither the freeze nor the closing may make the watcher report the same dialog again under a
    // new id. The lock is held because callbacks could still be adding to the list.
    EXPECT_EQ(appeared.size(), 1u);
}

// The password field a person sees is filled; the hidden one next to it, still in the tree, is
// neither counted nor filled.
TEST_F(AtspiPromptTest, DialogWithAHiddenSecondPasswordFieldIsFilledInItsShownField) {
    std::string name = search->fullUserName();
    if (name.empty()) name = search->shortUserName();
    int output = -1;
    pid_t dialog = showDialog({python, NORVANTA_ADMIN_DIALOG, "--hidden-confirm", name},
                              "admin-dialog", &output);
    ASSERT_GT(dialog, 0);
    watcher->start();
    auto prompt = waitForPrompt(dialog);
    ASSERT_TRUE(prompt) << "the watcher never reported the dialog with a hidden field";
    EXPECT_EQ(prompt->kind, DetectedPromptKind::admin);

    const std::string password = "Geheim wachtwoord";
    auto outcome = fill(*prompt, password);
    ASSERT_TRUE(outcome) << "the filler never finished";
    EXPECT_EQ(outcome->kind(), PromptFillOutcome::Case::accepted) << outcomeText(*outcome);
    // Expects one line per field: the password from the shown field, then an empty line from the
    // hidden one. Filling both would print the password twice, and filling the wrong one would put
    // the empty line first.
    EXPECT_EQ(DesktopSession::readAll(output, 30s), password + "\n\n");
    ::close(output);
    EXPECT_EQ(session->waitForExit(dialog, 30s), 0);
}

// The dialog of a polkit agent for one administrator shows no name field; its program makes it
// an administrator prompt all the same.
TEST_F(AtspiPromptTest, AuthenticationAgentsDialogWithoutANameIsAnAdministratorPrompt) {
    TrustedPrograms programs = defaultTrustedPrograms();
    // Python is listed as an authorization agent and no extra programs are passed, so both the
    // trust and the admin kind rest on this path. It has to be the resolved path, as the real
    // executable is what gets compared.
    programs.authorizationAgentPaths.push_back(python);
    watchWith(std::make_shared<ProcProcessSearch>(programs));
    pid_t dialog = showDialog({python, NORVANTA_ADMIN_DIALOG}, "admin-dialog");
    ASSERT_GT(dialog, 0);
    watcher->start();
    auto prompt = waitForPrompt(dialog);
    ASSERT_TRUE(prompt) << "the watcher never reported the agent's dialog";
    EXPECT_EQ(prompt->kind, DetectedPromptKind::admin);
    EXPECT_EQ(search->agentKind(dialog), AgentKind::authorization);
}

TEST_F(AtspiPromptTest, ZenityIsNotTrustedWithoutTheSetting) {
    pid_t dialog = showDialog({zenity, "--password"}, "zenity");
    ASSERT_GT(dialog, 0);
    // Wait until the dialog is on the accessibility bus, so that only trust can hide it.
    bool onBus = DesktopSession::pollUntil(90s, [&] {
        AccessibilityElement app = ax->applicationElement(dialog, 1.0);
        Result<AccessibilityValue> windows = ax->copyAttribute(app, ax::windows);
        // A failed read, a value of another type and an empty window list all mean that the dialog
        // is not up yet, so the poll tries again.
        auto* list = windows ? std::get_if<AccessibilityElements>(&*windows) : nullptr;
        return list && !list->empty();
    });
    ASSERT_TRUE(onBus);
    ProcProcessSearch defaults;
    EXPECT_TRUE(defaults.processesNamed({"zenity"}).pids.empty());
    EXPECT_EQ(defaults.trust(dialog, false), ProcessTrust::untrusted);
    // The counter-check: the fixture's search, which has the extra programs, finds this very
    // process, so the empty answer above comes from trust and not from a missing dialog. The list
    // must match exactly, so a zenity left over from another test would fail here.
    EXPECT_EQ(search->processesNamed({"zenity"}).pids, std::vector<std::int32_t>{dialog});
}

}  // namespace
}  // namespace norvanta
