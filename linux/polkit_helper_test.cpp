// The conversation with polkit-agent-helper-1, against stand-in helpers (shell scripts) that
// keep its protocol, or break it. The real helper runs in polkit_agent_test.cpp.
#include "linux/polkit_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <optional>
#include <string>

#include "linux/testing/qt_event_loop_test.h"
#include "platform/testing/capturing_log_sink.h"

namespace norvanta {
namespace {

// The stand-in checks what the real helper would get: the user as its only argument, the
// cookie on the first line, the password on the line after the prompt.
constexpr const char* userName = "alice";
// Like the user name and the password, this is pasted between single quotes in the shell script,
// so it must not contain one.
constexpr const char* cookie = "cookie-3-1a2b";
// The inner space is deliberate input for the shell: `read -r answer` with a single variable keeps
// it.
constexpr const char* password = "correct horse";

// Writes a shell script as the helper, runs a check against it while spinning the Qt event loop,
// and lets the tests inspect the outcome, the log and what the script saw.
class PolkitHelperTest : public testing::QtEventLoopTest {
protected:
    void SetUp() override { ASSERT_TRUE(folder.isValid()); }

    // A stand-in helper running `body` after reading the cookie into $cookie; it leaves its
    // arguments and environment in seen.txt.
    std::string helper(const std::string& body) {
        // Every call rewrites the same file, so a test can use only the helper it made last.
        const QString path = folder.filePath("helper.sh");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Arguments and environment are recorded before the cookie is read, with `>`, so seen.txt
        // describes the latest run only. `read -r` keeps backslashes as they are.
        const std::string script =
            "#!/bin/sh\n"
            "{ echo \"args: $*\"; env; } > '" +
            folder.filePath("seen.txt").toStdString() +
            "'\n"
            "read -r cookie\n" +
            body + "\n";
        file.write(script.c_str());
        // Closed before it is run: this flushes the script, and Linux refuses to execute a file
        // that is still open for writing. The mode set next makes it executable.
        file.close();
        ::chmod(path.toLocal8Bit().constData(), 0700);
        return path.toStdString();
    }

    // Runs one check to its end and returns the outcome, verifying on the way that the completion
    // runs exactly once and not too early.
    std::optional<AgentCheck> run(const std::string& helperPath, const std::string& secret,
                                  double timeout = 10) {
        std::optional<AgentCheck> result;
        int calls = 0;
        PolkitHelperRun check({helperPath, timeout, log}, userName, cookie,
                              SecretBytes(asBytes(secret)), [&](AgentCheck outcome) {
                                  result = outcome;
                                  ++calls;
                              });
        EXPECT_FALSE(result) << "the completion ran inside the constructor";
        // Must be read before the loop spins, as it falls back to -1 once the helper is reaped. It
        // is also -1 when nothing was started.
        lastProcess = check.helperProcess();
        // Longer than the default time-out of 10 seconds, so a stuck helper shows up as `ended`
        // rather than as a missing result.
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, std::chrono::seconds(15)));
        // Extra turns of the loop, in which a wrongly repeated completion would be counted.
        spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(check.helperProcess(), -1);
        return result;
    }

    std::string seen() {
        QFile file(folder.filePath("seen.txt"));
        // A missing file gives an empty string, so a search for the expected arguments fails
        // instead of passing unnoticed.
        return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
    }

    // The answer the stand-in compares: right cookie, right user, right password.
    static std::string verdict() {
        // The body must print a prompt before this, or no answer comes and `read` waits. The
        // closing sleep keeps the script alive past its verdict, so that ending the helper is
        // exercised as well.
        return std::string("read -r answer\n") + "if [ \"$cookie\" = '" + cookie +
               "' ] && [ \"$1\" = '" + userName + "' ] && [ \"$answer\" = '" + password +
               "' ]; then echo SUCCESS; else echo FAILURE; fi\nsleep 0.1";
    }

    QTemporaryDir folder;
    // Shared by all runs of one test and never cleared between them, so a search covers the
    // earlier runs too.
    std::shared_ptr<CapturingLogSink> log = std::make_shared<CapturingLogSink>();
    pid_t lastProcess = -1;
};

