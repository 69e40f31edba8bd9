// The journal's CODE_FILE/CODE_LINE would name this file, not the code that logged.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include "linux/system_log_sink.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <utility>

namespace norvanta {

namespace {

// sd_journal_sendv reports success when this socket does not exist, so look first.
constexpr const char* journalSocket = "/run/systemd/journal/socket";

int priorityOf(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::error:
            return LOG_ERR;
    }
    return LOG_NOTICE;
}

std::string field(std::string_view name, std::string_view value) {
    std::string text;
    text.reserve(name.size() + 1 + value.size());
    text.append(name).push_back('=');
    text.append(value);
    return text;
}

}  // namespace

SystemLogSink::SystemLogSink(std::string identifier, Target target)
    : identifier_(std::move(identifier)), target_(target) {}

std::vector<std::string> SystemLogSink::journalFields(const LogRecord& record,
                                                      std::string_view identifier) {
    return {
        field("MESSAGE", record.redactedMessage),
        field("PRIORITY", std::to_string(priorityOf(record.level))),
        field("SYSLOG_IDENTIFIER", identifier),
        field("NORVANTA_SUBSYSTEM", record.subsystem),
        field("NORVANTA_CATEGORY", record.category),
    };
}

void SystemLogSink::write(const LogRecord& record) {
    if (target_ == Target::journalWhenReachable && ::access(journalSocket, F_OK) == 0) {
        // Sent by length, so values may hold any byte, new lines included.
        const auto fields = journalFields(record, identifier_);
        std::vector<iovec> vectors;
        vectors.reserve(fields.size());
        for (const auto& f : fields) {
            vectors.push_back(iovec{const_cast<char*>(f.data()), f.size()});
        }
        if (sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0) return;
    }
    standardError_.write(record);
}

}  // namespace norvanta
