/*
 * Runs one password check by driving a spawned helper over a socket pair from the Qt event loop.
 * The constructor validates its input, spawns the helper, sends the cookie, then arms a notifier
 * and a time-out. From there readable() cuts incoming bytes into lines, handle() acts on them and
 * answer() sends the password. Verdicts and failures alike end in finish(), which reaps the helper
 * before it calls the completion. Failures inside the constructor, and stop(), reach finish()
 * through a zero timer, so callers are not called back from within their own call.
 */
#include "linux/polkit_helper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace norvanta {

namespace {

// The trailing space belongs to each keyword: it separates keyword from text, and a line lacking
// it matches none of them.
constexpr std::string_view promptEchoOffKeyword = "PAM_PROMPT_ECHO_OFF ";
constexpr std::string_view promptEchoOnKeyword = "PAM_PROMPT_ECHO_ON ";
constexpr std::string_view errorMessageKeyword = "PAM_ERROR_MSG ";
constexpr std::string_view textInfoKeyword = "PAM_TEXT_INFO ";
// How long an ended helper may take to go after SIGTERM before it gets SIGKILL.
constexpr auto terminateGrace = std::chrono::milliseconds(200);
// What of a PAM message reaches the log.
constexpr std::size_t loggedTextLength = 200;

bool isValidUserName(const std::string& name) {
    // A leading '-' is refused because the name becomes a command-line argument and could be read
    // as an option.
    if (name.empty() || name.size() > 256 || name.front() == '-') return false;
    // Unsigned, so that bytes from 0x80 up (UTF-8 names) pass; as a signed char they would be
    // negative and fail the `< 0x21` test.
    for (unsigned char c : name) {
        if (c < 0x21 || c == 0x7f || c == '/' || c == ':') return false;
    }
    return true;
}

bool isValidCookie(const std::string& cookie) {
    if (cookie.empty() || cookie.size() > PolkitHelperRun::maxCookieLength) return false;
    for (unsigned char c : cookie) {
        // The cookie is sent as one line. A newline inside it would end that line early, and the
        // rest would be taken for the answer to the first prompt.
        if (c == '\n' || c == '\0') return false;
    }
    return true;
}

// Why a password cannot be handed to the helper intact, or nullptr.
const char* passwordProblem(const SecretBytes& password) {
    if (password.size() > PolkitHelperRun::maxPasswordLength) return "longer than PAM accepts";
    for (std::uint8_t c : password.view()) {
        if (c == '\n') return "holds a newline";
        if (c == '\0') return "holds a NUL";
    }
    // An empty password passes: answer() then sends a bare newline.
    return nullptr;
}

// Printable ASCII only, cut short: what the helper relays from PAM, never the password.
std::string loggable(std::string_view text) {
    std::string out;
    for (unsigned char c : text.substr(0, loggedTextLength)) {
        out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
    }
    return out;
}

// Sends all of `bytes` or fails; the socket never raises SIGPIPE.
bool sendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        // The socket is non-blocking, so a full buffer (EAGAIN) counts as a failure here too; only
        // an interrupted call is retried.
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

HelperLine classifyHelperLine(std::string_view line, std::string_view* text) {
    const std::pair<std::string_view, HelperLine> keywords[] = {
        {promptEchoOffKeyword, HelperLine::promptEchoOff},
        {promptEchoOnKeyword, HelperLine::promptEchoOn},
        {errorMessageKeyword, HelperLine::errorMessage},
        {textInfoKeyword, HelperLine::textInfo},
    };
    for (const auto& [keyword, kind] : keywords) {
        // substr() clamps at the end of a short line, so this never reads past it. On a match
        // `text` is a view into the caller's line and lives no longer than that line's storage.
        if (line.substr(0, keyword.size()) == keyword) {
            if (text) *text = line.substr(keyword.size());
            return kind;
        }
    }
    // Verdicts must match the whole line: "SUCCESSFUL" or "SUCCESS " is unknown, not a success.
    if (line == "SUCCESS") return HelperLine::success;
    if (line == "FAILURE") return HelperLine::failure;
    return HelperLine::unknown;
}

// State of one run. It stays at one heap address for the life of the run, which the callbacks rely
// on when they capture a pointer or reference to it.
struct PolkitHelperRun::Impl {
    Options options;
    std::function<void(AgentCheck)> completion;
    SecretBytes password;
    // Positive from a successful spawn until the helper is reaped, otherwise -1.
    pid_t child = -1;
    int socket = -1;
    bool answered = false;
    bool finished = false;
    // Bytes received that do not yet make up a whole line.
    std::string input;
    // Receiver of the notifier and the timers; destroying it cancels whatever is still pending, so
    // no callback reaches a dead Impl.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    // A child of the context, so that it goes with it.
    QSocketNotifier* notifier = nullptr;

    void logLine(LogLevel level, const std::string& message) const {
        if (!options.log) return;
        options.log->write(
            LogRecord{level, "com.corvellian.norvanta", "AuthenticationAgent", message, message});
    }

