#include "linux/pam_directory.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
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

SecretBytes secret(std::string_view text) {
    return SecretBytes(asBytes(text));
}

constexpr const char* password = "juist-wachtwoord \xC3\xA9\xE2\x9C\x93";

// What a check must come to: `pamError` with `status` 0 takes any error of the PAM category.
enum class Expect { accepted, wrongPassword, pamError, notAccepted };

struct Case {
    const char* label;
    std::string service;
    std::string user;
    std::string password;
    Expect expect;
    int status = 0;
};

// Runs every case side by side (each check has its own PAM handle; refusals by the real stack
// pause about two seconds each) and checks each answer against its case.
void expectVerdicts(const std::vector<Case>& cases) {
    std::vector<std::future<Result<PasswordVerdict>>> answers;
    for (const auto& c : cases) {
        answers.push_back(std::async(std::launch::async, [&c] {
            PamDirectory directory(c.service);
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
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        auto answer = answers[i].get();
        switch (c.expect) {
            case Expect::accepted:
                ASSERT_TRUE(answer) << answer.error().message();
                EXPECT_EQ(*answer, PasswordVerdict::accepted);
                break;
            case Expect::wrongPassword:
                ASSERT_TRUE(answer) << answer.error().message();
                EXPECT_EQ(*answer, PasswordVerdict::wrongPassword);
                break;
            case Expect::pamError:
                ASSERT_FALSE(answer) << "verdict " << static_cast<int>(*answer);
                EXPECT_EQ(&answer.error().category(), &pamCategory()) << answer.error().message();
                if (c.status != 0) {
                    EXPECT_EQ(answer.error().value(), c.status);
                }
                break;
            case Expect::notAccepted:
                EXPECT_FALSE(answer && *answer == PasswordVerdict::accepted);
                break;
        }
    }
}

// The check against a private PAM stack: pam_wrapper (preloaded by ctest, see
// platform/CMakeLists.txt) points Linux-PAM at a configuration directory in the build folder,
// where the service "norvanta" is packaging/pam/norvanta with pam_matrix in place of the
// system's stacks, and pam_matrix reads the accounts from a password file this test writes.
// Nothing of the system's accounts or PAM configuration is read or changed, and no root is
// needed.
class PamDirectoryWrappedTest : public ::testing::Test {
protected:
    // user:password:service the account may use (pam_matrix's account check).
    static constexpr const char* passdbLines[] = {
        "nvmatrix-a:juist-wachtwoord \xC3\xA9\xE2\x9C\x93:norvanta",
        "nvmatrix-b:juist-wachtwoord \xC3\xA9\xE2\x9C\x93:elders",
        "nvmatrix-c:juist-wachtwoord \xC3\xA9\xE2\x9C\x93:norvanta-test-echo",
        // An account without a password, which pam_matrix accepts with an empty one.
        "nvmatrix-d::norvanta",
    };

    void SetUp() override {
        const char* wrapper = std::getenv("PAM_WRAPPER");
        if (wrapper == nullptr || std::string_view(wrapper) != "1") {
            GTEST_SKIP() << "runs only under pam_wrapper; run it through ctest, which preloads "
                            "libpam_wrapper.so with a private PAM configuration";
        }
        // Without the preloaded wrapper these checks would reach the system's PAM stack.
        auto* enabled = reinterpret_cast<bool (*)()>(::dlsym(RTLD_DEFAULT, "pam_wrapper_enabled"));
        ASSERT_TRUE(enabled != nullptr && enabled())
            << "PAM_WRAPPER=1 but libpam_wrapper.so is not loaded and enabled (LD_PRELOAD, "
               "PAM_WRAPPER_SERVICE_DIR)";
        const char* passdb = std::getenv("PAM_MATRIX_PASSWD");
        ASSERT_NE(passdb, nullptr) << "PAM_MATRIX_PASSWD names no password file for pam_matrix";
        // One file per process: ctest runs test processes side by side.
        basePassdb_ = passdb;
        passdb_ = basePassdb_ + "." + std::to_string(::getpid());
        std::ofstream out(passdb_, std::ios::trunc);
        for (const char* line : passdbLines) out << line << '\n';
        out.close();
        ASSERT_TRUE(out) << "cannot write " << passdb_;
        // pam_matrix reads the variable at each check.
        ASSERT_EQ(::setenv("PAM_MATRIX_PASSWD", passdb_.c_str(), 1), 0);
    }

    void TearDown() override {
        if (passdb_.empty()) return;
        std::filesystem::remove(passdb_);
        ::setenv("PAM_MATRIX_PASSWD", basePassdb_.c_str(), 1);
    }

    std::string basePassdb_, passdb_;
};

TEST_F(PamDirectoryWrappedTest, AcceptsOnlyTheAccountsOwnPasswordThroughTheNorvantaService) {
    const std::string service = PamDirectory::defaultService;
    const std::string pw = password;
    const std::vector<Case> cases = {
        {"right password", service, "nvmatrix-a", pw, Expect::accepted},
        {"wrong password", service, "nvmatrix-a", "fout", Expect::wrongPassword},
        {"right password with a newline", service, "nvmatrix-a", pw + "\n", Expect::wrongPassword},
        {"a prefix of the right password", service, "nvmatrix-a", pw.substr(0, 8),
         Expect::wrongPassword},
        {"empty password", service, "nvmatrix-a", "", Expect::wrongPassword},
        // pam_matrix ignores PAM_DISALLOW_NULL_AUTHTOK, as other modules may: the check itself
        // must refuse.
        {"account without a password, empty typed", service, "nvmatrix-d", "",
         Expect::wrongPassword},
        // PAM would see only the part before the zero byte, the right password.
        {"right password, a zero byte and more", service, "nvmatrix-a",
         pw + std::string(1, '\0') + "x", Expect::wrongPassword},
        // Authentication passes; the account check that follows refuses this service.
        {"right password, account barred from the service", service, "nvmatrix-b", pw,
         Expect::pamError, PAM_PERM_DENIED},
        {"no such account", service, "nvmatrix-nobody", pw, Expect::notAccepted},
        // A prompt that would show what is typed never gets the password.
        {"service that asks with echo on", "norvanta-test-echo", "nvmatrix-c", pw,
         Expect::notAccepted},
    };
    expectVerdicts(cases);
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

// Throwaway accounts on the real system, one with a known password, one whose password is
// empty and one that never got a password, checked through the installed
// /etc/pam.d/norvanta. This changes the machine while it runs (accounts are created and
// removed), so ctest runs it only on request: label "system", see the README.
class PamDirectorySystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "checking real passwords needs throwaway accounts, which only root "
                            "can create; run the tests labelled \"system\" as root";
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

TEST_F(PamDirectorySystemTest, AcceptsOnlyTheAccountsOwnPassword) {
    const std::string service = PamDirectory::defaultService;
    const std::string pw = password;
    const std::vector<Case> cases = {
        {"right password", service, withPassword_, pw, Expect::accepted},
        {"wrong password", service, withPassword_, "fout", Expect::wrongPassword},
        {"right password with a newline", service, withPassword_, pw + "\n", Expect::wrongPassword},
        {"empty password", service, withPassword_, "", Expect::wrongPassword},
        {"right password, a zero byte and more", service, withPassword_,
         pw + std::string(1, '\0') + "x", Expect::wrongPassword},
        // The system stack honours PAM_DISALLOW_NULL_AUTHTOK (pam_matrix does not).
        {"account with an empty password, empty typed", service, emptyPassword_, "",
         Expect::wrongPassword},
        {"account with an empty password, anything typed", service, emptyPassword_, "iets",
         Expect::wrongPassword},
        {"account that never had a password", service, neverSet_, "", Expect::wrongPassword},
        // An unknown account may be refused or reported, but never accepted.
        {"no such account", service, "nvtest-nobody-here", pw, Expect::notAccepted},
    };
    expectVerdicts(cases);
}

// Without root rights the system checks only the caller's own password: a child process takes
// on the throwaway account and checks its own password the way the application does.
TEST_F(PamDirectorySystemTest, ChecksTheOwnAccountOfAnUnprivilegedProcess) {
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
