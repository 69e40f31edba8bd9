/*
 * Checks a log line's path from a format and typed arguments to a sink. The two table tests call
 * renderLogMessage directly and compare its full and its redacted text, while the later tests go
 * through Logger into a capturing sink or the standard error sink. Each of those tests keeps its
 * own shared pointer to the sink it hands out, so that it can read back what arrived. The test of
 * the default sink changes process-wide state and has to put it back before it ends.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "platform/testing/capturing_log_sink.h"
#include "protocol/framing.h"

namespace norvanta {
namespace {

// Flags, width and precision are accepted and dropped: "%08.3ld" with 7 gives plain "7", not a
// padded number. The letter picks the base, so 255 gives "ff" under %x and "FF" under %X. A marker
// overrides the default for the argument's type: -5 under %{private}ld is hidden in the redacted
// text, although an unmarked number would show.
TEST(Logger, RendersFormatsInFullAndRedacted) {
    // Parsed from lower case on purpose: the expected lines hold the upper-case text, so the case
    // change is tested too.
    const auto id = *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // A LogArgument made from a std::string views it without copying, so this text needs a name
    // and must outlive the table below.
    const std::string summary = "Finder wants to make changes.";
    struct Case {
        const char* format;
        std::vector<LogArgument> arguments;
        const char* full;
        const char* redacted;
    } cases[] = {
        {"Verzoek %{public}s verstuurd naar %{public}ld toestel(len) (%{public}s)",
         {id, std::size_t{2}, "admin"},
         "Verzoek E621E1F8-C36C-495A-93FC-0C247A3E6E5F verstuurd naar 2 toestel(len) (admin)",
         "Verzoek E621E1F8-C36C-495A-93FC-0C247A3E6E5F verstuurd naar 2 toestel(len) (admin)"},
        {"Invullen afgerond: %{private}s",
         {"accepted"},
         "Invullen afgerond: accepted",
         "Invullen afgerond: <private>"},
        // Unmarked text is private and unmarked numbers public, as in the system log.
        {"Prompt verschenen: %s (pid %d) %{private}s",
         {"admin", 412, summary},
         "Prompt verschenen: admin (pid 412) Finder wants to make changes.",
         "Prompt verschenen: <private> (pid 412) <private>"},
        {"%{private}ld and %{public}d",
         {-5, std::numeric_limits<std::uint64_t>::max()},
         "-5 and 18446744073709551615",
         "<private> and 18446744073709551615"},
        {"%{public, uuid_t}s", {"x"}, "x", "x"},
        {"Frame geweigerd: %{public}s",
         {std::error_code(FramingError::missingFrame)},
         "Frame geweigerd: missingFrame",
         "Frame geweigerd: missingFrame"},
        {"%x %X %{private}x", {255, 255, 255}, "ff FF ff", "ff FF <private>"},
        {"100%% %{public}s%%", {"klaar"}, "100% klaar%", "100% klaar%"},
        {"Ontkoppeld%{public}s", {""}, "Ontkoppeld", "Ontkoppeld"},
        {"%08.3ld|%-5s|%zu|%lld", {7, "a", 3u, -1}, "7|a|3|-1", "7|<private>|3|-1"},
        {"null: %{public}s", {static_cast<const char*>(nullptr)}, "null: (null)", "null: (null)"},
    };
    for (const auto& c : cases) {
        // Names the format in a failure message; without it a failing row could not be told from
        // the others.
        SCOPED_TRACE(c.format);
        auto rendered = renderLogMessage(c.format, c.arguments);
        EXPECT_EQ(rendered.message, c.full);
        EXPECT_EQ(rendered.redactedMessage, c.redacted);
    }
}

// Privacy follows the argument's type and the marker, not the placeholder's letter: the text
// "zeven" under an unmarked %ld is still redacted. A placeholder without an argument stays as
// written in both texts, so with just "A" given, "%{public}ld" remains. Formats that break off
// halfway are copied as they stand.
TEST(Logger, RendersWhatItCanWhenFormatAndArgumentsDisagree) {
    struct Case {
        const char* format;
        std::vector<LogArgument> arguments;
        const char* full;
        const char* redacted;
    } cases[] = {
        {"Verzoek %{public}s naar %{public}ld",
         {"A"},
         "Verzoek A naar %{public}ld",
         "Verzoek A naar %{public}ld"},
        {"Geen argumenten: %s %d", {}, "Geen argumenten: %s %d", "Geen argumenten: %s %d"},
        {"Eén: %{public}s", {"a", "b", 3}, "Eén: a", "Eén: a"},
        {"Tekst als getal: %{public}ld",
         {"zeven"},
         "Tekst als getal: zeven",
         "Tekst als getal: zeven"},
        {"Tekst als getal: %ld", {"zeven"}, "Tekst als getal: zeven", "Tekst als getal: <private>"},
        {"Getal als tekst: %{public}s", {7}, "Getal als tekst: 7", "Getal als tekst: 7"},
        {"Onbekend: %n %p %k!", {"a"}, "Onbekend: %n %p %k!", "Onbekend: %n %p %k!"},
        {"Halve: %{public", {"a"}, "Halve: %{public", "Halve: %{public"},
        {"Aan het eind: %", {"a"}, "Aan het eind: %", "Aan het eind: %"},
        {"Aan het eind: %{public}l", {"a"}, "Aan het eind: %{public}l", "Aan het eind: %{public}l"},
        {"Tekst in hex: %x", {"a"}, "Tekst in hex: a", "Tekst in hex: <private>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto rendered = renderLogMessage(c.format, c.arguments);
        EXPECT_EQ(rendered.message, c.full);
        EXPECT_EQ(rendered.redactedMessage, c.redacted);
    }
}

// The sink receives both texts of a line. The lines compared here carry the full one, so the
// private "rejected" is readable, and the redacted one is checked separately on the record.
TEST(Logger, WritesLevelSubsystemAndCategoryToItsSink) {
    auto sink = std::make_shared<CapturingLogSink>();
    Logger log("RequestCoordinator", sink);
    EXPECT_EQ(log.category(), "RequestCoordinator");
    log.info("Verzoek %{public}s verlopen", "R1");
    log.error("Approval genegeerd: verkeerde nonce voor %{public}s", "R2");
    log.debug("Invullen afgerond: %{private}s", "rejected");
    // A temporary logger shares the sink with the first one; the category belongs to the logger
    // and keeps their lines apart.
    Logger("PhoneLink", sink).info("Adverteren gestart");

    EXPECT_EQ(
        sink->lines(),
        (std::vector<LogLine>{
            {LogLevel::info, "RequestCoordinator", "Verzoek R1 verlopen"},
            {LogLevel::error, "RequestCoordinator", "Approval genegeerd: verkeerde nonce voor R2"},
            {LogLevel::debug, "RequestCoordinator", "Invullen afgerond: rejected"},
            {LogLevel::info, "PhoneLink", "Adverteren gestart"},
        }));
    const auto records = sink->records();
    // Fatal on a mismatch, because records[2] is indexed below.
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) EXPECT_EQ(record.subsystem, "com.corvellian.norvanta");
    EXPECT_EQ(records[2].redactedMessage, "Invullen afgerond: <private>");
    EXPECT_EQ(sink->messages("PhoneLink"), std::vector<std::string>{"Adverteren gestart"});
    EXPECT_TRUE(sink->contains(LogLevel::error, "RequestCoordinator",
                               "Approval genegeerd: verkeerde nonce voor R2"));
    // The same text at another level must not match, which shows that contains compares the level
    // as well.
    EXPECT_FALSE(sink->contains(LogLevel::info, "RequestCoordinator",
                                "Approval genegeerd: verkeerde nonce voor R2"));
    sink->clear();
    EXPECT_TRUE(sink->lines().empty());
}

// The default is looked up when a logger is constructed, not when it writes. Both loggers here are
// made while the capturing sink is the default and write after it has been replaced, and their
// lines still reach that sink.
TEST(Logger, LoggersWithoutASinkTakeTheDefaultWhenTheyAreMade) {
    auto sink = std::make_shared<CapturingLogSink>();
    setDefaultLogSink(sink);
    Logger made("Vault");
    // Passing null explicitly skips the default argument of the constructor, so this covers the
    // constructor's own handling of a null sink.
    Logger nullSink("Vault", nullptr);
    // Reset before the lines are written: this proves the loggers hold on to their sink, and it
    // keeps the capturing sink from staying the default for tests that run later in this process.
    setDefaultLogSink(nullptr);
    made.info("C verwijderen mislukt: %{public}s", "ioError");
    nullSink.info("tweede");
    EXPECT_EQ(sink->messages(),
              (std::vector<std::string>{"C verwijderen mislukt: ioError", "tweede"}));
    EXPECT_NE(defaultLogSink(), sink) << "null restores standard error";
    EXPECT_NE(defaultLogSink(), nullptr);
}

// Four threads write 250 lines each through one sink, so 1000 lines must arrive. Lines of
// different threads may interleave, but those of one thread must keep their order.
TEST(Logger, LinesFromManyThreadsArriveWhole) {
    auto sink = std::make_shared<CapturingLogSink>();
    constexpr int threads = 4;
    constexpr int perThread = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The sink and t are captured by value: t changes with the loop while the threads are
        // already running.
        workers.emplace_back([sink, t] {
            Logger log("PromptFiller", sink);
            for (int i = 0; i < perThread; ++i)
                log.debug("thread %{public}d line %{public}d", t, i);
        });
    }
    // Joining first makes sure that no thread is still writing when the messages are read.
    for (auto& worker : workers) worker.join();
    const auto messages = sink->messages();
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    for (const auto& message : messages) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "thread %d line %d", &t, &i), 2) << message;
        // Fatal, since t is used as an index into next.
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread must keep their order";
    }
}

TEST(StandardErrorLogSink, WritesTheRedactedLine) {
    auto sink = std::make_shared<StandardErrorLogSink>();
    Logger log("PromptWatcher", sink);
    // Capturing has to start before the line is written and end before the text is compared.
    testing::internal::CaptureStderr();
    log.info("Prompt verschenen: %{public}s (pid %d) %{private}s", "keychain", 77, "geheim");
    const std::string written = testing::internal::GetCapturedStderr();
    // The pid shows because it is an unmarked number, while the argument marked private does not.
    // The line ends with a single newline added by the sink.
    EXPECT_EQ(written,
              "com.corvellian.norvanta [PromptWatcher] info: Prompt verschenen: keychain (pid 77) "
              "<private>\n");
}

}  // namespace
}  // namespace norvanta