    // A false return may leave the socket open and, if only the cookie failed, the helper running.
    // The finish() that the constructor then schedules cleans up both.
    bool spawn(const std::string& userName, const std::string& cookie) {
        int pair[2];
        // Close-on-exec keeps our end out of the helper, which would otherwise hold its own peer
        // open. The dup2 actions below clear the flag on the copies at descriptors 0 and 1.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            logLine(LogLevel::error, "Password check not started: socketpair failed: " +
                                         std::string(std::strerror(errno)));
            return false;
        }
        socket = pair[0];
        // Only our end is made non-blocking, so that readable() can drain it until EAGAIN; the
        // helper's end stays an ordinary blocking stream.
        const int theirs = pair[1];
        ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, theirs, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, theirs, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // Blocked and ignored signals survive exec. Without this reset, a SIGTERM blocked in this
        // process would stay blocked in the helper, and endHelper() would have to wait out the
        // grace every time.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        // Only the locale: the helper keeps these three and clears everything else.
        std::vector<std::string> environment;
        for (const char* name : {"LANG", "LANGUAGE", "LC_MESSAGES"}) {
            if (const char* value = std::getenv(name)) {
                environment.push_back(std::string(name) + "=" + value);
            }
        }
        // Filled only once `environment` is complete: these are pointers into its strings, and
        // growing that vector could move them.
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string path = options.helperPath;
        std::string user = userName;
        char* argv[] = {path.data(), user.data(), nullptr};

        // posix_spawn() returns the error number rather than setting errno, hence strerror(error)
        // below.
        const int error =
            posix_spawn(&child, path.c_str(), &actions, &attributes, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The close that follows is needed for end-of-file detection: while this process held a
        // copy of the helper's end, read() would never return 0 after the helper died.
        posix_spawnattr_destroy(&attributes);
        ::close(theirs);
        if (error != 0) {
            // The pid is unspecified after a failed spawn; -1 keeps endHelper() from waiting for
            // or signalling some other process.
            child = -1;
            logLine(LogLevel::error, "Password check not started: " + options.helperPath + ": " +
                                         std::strerror(error));
            return false;
        }
        // There is no need to wait until the helper is ready: the socket buffers the line until it
        // reads.
        const std::string cookieLine = cookie + "\n";
        if (!sendAll(socket, reinterpret_cast<const std::uint8_t*>(cookieLine.data()),
                     cookieLine.size())) {
            logLine(LogLevel::error, "Password check ended: the helper took no cookie");
            return false;
        }
        return true;
    }

