// Logger: one per component, writing that component's lines to the system log.
//
// Every line carries the subsystem "com.corvellian.norvanta" and the component's category
// ("RequestCoordinator", "PhoneLink", ...). Format strings are the printf-like texts of the log
// lines as they stand: "%{public}s", "%{private}s", "%{public}ld", "%s", "%d", "%%". Each line
// is rendered in full and redacted; in the redacted form a private argument becomes
// "<private>". An argument without a marker is private when it is text and public when it is a
// number, as the system log treats them. Arguments are typed (text, integers, UUIDs as
// upper-case text, error codes as their description), so no format string can read memory:
// a mismatch renders what it can (a missing argument leaves its placeholder as it stands, extra
// arguments are ignored, an unknown placeholder is copied) and never crashes. Keys, nonces and
// passwords are never passed to a logger.
//
// A logger gets its sink injected; one made without a sink takes the process-wide default
// (defaultLogSink) at construction. Loggers are cheap values and may be used from any thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/uuid.h"
#include "platform/log_sink.h"

namespace norvanta {

// One typed argument of a log line. Text arguments are viewed, not copied: they must live until
// the logging call returns, which temporaries in the call do.
class LogArgument {
public:
    LogArgument(std::string_view text) : value_(text) {}
    LogArgument(const std::string& text) : value_(std::string_view(text)) {}
    LogArgument(const char* text) : value_(std::string_view(text ? text : "(null)")) {}
    LogArgument(const Uuid& id) : value_(id.text()) {}
    LogArgument(const std::error_code& error) : value_(error.message()) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogArgument(T number) {
        if constexpr (std::signed_integral<T>) {
            value_ = static_cast<std::int64_t>(number);
        } else {
            value_ = static_cast<std::uint64_t>(number);
        }
    }

    bool isText() const { return value_.index() <= 1; }
    // The argument as it appears in a line: the text, or the number in decimal.
    std::string text() const;
    // The number in hexadecimal; text arguments render as text.
    std::string hexText(bool upperCase) const;

private:
    std::variant<std::string_view, std::string, std::int64_t, std::uint64_t> value_;
};

struct RenderedLogMessage {
    std::string message;
    std::string redactedMessage;
};

RenderedLogMessage renderLogMessage(std::string_view format,
                                    std::span<const LogArgument> arguments);

// The sink of loggers made without one: standard error, redacted, until the executable sets
// another with setDefaultLogSink at start-up, before it creates the components. Setting null
// restores standard error. Logic never sets it; tests inject their sinks instead.
std::shared_ptr<LogSink> defaultLogSink();
void setDefaultLogSink(std::shared_ptr<LogSink> sink);

class Logger {
public:
    static constexpr std::string_view subsystem = "com.corvellian.norvanta";

    explicit Logger(std::string category, std::shared_ptr<LogSink> sink = defaultLogSink());

    const std::string& category() const { return category_; }

    template <class... Args>
    void debug(std::string_view format, const Args&... args) const {
        write(LogLevel::debug, format, std::array<LogArgument, sizeof...(Args)>{args...});
    }
    template <class... Args>
    void info(std::string_view format, const Args&... args) const {
        write(LogLevel::info, format, std::array<LogArgument, sizeof...(Args)>{args...});
    }
    template <class... Args>
    void error(std::string_view format, const Args&... args) const {
        write(LogLevel::error, format, std::array<LogArgument, sizeof...(Args)>{args...});
    }

    void write(LogLevel level, std::string_view format,
               std::span<const LogArgument> arguments) const;

private:
    std::string category_;
    std::shared_ptr<LogSink> sink_;
};

}  // namespace norvanta
