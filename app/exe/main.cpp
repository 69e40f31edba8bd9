// norvanta: the menu-bar application. Without options it runs on this Linux desktop; with
// --simulate it runs the whole simulated computer in-process, for trying it out.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_model.h"
#include "app/exe/computers.h"
#include "app/views/menu_controller.h"
#include "app/views/qt_window_presenter.h"
#include "app/views/settings_user_defaults.h"
#include "linux/process_hardening.h"
#include "linux/qt_main_queue.h"
#include "linux/system_log_sink.h"

namespace {

// Goes to Qt and to the Linux computer, whose updater takes it as the running version. The
// simulated computer has its own literal, so a version change touches both.
constexpr const char* version = "0.1.0";

// The limits and defaults quoted here are plain text: they must follow the parseCount calls in
// main and the initial values in SimulatedOptions.
constexpr const char* usage =
    "usage: norvanta [--log-to-stderr] [--simulate [--phones N] [--paired K] [--password TEXT]]\n"
    "\n"
    "Without options Norvanta runs on this desktop: it watches the password prompts of the\n"
    "desktop's authentication agents through AT-SPI, checks the account password with PAM and\n"
    "talks to its phones through the local radio socket in $XDG_RUNTIME_DIR/norvanta.\n"
    "\n"
    "--log-to-stderr\n"
    "              write the log lines to standard error, also where the journal runs\n"
    "--simulate    run a simulated computer with simulated phones instead (nothing of this\n"
    "              desktop is read or changed; its state lives in a temporary folder)\n"
    "--phones N    simulated phones (1-8, default 3)\n"
    "--paired K    of which K are paired at start-up (default 2)\n"
    "--password T  the simulated account's password the setup window asks for\n"
    "              (default: the NORVANTA_SIMULATED_PASSWORD variable, else \"norvanta\")\n";

// Written at [1] by the signal handler and watched at [0] by the event loop. Global because a
// signal handler receives nothing but the signal number.
int signalPipe[2] = {-1, -1};

// Runs in signal context, where Qt calls, allocation and locks are not allowed; write is. The byte
// only wakes the notifier, which then quits from the main thread.
void onSignal(int) {
    const char byte = 1;
    // Nothing to do when the pipe is full: a quit is on its way already.
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// Takes a whole decimal number within low..high. For "3x" strtol stops at the x, and for "" it
// consumes nothing: both return false and leave out unchanged.
bool parseCount(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high) return false;
    out = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any key or password is in memory.
    if (auto hardened = norvanta::hardenProcess(); !hardened) {
        std::fprintf(stderr, "norvanta: cannot protect the process from dumps and tracing: %s\n",
                     hardened.error().message().c_str());
        return 1;
    }
    bool simulate = false;
    norvanta::SimulatedOptions simulated;
    const char* passwordVariable = std::getenv("NORVANTA_SIMULATED_PASSWORD");
    // Set before the arguments are parsed, so that --password overrides the variable.
    simulated.password = passwordVariable != nullptr ? passwordVariable : "norvanta";
    bool simulatedOptionGiven = false;
    bool logToStandardError = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Tested before each argv[++i], so an option at the end of the line never reads past the
        // arguments.
        const bool hasValue = i + 1 < argc;
        if (arg == "--simulate") {
            simulate = true;
        } else if (arg == "--log-to-stderr") {
            logToStandardError = true;
        } else if (arg == "--phones" && hasValue && parseCount(argv[++i], 1, 8, simulated.phones)) {
            simulatedOptionGiven = true;
        } else if (arg == "--paired" && hasValue && parseCount(argv[++i], 0, 8, simulated.paired)) {
            simulatedOptionGiven = true;
        } else if (arg == "--password" && hasValue && argv[i + 1][0] != '\0') {
            simulated.password = argv[++i];
            simulatedOptionGiven = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else {
            // Bad values land here too: "--phones 9" fails parseCount after i has moved on, but
            // arg still holds "--phones", so the message names the option.
            std::fprintf(stderr, "norvanta: unknown or incomplete option %s\n\n%s", arg.c_str(),
                         usage);
            return 2;
        }
    }
    // Checked after the loop so that --simulate may follow the options that need it. A --paired
    // above --phones passes: the simulated computer stops pairing when it runs out of phones.
    if (simulatedOptionGiven && !simulate) {
        std::fprintf(stderr, "norvanta: --phones, --paired and --password need --simulate\n");
        return 2;
    }

    // Created after parsing, so --help and usage errors work without a display.
    QApplication application(argc, argv);
    QApplication::setApplicationName("Norvanta");
    QApplication::setOrganizationName("Norvanta");
    QApplication::setApplicationVersion(version);
    // A menu-bar application: closing its last window does not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    // SIGINT and SIGTERM end the event loop, so everything is destroyed in order.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        // Installed only once the sockets exist; otherwise the signals keep their previous
        // handling.
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [] { QApplication::quit(); });

    auto log = std::make_shared<norvanta::SystemLogSink>(
        "norvanta", logToStandardError ? norvanta::SystemLogSink::Target::standardError
                                       : norvanta::SystemLogSink::Target::journalWhenReachable);
    auto mainQueue = std::make_shared<norvanta::QtMainQueue>();
    auto settings = std::make_shared<norvanta::views::SettingsUserDefaults>(QString(), log);

    // Declared before the model, so that an early exit from this scope also destroys the computer
    // last.
    std::unique_ptr<norvanta::Computer> computer =
        simulate
            ? norvanta::makeSimulatedComputer({.log = log,
                                               .mainQueue = mainQueue,
                                               .phones = simulated.phones,
                                               .paired = simulated.paired,
                                               .password = simulated.password})
            : norvanta::makeLinuxComputer(
                  {.log = log, .mainQueue = mainQueue, .settings = settings, .version = version});
    std::shared_ptr<norvanta::AppModel> model = norvanta::AppModel::create(computer->platform());
    auto presenter = std::make_shared<norvanta::views::QtWindowPresenter>(
        model, settings->text("storePageURL", "https://norvanta.invalid/app"));
    model->setWindowPresenter(presenter);
    // Ends the event loop rather than the process, so the teardown after exec still runs.
    model->onQuit = [] { QApplication::quit(); };
    norvanta::views::MenuController menu(model);
    menu.show();

    // Deferred to the first turn of the event loop, because a quit requested before exec would be
    // lost. The model launches first, since the simulated computer then observes and drives its
    // pairing flow. Capturing by reference works because exec returns before these locals go.
    QTimer::singleShot(0, [&] {
        model->applicationDidFinishLaunching();
        computer->started(model);
    });
    const int status = QApplication::exec();
    // The model and its queues go before the computer whose facilities they use.
    model->setWindowPresenter(nullptr);
    // Gives up only this function's reference; the model is destroyed when no other owner is left.
    model.reset();
    return status;
}