TEST_F(PolkitHelperTest, ConversationEndsInTheHelpersVerdict) {
    struct Case {
        const char* name;
        std::string body;
        std::string secret;
        AgentCheck expected;
    };
    // The bodies that end as `ended` each break the protocol in one way. The huge line has no
    // newline at all: with reads of at most 1024 bytes, the limit of 4096 is passed on the fifth
    // read at the earliest, long before the script's sleep is over.
    const Case cases[] = {
        {"right password", "echo 'PAM_PROMPT_ECHO_OFF Password: '\n" + verdict(), password,
         AgentCheck::authenticated},
        {"wrong password", "echo 'PAM_PROMPT_ECHO_OFF Password: '\n" + verdict(), "wrong",
         AgentCheck::refused},
        {"echo-on prompt", "echo 'PAM_PROMPT_ECHO_ON Token: '\n" + verdict(), password,
         AgentCheck::authenticated},
        {"messages before the prompt",
         "echo 'PAM_TEXT_INFO Welcome'\necho 'PAM_ERROR_MSG Caps\\\\nLock is on'\n"
         "echo 'PAM_PROMPT_ECHO_OFF Password: '\n" +
             verdict(),
         password, AgentCheck::authenticated},
        {"garbage line", "echo 'PAM_PROMPT_ECHO_OFF Password: '\nread -r a\necho 'GRANTED'",
         password, AgentCheck::ended},
        {"keyword without its space", "echo 'PAM_PROMPT_ECHO_OFF'\nread -r a\necho SUCCESS",
         password, AgentCheck::ended},
        {"verdict with trailing text", "echo 'PAM_PROMPT_ECHO_OFF x'\nread -r a\necho SUCCESSFUL",
         password, AgentCheck::ended},
        {"huge line", "head -c 100000 /dev/zero | tr '\\0' a\nsleep 5", password,
         AgentCheck::ended},
        {"dies after the prompt", "echo 'PAM_PROMPT_ECHO_OFF Password: '\nread -r a\nexit 1",
         password, AgentCheck::ended},
        {"dies at once", "exit 0", password, AgentCheck::ended},
        {"second prompt",
         "echo 'PAM_PROMPT_ECHO_OFF Password: '\nread -r a\necho 'PAM_PROMPT_ECHO_OFF New: '\n"
         "read -r b\necho SUCCESS",
         password, AgentCheck::ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(helper(c.body), c.secret), c.expected);
        // Reaped: no such process any more.
        if (lastProcess > 0) {
            // Signal 0 only asks whether the process exists. A zombie still counts as existing, so
            // ESRCH shows that the helper was waited for, not merely that it died.
            EXPECT_EQ(::kill(lastProcess, 0), -1);
            EXPECT_EQ(errno, ESRCH);
        }
        const std::string arguments = seen();
        EXPECT_NE(arguments.find(std::string("args: ") + userName + "\n"), std::string::npos)
            << arguments;
        EXPECT_EQ(arguments.find(c.secret), std::string::npos) << "the password reached argv/env";
        EXPECT_FALSE(log->mentions(c.secret)) << "the password reached the log";
    }
    // Four backslashes in the C++ literal are two in the script, and an echo that interprets
    // escapes prints one. The log must therefore hold a backslash followed by an n, not a real
    // line break.
    EXPECT_TRUE(log->mentions("PAM says: Caps\\nLock is on"));
}

TEST_F(PolkitHelperTest, HangingHelperTimesOutAndIsReaped) {
    const auto begun = std::chrono::steady_clock::now();
    // `exec` makes the sleep take over the shell's pid, so the signal hits the sleep itself and no
    // orphan stays behind for a minute.
    EXPECT_EQ(run(helper("echo 'PAM_PROMPT_ECHO_OFF Password: '\nexec sleep 60"), password, 0.3),
              AgentCheck::ended);
    const auto took = std::chrono::steady_clock::now() - begun;
    // The expected time is 300 ms plus at most the 200 ms grace; the upper bound leaves room for a
    // slow machine.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GE(took, std::chrono::milliseconds(300));
    ASSERT_GT(lastProcess, 0);
    EXPECT_EQ(::kill(lastProcess, 0), -1);
    EXPECT_TRUE(log->mentions("did not answer in time"));
}

TEST_F(PolkitHelperTest, HelperIgnoringTerminateIsKilled) {
    // The empty trap makes the shell ignore SIGTERM, so only the SIGKILL after the grace can end
    // it. The verdict came before that and must still be reported unchanged.
    EXPECT_EQ(run(helper("trap '' TERM\necho 'PAM_PROMPT_ECHO_OFF Password: '\nread -r a\n"
                         "echo SUCCESS\nwhile :; do sleep 1; done"),
                  password),
              AgentCheck::authenticated);
    ASSERT_GT(lastProcess, 0);
    EXPECT_EQ(::kill(lastProcess, 0), -1);
}

