// SimLoginRequests: the login socket of the simulated computer, with the login modules of its
// programs (a simulated sudo) asking through it.
//
// It keeps the promises of platform/login_requests.h as the Linux backend does: only modules of
// processes that run as root are heard (others are refused with the same log line), at most
// maximumClients requests are open at once, fields longer than the wire allows arrive cut as the
// wire cuts them, and a module gives up after its own time-out (35 s unless told), which the
// delegate hears as `onGone`. Nothing is heard before `start`, or after a start that failed
// (`failStart`). A password that cannot be sent (empty, too long, a zero byte) reaches the module
// as a decline, as on the wire. Time is the main queue's: on virtual time a time-out takes none.
//
// Main queue only, modules included; callbacks run on later turns of it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "platform/dispatch.h"
#include "platform/log_sink.h"
#include "platform/login_requests.h"

namespace norvanta {

class SimLoginRequests final : public LoginRequests,
                               public std::enable_shared_from_this<SimLoginRequests> {
public:
    struct Options {
        std::size_t maximumClients = 8;
    };
    // What became of a module's request, as the module sees it.
    enum class ModuleOutcome { waiting, password, declined, refused, gaveUp };
    using ModuleID = RequestID;

    SimLoginRequests(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log,
                     Options options);
    SimLoginRequests(std::shared_ptr<DispatchQueue> mainQueue, std::shared_ptr<LogSink> log)
        : SimLoginRequests(std::move(mainQueue), std::move(log), Options{}) {}

    void start(Delegate delegate) override;
    void answer(RequestID request, SecretBytes password) override;
    void decline(RequestID request) override;

    // The next `start` fails with `error` (the folder is not private, say).
    void failStart(std::error_code error) { startError_ = error; }

    // A module of a process running as `uid` asks; it gives up after `timeout` seconds.
    ModuleID ask(const LoginRequest& request, std::uint32_t uid = 0, double timeout = 35.0);
    // The module's program was ended before an answer.
    void giveUp(ModuleID module);
    ModuleOutcome outcome(ModuleID module) const;
    // The password the module was handed; empty unless its outcome is `password`.
    std::string receivedPassword(ModuleID module) const;

private:
    struct Module {
        ModuleOutcome outcome = ModuleOutcome::waiting;
        std::string password;
        std::shared_ptr<Cancellable> timeout;
    };
    void log(const std::string& message);
    void end(ModuleID module, ModuleOutcome outcome, std::string password = {});
    std::size_t openCount() const;

    const std::shared_ptr<DispatchQueue> mainQueue_;
    const std::shared_ptr<LogSink> log_;
    const Options options_;
    Delegate delegate_;
    bool isListening_ = false;
    bool isStarted_ = false;
    std::optional<std::error_code> startError_;
    ModuleID nextID_ = 1;
    std::map<ModuleID, Module> modules_;
};

}  // namespace norvanta
