// LogSink: where rendered log lines go (the system log, standard error, a test's capture).
//
// Loggers (core/log.h) render each line twice: in full, and redacted, with every private
// argument replaced by "<private>". A sink chooses which rendering it keeps; anything that
// leaves the process (the system log, standard error) takes the redacted one. Components on
// several queues log at once, so write() may be called from any thread, concurrently:
// implementations serialise what they need. A sink must outlive the loggers that hold it.
#pragma once

#include <array>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "base/enum_names.h"

namespace norvanta {

enum class LogLevel { debug, info, error };

template <>
struct EnumNames<LogLevel> {
    static constexpr std::array<std::string_view, 3> names{"debug", "info", "error"};
};

inline std::string_view logLevelName(LogLevel level) {
    return enumName(level);
}

// One log line; the views are valid only during write().
struct LogRecord {
    LogLevel level = LogLevel::info;
    std::string_view subsystem;
    std::string_view category;
    std::string_view message;          // every argument rendered
    std::string_view redactedMessage;  // private arguments as "<private>"
};

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

// Writes the redacted line to standard error, one whole line per write: the fallback wherever
// no system log is reachable.
class StandardErrorLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override {
        std::string line;
        line.reserve(record.subsystem.size() + record.category.size() +
                     record.redactedMessage.size() + 16);
        line.append(record.subsystem).append(" [").append(record.category).append("] ");
        line.append(logLevelName(record.level)).append(": ").append(record.redactedMessage);
        line.push_back('\n');
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
};

}  // namespace norvanta
