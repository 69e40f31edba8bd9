#include "platform/linux/pam_directory.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace norvanta {
namespace {

// Runs a fixed command line (every name in it is made by this test); true when it exits 0.
bool run(const std::string& command, const std::string& input = {}) {
    FILE* pipe = ::popen((command + " >/dev/null 2>&1").c_str(), "w");
    if (pipe == nullptr) return false;
    if (!input.empty()) std::fwrite(input.data(), 1, input.size(), pipe);
    int status = ::pclose(pipe);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The account tools refuse while another process holds the password file's lock (a test running
// beside this one), so they are tried again for a few seconds.
bool runAccountTool(const std::string& command, const std::string& input = {}) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (run(command, input)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Accounts left by a run that was killed before it could remove them ("nvtest<pid><letter>"
// of a process that no longer exists).
void removeAbandonedAccounts() {
    setpwent();
    std::vector<std::string> abandoned;
    while (passwd* entry = ::getpwent()) {
        std::string name = entry->pw_name;
        if (name.rfind("nvtest", 0) != 0 || name.size() < 8) continue;
        std::string digits = name.substr(6, name.size() - 7);
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        if (::kill(static_cast<pid_t>(std::stol(digits)), 0) != 0 && errno == ESRCH) {
            abandoned.push_back(name);
        }
    }
    endpwent();
    for (const auto& name : abandoned) runAccountTool("userdel " + name);
}

SecretBytes secret(std::string_view text) {
    return SecretBytes(asBytes(text));
}

// Throwaway accounts on the real system, one with a known password, one whose password is
// empty and one that never got a password. Only possible as root, as in CI.
class PamDirectoryTest : public ::testing::Test {
protected:
    static constexpr const char* password = "juist-wachtwoord \xC3\xA9\xE2\x9C\x93";

    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "checking real passwords needs throwaway accounts, which only root "
                            "can create; run the tests as root (as CI does) to include this";
        }
        ASSERT_TRUE(std::filesystem::exists("/etc/pam.d/norvanta"))
            << "the PAM service file is not installed; run scripts/install-pam.sh";
        removeAbandonedAccounts();
        const std::string prefix = "nvtest" + std::to_string(::getpid());
        withPassword_ = prefix + "a";
        emptyPassword_ = prefix + "b";
        neverSet_ = prefix + "c";
        for (const auto& user : {withPassword_, emptyPassword_, neverSet_}) {
            ASSERT_TRUE(runAccountTool("useradd -M -s /usr/sbin/nologin " + user)) << user;
            created_.push_back(user);
        }
        ASSERT_TRUE(runAccountTool("chpasswd", withPassword_ + ":" + password + "\n"));
        ASSERT_TRUE(runAccountTool("passwd -d " + emptyPassword_));
    }

    void TearDown() override {
        for (const auto& user : created_) EXPECT_TRUE(runAccountTool("userdel " + user)) << user;
    }

    std::string withPassword_, emptyPassword_, neverSet_;
    std::vector<std::string> created_;
};

TEST_F(PamDirectoryTest, AcceptsOnlyTheAccountsOwnPassword) {
    struct Case {
        const char* label;
        std::string user;
        std::string password;
        bool accepted;
    };
    const std::string nul("juist\0wachtwoord", 16);
    const Case cases[] = {
        {"right password", withPassword_, password, true},
        {"wrong password", withPassword_, "fout", false},
        {"right password with a newline", withPassword_, std::string(password) + "\n", false},
        {"empty password", withPassword_, "", false},
        {"zero byte inside", withPassword_, nul, false},
        {"account with an empty password, empty typed", emptyPassword_, "", false},
        {"account with an empty password, anything typed", emptyPassword_, "iets", false},
        {"account that never had a password", neverSet_, "", false},
        {"no such account", "nvtest-nobody-here", password, false},
    };
    // The system pauses about two seconds after each refusal; the checks run side by side.
    PamDirectory directory;
    std::vector<std::future<Result<PasswordVerdict>>> answers;
    for (const auto& c : cases) {
        answers.push_back(std::async(std::launch::async, [&directory, &c] {
            std::optional<Result<PasswordVerdict>> answer;
            int calls = 0;
            directory.verifyPassword(c.user, secret(c.password),
                                     [&](Result<PasswordVerdict> result) {
                                         ++calls;
                                         answer.emplace(std::move(result));
                                     });
            // A blocking check answers before it returns, exactly once.
            EXPECT_EQ(calls, 1);
            return answer
                       ? std::move(*answer)
                       : Result<PasswordVerdict>(fail(std::make_error_code(std::errc::io_error)));
        }));
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        auto answer = answers[i].get();
        if (cases[i].accepted) {
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(*answer, PasswordVerdict::accepted);
        } else if (answer) {
            EXPECT_EQ(*answer, PasswordVerdict::wrongPassword);
        } else {
            // An unknown account may be refused or reported, but never accepted.
            EXPECT_EQ(cases[i].user, "nvtest-nobody-here") << answer.error().message();
        }
    }
}

// Without root rights the system checks only the caller's own password: a child process takes
// on the throwaway account and checks its own password the way the application does.
TEST_F(PamDirectoryTest, ChecksTheOwnAccountOfAnUnprivilegedProcess) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        passwd* entry = ::getpwnam(withPassword_.c_str());
        if (entry == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(entry->pw_gid) != 0 ||
            ::setuid(entry->pw_uid) != 0) {
            ::_exit(10);
        }
        PamDirectory directory;
        auto user = directory.currentUserName();
        if (!user || *user != withPassword_) ::_exit(11);
        // Refusals take seconds each; they run side by side.
        auto wrong =
            std::async(std::launch::async, [&] { return directory.check(*user, secret("fout")); });
        // Another account's password is not this process's to check.
        auto other = std::async(std::launch::async,
                                [&] { return directory.check("root", secret(password)); });
        auto right = directory.check(*user, secret(password));
        if (!right || *right != PasswordVerdict::accepted) ::_exit(12);
        auto refused = wrong.get();
        if (!refused || *refused != PasswordVerdict::wrongPassword) ::_exit(13);
        auto foreign = other.get();
        if (foreign && *foreign == PasswordVerdict::accepted) ::_exit(14);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "10 cannot switch user, 11 wrong user name, 12 right password refused, "
           "13 wrong password not refused, 14 another account's password accepted";
}

TEST(PamDirectory, CurrentUserNameIsTheRealUsersName) {
    PamDirectory directory;
    auto name = directory.currentUserName();
    ASSERT_TRUE(name) << name.error().message();
    passwd* entry = ::getpwnam(name->c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->pw_uid, ::getuid());
}

}  // namespace
}  // namespace norvanta
