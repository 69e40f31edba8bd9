// PolkitHelperRun: one password check by polkit's own setuid helper, polkit-agent-helper-1.
//
// The helper is started as `HELPER USER` with one socket as its standard input and output and
// its standard error on /dev/null; its environment holds only the locale variables (it clears
// the rest itself). It reads the cookie as its first input line, then speaks PAM's conversation
// one line at a time: "PAM_PROMPT_ECHO_OFF msg" and "PAM_PROMPT_ECHO_ON msg" want one answer
// line, "PAM_ERROR_MSG msg" and "PAM_TEXT_INFO msg" are shown (here: logged), and "SUCCESS" or
// "FAILURE" ends it. On success the helper has already told the authority itself, before it
// printed the line.
//
// The password goes to the first prompt and nowhere else: never on the command line, never in
// the environment, never logged. A second prompt, a line the helper cannot have meant (longer
// than maxLineLength, or unknown), the helper's end without a verdict and the time-out each end
// the check as `ended`. A password that the helper could not read back intact (a newline or NUL
// in it, or longer than PAM lets an answer be) is refused before anything runs, as `ended`.
// Every buffer that held the password is wiped once it is written, and on every other path.
//
// Runs on the thread of the Qt event loop, with no thread of its own: the helper's socket is
// watched by the event loop. The completion runs once, on that loop, never inside the
// constructor or stop(). Once the verdict is known, or on stop() or destruction, the helper is
// ended (SIGTERM, SIGKILL after a short grace) and reaped before anything is reported.
// Destroying a run drops its completion.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "platform/authentication_agent.h"
#include "platform/log_sink.h"

namespace norvanta {

// What one line of the helper says.
enum class HelperLine {
    promptEchoOff,
    promptEchoOn,
    errorMessage,
    textInfo,
    success,
    failure,
    unknown
};

// The kind of `line` (without its newline) and, for the four PAM kinds, its text after the
// keyword (still escaped as the helper writes it).
HelperLine classifyHelperLine(std::string_view line, std::string_view* text = nullptr);

class PolkitHelperRun {
public:
    static constexpr const char* defaultHelperPath = "/usr/lib/polkit-1/polkit-agent-helper-1";
    // The helper reads an answer with fgets into 512 bytes (PAM_MAX_RESP_SIZE), newline and
    // NUL included; a longer one would arrive cut in two.
    static constexpr std::size_t maxPasswordLength = 510;
    // Its cookie buffer holds 4096 bytes.
    static constexpr std::size_t maxCookieLength = 4096;
    // A PAM message is at most 512 bytes, which the helper's escaping can make four times longer.
    static constexpr std::size_t maxLineLength = 4096;

    struct Options {
        std::string helperPath = defaultHelperPath;
        double timeoutSeconds = 30;
        std::shared_ptr<LogSink> log;
    };

    PolkitHelperRun(const Options& options, const std::string& userName, const std::string& cookie,
                    SecretBytes password, std::function<void(AgentCheck)> completion);
    ~PolkitHelperRun();
    PolkitHelperRun(const PolkitHelperRun&) = delete;
    PolkitHelperRun& operator=(const PolkitHelperRun&) = delete;

    // Ends the helper; the completion then reports `ended`, unless it already ran.
    void stop();
    bool isFinished() const;
    // The helper's process id while it runs, else -1 (for tests).
    pid_t helperProcess() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace norvanta
