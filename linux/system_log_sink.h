// SystemLogSink: the application's log lines in the systemd journal, or on standard error.
//
// The executable makes one at start-up and hands it to its loggers (or sets it as the default
// sink). Only the redacted rendering leaves the process: private arguments appear as
// "<private>". Each line goes to the journal as one entry with the fields MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER, NORVANTA_SUBSYSTEM and NORVANTA_CATEGORY; when the journal cannot be
// reached (no systemd, a container) that line goes to standard error instead. Safe to call
// from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/log_sink.h"

namespace norvanta {

class SystemLogSink final : public LogSink {
public:
    enum class Target { journalWhenReachable, standardError };

    explicit SystemLogSink(std::string identifier = "norvanta",
                           Target target = Target::journalWhenReachable);

    void write(const LogRecord& record) override;

    // The journal fields of one line, "NAME=value" each, in the order they are sent.
    static std::vector<std::string> journalFields(const LogRecord& record,
                                                  std::string_view identifier);

private:
    std::string identifier_;
    Target target_;
    StandardErrorLogSink standardError_;
};

}  // namespace norvanta
