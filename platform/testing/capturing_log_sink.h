// CapturingLogSink: a LogSink for tests that keeps every line it is given.
//
// Tests inject it into the loggers of the code under test and then read the lines back, in the
// order they were written: as (level, category, full message) for the usual assertions, or as
// whole records when the subsystem or the redacted form matters. Safe to write from any thread.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_sink.h"

namespace norvanta {

// What most tests check of a line.
struct LogLine {
    LogLevel level = LogLevel::info;
    std::string category;
    std::string message;

    friend bool operator==(const LogLine&, const LogLine&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LogLine& line) {
        return out << logLevelName(line.level) << " [" << line.category << "] " << line.message;
    }
};

struct CapturedLogRecord {
    LogLevel level = LogLevel::info;
    std::string subsystem;
    std::string category;
    std::string message;
    std::string redactedMessage;

    friend bool operator==(const CapturedLogRecord&, const CapturedLogRecord&) = default;
};

class CapturingLogSink final : public LogSink {
public:
    void write(const LogRecord& record) override;

    std::vector<CapturedLogRecord> records() const;
    std::vector<LogLine> lines() const;
    // The full messages, of one category when it is given, else of all.
    std::vector<std::string> messages(std::string_view category = {}) const;
    bool contains(LogLevel level, std::string_view category, std::string_view message) const;
    // Whether any full message (or, when asked, any redacted one) holds the fragment.
    bool mentions(std::string_view fragment, bool redacted = false) const;
    // Every full message, one per line, to explain a failed assertion.
    std::string text() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLogRecord> records_;
};

}  // namespace norvanta
