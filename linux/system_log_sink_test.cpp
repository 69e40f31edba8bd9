/*
 * Checks the sink from both ends without reading a journal back: the field list is compared as
 * built by the static journalFields, and the standard error path is run through write with stderr
 * captured. The tests share one constant record, which the first copies to vary its level.
 */
#include "linux/system_log_sink.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace norvanta {
namespace {

// The last two strings differ only in the private argument, so a sink that sent the unredacted
// text would show "rejected" and fail every comparison below.
const LogRecord fillRecord{LogLevel::debug, "com.corvellian.norvanta", "PromptFiller",
                           "Invullen afgerond: rejected", "Invullen afgerond: <private>"};

TEST(SystemLogSink, SendsOnlyTheRedactedLineWithItsFieldsToTheJournal) {
    struct Case {
        LogLevel level;
        const char* priority;
    } cases[] = {{LogLevel::debug, "PRIORITY=7"},
                 {LogLevel::info, "PRIORITY=6"},
                 {LogLevel::error, "PRIORITY=3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.priority);
        LogRecord record = fillRecord;
        record.level = c.level;
        // Vector equality pins the order of the fields as well as their text.
        EXPECT_EQ(
            SystemLogSink::journalFields(record, "norvanta"),
            (std::vector<std::string>{
                "MESSAGE=Invullen afgerond: <private>", c.priority, "SYSLOG_IDENTIFIER=norvanta",
                "NORVANTA_SUBSYSTEM=com.corvellian.norvanta", "NORVANTA_CATEGORY=PromptFiller"}));
    }
}

TEST(SystemLogSink, WritesTheRedactedLineToStandardErrorWhenAskedTo) {
    SystemLogSink sink("norvanta", SystemLogSink::Target::standardError);
    testing::internal::CaptureStderr();
    sink.write(fillRecord);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "com.corvellian.norvanta [PromptFiller] debug: Invullen afgerond: <private>\n");
}

TEST(SystemLogSink, FallsBackToStandardErrorWithoutAJournal) {
    // This is the path write probes; where it exists, the line would normally go to the journal
    // and leave the capture empty.
    if (std::filesystem::exists("/run/systemd/journal/socket")) {
        GTEST_SKIP() << "a journal is reachable here; its lines cannot be read back by this test";
    }
    SystemLogSink sink;
    testing::internal::CaptureStderr();
    sink.write(fillRecord);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "com.corvellian.norvanta [PromptFiller] debug: Invullen afgerond: <private>\n");
}

}  // namespace
}  // namespace norvanta