TEST_F(PolkitHelperTest, PasswordTheHelperCannotReadIntactIsRefusedUnrun) {
    // The script creates this file as soon as it has read the cookie, so its absence shows that
    // the helper did not get that far.
    const std::string marker = folder.filePath("started").toStdString();
    const std::string path = helper("touch '" + marker + "'\n" + verdict());
    // The explicit length of 10 keeps the bytes after the NUL; without it the string would stop at
    // "nul" and be a valid password.
    const std::string cases[] = {std::string("two\nlines"), std::string("nul\0inside", 10),
                                 std::string(PolkitHelperRun::maxPasswordLength + 1, 'x')};
    for (const auto& secret : cases) {
        SCOPED_TRACE(secret.size());
        EXPECT_EQ(run(path, secret), AgentCheck::ended);
        EXPECT_FALSE(QFile::exists(QString::fromStdString(marker)));
    }
    // The longest one that fits goes through.
    const std::string longest(PolkitHelperRun::maxPasswordLength, 'y');
    // 510 bytes plus newline and NUL fill the helper's 512 exactly. `${#a}` counts what the script
    // received, so a cut answer would give FAILURE.
    EXPECT_EQ(run(helper("echo 'PAM_PROMPT_ECHO_OFF p'\nread -r a\n[ ${#a} -eq " +
                         std::to_string(longest.size()) + " ] && echo SUCCESS || echo FAILURE"),
                  longest),
              AgentCheck::authenticated);
}

TEST_F(PolkitHelperTest, StopEndsTheHelperAndReportsEndedLater) {
    std::optional<AgentCheck> result;
    PolkitHelperRun check({helper("echo 'PAM_PROMPT_ECHO_OFF Password: '\nexec sleep 60"), 30, log},
                          userName, cookie, SecretBytes(asBytes(password)),
                          [&](AgentCheck outcome) { result = outcome; });
    const pid_t child = check.helperProcess();
    ASSERT_GT(child, 0);
    // Gives the script time to prompt and be answered, so stop() meets a conversation already
    // under way.
    spinFor(std::chrono::milliseconds(100));
    check.stop();
    // stop() reaps the helper before it returns, but the result has to wait for the event loop;
    // the two checks pin down that order.
    EXPECT_FALSE(result);
    EXPECT_EQ(::kill(child, 0), -1);
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result, AgentCheck::ended);
}

TEST_F(PolkitHelperTest, DestructionEndsTheHelperAndDropsTheCompletion) {
    bool called = false;
    pid_t child = -1;
    {
        PolkitHelperRun check({helper("exec sleep 60"), 30, log}, userName, cookie,
                              SecretBytes(asBytes(password)), [&](AgentCheck) { called = true; });
        // Saved inside the scope because the run, and with it the pid, is gone after the brace.
        child = check.helperProcess();
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), -1);
    // Lets anything still queued run, to show that no callback outlived the run.
    spinFor(std::chrono::milliseconds(50));
    EXPECT_FALSE(called);
}

TEST_F(PolkitHelperTest, MissingHelperEnds) {
    // The spawn fails, so the constructor itself finds the error; run() checks that even then the
    // result arrives later.
    EXPECT_EQ(run(folder.filePath("absent").toStdString(), password), AgentCheck::ended);
}

TEST(HelperLineTest, KeywordsAsTheHelperWritesThem) {
    std::string_view text;
    EXPECT_EQ(classifyHelperLine("PAM_PROMPT_ECHO_OFF Password: ", &text),
              HelperLine::promptEchoOff);
    EXPECT_EQ(text, "Password: ");
    EXPECT_EQ(classifyHelperLine("PAM_PROMPT_ECHO_ON Login: ", &text), HelperLine::promptEchoOn);
    EXPECT_EQ(classifyHelperLine("PAM_ERROR_MSG x", &text), HelperLine::errorMessage);
    EXPECT_EQ(text, "x");
    // A keyword with its space but no message is still valid and gives an empty text.
    EXPECT_EQ(classifyHelperLine("PAM_TEXT_INFO ", &text), HelperLine::textInfo);
    EXPECT_EQ(text, "");
    EXPECT_EQ(classifyHelperLine("SUCCESS"), HelperLine::success);
    EXPECT_EQ(classifyHelperLine("FAILURE"), HelperLine::failure);
    // Verdicts are not trimmed and keywords are case-sensitive; an empty line is unknown too,
    // which ends a run.
    EXPECT_EQ(classifyHelperLine("SUCCESS "), HelperLine::unknown);
    EXPECT_EQ(classifyHelperLine("pam_prompt_echo_off x"), HelperLine::unknown);
    EXPECT_EQ(classifyHelperLine(""), HelperLine::unknown);
}

}  // namespace
}  // namespace norvanta
