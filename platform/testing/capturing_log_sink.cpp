/*
 * Keeps an owning copy of each log record it is given and lets a test query the copies afterwards.
 * Writers and readers share one list behind one mutex. Readers walk it in write order and return
 * copies or a yes/no, so no result refers to the list once the lock is released. The mutex is not
 * recursive, so a method that holds it must not call another public one.
 */
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {

void CapturingLogSink::write(const LogRecord& record) {
    // Built before the lock is taken, so copying the text does not hold up other threads.
    CapturedLogRecord captured{record.level, std::string(record.subsystem),
                               std::string(record.category), std::string(record.message),
                               std::string(record.redactedMessage)};
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(captured));
}

std::vector<CapturedLogRecord> CapturingLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<LogLine> CapturingLogSink::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<LogLine> lines;
    lines.reserve(records_.size());
    for (const auto& record : records_) {
        lines.push_back(LogLine{record.level, record.category, record.message});
    }
    return lines;
}

std::vector<std::string> CapturingLogSink::messages(std::string_view category) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> messages;
    for (const auto& record : records_) {
        // An empty category switches the filter off, so records whose own category is empty cannot
        // be asked for alone.
        if (category.empty() || record.category == category) messages.push_back(record.message);
    }
    return messages;
}

bool CapturingLogSink::contains(LogLevel level, std::string_view category,
                                std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        if (record.level == level && record.category == category && record.message == message) {
            return true;
        }
    }
    return false;
}

bool CapturingLogSink::mentions(std::string_view fragment, bool redacted) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : records_) {
        const std::string& text = redacted ? record.redactedMessage : record.message;
        // An empty fragment is found in any text, so it gives true once one record is kept.
        if (text.find(fragment) != std::string::npos) return true;
    }
    return false;
}

std::string CapturingLogSink::text() const {
    std::lock_guard lock(mutex_);
    std::string joined;
    for (const auto& record : records_) joined += record.message + "\n";
    return joined;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

}  // namespace norvanta
