// The executables that hold keys, seen from outside while they run: another process of the same
// user can neither read their memory nor get a core file of them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state/testing/temp_dir.h"

extern char** environ;

namespace norvanta {
namespace {

using namespace std::chrono_literals;

// A child process, asked to end and reaped when the test is done with it. Run by root, it starts
// without CAP_SYS_PTRACE in its bounding set, so it holds no capability that the test's thread
// lacks during memoryOpenToSameUser: the kernel lets a process without CAP_SYS_PTRACE reach only
// a process whose capabilities are a subset of its own, whatever else is decided.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) pid_ = 0;
        if (pid_ != 0) return;
        if (::geteuid() == 0 && ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0) {
            ::_exit(126);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
            ::_exit(126);
        }
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Asks it to end, so it can clean up after itself, and kills it when it does not.
    ~Child() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                return;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until it runs the program `name` (its exec is done), for up to ten seconds.
    bool waitForProgram(const std::string& name) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
            std::string running;
            if (std::getline(comm, running) && running == name.substr(0, 15)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool isRunning() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }

private:
    pid_t pid_ = 0;
};

// Whether a process of this user that lacks CAP_SYS_PTRACE may open the memory of `pid` (a Child),
// as a tracer or a dumper would. The capability is dropped from this thread's effective set for
// the attempt (root holds it; another user lacks it anyway) and then restored.
std::optional<bool> memoryOpenToSameUser(pid_t pid) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, capabilities) != 0) return std::nullopt;
    __user_cap_data_struct without[_LINUX_CAPABILITY_U32S_3];
    std::copy(std::begin(capabilities), std::end(capabilities), std::begin(without));
    without[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, without) != 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/mem";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    if (::syscall(SYS_capset, &header, capabilities) != 0) return std::nullopt;
    return fd >= 0;
}

struct CoreLimit {
    std::string soft, hard;
    bool operator==(const CoreLimit&) const = default;
};

// The "Max core file size" line of /proc/PID/limits.
std::optional<CoreLimit> coreLimitOf(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max core file size")) continue;
        std::istringstream fields(line.substr(std::string("Max core file size").size()));
        CoreLimit limit;
        fields >> limit.soft >> limit.hard;
        return limit;
    }
    return std::nullopt;
}

std::string text(rlim_t value) {
    return value == RLIM_INFINITY ? "unlimited" : std::to_string(value);
}

class ProcessHardeningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Children inherit the largest core limit this test may give them, so a child that
        // left its limit alone would show it.
        rlimit core{};
        ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
        core.rlim_cur = core.rlim_max;
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
        inherited_ = CoreLimit{text(core.rlim_cur), text(core.rlim_max)};
    }

    // Waits until `child`, running `program`, is out of reach (its memory closed, no core limit).
    void expectHardened(const Child& child, const std::string& program) {
        ASSERT_TRUE(child.waitForProgram(program));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<bool> open;
        std::optional<CoreLimit> limit;
        for (;;) {
            ASSERT_TRUE(child.isRunning()) << "it ended before it could be looked at";
            open = memoryOpenToSameUser(child.pid());
            ASSERT_TRUE(open) << "cannot drop CAP_SYS_PTRACE for the check";
            limit = coreLimitOf(child.pid());
            ASSERT_TRUE(limit);
            if (!*open && *limit == CoreLimit{"0", "0"}) break;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_FALSE(*open) << "its memory is open to the same user";
        EXPECT_EQ(limit->soft, "0");
        EXPECT_EQ(limit->hard, "0");
        EXPECT_TRUE(child.isRunning());
    }

    testing::TempDir dir;
    CoreLimit inherited_;
};

TEST_F(ProcessHardeningTest, AnOrdinaryChildIsOpenToItsUserWhichTheCheckSees) {
    Child sleeper({"sleep", "30"}, {});
    ASSERT_TRUE(sleeper.waitForProgram("sleep"));
    EXPECT_EQ(memoryOpenToSameUser(sleeper.pid()), true);
    EXPECT_EQ(coreLimitOf(sleeper.pid()), inherited_);
}

TEST_F(ProcessHardeningTest, NorvantaIsClosedToItsUser) {
    const auto home = dir.path().string();
    // The simulated computer touches nothing of the desktop; its settings go to the test's folder.
    Child app({NORVANTA_APP_PATH, "--simulate", "--log-to-stderr"},
              {"QT_QPA_PLATFORM=offscreen", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
               "XDG_DATA_HOME=" + home + "/data", "XDG_CACHE_HOME=" + home + "/cache",
               "XDG_RUNTIME_DIR=" + home, "TMPDIR=" + home});
    expectHardened(app, "norvanta");
}

TEST_F(ProcessHardeningTest, NorvantaPhoneIsClosedToItsUser) {
    // Reading its pairing code from a FIFO that no one writes keeps it waiting in that read.
    const auto fifo = dir.path() / "code.png";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Child phone({NORVANTA_PHONE_PATH, "pair", "--image", fifo.string(), "--socket",
                 (dir.path() / "radio.sock").string(), "--state", (dir.path() / "phone").string()},
                {});
    expectHardened(phone, "norvanta-phone");
    // End of file in place of a code ends it.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

}  // namespace
}  // namespace norvanta