    // Ends the helper and reaps it; bounded, so the event loop waits at most the grace.
    void endHelper() {
        // Deleted later: this may run inside the notifier's own signal.
        if (notifier) {
            // Disabled before the descriptor is closed, so that Qt does not go on watching a
            // number the system may hand out again.
            notifier->setEnabled(false);
            notifier->deleteLater();
            notifier = nullptr;
        }
        if (socket >= 0) {
            ::close(socket);
            socket = -1;
        }
        // Each step resets its field, so calling this again does nothing, as when finish() follows
        // stop(). The guard also matters for kill(), where a pid of -1 would address every process
        // we may signal.
        if (child <= 0) return;
        int status = 0;
        // 0 means still running. Any other result means there is nothing left to signal, and a
        // reaped pid may already belong to another process.
        if (::waitpid(child, &status, WNOHANG) == 0) {
            // The helper's real uid is ours (only its effective one is root), so it takes our
            // signals.
            ::kill(child, SIGTERM);
            const auto giveUp = std::chrono::steady_clock::now() + terminateGrace;
            pid_t reaped = 0;
            while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < giveUp) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // SIGKILL cannot be caught or ignored, so the wait after it may block; it is repeated
            // only when a signal interrupts it.
            if (reaped == 0) {
                ::kill(child, SIGKILL);
                while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
        child = -1;
    }

    // The first result wins; later calls, such as a second queued finishLater(), return at once.
    void finish(AgentCheck result) {
        if (finished) return;
        finished = true;
        password.wipe();
        endHelper();
        // Moved out and cleared first, so the member no longer holds the callback or its captures
        // while it runs.
        auto done = std::move(completion);
        completion = nullptr;
        if (done) done(result);
    }

    // Reports `result` on a later turn of the event loop.
    void finishLater(AgentCheck result) {
        QTimer::singleShot(0, context.get(), [this, result] { finish(result); });
    }

    void answer() {
        if (answered) {
            logLine(LogLevel::error, "Password check ended: the helper asked a second question");
            finish(AgentCheck::ended);
            return;
        }
        answered = true;
        // One byte more than the password for the newline: 13 password bytes go out as 14.
        SecretBytes line(password.size() + 1);
        std::memcpy(line.data(), password.data(), password.size());
        line.data()[password.size()] = '\n';
        password.wipe();
        if (!sendAll(socket, line.data(), line.size())) {
            logLine(LogLevel::error, "Password check ended: the helper took no answer");
            finish(AgentCheck::ended);
        }
    }

    // False once the run is over.
    bool handle(std::string_view line) {
        std::string_view text;
        switch (classifyHelperLine(line, &text)) {
            case HelperLine::promptEchoOff:
            case HelperLine::promptEchoOn:
                answer();
                // answer() ends the run itself on a second prompt or a failed send.
                return !finished;
            case HelperLine::errorMessage:
                logLine(LogLevel::info, "Password check: PAM says: " + loggable(text));
                return true;
            case HelperLine::textInfo:
                logLine(LogLevel::debug, "Password check: PAM informs: " + loggable(text));
                return true;
            case HelperLine::success:
                finish(AgentCheck::authenticated);
                return false;
            case HelperLine::failure:
                finish(AgentCheck::refused);
                return false;
            case HelperLine::unknown:
                break;
        }
        logLine(LogLevel::error,
                "Password check ended: the helper wrote an unknown line: " + loggable(line));
        finish(AgentCheck::ended);
        return false;
    }

    void readable() {
        char chunk[1024];
        for (;;) {
            const ssize_t got = ::read(socket, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                logLine(LogLevel::error, "Password check ended: reading the helper failed: " +
                                             std::string(std::strerror(errno)));
                finish(AgentCheck::ended);
                return;
            }
            if (got == 0) {
                logLine(LogLevel::error,
                        "Password check ended: the helper ended without a verdict");
                finish(AgentCheck::ended);
                return;
            }
            // Reads do not respect line boundaries: a chunk may hold half a line or several, so
            // lines are cut from the accumulated input.
            input.append(chunk, static_cast<std::size_t>(got));
            std::size_t end;
            while ((end = input.find('\n')) != std::string::npos) {
                // With a newline at index 4097 the line is too long; the buffer then holds at
                // least 4098 bytes, so the size check below ends the run. A line of exactly 4096
                // bytes is still handled.
                if (end > maxLineLength) break;
                const std::string line = input.substr(0, end);
                input.erase(0, end + 1);
                // The run is over and the socket closed, so neither the remaining input nor the
                // descriptor may be used.
                if (!handle(line)) return;
            }
            if (input.size() > maxLineLength) {
                logLine(LogLevel::error, "Password check ended: the helper wrote a line over " +
                                             std::to_string(maxLineLength) + " bytes");
                finish(AgentCheck::ended);
                return;
            }
        }
    }
};

PolkitHelperRun::PolkitHelperRun(const Options& options, const std::string& userName,
                                 const std::string& cookie, SecretBytes password,
                                 std::function<void(AgentCheck)> completion)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    // Stored before any check, because the refusals below already need the log and the completion.
    impl.options = options;
    impl.completion = std::move(completion);
    impl.password = std::move(password);
    if (!isValidUserName(userName)) {
        impl.logLine(LogLevel::error, "Password check refused: the user name is not one");
        impl.finishLater(AgentCheck::ended);
        return;
    }
    if (!isValidCookie(cookie)) {
        impl.logLine(LogLevel::error, "Password check refused: the cookie cannot be passed on");
        impl.finishLater(AgentCheck::ended);
        return;
    }
    if (const char* problem = passwordProblem(impl.password)) {
        impl.logLine(LogLevel::error,
                     std::string("Password check refused: the password ") + problem);
        impl.finishLater(AgentCheck::ended);
        return;
    }
    if (!impl.spawn(userName, cookie)) {
        impl.finishLater(AgentCheck::ended);
        return;
    }
    // Output that arrived before this point is not lost: it waits in the socket, and the notifier
    // fires for it once the event loop runs.
    impl.notifier = new QSocketNotifier(impl.socket, QSocketNotifier::Read, impl.context.get());
    QObject::connect(impl.notifier, &QSocketNotifier::activated, impl.context.get(),
                     [&impl] { impl.readable(); });
    // Zero or a negative value means no time-out; 0.3 becomes 300 ms.
    if (options.timeoutSeconds > 0) {
        QTimer::singleShot(
            std::chrono::milliseconds(static_cast<long long>(options.timeoutSeconds * 1000)),
            impl.context.get(), [&impl] {
                // The timer is not cancelled by a verdict, so it can still fire on a finished run
                // that has not been destroyed.
                if (impl.finished) return;
                impl.logLine(LogLevel::error,
                             "Password check ended: the helper did not answer in time");
                impl.finish(AgentCheck::ended);
            });
    }
}

PolkitHelperRun::~PolkitHelperRun() {
    // Bypasses finish(), so nothing is reported, but still blocks until the helper is reaped.
    impl_->completion = nullptr;
    impl_->password.wipe();
    impl_->endHelper();
}

void PolkitHelperRun::stop() {
    if (impl_->finished) return;
    impl_->password.wipe();
    impl_->endHelper();
    // Until this queued call runs, isFinished() stays false although the helper is already gone.
    // Stopping twice queues two calls, and finish() ignores the second.
    impl_->finishLater(AgentCheck::ended);
}

bool PolkitHelperRun::isFinished() const {
    // Already true inside the completion, since finish() sets the flag before calling it.
    return impl_->finished;
}

pid_t PolkitHelperRun::helperProcess() const {
    return impl_->child;
}

}  // namespace norvanta
